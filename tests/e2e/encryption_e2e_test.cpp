// Encrypted profiles, the key file and the key-file password settings,
// checked against an independent AES implementation.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "e2e_support.h"

using namespace vtest;

namespace {

// \xE9 is one byte, the é of ISO-8859-1, the encoding that profile_doc declares. The backslash
// after it ends the escape, which would otherwise take in any further hexadecimal digits.
const std::string kDoc = profile_doc(
    "<VERSION value=\"1.0\"/>\n<Volume class=\"integer\" value=\"0x10\"/>\n"
    "<Name class=\"string\" value=\"caf\xE9\"/>");

// In a password error this line comes second, after the one that names the setting; with a bad key
// file it stands alone.
const char kLoadFailure[] = "Fatal Error: Could not load the secret key\n";

std::string zero_padded(std::string data) {
    // The outer % 16 turns a gap of 16 into 0: 17 bytes get 15 zeros and become 32, while 16 bytes
    // and 0 bytes stay as they are.
    data.append((16 - data.size() % 16) % 16, '\0');
    return data;
}

std::string lower(std::string s) {
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // byte such as 0xE9 gives where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The password must not show anywhere, in any spelling.
void expect_no_password(const RunResult& r, const std::string& password_hex) {
    // Both sides are lowered, so a password echoed in upper or mixed case is found as well.
    EXPECT_EQ(lower(r.out).find(lower(password_hex)), std::string::npos) << r.describe();
    EXPECT_EQ(lower(r.err).find(lower(password_hex)), std::string::npos) << r.describe();
}

}  // namespace

class EncryptionE2E : public E2ETest {
protected:
    // Runs without a -key option read the file "key" from the working directory, so tests need to
    // name a key file only when they want another one.
    void SetUp() override { write("key", make_key_file(kPasswordHex, kProfileKeyHex)); }

