// Where a program's messages go.

#include "common/message_sink.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/shown_text.h"

namespace {

std::FILE* fpStandard(MESSAGE_STREAM eStream) {
    return eStream == MESSAGE_STREAM::OUT ? stdout : stderr;
}

}  // namespace

void MESSAGE_SINK::vPrintV(MESSAGE_STREAM eStream, const char* pcFormat, std::va_list args) {
    // Formatted whole, then written as one piece: on an unbuffered standard
    // error that is one write, as with fprintf. What the arguments bring in
    // (a path, a name) is shown as every quoted text is (common/shown_text).
    char acLine[1024];
    std::va_list argsAgain;
    va_copy(argsAgain, args);
    const int iLen = std::vsnprintf(acLine, sizeof acLine, pcFormat, args);
    if (iLen < 0) {
        va_end(argsAgain);
        return;
    }
    if (static_cast<std::size_t>(iLen) < sizeof acLine) {
        va_end(argsAgain);
        vWriteShown(eStream, acLine, static_cast<std::size_t>(iLen));
        return;
    }
    std::string sLine(static_cast<std::size_t>(iLen) + 1, '\0');
    std::vsnprintf(&sLine[0], sLine.size(), pcFormat, argsAgain);
    va_end(argsAgain);
    vWriteShown(eStream, sLine.data(), static_cast<std::size_t>(iLen));
}

void MESSAGE_SINK::vWriteShown(MESSAGE_STREAM eStream, const char* pcText, std::size_t uiLen) {
    // Nearly every line is plain text, written as it is.
    bool bPlain = true;
    for (std::size_t i = 0; i < uiLen && bPlain; ++i) {
        const auto c = static_cast<unsigned char>(pcText[i]);
        bPlain = (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t';
    }
    if (bPlain) {
        vWrite(eStream, pcText, uiLen);
        return;
    }
    const std::string sShown = sShownText(pcText, uiLen, SHOWN_BREAKS::KEPT);
    vWrite(eStream, sShown.data(), sShown.size());
}

void MESSAGE_SINK::vPrint(MESSAGE_STREAM eStream, const char* pcFormat, ...) {
    std::va_list args;
    va_start(args, pcFormat);
    vPrintV(eStream, pcFormat, args);
    va_end(args);
}

void MESSAGE_SINK::vOut(const char* pcFormat, ...) {
    std::va_list args;
    va_start(args, pcFormat);
    vPrintV(MESSAGE_STREAM::OUT, pcFormat, args);
    va_end(args);
}

void MESSAGE_SINK::vErr(const char* pcFormat, ...) {
    std::va_list args;
    va_start(args, pcFormat);
    vPrintV(MESSAGE_STREAM::ERR, pcFormat, args);
    va_end(args);
}

void MESSAGE_SINK::vText(MESSAGE_STREAM eStream, const char* pcText) {
    vWrite(eStream, pcText, std::strlen(pcText));
}

void MESSAGE_SINK::vFlush(MESSAGE_STREAM eStream) {
    std::fflush(fpStandard(eStream));
}

void MESSAGE_SINK::vWrite(MESSAGE_STREAM eStream, const char* pcText, std::size_t uiLen) {
    if (uiLen > 0) std::fwrite(pcText, 1, uiLen, fpStandard(eStream));
}

MESSAGE_SINK& stdSink() {
    static MESSAGE_SINK stStandard;
    return stStandard;
}
