// What the decoder, the listing and the document writer share.

#include "profile/record_text.h"

#include <cstdarg>
#include <cstdio>

#include "profile/record_encoder.h"

std::string sPrintf(const char* pcFormat, ...) {
    char ac[256];
    va_list args;
    va_start(args, pcFormat);
    std::vsnprintf(ac, sizeof ac, pcFormat, args);
    va_end(args);
    // The string is built up to the terminating zero, which vsnprintf writes within ac even when
    // it cuts the output.
    return ac;
}

// sDetail is appended after the formatting, so the length limit of sPrintf does not cut it. The
// constant result lets a caller with a bool result report and fail in one return statement.
bool bFail(std::string* psError, const char* pcWhat, std::size_t uiOffset, const std::string& sDetail) {
    *psError = sPrintf("%s at offset %zu (0x%zx): ", pcWhat, uiOffset, uiOffset) + sDetail;
    return false;
}

const char* pcClassName(BYTE bValueTag) {
    switch (bValueTag) {
        case BOOLEAN_TAG:
            return "boolean";
        case INTEGER_TAG:
            return "integer";
        case STRING_TAG:
            return "string";
        default:
            return "array";
    }
}

std::string sMacText(const BYTE aucMac[6]) {
    return sPrintf("%02x:%02x:%02x:%02x:%02x:%02x", aucMac[0], aucMac[1], aucMac[2], aucMac[3],
                   aucMac[4], aucMac[5]);
}
