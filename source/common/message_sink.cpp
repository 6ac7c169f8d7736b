// Where a program's messages go.

#include "common/message_sink.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/shown_text.h"

namespace {

std::FILE* fpStandard(MESSAGE_STREAM eStream) {
    return eStream == MESSAGE_STREAM::OUT ? stdout : stderr;
}

// The format's conversion starting at pc (just after its '%'): its flags,
// width, precision and length, and the conversion character at *ppcEnd.
// A "*" width or precision is taken from the arguments and written out.
std::string sConversionSpec(const char* pc, std::va_list* pArgs, const char** ppcEnd) {
    std::string sSpec = "%";
    while (std::strchr("-+ #0'", *pc) != nullptr && *pc != '\0') sSpec += *pc++;
    for (int iPart = 0; iPart < 2; ++iPart) {  // the width, then the precision
        if (iPart == 1) {
            if (*pc != '.') break;
            sSpec += *pc++;
        }
        if (*pc == '*') {
            sSpec += std::to_string(va_arg(*pArgs, int));
            ++pc;
        }
        while (*pc >= '0' && *pc <= '9') sSpec += *pc++;
    }
    while (std::strchr("hlLqjzt", *pc) != nullptr && *pc != '\0') sSpec += *pc++;
    *ppcEnd = pc;
    return sSpec;
}

// One conversion (sSpec and the character c) of the next argument, appended.
void vAppendConversion(std::string* psOut, std::string sSpec, char c, std::va_list* pArgs) {
    sSpec += c;
    const std::string sLength = sSpec.substr(sSpec.find_first_of("hlLqjzt") == std::string::npos
                                                 ? sSpec.size()
                                                 : sSpec.find_first_of("hlLqjzt"));
    char acBuf[512];
    const auto fnPut = [&](auto value) {
        const int iLen = std::snprintf(acBuf, sizeof acBuf, sSpec.c_str(), value);
        if (iLen < 0) return;
        if (static_cast<std::size_t>(iLen) < sizeof acBuf) {
            psOut->append(acBuf, static_cast<std::size_t>(iLen));
            return;
        }
        std::string sLong(static_cast<std::size_t>(iLen) + 1, '\0');
        std::snprintf(&sLong[0], sLong.size(), sSpec.c_str(), value);
        psOut->append(sLong.data(), static_cast<std::size_t>(iLen));
    };
    const bool bSigned = c == 'd' || c == 'i';
    switch (c) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        if (sLength == "l" + std::string(1, c)) {
            bSigned ? fnPut(va_arg(*pArgs, long)) : fnPut(va_arg(*pArgs, unsigned long));
        } else if (sLength == "ll" + std::string(1, c) || sLength == "q" + std::string(1, c)) {
            bSigned ? fnPut(va_arg(*pArgs, long long)) : fnPut(va_arg(*pArgs, unsigned long long));
        } else if (sLength == "z" + std::string(1, c)) {
            bSigned ? fnPut(va_arg(*pArgs, std::ptrdiff_t)) : fnPut(va_arg(*pArgs, std::size_t));
        } else if (sLength == "j" + std::string(1, c)) {
            bSigned ? fnPut(va_arg(*pArgs, std::intmax_t)) : fnPut(va_arg(*pArgs, std::uintmax_t));
        } else if (sLength == "t" + std::string(1, c)) {
            fnPut(va_arg(*pArgs, std::ptrdiff_t));
        } else {
            bSigned ? fnPut(va_arg(*pArgs, int)) : fnPut(va_arg(*pArgs, unsigned));
        }
        break;
    case 'c': fnPut(va_arg(*pArgs, int)); break;
    case 's': fnPut(va_arg(*pArgs, const char*)); break;
    case 'p': fnPut(va_arg(*pArgs, void*)); break;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (sLength[0] == 'L')
            fnPut(va_arg(*pArgs, long double));
        else
            fnPut(va_arg(*pArgs, double));
        break;
    default: break;  // no other conversion is written by the tool
    }
}

// The line of a format in which an argument stands quoted ("'%s'"), each
// such argument shown as a value quoted inside a line is (common/shown_text:
// its line feeds and tabs escaped too), the others as printf writes them.
std::string sFormatQuoting(const char* pcFormat, std::va_list args) {
    std::va_list argsHere;
    va_copy(argsHere, args);
    std::string sLine;
    for (const char* pc = pcFormat; *pc != '\0';) {
        const char* pcPercent = std::strchr(pc, '%');
        if (pcPercent == nullptr) {
            sLine += pc;
            break;
        }
        sLine.append(pc, static_cast<std::size_t>(pcPercent - pc));
        if (pcPercent[1] == '%') {
            sLine += '%';
            pc = pcPercent + 2;
            continue;
        }
        const char* pcConversion = nullptr;
        const std::string sSpec = sConversionSpec(pcPercent + 1, &argsHere, &pcConversion);
        if (*pcConversion == '\0') break;
        const bool bQuoted = *pcConversion == 's' && sSpec == "%" && pcPercent > pcFormat && pcPercent[-1] == '\'' &&
                             pcConversion[1] == '\'';
        if (bQuoted) {
            const char* pcValue = va_arg(argsHere, const char*);
            if (pcValue == nullptr) pcValue = "(null)";
            vAppendShownText(&sLine, pcValue, std::strlen(pcValue), SHOWN_BREAKS::ESCAPED);
        } else {
            vAppendConversion(&sLine, sSpec, *pcConversion, &argsHere);
        }
        pc = pcConversion + 1;
    }
    va_end(argsHere);
    return sLine;
}

}  // namespace

void MESSAGE_SINK::vPrintV(MESSAGE_STREAM eStream, const char* pcFormat, std::va_list args) {
    // Formatted whole, then written as one piece: on an unbuffered standard
    // error that is one write, as with fprintf. What the arguments bring in
    // (a path, a name) is shown as every quoted text is (common/shown_text);
    // an argument that stands in quotes ('%s') is a value inside the line,
    // whose line feeds and tabs are escaped too.
    if (std::strstr(pcFormat, "'%s'") != nullptr) {
        const std::string sQuoting = sFormatQuoting(pcFormat, args);
        vWriteShown(eStream, sQuoting.data(), sQuoting.size());
        return;
    }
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
