// The bundled example works as the README says: it validates against its
// schema, and its encrypted profile is the binary profile under the key
// that examples/key holds for the example password.

#include "e2e_support.h"

using namespace vtest;

class ExampleE2E : public E2ETest {};

TEST_P(ExampleE2E, BundledExampleProducesTheEncryptedProfile) {
    const std::string examples = VELMORA_EXAMPLES_DIR;
    RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", private_example_password()}});
    options.cwd = examples;

    const RunResult plain = gen({"profile.xml", path("plain.bin"), "-noencrypt", "-s"}, options);
    ASSERT_EQ(plain.exit_status, 0) << plain.describe();
    const RunResult encrypted = gen({"profile.xml", path("profile.bin")}, options);
    ASSERT_EQ(encrypted.exit_status, 0) << encrypted.describe();
    EXPECT_EQ(encrypted.out, banner(GetParam()) + "Document 'profile.xml' successfully validated\n" +
                                 "Output file '" + path("profile.bin") + "' was successfully generated.\n");
    EXPECT_EQ(encrypted.err, "");

    std::string password = read_file(examples + "/example-password");
    password.erase(password.find_last_not_of('\n') + 1);
    const std::string profile_key = to_hex(openssl_ecb(false, password, read_file(examples + "/key").substr(0, 16)));
    std::string expected = read("plain.bin");
    expected.append((16 - expected.size() % 16) % 16, '\0');
    EXPECT_EQ(openssl_ecb(false, profile_key, read("profile.bin")), expected);
    // Starts with the version record of the example.
    EXPECT_EQ(to_hex(expected.substr(0, 6)), "00 04 32 2E 36 00");
}

INSTANTIATE_TEST_SUITE_P(Variants, ExampleE2E, testing::ValuesIn(variants()), variant_name);
