// The one UTF-8 decoder of the tool.

#include "common/utf8.h"

std::size_t uiUtf8Sequence(const unsigned char* pc, std::size_t uiLeft, unsigned long* puiCode) {
    const unsigned char c = pc[0];
    if (c < 0x80) {
        *puiCode = c;
        return 1;
    }
    std::size_t uiLen = 0;
    unsigned long uiCode = 0;
    unsigned long uiMin = 0;
    // C0 and C1 are left out because they could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        uiLen = 2;
        uiCode = c & 0x1F;
        uiMin = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        uiLen = 3;
        uiCode = c & 0x0F;
        uiMin = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        uiLen = 4;
        uiCode = c & 0x07;
        uiMin = 0x10000;
    } else {
        return 0;
    }
    if (uiLeft < uiLen) return 0;
    for (std::size_t i = 1; i < uiLen; ++i) {
        if ((pc[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        uiCode = uiCode << 6 | (pc[i] & 0x3F);
    }
    // The length alone doesn't prove the form: E0 80 80 decodes to 0, below its minimum 0x800, and
    // F4 90 80 80 to 0x110000.
    if (uiCode < uiMin || uiCode > 0x10FFFF || (uiCode >= 0xD800 && uiCode <= 0xDFFF)) return 0;
    *puiCode = uiCode;
    return uiLen;
}
