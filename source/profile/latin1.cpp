// UTF-8 to ISO-8859-1 conversion of attribute texts, and back.

#include "profile/latin1.h"

#include <cstdio>

#include "common/utf8.h"

BYTE ucUtf8ToIso8859_1(const xmlChar* xUtf8Char, UINT* puiUtf8CodeLen) {
    *puiUtf8CodeLen = 1;
    const UINT uiFirst = xUtf8Char[0];
    if (uiFirst < 0x80) return static_cast<BYTE>(uiFirst);
    // The second byte is at most the terminating zero, which matches no entry.
    const UINT uiCode = (uiFirst << 8) | xUtf8Char[1];
    // Only C2 xx and C3 xx sequences are in the table; their index follows
    // from the code, and the entry confirms it.
    if (uiFirst == 0xC2 || uiFirst == 0xC3) {
        const UINT uiIndex = ((uiFirst & 0x03u) << 6) | (xUtf8Char[1] & 0x3Fu);
        if (uiIndex >= 128 && atdConvTable[uiIndex].uiUtf8 == uiCode) {
            *puiUtf8CodeLen = 2;
            return static_cast<BYTE>(uiIndex);
        }
    }
    return 0;
}

int iStrConvUtf8ToIso8859_1(MESSAGE_SINK& sink, const xmlChar* xInput, BYTE* sOutput, UINT uiMaxBufLen) {
    UINT uiCount = 1;
    while (uiCount < uiMaxBufLen) {
        if (*xInput == 0) {
            *sOutput = 0;
            return 0;
        }
        UINT uiCodeLen = 1;
        const BYTE uc = ucUtf8ToIso8859_1(xInput, &uiCodeLen);
        if (uc == 0) {
            sink.vText(MESSAGE_STREAM::ERR, CONVERSION_CHARACTER_MSG);
            *sOutput = 0;
            return -1;
        }
        *sOutput++ = uc;
        xInput += uiCodeLen;
        ++uiCount;
    }
    if (*xInput == 0) {
        *sOutput = 0;
        return 0;
    }
    sink.vText(MESSAGE_STREAM::ERR, CONVERSION_LENGTH_MSG);
    return -1;
}

CONVERSION_CHECK tdCheckUtf8ToIso8859_1(const xmlChar* xInput, UINT uiMaxBufLen) {
    CONVERSION_CHECK td;
    // The same steps as the conversion: a character is looked at only while
    // there is room for it.
    std::size_t uiChars = 0;
    for (; *xInput != 0 && uiChars + 1 < uiMaxBufLen; ++uiChars) {
        UINT uiCodeLen = 1;
        if (ucUtf8ToIso8859_1(xInput, &uiCodeLen) == 0) {
            td.eFault = CONVERSION_FAULT::CHARACTER;
            td.uiPosition = uiChars + 1;
            std::size_t uiLeft = 1;
            while (uiLeft < 4 && xInput[uiLeft] != 0) ++uiLeft;
            unsigned long ulCode = 0;
            td.ulCode = uiUtf8Sequence(xInput, uiLeft, &ulCode) != 0 ? ulCode : xInput[0];
            return td;
        }
        xInput += uiCodeLen;
    }
    if (*xInput == 0) return td;
    // Too long: the rest of the characters counted.
    for (; *xInput != 0; ++uiChars) {
        unsigned long ulCode = 0;
        std::size_t uiLeft = 1;
        while (uiLeft < 4 && xInput[uiLeft] != 0) ++uiLeft;
        const std::size_t uiSeq = uiUtf8Sequence(xInput, uiLeft, &ulCode);
        xInput += uiSeq != 0 ? uiSeq : 1;
    }
    td.eFault = CONVERSION_FAULT::LENGTH;
    td.uiChars = uiChars;
    return td;
}

std::string sLatin1ToUtf8(const std::string& sLatin1) {
    std::string sUtf8;
    for (const unsigned char c : sLatin1) {
        const UINT uiUtf8 = atdConvTable[c].uiUtf8;
        if (uiUtf8 > 0xFF) sUtf8.push_back(static_cast<char>(uiUtf8 >> 8));
        sUtf8.push_back(static_cast<char>(uiUtf8 & 0xFF));
    }
    return sUtf8;
}
