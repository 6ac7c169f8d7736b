// The file names an output pattern can make, which alone may be orphans of
// a run with -output: each form's digits and case, literal text and braces,
// and only the part after the pattern's last '/'.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/output_pattern.h"

namespace {

PATTERN_PART literal(const std::string& text) {
    PATTERN_PART part;
    part.sText = text;
    return part;
}

PATTERN_PART field(PATTERN_FORM form) {
    PATTERN_PART part;
    part.eForm = form;
    return part;
}

TEST(OutputPattern, NamesAPatternCouldMake) {
    const std::vector<PATTERN_PART> hex = {literal("www/"), field(PATTERN_FORM::MAC_HEX), literal(".bin")};
    const std::vector<PATTERN_PART> upper = {literal("www/"), field(PATTERN_FORM::MAC_HEX_UPPER), literal(".bin")};
    const std::vector<PATTERN_PART> colons = {literal("www/"), field(PATTERN_FORM::MAC_COLONS)};
    const std::vector<PATTERN_PART> text = {literal("a/{"), field(PATTERN_FORM::TEXT), literal("}/cfg-"),
                                            field(PATTERN_FORM::TEXT), literal(".xml")};
    const struct {
        const std::vector<PATTERN_PART>* parts;
        const char* name;
        bool could;
    } cases[] = {
        {&hex, "001ae84c027f.bin", true},
        {&hex, "001AE84C027F.bin", false},   // the other case
        {&hex, "001ae84c027.bin", false},    // eleven digits
        {&hex, "001ae84c027f0.bin", false},  // thirteen
        {&hex, "001ae84c027g.bin", false},
        {&hex, "001ae84c027f.bin~", false},
        {&upper, "001AE84C027F.bin", true},
        {&upper, "001ae84c027f.bin", false},
        {&colons, "00:1a:e8:4c:02:7f", true},
        {&colons, "00:1a:e8:4c:02:7f:", false},
        {&colons, "001ae84c027f", false},
        {&colons, "00:1A:E8:4C:02:7F", false},
        {&text, "cfg-x.xml", true},  // the directory part is not looked at
        {&text, "cfg-.xml", false},  // a cell is never empty
        {&text, "cfg-a.b.xml", true},
        {&text, "x-a.xml", false},
        {&text, "..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bPatternCouldName(*c.parts, c.name), c.could) << c.name;
}

}  // namespace
