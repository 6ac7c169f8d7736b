// Conversion of the XML parser's UTF-8 texts into ISO-8859-1 bytes, and of
// ISO-8859-1 texts into UTF-8.
#ifndef VELMORA_ENCODING_H
#define VELMORA_ENCODING_H

#include <array>
#include <cstddef>
#include <string>

#include <libxml/xmlstring.h>

#include "common/message_sink.h"
#include "common/types.h"

// One entry of the conversion table: the UTF-8 encoding of a code point
// U+0000..U+00FF as one number, the first byte in the high half.
struct UTF8 {
    UINT uiUtf8;
};

constexpr std::array<UTF8, 256> atdMakeConvTable() {
    std::array<UTF8, 256> atd{};
    for (UINT i = 0; i < 256; ++i) {
        atd[i].uiUtf8 = i < 128 ? i : ((0xC0u | (i >> 6)) << 8) | (0x80u | (i & 0x3Fu));
    }
    return atd;
}

// Entry i holds i for i < 128 and (0xC0 | i >> 6) * 256 + (0x80 | i & 0x3F)
// for i >= 128: entry 0xE9 holds 0xC3A9.
inline constexpr std::array<UTF8, 256> atdConvTable = atdMakeConvTable();
static_assert(atdConvTable[0xE9].uiUtf8 == 0xC3A9, "conversion table layout");

// The ISO-8859-1 character for the UTF-8 sequence at xUtf8Char, or 0 when
// there is none; the number of input bytes used (1 or 2) goes to
// *puiUtf8CodeLen.
BYTE ucUtf8ToIso8859_1(const xmlChar* xUtf8Char, UINT* puiUtf8CodeLen);

// The conversion's messages.
inline constexpr char CONVERSION_CHARACTER_MSG[] = "Conversion failed: could not find given UTF-8 character\n";
inline constexpr char CONVERSION_LENGTH_MSG[] = "Conversion failed: Output buffer too small for converted string\n";

// Converts the zero-terminated UTF-8 text xInput into sOutput, which holds
// uiMaxBufLen bytes: at most uiMaxBufLen - 1 characters and a terminating
// zero. 0 on success; -1, with a message on the sink's standard error, when
// a character is outside ISO-8859-1 or the text does not fit.
int iStrConvUtf8ToIso8859_1(MESSAGE_SINK& sink, const xmlChar* xInput, BYTE* sOutput, UINT uiMaxBufLen);

// What the conversion of a text into uiMaxBufLen bytes runs into, found
// without converting and without a message: a character outside ISO-8859-1
// within the first uiMaxBufLen - 1 characters, or else more characters than
// fit. For the lines that say which value failed and why.
enum class CONVERSION_FAULT { NONE, CHARACTER, LENGTH };
struct CONVERSION_CHECK {
    CONVERSION_FAULT eFault = CONVERSION_FAULT::NONE;
    // CHARACTER: the character's code point (the first byte's value where
    // the bytes are not UTF-8, which no parsed text holds) and its position
    // in the text, the first character being 1.
    unsigned long ulCode = 0;
    std::size_t uiPosition = 0;
    // LENGTH: the number of characters of the whole text.
    std::size_t uiChars = 0;
};
CONVERSION_CHECK tdCheckUtf8ToIso8859_1(const xmlChar* xInput, UINT uiMaxBufLen);

// The ISO-8859-1 text as UTF-8 (every byte is a character: one byte below
// 0x80, two from there on).
std::string sLatin1ToUtf8(const std::string& sLatin1);

#endif
