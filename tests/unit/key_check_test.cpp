// Key check values: computed, printed, parsed and compared, and the
// setting that names the expected one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "key_check.h"
#include "run_program.h"

using namespace vtest;

namespace {

KEY_CHECK_VALUE kcv_of(const std::string& key_hex) {
    const std::string key = from_hex(key_hex);
    KEY_CHECK_VALUE check;
    EXPECT_EQ(iKeyCheckValue(reinterpret_cast<const BYTE*>(key.data()), &check), 0);
    return check;
}

}  // namespace

// FIPS-197 example keys; the zero block's encryptions were confirmed with
// `openssl enc -aes-128-ecb -nopad`: c6a13b37... and 7df76b0c...
TEST(KeyCheckValueTest, FipsKeys) {
    EXPECT_EQ(sFormatKeyCheckValue(kcv_of("000102030405060708090a0b0c0d0e0f")), "C6A13B");
    EXPECT_EQ(sFormatKeyCheckValue(kcv_of("2b7e151628aed2a6abf7158809cf4f3c")), "7DF76B");
}

TEST(KeyCheckValueTest, Parsing) {
    const struct {
        const char* text;
        bool good;
        std::string formatted;  // of the parsed value
    } cases[] = {
        {"C6A13B", true, "C6A13B"}, {"c6a13b", true, "C6A13B"}, {"c6A13b", true, "C6A13B"},
        {"000000", true, "000000"}, {"ffffff", true, "FFFFFF"}, {"", false, ""},
        {"C6A13", false, ""},       {"C6A13B0", false, ""},     {"C6A13G", false, ""},
        {" C6A13B", false, ""},     {"C6A13B\n", false, ""},    {"0xC6A1", false, ""},
    };
    for (const auto& c : cases) {
        KEY_CHECK_VALUE check;
        check.auc[0] = 0x55;
        EXPECT_EQ(bParseKeyCheckValue(c.text, &check), c.good) << '"' << c.text << '"';
        if (c.good) {
            EXPECT_EQ(sFormatKeyCheckValue(check), c.formatted) << c.text;
        } else {
            EXPECT_EQ(check.auc[0], 0x55) << "changed by a refused value: " << c.text;
        }
    }
    EXPECT_FALSE(bParseKeyCheckValue(nullptr, nullptr));
}

TEST(KeyCheckValueTest, Comparing) {
    KEY_CHECK_VALUE a, b;
    ASSERT_TRUE(bParseKeyCheckValue("c6a13b", &a));
    ASSERT_TRUE(bParseKeyCheckValue("C6A13B", &b));
    EXPECT_TRUE(bSameKeyCheckValue(a, b));
    ASSERT_TRUE(bParseKeyCheckValue("C6A13C", &b));
    EXPECT_FALSE(bSameKeyCheckValue(a, b));
}

TEST(KeyCheckValueTest, ExpectedValueSetting) {
    KEY_CHECK_VALUE check;
    unsetenv(KEY_CHECK_VALUE_ENV);
    EXPECT_EQ(iReadExpectedKeyCheckValue(&check), 0);
    setenv(KEY_CHECK_VALUE_ENV, "", 1);
    EXPECT_EQ(iReadExpectedKeyCheckValue(&check), 0);
    setenv(KEY_CHECK_VALUE_ENV, "7df76b", 1);
    EXPECT_EQ(iReadExpectedKeyCheckValue(&check), 1);
    EXPECT_EQ(sFormatKeyCheckValue(check), "7DF76B");
    setenv(KEY_CHECK_VALUE_ENV, "7df76", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(iReadExpectedKeyCheckValue(&check), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VELMORA_KEY_CHECK_VALUE is malformed: it must hold exactly 6 hexadecimal digits\n");
    unsetenv(KEY_CHECK_VALUE_ENV);
}