    // The unencrypted binary profile of the document, made by the program.
    std::string binary_profile(const std::string& doc_name) {
        // Gives the plaintext that the tests pad and hand to openssl to work out the expected
        // output. It needs no password. The check below is an EXPECT because ASSERT can only be
        // used in functions returning void.
        const RunResult r = gen({doc_name, "plain.bin", "-s", "-novalidation", "-noencrypt"});
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        return read("plain.bin");
    }
};

TEST_P(EncryptionE2E, DefaultRunIsReproducedByAnIndependentAes) {
    write("in.xml", kDoc);
    const std::string plain = binary_profile("in.xml");
    // Run without -s, so the banner and the success line are expected on standard output.
    const RunResult r = gen_with_password({"in.xml", "out.bin", "-novalidation"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, banner(GetParam()) + "Output file 'out.bin' was successfully generated.\n");
    EXPECT_EQ(r.err, "");
    expect_no_password(r, kPasswordHex);

    const std::string encrypted = read("out.bin");
    // ECB has no random part, so the whole file can be compared byte for byte. The comparison also
    // fixes the padding: zeros up to the next multiple of 16.
    EXPECT_EQ(encrypted, openssl_ecb(true, kProfileKeyHex, zero_padded(plain)));
    EXPECT_EQ(openssl_ecb(false, kProfileKeyHex, encrypted), zero_padded(plain));
}

// Intermediate results of 0, 1, 16, 17 and 20 bytes: whole blocks, zero
// padding, no padding block for a whole number of blocks, nothing for nothing.
TEST_P(EncryptionE2E, PaddingToWholeBlocks) {
    const struct {
        std::size_t in_len, out_len;
    } cases[] = {{0, 0}, {1, 16}, {16, 16}, {17, 32}, {20, 32}};
    for (const auto& c : cases) {
        std::string data;
        // The bytes run from 0xA0 to at most 0xB3. None is zero, so data cannot be mistaken for
        // padding.
        for (std::size_t i = 0; i < c.in_len; ++i) data.push_back(static_cast<char>(0xA0 + i));
        write("in.bin", data);
        // -noconvert passes the input bytes to the cipher as they are, which gives exact control
        // over the length.
        const RunResult r = gen_with_password({"in.bin", "out.bin", "-s", "-novalidation", "-noconvert"});
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        const std::string out = read("out.bin");
        // Has to be an ASSERT: openssl_ecb throws on data that is not a whole number of blocks.
        ASSERT_EQ(out.size(), c.out_len) << "input of " << c.in_len << " bytes";
        EXPECT_EQ(openssl_ecb(false, kProfileKeyHex, out), zero_padded(data));
    }
}

TEST_P(EncryptionE2E, EqualBlocksGiveEqualCiphertext) {
    // 33 bytes, so three blocks: two equal ones and "B" followed by 15 zeros. Equal blocks must
    // encrypt alike because ECB uses neither chaining nor an initialization vector.
    write("in.bin", std::string(16, 'A') + std::string(16, 'A') + "B");
    const RunResult r = gen_with_password({"in.bin", "out.bin", "-s", "-novalidation", "-noconvert"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string out = read("out.bin");
    ASSERT_EQ(out.size(), 48u);
    EXPECT_EQ(out.substr(0, 16), out.substr(16, 16));
    EXPECT_NE(out.substr(0, 16), out.substr(32, 16));
}

// Only the first 128 bytes of a key file count; fewer are a failure.
TEST_P(EncryptionE2E, KeyFileLengths) {
    write("in.xml", kDoc);
    // 128 + 72 = 200 bytes. The other key files are cut from this one, so they differ in length
    // alone.
    const std::string full = make_key_file(kPasswordHex, kProfileKeyHex, 72);
    write("k128", full.substr(0, 128));
    write("k200", full);
    write("k127", full.substr(0, 127));
    write("k0", "");

    const RunResult r128 = gen_with_password({"in.xml", "o128", "-s", "-novalidation", "-key", "k128"});
    const RunResult r200 = gen_with_password({"in.xml", "o200", "-s", "-novalidation", "-key", "k200"});
    ASSERT_EQ(r128.exit_status, 0) << r128.describe();
    ASSERT_EQ(r200.exit_status, 0) << r200.describe();
    EXPECT_EQ(read("o128"), read("o200"));
    // Equal outputs alone would also come from two runs that were wrong in the same way, so one of
    // them is compared with openssl too.
    EXPECT_EQ(read("o128"), openssl_ecb(true, kProfileKeyHex, zero_padded(binary_profile("in.xml"))));

    // k127 still holds the complete first block with the profile key, so its refusal shows that
    // the length itself is checked.
    for (const char* short_key : {"k127", "k0"}) {
        const RunResult r = gen_with_password({"in.xml", "out.bin", "-s", "-novalidation", "-key", short_key});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, kLoadFailure);
        EXPECT_EQ(read("out.bin"), "");
    }

    // On Linux a directory can be opened for reading and only the read fails, a different route
    // from a short file but with the same message expected.
    mkdir(path("kdir").c_str(), 0755);
    const RunResult key_dir = gen_with_password({"in.xml", "out.bin", "-s", "-novalidation", "-key", "kdir"});
    EXPECT_EQ(key_dir.exit_status, 1);
    EXPECT_EQ(key_dir.err, kLoadFailure);
}

// A later "-key" replaces an earlier one.
TEST_P(EncryptionE2E, LastKeyOptionWins) {
    write("in.xml", kDoc);
    const std::string other_key = "00112233445566778899aabbccddeeff";
    // Made under the same password but holding another profile key, so the output shows which of
    // the two files was used.
    write("other", make_key_file(kPasswordHex, other_key));
    const RunResult r = gen_with_password({"in.xml", "out.bin", "-s", "-novalidation", "-key", "key", "-key", "other"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(read("out.bin"), openssl_ecb(true, other_key, zero_padded(binary_profile("in.xml"))));
}

// A key file made under another password is not detected: the profile is
// encrypted under whatever its first block decrypts to.
TEST_P(EncryptionE2E, WrongPasswordGivesAProfileUnderTheWrongKey) {
    write("in.xml", kDoc);
    const std::string wrong_password = "ffeeddccbbaa99887766554433221100";
    const RunResult r = gen({"in.xml", "out.bin", "-s", "-novalidation"},
                            with_env({{"VELMORA_KEYFILE_PASSWORD", wrong_password}}));
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    // Decrypting the first block under the wrong password still gives 16 bytes, with nothing to
    // mark them as wrong. In hexadecimal they serve as the key for the expected output.
    const std::string wrong_key = to_hex(openssl_ecb(false, wrong_password, read("key").substr(0, 16)));
    const std::string out = read("out.bin");
    EXPECT_EQ(out, openssl_ecb(true, wrong_key, zero_padded(binary_profile("in.xml"))));
    // Without this check the test could not tell a run under the wrong key from one under the
    // right key if the two ever came out the same.
    EXPECT_NE(out, openssl_ecb(true, kProfileKeyHex, zero_padded(binary_profile("in.xml"))));
}

// The file form (with or without its one line feed, in either case), and
// an empty variable beside the other setting, which counts as not set.
TEST_P(EncryptionE2E, PasswordFromAFile) {
    write("in.xml", kDoc);
    // Worked out once before the loop, as every setting below must lead to the same profile.
    const std::string expected = openssl_ecb(true, kProfileKeyHex, zero_padded(binary_profile("in.xml")));
    write_secret("pw_plain", kPasswordHex);
    write_secret("pw_newline", std::string(kPasswordHex) + "\n");
    write_secret("pw_lower", lower(kPasswordHex));
    const std::vector<std::pair<std::string, std::string>> settings[] = {
        {{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_plain")}},
        {{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_newline")}},
        {{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_lower")}},
        {{"VELMORA_KEYFILE_PASSWORD", ""}, {"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_plain")}},
        {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}, {"VELMORA_KEYFILE_PASSWORD_FILE", ""}},
    };
    for (const auto& env : settings) {
        // Each round expects the same bytes, so without this a run that wrote nothing would pass
        // on the output of the round before.
        write("out.bin", "stale");
        const RunResult r = gen({"in.xml", "out.bin", "-s", "-novalidation"}, with_env(env));
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read("out.bin"), expected);
    }
}

// Every way the password setting can be wrong: one line naming the setting,
// then the load failure; the output is left empty; the value never shows.
TEST_P(EncryptionE2E, PasswordSettingErrors) {
    write("in.xml", kDoc);
    const std::string upper_password = "E86464793193739088B36420A0C426CE";
    // A well-formed password, so that the case with both settings can fail only because there are
    // two of them.
    write_secret("pw_ok", upper_password);
    // 31 digits and a line feed make 32 bytes: the right total length, but the last byte is not a
    // digit.
    write_secret("pw_short", std::string(kPasswordHex).substr(0, 31) + "\n");
    write_secret("pw_two_newlines", std::string(kPasswordHex) + "\n\n");
    write_secret("pw_crlf", std::string(kPasswordHex) + "\r\n");
    write_secret("pw_space", " " + std::string(kPasswordHex));
    write_secret("pw_long", std::string(kPasswordHex) + "00");
    // 33 bytes, as with the allowed line feed, but another last byte.
    write_secret("pw_33_digits", std::string(kPasswordHex) + "0");
    write_secret("pw_cr", std::string(kPasswordHex) + "\r");
    mkdir(path("pw_dir").c_str(), 0755);

    const std::string not_set =
        "The key-file password is not set: set VELMORA_KEYFILE_PASSWORD to its 32 hexadecimal "
        "digits, or VELMORA_KEYFILE_PASSWORD_FILE to the path of a file holding them\n";
    const std::string twice =
        "The key-file password is set twice: set either VELMORA_KEYFILE_PASSWORD or "
        "VELMORA_KEYFILE_PASSWORD_FILE, not both\n";
    const std::string bad_env =
        "VELMORA_KEYFILE_PASSWORD is malformed: it must hold exactly 32 hexadecimal digits\n";
    const std::string bad_file =
        "The file named by VELMORA_KEYFILE_PASSWORD_FILE is malformed: it must hold exactly 32 "
        "hexadecimal digits, optionally followed by one line feed\n";

    // Each case pairs an environment with the one line expected for it. The rules differ by
    // source: one trailing line feed is allowed in the file but makes the variable malformed.
    const struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string line;
    } cases[] = {
        {{}, not_set},
        {{{"VELMORA_KEYFILE_PASSWORD", ""}}, not_set},
        {{{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}, {"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_ok")}},
         twice},
        {{{"VELMORA_KEYFILE_PASSWORD", std::string(kPasswordHex).substr(0, 31)}}, bad_env},
        {{{"VELMORA_KEYFILE_PASSWORD", std::string(kPasswordHex) + "0"}}, bad_env},
        {{{"VELMORA_KEYFILE_PASSWORD", std::string(kPasswordHex).substr(0, 31) + "g"}}, bad_env},
        {{{"VELMORA_KEYFILE_PASSWORD", std::string(kPasswordHex) + "\n"}}, bad_env},
        {{{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_short")}}, bad_file},
        {{{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_two_newlines")}}, bad_file},
        {{{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_crlf")}}, bad_file},
        {{{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_space")}}, bad_file},
        {{{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_long")}}, bad_file},
        {{{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_33_digits")}}, bad_file},
        {{{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_cr")}}, bad_file},
        {{{"VELMORA_KEYFILE_PASSWORD_FILE", path("missing")}},
         "The file named by VELMORA_KEYFILE_PASSWORD_FILE cannot be read: No such file or directory\n"},
        {{{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw_dir")}},
         "The file named by VELMORA_KEYFILE_PASSWORD_FILE cannot be read: Is a directory\n"},
    };
    for (const Case& c : cases) {
        // Old content has to be there, so that the check for an empty file below shows that a
        // failed run truncates its output.
        write("out.bin", "stale");
        const RunResult r = gen({"in.xml", "out.bin", "-s", "-novalidation"}, with_env(c.env));
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        // Compares the whole error text, which fixes the order of the two lines and rules out any
        // further output.
        EXPECT_EQ(r.err, c.line + kLoadFailure);
        EXPECT_EQ(read("out.bin"), "");
        expect_no_password(r, kPasswordHex);
    }
}

// Runs that do not encrypt need neither the password nor a key file.
TEST_P(EncryptionE2E, NoEncryptNeedsNoPassword) {
    write("in.xml", kDoc);
    // Removes the file that SetUp wrote. Together with the malformed password below, a run that
    // looked at either would have something to complain about.
    std::remove(path("key").c_str());
    const RunResult r = gen({"in.xml", "out.bin", "-s", "-novalidation", "-noencrypt"},
                            with_env({{"VELMORA_KEYFILE_PASSWORD", "not a password"}}));
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
}

// The prefix becomes part of the test name, as in Variants/EncryptionE2E.LastKeyOptionWins/shared.
// It must differ from the one used for the table path, because both lists hold the same variant
// names.
INSTANTIATE_TEST_SUITE_P(Variants, EncryptionE2E, testing::ValuesIn(variants()), variant_name);
// Once more on the table path, which CPUs without the AES instructions take.
INSTANTIATE_TEST_SUITE_P(TablePath, EncryptionE2E, testing::ValuesIn(table_path_variants()), variant_name);
