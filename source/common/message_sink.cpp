// Where a program's messages go.

#include "common/message_sink.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::FILE* fpStandard(MESSAGE_STREAM eStream) {
    return eStream == MESSAGE_STREAM::OUT ? stdout : stderr;
}

}  // namespace

void MESSAGE_SINK::vPrintV(MESSAGE_STREAM eStream, const char* pcFormat, std::va_list args) {
    // Formatted whole, then written as one piece: on an unbuffered standard
    // error that is one write, as with fprintf.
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
        vWrite(eStream, acLine, static_cast<std::size_t>(iLen));
        return;
    }
    std::string sLine(static_cast<std::size_t>(iLen) + 1, '\0');
    std::vsnprintf(&sLine[0], sLine.size(), pcFormat, argsAgain);
    va_end(argsAgain);
    vWrite(eStream, sLine.data(), static_cast<std::size_t>(iLen));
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
