// The one UTF-8 decoder: what it takes as a character and what it refuses.

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace {

// Runs a table of byte strings through uiUtf8Sequence, which returns the length of the first
// character, or 0 when it refuses the bytes. The rows sit on both sides of each limit: shortest
// and longest forms, surrogates, the top code point, and sequences cut short. As an example, E2 82
// AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
TEST(Utf8Sequence, DecodesValidAndRefusesTheRest) {
    const struct {
        const char* what;
        // A string with its own length, so that the NUL row is one byte long and not empty.
        std::string bytes;
        std::size_t len;      // 0: refused
        unsigned long code;   // when not refused
    } cases[] = {
        {"NUL", std::string(1, '\0'), 1, 0},
        {"ASCII", "A", 1, 0x41},
        {"DEL", "\x7f", 1, 0x7F},
        {"smallest two bytes", "\xc2\x80", 2, 0x80},
        {"e acute", "\xc3\xa9", 2, 0xE9},
        {"largest two bytes", "\xdf\xbf", 2, 0x7FF},
        {"smallest three bytes", "\xe0\xa0\x80", 3, 0x800},
        {"euro sign", "\xe2\x82\xac", 3, 0x20AC},
        {"before the surrogates", "\xed\x9f\xbf", 3, 0xD7FF},
        {"after the surrogates", "\xee\x80\x80", 3, 0xE000},
        {"largest three bytes", "\xef\xbf\xbf", 3, 0xFFFF},
        {"smallest four bytes", "\xf0\x90\x80\x80", 4, 0x10000},
        {"largest code point", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
        {"only the first character", "\xc3\xa9\xc3\xa9", 2, 0xE9},
        {"lone continuation byte", "\x80", 0, 0},
        {"overlong C0", "\xc0\x80", 0, 0},
        {"overlong C1", "\xc1\xbf", 0, 0},
        {"overlong three bytes", "\xe0\x9f\xbf", 0, 0},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0, 0},
        {"first surrogate", "\xed\xa0\x80", 0, 0},
        {"last surrogate", "\xed\xbf\xbf", 0, 0},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
        {"lead byte F5", "\xf5\x80\x80\x80", 0, 0},
        {"lead byte FF", "\xff", 0, 0},
        {"cut off two bytes", "\xc3", 0, 0},
        {"cut off three bytes", "\xe2\x82", 0, 0},
        {"cut off four bytes", "\xf0\x90\x80", 0, 0},
        {"continuation replaced by ASCII", "\xe2\x41\xac", 0, 0},
        {"continuation replaced by a lead byte", "\xc3\xc3\xa9", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No row decodes to this value, so finding it afterwards shows that a refusal leaves the
        // caller's variable untouched.
        unsigned long code = 0xDEAD;
        const auto* pc = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(uiUtf8Sequence(pc, c.bytes.size(), &code), c.len);
        EXPECT_EQ(code, c.len == 0 ? 0xDEADul : c.code);
    }
}

// Only uiLeft bytes are looked at, whatever follows them.
TEST(Utf8Sequence, LooksNoFurtherThanItIsAllowed) {
    const auto* pc = reinterpret_cast<const unsigned char*>("\xf0\x9f\x98\x80");
    unsigned long code = 0;
    // All four bytes are in memory, so a decoder that ignored the count would return 4 here
    // instead of 0.
    for (std::size_t left = 1; left < 4; ++left) EXPECT_EQ(uiUtf8Sequence(pc, left, &code), 0u) << left;
    EXPECT_EQ(uiUtf8Sequence(pc, 4, &code), 4u);
    // F0 9F 98 80 carries 0x1F000 + 0x600 + 0.
    EXPECT_EQ(code, 0x1F600ul);
}

}  // namespace
