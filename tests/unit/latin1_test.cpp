// Unit tests of the conversion of the XML parser's UTF-8 texts into the
// ISO-8859-1 bytes of the binary profile, and of ISO-8859-1 texts into UTF-8.

#include "profile/latin1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kCharMsg[] = "Conversion failed: could not find given UTF-8 character\n";
const char kBufferMsg[] = "Conversion failed: Output buffer too small for converted string\n";

// A zero-terminated copy of the bytes in a heap block of exactly that size,
// so that a read past the terminator shows under a memory checker.
std::unique_ptr<xmlChar[]> exact_text(const std::string& bytes) {
    std::unique_ptr<xmlChar[]> text(new xmlChar[bytes.size() + 1]);
    std::memcpy(text.get(), bytes.data(), bytes.size());
    text[bytes.size()] = 0;
    return text;
}

std::string repeat(const std::string& piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(ConversionTable, EntriesAreTheTwoByteSequencesOfTheirIndex) {
    const struct {
        unsigned index;
        UINT utf8;
    } cases[] = {
        {0x00, 0x00},   {0x41, 0x41},   {0x7F, 0x7F},   {0x80, 0xC280}, {0xA0, 0xC2A0},
        {0xBF, 0xC2BF}, {0xC0, 0xC380}, {0xE4, 0xC3A4}, {0xE9, 0xC3A9}, {0xFF, 0xC3BF},
    };
    for (const auto& c : cases) EXPECT_EQ(atdConvTable[c.index].uiUtf8, c.utf8) << c.index;

    // Every upper entry decodes back to its own index as a two-byte sequence.
    for (unsigned i = 0x80; i < 0x100; ++i) {
        const UINT hi = atdConvTable[i].uiUtf8 >> 8, lo = atdConvTable[i].uiUtf8 & 0xFF;
        EXPECT_TRUE(hi == 0xC2 || hi == 0xC3) << i;
        EXPECT_EQ(lo & 0xC0, 0x80u) << i;
        EXPECT_EQ(((hi & 0x1F) << 6) | (lo & 0x3F), i);
    }
}

TEST(Utf8ToLatin1, OneCharacter) {
    const struct {
        const char* name;
        std::string bytes;  // the text at the position (a terminator follows)
        BYTE latin1;
        UINT used;
    } cases[] = {
        {"ASCII", "A", 0x41, 1},
        {"ASCII before more", "Ab", 0x41, 1},
        {"DEL", "\x7F", 0x7F, 1},
        {"terminator", "", 0x00, 1},
        {"U+0080", "\xC2\x80", 0x80, 2},
        {"U+00A0", "\xC2\xA0", 0xA0, 2},
        {"U+00BF", "\xC2\xBF", 0xBF, 2},
        {"U+00C0", "\xC3\x80", 0xC0, 2},
        {"e acute", "\xC3\xA9", 0xE9, 2},
        {"U+00FF", "\xC3\xBF", 0xFF, 2},
        {"e acute before more", "\xC3\xA9\xC3\xA9", 0xE9, 2},
        {"U+0100", "\xC4\x80", 0, 1},
        {"U+07FF", "\xDF\xBF", 0, 1},
        {"euro sign", "\xE2\x82\xAC", 0, 1},
        {"three bytes below U+0100 (overlong)", "\xE0\x83\xA9", 0, 1},
        {"four bytes", "\xF0\x9F\x98\x80", 0, 1},
        {"overlong two bytes", "\xC1\xBF", 0, 1},
        {"lone lead byte at the end", "\xC3", 0, 1},
        {"lone lead byte before ASCII",
         "\xC3"
         "A",
         0, 1},
        {"lead byte twice", "\xC3\xC3", 0, 1},
        {"lone continuation byte", "\x80", 0, 1},
        {"byte FF", "\xFF", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<xmlChar[]> text = exact_text(c.bytes);
        UINT used = 77;
        EXPECT_EQ(ucUtf8ToIso8859_1(text.get(), &used), c.latin1);
        EXPECT_EQ(used, c.used);
    }
}

TEST(Utf8ToLatin1, WholeText) {
    const std::string a999(999, 'a');
    const struct {
        const char* name;
        std::string input;
        UINT limit;
        int result;
        std::string output;  // the converted bytes in front of the zero
        const char* err;
    } cases[] = {
        {"empty", "", 1000, 0, "", ""},
        {"ASCII", "Volume 0x10", 1000, 0, "Volume 0x10", ""},
        {"Latin-1 letters", "K\xC3\xB6ln \xC3\xA4\xC3\xA9\xC2\xA0", 1000, 0, "K\xF6ln \xE4\xE9\xA0",
         ""},
        {"999 characters", a999, 1000, 0, a999, ""},
        {"1000 characters", a999 + "a", 1000, -1, "", kBufferMsg},
        {"999 two-byte characters", repeat("\xC3\xA9", 999), 1000, 0, std::string(999, '\xE9'), ""},
        {"1000 two-byte characters", repeat("\xC3\xA9", 1000), 1000, -1, "", kBufferMsg},
        {"euro sign",
         "a\xE2\x82\xAC"
         "b",
         1000, -1, "a", kCharMsg},
        {"euro sign first", "\xE2\x82\xAC", 1000, -1, "", kCharMsg},
        {"U+0100 after Latin-1", "\xC3\xA9\xC4\x80", 1000, -1, "\xE9", kCharMsg},
        {"lone lead byte at the end", "ab\xC3", 1000, -1, "ab", kCharMsg},
        {"euro sign as 999th character", std::string(998, 'a') + "\xE2\x82\xAC", 1000, -1,
         std::string(998, 'a'), kCharMsg},
        // the buffer is full before the euro sign is looked at
        {"euro sign as 1000th character", a999 + "\xE2\x82\xAC", 1000, -1, "", kBufferMsg},
        // small buffers
        {"limit 1, empty", "", 1, 0, "", ""},
        {"limit 1, one character", "x", 1, -1, "", kBufferMsg},
        {"limit 2, one character", "\xC3\xBF", 2, 0, "\xFF", ""},
        {"limit 4, three characters", "abc", 4, 0, "abc", ""},
        {"limit 4, four characters", "abcd", 4, -1, "", kBufferMsg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<xmlChar[]> input = exact_text(c.input);
        std::vector<BYTE> out(c.limit + 16, 0xAA);  // room to see stray writes
        testing::internal::CaptureStderr();
        const int result = iStrConvUtf8ToIso8859_1(stdSink(), input.get(), out.data(), c.limit);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(result, c.result);
        // The check without a message finds what the conversion reports.
        const CONVERSION_FAULT fault = std::string(c.err) == kCharMsg     ? CONVERSION_FAULT::CHARACTER
                                       : std::string(c.err) == kBufferMsg ? CONVERSION_FAULT::LENGTH
                                                                          : CONVERSION_FAULT::NONE;
        EXPECT_EQ(tdCheckUtf8ToIso8859_1(input.get(), c.limit).eFault, fault);
        // Nothing is written beyond the buffer's size.
        for (std::size_t i = c.limit; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAA) << i;
        if (std::string(c.err) == kBufferMsg) continue;  // what the full buffer holds is of no use
        // Converted bytes and a terminating zero, also after a bad character.
        ASSERT_LT(c.output.size(), c.limit);
        EXPECT_EQ(std::string(out.begin(), out.begin() + c.output.size()), c.output);
        EXPECT_EQ(out[c.output.size()], 0);
    }
}

// What the check tells about the fault: the character and its position,
// or the length of the whole text, in characters.
TEST(Utf8ToLatin1, CheckNamesTheFault) {
    const std::string a999(999, 'a');
    const struct {
        const char* name;
        std::string input;
        CONVERSION_FAULT fault;
        unsigned long code;
        std::size_t position;
        std::size_t chars;
    } cases[] = {
        {"fits", "K\xC3\xB6ln", CONVERSION_FAULT::NONE, 0, 0, 0},
        {"euro sign after Latin-1", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", CONVERSION_FAULT::CHARACTER, 0x20AC, 5, 0},
        {"U+0100 first", "\xC4\x80x", CONVERSION_FAULT::CHARACTER, 0x100, 1, 0},
        {"four bytes", "ab\xF0\x9F\x98\x80", CONVERSION_FAULT::CHARACTER, 0x1F600, 3, 0},
        {"not UTF-8: the byte", "ab\xC3", CONVERSION_FAULT::CHARACTER, 0xC3, 3, 0},
        {"the first of two", "\xE2\x82\xAC\xC4\x80", CONVERSION_FAULT::CHARACTER, 0x20AC, 1, 0},
        {"1000 characters", a999 + "a", CONVERSION_FAULT::LENGTH, 0, 0, 1000},
        {"1200 two-byte characters", repeat("\xC3\xA9", 1200), CONVERSION_FAULT::LENGTH, 0, 0, 1200},
        // beyond the room, a character outside ISO-8859-1 is never looked
        // at; it counts as one character
        {"euro sign as 1001st character", a999 + "a\xE2\x82\xAC", CONVERSION_FAULT::LENGTH, 0, 0, 1001},
        {"euro sign as 999th character", std::string(998, 'a') + "\xE2\x82\xAC" + a999, CONVERSION_FAULT::CHARACTER,
         0x20AC, 999, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<xmlChar[]> input = exact_text(c.input);
        const CONVERSION_CHECK check = tdCheckUtf8ToIso8859_1(input.get(), 1000);
        EXPECT_EQ(check.eFault, c.fault);
        EXPECT_EQ(check.ulCode, c.code);
        EXPECT_EQ(check.uiPosition, c.position);
        EXPECT_EQ(check.uiChars, c.chars);
    }
}

TEST(Latin1ToUtf8, EveryByteIsOneCharacter) {
    const struct {
        std::string latin1;
        std::string utf8;
    } cases[] = {
        {"", ""},
        {"plain ASCII", "plain ASCII"},
        {std::string("nul\0del\x7f", 8), std::string("nul\0del\x7f", 8)},
        {"K\xf6ln", "K\xc3\xb6ln"},
        {"\x80\x9f\xa0\xbf\xc0\xff", "\xc2\x80\xc2\x9f\xc2\xa0\xc2\xbf\xc3\x80\xc3\xbf"},
    };
    for (const auto& c : cases) EXPECT_EQ(sLatin1ToUtf8(c.latin1), c.utf8) << c.latin1;

    // And back: every byte through the conversion into UTF-8 and the one
    // into ISO-8859-1 is itself again.
    for (unsigned b = 1; b < 0x100; ++b) {
        const std::string utf8 = sLatin1ToUtf8(std::string(1, static_cast<char>(b)));
        const auto text = exact_text(utf8);
        UINT used = 0;
        EXPECT_EQ(ucUtf8ToIso8859_1(text.get(), &used), b);
        EXPECT_EQ(used, utf8.size()) << b;
    }
}

}  // namespace
