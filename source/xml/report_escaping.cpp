// The escaping of reports on their way to standard error.

#include "xml/report_escaping.h"

#include <sys/types.h>

#include <cstdarg>
#include <string>

#include "common/utf8.h"
#include "xml/xml_scope.h"

namespace {

// Collects the escaped text and writes it to the sink's standard error in
// pieces.
struct ESCAPED_OUT {
    MESSAGE_SINK& sink;
    char acBuf[512];
    std::size_t uiUsed = 0;

    void vFlush() {
        if (uiUsed > 0) sink.vText(MESSAGE_STREAM::ERR, acBuf, uiUsed);
        uiUsed = 0;
    }
    void vPut(char c) {
        if (uiUsed == sizeof acBuf) vFlush();
        acBuf[uiUsed++] = c;
    }
    void vPutEscaped(unsigned char c) {
        static const char acHex[] = "0123456789abcdef";
        vPut('\\');
        vPut('x');
        vPut(acHex[c >> 4]);
        vPut(acHex[c & 0x0F]);
    }
};

// The library's reports: to the sink of the XML scope under way.
ssize_t iWriteReport(void*, const char* pcBuf, std::size_t uiSize) {
    const XML_SCOPE* pstScope = pstCurrentXmlScope();
    if (pstScope == nullptr || !pstScope->bReportsMuted) vWriteEscaped(xmlReportSink(), pcBuf, uiSize);
    return static_cast<ssize_t>(uiSize);
}

}  // namespace

void vWriteEscaped(MESSAGE_SINK& sink, const char* pcText, std::size_t uiLen) {
    const auto* pc = reinterpret_cast<const unsigned char*>(pcText);
    ESCAPED_OUT stOut{sink, {}, 0};
    std::size_t i = 0;
    while (i < uiLen) {
        const unsigned char c = pc[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
                stOut.vPutEscaped(c);
            } else {
                stOut.vPut(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        unsigned long ulCode = 0;
        const std::size_t uiSeq = uiUtf8Sequence(pc + i, uiLen - i, &ulCode);
        if (uiSeq == 2 && c == 0xC2 && pc[i + 1] <= 0x9F) {  // U+0080 to U+009F
            stOut.vPutEscaped(c);
            stOut.vPutEscaped(pc[i + 1]);
        } else if (uiSeq == 0 && c <= 0x9F) {  // a lone byte 0x80 to 0x9F
            stOut.vPutEscaped(c);
        } else {
            for (std::size_t j = 0; j < (uiSeq == 0 ? 1 : uiSeq); ++j) stOut.vPut(static_cast<char>(pc[i + j]));
        }
        i += uiSeq == 0 ? 1 : uiSeq;
    }
    stOut.vFlush();
}

void vReportEscaped(MESSAGE_SINK& sink, const char* pcFormat, ...) {
    char acLine[1024];
    std::va_list args;
    va_start(args, pcFormat);
    const int iLen = std::vsnprintf(acLine, sizeof acLine, pcFormat, args);
    va_end(args);
    if (iLen < 0) return;
    if (static_cast<std::size_t>(iLen) < sizeof acLine) {
        vWriteEscaped(sink, acLine, static_cast<std::size_t>(iLen));
        return;
    }
    std::string sLine(static_cast<std::size_t>(iLen) + 1, '\0');
    va_start(args, pcFormat);
    std::vsnprintf(&sLine[0], sLine.size(), pcFormat, args);
    va_end(args);
    vWriteEscaped(sink, sLine.data(), static_cast<std::size_t>(iLen));
}

std::FILE* fpXmlReports() {
    static std::FILE* const fpReports = [] {
        cookie_io_functions_t stIo{};
        stIo.write = iWriteReport;
        std::FILE* fp = fopencookie(nullptr, "w", stIo);
        if (fp == nullptr) return stderr;
        setvbuf(fp, nullptr, _IONBF, 0);  // in order with the tool's own lines
        return fp;
    }();
    return fpReports;
}

void vMuteXmlReports(bool bMuted) {
    XML_SCOPE* pstScope = pstCurrentXmlScope();
    if (pstScope != nullptr) pstScope->bReportsMuted = bMuted;
}
