// The up-front checks of the outputs: which output paths hold a control
// character, at each edge of the ranges (C0, DEL, and C1 in UTF-8).

#include <gtest/gtest.h>

#include <string>

#include "batch/output_checks.h"

namespace {

TEST(OutputChecks, ControlCharactersInAnOutputPath) {
    const struct {
        std::string path;
        bool control;
    } cases[] = {
        {"out/phone.bin", false},
        {"out/\x1f.bin", true},           // the last C0 character
        {"out/ .bin", false},             // 0x20
        {"out/~.bin", false},             // 0x7E
        {"out/\x7f.bin", true},           // DEL
        {"out/\xc2\x80.bin", true},       // U+0080, the first C1 character
        {"out/\xc2\x9f.bin", true},       // U+009F, the last
        {"out/\xc2\xa0.bin", false},      // U+00A0, no longer C1
        {"out/\xc3\xa9t\xc3\xa9.bin", false},
        {std::string("out/\0.bin", 9), true},
        {"out/tab\t.bin", true},
        {"out/\xc2", false},              // a lead byte at the end
    };
    for (const auto& c : cases) EXPECT_EQ(bHasControlCharacter(c.path), c.control) << testing::PrintToString(c.path);
}

}  // namespace
