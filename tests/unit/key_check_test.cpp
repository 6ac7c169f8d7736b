// Key check values: computed, printed, parsed and compared, and the
// setting that names the expected one.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aes/aes.h"
#include "crypto/key_check.h"
#include "crypto/key_file.h"
#include "common/owned.h"
#include "run_program.h"
#include "crypto/password.h"
#include "common/message_sink.h"

using namespace vtest;

namespace {

// Follows key check values from the key's bytes to their printed form and back, then through their
// use as the condition for loading a key file. The tests of the setting and of loading pass their
// input through environment variables, which the whole process shares, so each removes its
// variable at the end. The loading test encrypts a key file itself, hands it over as an open
// stream and then uses the resulting schedules to show that they belong to the key.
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
    // The printed value is the first three bytes of the encrypted zero block: c6a13b37... gives
    // C6A13B.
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
        // A marker that must survive a refused text: the parser may not store digits before it
        // knows that the whole text is good.
        check.auc[0] = 0x55;
        EXPECT_EQ(bParseKeyCheckValue(c.text, &check), c.good) << '"' << c.text << '"';
        if (c.good) {
            EXPECT_EQ(sFormatKeyCheckValue(check), c.formatted) << c.text;
        } else {
            EXPECT_EQ(check.auc[0], 0x55) << "changed by a refused value: " << c.text;
        }
    }
    // Both pointers are null, so the refusal has to come without a write to the result.
    EXPECT_FALSE(bParseKeyCheckValue(nullptr, nullptr));
}

TEST(KeyCheckValueTest, Comparing) {
    KEY_CHECK_VALUE a, b;
    ASSERT_TRUE(bParseKeyCheckValue("c6a13b", &a));
    ASSERT_TRUE(bParseKeyCheckValue("C6A13B", &b));
    EXPECT_TRUE(bSameKeyCheckValue(a, b));
    // Differs in the last digit only, so a comparison that left out the third byte (3B against 3C)
    // would fail here.
    ASSERT_TRUE(bParseKeyCheckValue("C6A13C", &b));
    EXPECT_FALSE(bSameKeyCheckValue(a, b));
}

TEST(KeyCheckValueTest, ExpectedValueSetting) {
    KEY_CHECK_VALUE check;
    // A value inherited from the caller's environment would change the first result.
    unsetenv(KEY_CHECK_VALUE_ENV);
    EXPECT_EQ(iReadExpectedKeyCheckValue(stdSink(), &check), 0);
    // Set but empty counts as not set: 0, not the -1 of a malformed value.
    setenv(KEY_CHECK_VALUE_ENV, "", 1);
    EXPECT_EQ(iReadExpectedKeyCheckValue(stdSink(), &check), 0);
    setenv(KEY_CHECK_VALUE_ENV, "7df76b", 1);
    EXPECT_EQ(iReadExpectedKeyCheckValue(stdSink(), &check), 1);
    EXPECT_EQ(sFormatKeyCheckValue(check), "7DF76B");
    // One digit short: a malformed value is reported as an error and not treated as absent.
    setenv(KEY_CHECK_VALUE_ENV, "7df76", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(iReadExpectedKeyCheckValue(stdSink(), &check), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VELMORA_KEY_CHECK_VALUE is malformed: it must hold exactly 6 hexadecimal digits\n");
    unsetenv(KEY_CHECK_VALUE_ENV);
}

// The one place where every program that recovers the profile key compares
// its check value: the key file of the FIPS-197 key 00 01 .. 0f (C6A13B)
// with the expected value absent, equal in either case, and different.
TEST(KeyCheckValueTest, LoadingTheExpectedKey) {
    const char* const password_hex = "e80cc922b8778dc5a22aef7fddccccfc";
    const std::string password = from_hex(password_hex);
    // Zeroed first, so that any bytes behind the key are defined when the block is encrypted.
    BYTE plain[KEY_FILE_LEN] = {}, cipher[KEY_FILE_LEN];
    for (int i = 0; i < PROFILE_KEY_LEN; ++i) plain[i] = static_cast<BYTE>(i);
    ASSERT_EQ(iEncryptKeyFile(plain, reinterpret_cast<const BYTE*>(password.data()), cipher), 0);
    // The loader takes the password from the environment as 32 hexadecimal digits, while the
    // encryption above was given the 16 bytes they stand for.
    setenv(KEYFILE_PASSWORD_ENV, password_hex, 1);

    const struct {
        const char* expected;  // null: no expected value
        bool loaded;
        std::string err;
    } cases[] = {
        {nullptr, true, ""},
        {"C6A13B", true, ""},
        {"c6a13b", true, ""},
        {"C6A13C", false,
         "The key check value of key file 'path/key' is C6A13B, not C6A13C as VELMORA_KEY_CHECK_VALUE expects: the "
         "key file or the key-file password is wrong\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected != nullptr ? c.expected : "none");
        const FilePtr key(std::tmpfile());
        ASSERT_TRUE(key);
        ASSERT_EQ(std::fwrite(cipher, 1, sizeof cipher, key.get()), sizeof cipher);
        // Needed between writing and reading on the same stream; without it the loader would start
        // behind the last byte.
        std::rewind(key.get());
        KEY_CHECK_VALUE expected;
        if (c.expected != nullptr) {
            ASSERT_TRUE(bParseKeyCheckValue(c.expected, &expected));
        }
        aes_ctx enc, dec;
        KEY_CHECK_VALUE check;
        testing::internal::CaptureStderr();
        // The key comes from the stream; the name is there for the message. A null expected value
        // turns the comparison off, and the computed value is still handed back in check.
        const bool loaded =
            bLoadExpectedKey(stdSink(), key.get(), "path/key", c.expected != nullptr ? &expected : nullptr, &enc, &dec, &check);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(loaded, c.loaded);
        if (!loaded) {
            // enc and dec were declared without an initialiser, so zeros in them show that the
            // loader cleared them when it refused the key.
            const aes_ctx zero{};
            EXPECT_EQ(std::memcmp(&enc, &zero, sizeof enc), 0) << "a refused key leaves no schedule";
            EXPECT_EQ(std::memcmp(&dec, &zero, sizeof dec), 0) << "a refused key leaves no schedule";
            continue;
        }
        EXPECT_EQ(sFormatKeyCheckValue(check), "C6A13B");
        // The two schedules are of the key: the zero block and back.
        BYTE block[AES_BLOCK_LEN] = {};
        // Encrypted in place: block now holds the input of the decryption below, so the order of
        // the two calls matters.
        ASSERT_EQ(aes_enc_blk(block, block, &enc), aes_good);
        EXPECT_EQ(to_hex(std::string(reinterpret_cast<const char*>(block), 3)), "C6 A1 3B");
        ASSERT_EQ(aes_dec_blk(block, block, &dec), aes_good);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), sizeof block), std::string(AES_BLOCK_LEN, '\0'));
    }
    unsetenv(KEYFILE_PASSWORD_ENV);
}
