// velmora_profile_dump as a user runs it: the listing and the document of
// a profile, round trips through the generator, the command line, the key
// file and password, and every kind of failure.

#include <sys/stat.h>

#include "e2e_support.h"
#include "profile_docs.h"

using namespace vtest;

namespace {

const char kUsage[] = " ProfileFile [-noencrypt] [-xml] [-key path/keyfile]\n";
const char kLoadFailure[] = "Fatal Error: Could not load the secret key\n";
const char kWrongKeyHint[] = " (a wrong key file or password also gives this)\n";

// A small profile with every kind of record (Latin-1 in the document).
const std::string kSmallDoc = profile_doc(
    "<VERSION value=\"2.6\"/>\n"
    "<PROFILE_NAME value=\"B\xFCro K\xF6ln\"/>\n"
    "<MAC_ADDRESS value=\"00:1a:e8:4c:02:7f\"/>\n"
    "<ACTIVATION_CODE value=\"7Q4K-92XM\"/>\n"
    "<REBOOT value=\"true\"/>\n"
    "<RingVolume class=\"integer\" value=\"6\"/>\n"
    "<Backlight class=\"boolean\" value=\"false\"/>\n"
    "<DisplayName class=\"string\" value=\"Empfang &quot;K\xF6ln&quot;&#9;2\"/>\n"
    "<Gr\xF6\xDF" "e class=\"integer\" value=\"-1\"/>\n"
    "<Language class=\"symb_item\" ID=\"lang\" value=\"de\"/>\n"
    "<Codecs class=\"array\">\n"
    "  <ARRAYELEMENT class=\"string\" value=\"G722\"/>\n"
    "  <ARRAYELEMENT class=\"integer\" value=\"8\"/>\n"
    "  <ARRAYELEMENT class=\"boolean\" value=\"1\"/>\n"
    "</Codecs>\n"
    "<Unused class=\"array\"/>");

const std::string kListingHeader = "offset  kind             name                  class      value\n";

// What the output of an encrypted profile adds: the check value of the
// tests' profile key (see kProfileKeyHex).
const std::string kKeyCheckLine = "Key check value: CCAC92\n";
const std::string kKeyCheckComment = "<!-- Decrypted under the profile key with the key check value CCAC92. -->\n";

const std::string kSmallListingRecords = kListingHeader +
    "000000  version                                           \"2.6\"\n"
    "000006  profile-name                                      \"B\\xfcro K\\xf6ln\"\n"
    "000012  mac-address                                       00:1a:e8:4c:02:7f\n"
    "00001a  activation-code                                   \"7Q4K-92XM\"\n"
    "000026  reboot                                            1\n"
    "000029  parameter        RingVolume            integer    6 (0x00000006)\n"
    "00003e  parameter        Backlight             boolean    0\n"
    "00004f  parameter        DisplayName           string     \"Empfang \\\"K\\xf6ln\\\"\\x092\"\n"
    "000072  parameter        Gr\\xc3\\xb6\\xc3\\x9f" "e   integer    4294967295 (0xffffffff)\n"
    "000084  symbolic-item    lang                  symb_item  \"de\"\n"
    "000090  parameter        Codecs                array      3 elements\n"
    "00009d    element                              string     \"G722\"\n"
    "0000a4    element                              integer    8 (0x00000008)\n"
    "0000aa    element                              boolean    1\n"
    "0000ad  parameter        Unused                array      0 elements\n";

const std::string kSmallDocument =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<!-- Made from a binary profile by velmora_profile_dump. It names no schema: convert it with "
    "velmora_profile_gen -novalidation. -->\n"
    "<ProviderFrame>\n"
    "  <Provider>\n"
    "    <VERSION value=\"2.6\"/>\n"
    "    <PROFILE_NAME value=\"B\xFCro K\xF6ln\"/>\n"
    "    <MAC_ADDRESS value=\"00:1a:e8:4c:02:7f\"/>\n"
    "    <ACTIVATION_CODE value=\"7Q4K-92XM\"/>\n"
    "    <REBOOT value=\"1\"/>\n"
    "    <RingVolume class=\"integer\" value=\"6\"/>\n"
    "    <Backlight class=\"boolean\" value=\"0\"/>\n"
    "    <DisplayName class=\"string\" value=\"Empfang &quot;K\xF6ln&quot;&#9;2\"/>\n"
    "    <Gr\xF6\xDF" "e class=\"integer\" value=\"4294967295\"/>\n"
    "    <SymbolicItem class=\"symb_item\" ID=\"lang\" value=\"de\"/>\n"
    "    <Codecs class=\"array\">\n"
    "      <ARRAYELEMENT class=\"string\" value=\"G722\"/>\n"
    "      <ARRAYELEMENT class=\"integer\" value=\"8\"/>\n"
    "      <ARRAYELEMENT class=\"boolean\" value=\"1\"/>\n"
    "    </Codecs>\n"
    "    <Unused class=\"array\"/>\n"
    "  </Provider>\n"
    "</ProviderFrame>\n";

// The document as the dump writes it for an encrypted profile: the key's
// check value in a comment before the root element.
std::string decrypted(std::string document) {
    return document.insert(document.find("<ProviderFrame>"), kKeyCheckComment);
}

// The listing lines and the document elements of `times` copies of a
// profile whose own lines (offsets from 0, no header or footer) and
// elements are given; each copy is `len` bytes long.
std::string repeated_lines(const std::string& lines, std::size_t len, std::size_t times) {
    std::string out;
    char offset[32];
    for (std::size_t i = 0; i < times; ++i) {
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = lines.find('\n', at) + 1;
            std::snprintf(offset, sizeof offset, "%06zx", std::stoul(lines.substr(at, 6), nullptr, 16) + i * len);
            out += offset;
            out.append(lines, at + 6, end - at - 6);
            at = end;
        }
    }
    return out;
}

std::string repeated_elements(const std::string& document, std::size_t times) {
    const std::string open = "  <Provider>\n", close = "  </Provider>\n";
    const std::size_t from = document.find(open) + open.size(), to = document.find(close);
    std::string out = document.substr(0, from);
    for (std::size_t i = 0; i < times; ++i) out.append(document, from, to - from);
    return out + document.substr(to);
}

std::string zero_padded(std::string data) {
    data.append((16 - data.size() % 16) % 16, '\0');
    return data;
}

}  // namespace

class DumpE2E : public E2ETest {
protected:
    void SetUp() override { write("key", make_key_file(kPasswordHex, kProfileKeyHex)); }

    // The document's binary profile (plain.bin) and encrypted profile
    // (enc.bin), as the generator makes them.
    void make_profiles(const std::string& doc) {
        write("doc.xml", doc);
        const RunResult plain = gen({"doc.xml", "plain.bin", "-s", "-novalidation", "-noencrypt"});
        ASSERT_EQ(plain.exit_status, 0) << plain.describe();
        const RunResult enc = gen_with_password({"doc.xml", "enc.bin", "-s", "-novalidation"});
        ASSERT_EQ(enc.exit_status, 0) << enc.describe();
    }

    // A run that must succeed with nothing on standard error.
    std::string dump_ok(const std::vector<std::string>& args) {
        const RunResult r = dump_with_password(args);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // A run that must fail with exactly this message and nothing on
    // standard output.
    void expect_failure(const RunResult& r, const std::string& err) {
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
};

TEST_P(DumpE2E, ListingShowsEveryKindOfRecord) {
    make_profiles(kSmallDoc);
    ASSERT_EQ(read("plain.bin").size(), 186u);
    EXPECT_EQ(dump_ok({"plain.bin", "-noencrypt"}), kSmallListingRecords + "12 records in 186 bytes\n");
    EXPECT_EQ(dump_ok({"enc.bin"}),
              kKeyCheckLine + kSmallListingRecords + "12 records in 186 bytes, then 6 bytes of zero padding\n");
}

TEST_P(DumpE2E, DocumentOfEveryKindOfRecord) {
    make_profiles(kSmallDoc);
    EXPECT_EQ(dump_ok({"plain.bin", "-noencrypt", "-xml"}), kSmallDocument);
    EXPECT_EQ(dump_ok({"enc.bin", "-xml"}), decrypted(kSmallDocument));
}

// Document → profile → document → profile gives the same bytes, for
// binary and for encrypted profiles, with generated documents of many mixed
// parameters.
TEST_P(DumpE2E, RoundTripOfGeneratedDocuments) {
    for (const unsigned seed : {11u, 12u, 13u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        make_profiles(random_profile_doc(seed, 150));
        const std::string plain = read("plain.bin");
        ASSERT_GT(plain.size(), 5000u);

        write("again.xml", dump_ok({"plain.bin", "-noencrypt", "-xml"}));
        const RunResult plain_again = gen({"again.xml", "again.bin", "-s", "-novalidation", "-noencrypt"});
        ASSERT_EQ(plain_again.exit_status, 0) << plain_again.describe();
        EXPECT_EQ(plain_again.err, "");
        EXPECT_TRUE(read("again.bin") == plain);

        write("again_enc.xml", dump_ok({"enc.bin", "-xml"}));
        const RunResult enc_again = gen_with_password({"again_enc.xml", "again_enc.bin", "-s", "-novalidation"});
        ASSERT_EQ(enc_again.exit_status, 0) << enc_again.describe();
        EXPECT_TRUE(read("again_enc.bin") == read("enc.bin"));
        EXPECT_TRUE(read("again_enc.bin") == openssl_ecb(true, kProfileKeyHex, zero_padded(plain)));
    }
}

// Control bytes of a terminal that XML can carry (DEL and the C1 controls,
// such as 0x9B, which starts a control sequence like ESC [) reach the
// document as character references and the listing as \x escapes, and the
// document still converts back into the same bytes.
TEST_P(DumpE2E, ControlBytesNeverReachTheTerminalRaw) {
    make_profiles(profile_doc("<Title class=\"string\" value=\"&#155;2J&#127;x&#133;&#159;&#160;\"/>"));
    const std::string plain = read("plain.bin");
    ASSERT_EQ(plain.substr(10), from_hex("05 09 9B 32 4A 7F 78 85 9F A0 00")) << to_hex(plain);

    const std::string document = dump_ok({"enc.bin", "-xml"});
    EXPECT_NE(document.find("    <Title class=\"string\" value=\"&#155;2J&#127;x&#133;&#159;\xA0\"/>\n"),
              std::string::npos) << document;
    EXPECT_EQ(dump_ok({"plain.bin", "-noencrypt"}),
              kListingHeader +
                  "000000  parameter        Title                 string     \"\\x9b2J\\x7fx\\x85\\x9f\\xa0\"\n"
                  "1 record in 21 bytes\n");

    write("again.xml", document);
    const RunResult again = gen({"again.xml", "again.bin", "-s", "-novalidation", "-noencrypt"});
    ASSERT_EQ(again.exit_status, 0) << again.describe();
    EXPECT_TRUE(read("again.bin") == plain);
}

// A profile the dump made from the example converts back into the very same
// encrypted file (the example's records fill no whole block).
TEST_P(DumpE2E, BundledExampleRoundTrip) {
    const std::string examples = VELMORA_EXAMPLES_DIR;
    RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", private_example_password()}});
    options.cwd = examples;
    ASSERT_EQ(gen({"profile.xml", path("example.bin"), "-s"}, options).exit_status, 0);
    const RunResult xml = dump({path("example.bin"), "-xml"}, options);
    ASSERT_EQ(xml.exit_status, 0) << xml.describe();
    write("example.xml", xml.out);
    ASSERT_EQ(gen({path("example.xml"), path("again.bin"), "-s", "-novalidation"}, options).exit_status, 0);
    EXPECT_TRUE(read("again.bin") == read("example.bin"));
}

TEST_P(DumpE2E, UsageWhenTheProfileIsMissing) {
    expect_failure(dump({}), "Usage: " + GetParam().dump_path +
                                 " ProfileFile [-noencrypt] [-xml] [-key path/keyfile]; -h for the options\n");
}

// "-h", "--help" and "--version" as the first argument: on standard output,
// status 0, whatever follows. Elsewhere, or spelt otherwise, they are what
// any other word there is.
TEST_P(DumpE2E, HelpAndVersion) {
    make_profiles(kSmallDoc);
    const std::string help = "Usage: " + GetParam().dump_path + kUsage +
        "Shows what a profile file holds, as a listing or as a profile document.\n"
        "\n"
        "  -noencrypt         the file is an unencrypted binary profile\n"
        "  -xml               write a profile document instead of the listing\n"
        "  -key path/keyfile  the key file (default: key in the current directory)\n"
        "  -h, --help         show this help and exit\n"
        "  --version          show the version and exit\n"
        "\n"
        "The key-file password is taken from VELMORA_KEYFILE_PASSWORD or\n"
        "VELMORA_KEYFILE_PASSWORD_FILE; a key whose check value is not\n"
        "VELMORA_KEY_CHECK_VALUE (when set) is refused. See velmora_profile_dump(1).\n";
    const std::string version = "velmora_profile_dump " VELMORA_VERSION "\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, help},
        {{"-h"}, help},
        {{"--help", "plain.bin", "-noencrypt", "-key", "missing"}, help},
        {{"--version"}, version},
        {{"--version", "--help"}, version},
        {{"plain.bin", "-noencrypt", "--help", "-h", "--version"}, kSmallListingRecords + "12 records in 186 bytes\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_ok(c.args), c.out) << c.args[0];

    for (const char* word : {"--HELP", "-H", "-help", "--versions"})
        expect_failure(dump({word}), "Couldn't open file '" + std::string(word) + "'\n");
}

// Option words follow the profile path, whole words without regard to
// case; unknown words are ignored.
TEST_P(DumpE2E, OptionWords) {
    make_profiles(kSmallDoc);
    const std::string listing = kSmallListingRecords + "12 records in 186 bytes\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"plain.bin", "-NoEncrypt"}, listing},
        {{"plain.bin", "-NOENCRYPT", "-Xml"}, kSmallDocument},
        {{"plain.bin", "-xml", "-noencrypt", "-xml"}, kSmallDocument},
        {{"plain.bin", "-noencrypt", "--xml", "-xmlx", "xml", "-s"}, listing},
        // Words that only begin like "-key" name no key file.
        {{"plain.bin", "-noencrypt", "-keyfile", "missing", "-keys"}, listing},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_ok(c.args), c.out) << c.args[1];

    // An option word before the path is taken as the path.
    expect_failure(dump({"-noencrypt", "plain.bin"}), "Couldn't open file '-noencrypt'\n");
}

// The key file as the generator takes it: "-key" opens it at once, even
// for a binary profile; the default "key" only when decrypting.
TEST_P(DumpE2E, KeyFile) {
    make_profiles(kSmallDoc);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } failures[] = {
        {{"plain.bin", "-noencrypt", "-key", "missing"}, "Couldn't open key file 'missing'\n"},
        {{"plain.bin", "-noencrypt", "-key"}, "Couldn't open key file '(null)'\n"},
        {{"nothere.bin", "-key", "missing"}, "Couldn't open key file 'missing'\n"},
        {{"enc.bin", "-key", "key", "-key", "missing"}, "Couldn't open key file 'missing'\n"},
    };
    for (const auto& c : failures) expect_failure(dump_with_password(c.args), c.err);

    // Without "-key", a missing "key" matters only when decrypting.
    RunOptions elsewhere;
    elsewhere.cwd = path("sub");
    mkdir(elsewhere.cwd.c_str(), 0755);
    expect_failure(dump_with_password({"../enc.bin"}, elsewhere), "Couldn't open key file\n");
    const RunResult plain = dump({"../plain.bin", "-noencrypt"}, elsewhere);
    EXPECT_EQ(plain.exit_status, 0) << plain.describe();

    // The word after "-key" is also an option word; a later "-key" wins.
    write("-xml", make_key_file(kPasswordHex, kProfileKeyHex));
    write("other", make_key_file(kPasswordHex, "00112233445566778899aabbccddeeff"));
    EXPECT_EQ(dump_ok({"enc.bin", "-key", "-xml"}), decrypted(kSmallDocument));
    EXPECT_EQ(dump_ok({"enc.bin", "-key", "other", "-key", "key", "-xml"}), decrypted(kSmallDocument));

    // Under another key the profile is noise, and the message says that a
    // wrong key is one cause.
    const RunResult wrong = dump_with_password({"enc.bin", "-key", "key", "-key", "other"});
    EXPECT_EQ(wrong.exit_status, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err.rfind("Malformed profile at offset ", 0), 0u) << wrong.err;
    const std::string hint = kWrongKeyHint;
    ASSERT_GT(wrong.err.size(), hint.size());
    EXPECT_EQ(wrong.err.substr(wrong.err.size() - hint.size()), hint) << wrong.err;
}

// The password settings fail with the generator's own messages; a binary
// profile needs neither password nor key file.
TEST_P(DumpE2E, PasswordSettingsAsTheGenerator) {
    make_profiles(kSmallDoc);
    write_secret("password", kPasswordHex);
    write("short-key", make_key_file(kPasswordHex, kProfileKeyHex).substr(0, 127));
    const std::vector<std::vector<std::pair<std::string, std::string>>> settings = {
        {},
        {{"VELMORA_KEYFILE_PASSWORD", "0123"}},
        {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}, {"VELMORA_KEYFILE_PASSWORD_FILE", path("password")}},
        {{"VELMORA_KEYFILE_PASSWORD_FILE", path("missing")}},
    };
    for (const auto& env : settings) {
        const RunResult by_gen = gen({"doc.xml", "out.bin", "-s", "-novalidation"}, with_env(env));
        ASSERT_EQ(by_gen.exit_status, 1);
        ASSERT_NE(by_gen.err, kLoadFailure);  // a line about the setting comes first
        ASSERT_EQ(by_gen.err.substr(by_gen.err.size() - sizeof kLoadFailure + 1), kLoadFailure);
        expect_failure(dump({"enc.bin"}, with_env(env)), by_gen.err);
    }
    expect_failure(dump_with_password({"enc.bin", "-key", "short-key"}), kLoadFailure);
    EXPECT_EQ(dump_ok({"enc.bin", "-xml"}), decrypted(kSmallDocument));
    EXPECT_EQ(dump({"plain.bin", "-noencrypt", "-xml"}).out, kSmallDocument);

    // The file form of the setting, and no trace of the password anywhere.
    const RunResult from_file =
        dump({"enc.bin", "-xml"}, with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", path("password")}}));
    EXPECT_EQ(from_file.exit_status, 0) << from_file.describe();
    EXPECT_EQ(from_file.out.find(kPasswordHex), std::string::npos);
    EXPECT_EQ(from_file.err, "");
}

TEST_P(DumpE2E, EmptyProfiles) {
    write("empty.bin", "");
    EXPECT_EQ(dump_ok({"empty.bin"}), kKeyCheckLine + kListingHeader + "0 records in 0 bytes\n");
    EXPECT_EQ(dump_ok({"empty.bin", "-noencrypt", "-xml"}),
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
              "<!-- Made from a binary profile by velmora_profile_dump. It names no schema: convert it "
              "with velmora_profile_gen -novalidation. -->\n"
              "<ProviderFrame>\n  <Provider>\n  </Provider>\n</ProviderFrame>\n");
}

// Every failure: exit status 1, one line on standard error, nothing on
// standard output.
TEST_P(DumpE2E, Failures) {
    mkdir(path("dir").c_str(), 0755);
    const std::string truncated = from_hex("00 04 32 2E 36 00 01 0F 02 07 56 6F 6C");
    const std::string unknown_tag = from_hex("50 01 01 07 00");
    const std::string spaced_name = from_hex("01 09 02 04 61 20 62 00 03 01 01");
    const std::string control_byte = from_hex("30 03 41 1B 00");
    write("truncated.bin", truncated);
    write("truncated.enc", openssl_ecb(true, kProfileKeyHex, zero_padded(truncated)));
    write("unknown.bin", unknown_tag);
    write("spaced.bin", spaced_name);
    write("control.enc", openssl_ecb(true, kProfileKeyHex, zero_padded(control_byte)));
    write("odd.enc", std::string(37, 'x'));
    write("padded.bin", from_hex("50 01 01") + std::string(13, '\0'));

    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"nothere.bin"}, "Couldn't open file 'nothere.bin'\n"},
        {{"dir", "-noencrypt"}, "Couldn't read file 'dir': Is a directory\n"},
        // An endless input is decoded as it is read, so its first fault ends the run.
        {{"/dev/zero", "-noencrypt"}, "Malformed profile at offset 0 (0x0): a text without its terminating zero\n"},
        {{"odd.enc"},
         "Malformed profile: its size of 37 bytes is not a whole number of 16-byte blocks, as an "
         "encrypted profile's is\n"},
        {{"truncated.bin", "-noencrypt"},
         "Malformed profile at offset 6 (0x6): the length 15 of tag 0x01 runs past the end of the profile\n"},
        {{"truncated.enc"},
         "Malformed profile at offset 6 (0x6): the length 15 of tag 0x01 runs past the end of the profile" +
             std::string(kWrongKeyHint)},
        {{"unknown.bin", "-noencrypt", "-xml"}, "Malformed profile at offset 3 (0x3): unknown record tag 0x07\n"},
        // Padding belongs to encrypted profiles only.
        {{"padded.bin", "-noencrypt"}, "Malformed profile at offset 3 (0x3): a text without its terminating zero\n"},
        {{"spaced.bin", "-noencrypt", "-xml"},
         "Profile not writable as a document at offset 5 (0x5): the parameter name holds U+0020, which no "
         "XML name may hold\n"},
        {{"control.enc", "-xml"},
         "Profile not writable as a document at offset 3 (0x3): a text holds the byte 0x1b, which no XML "
         "document can carry\n"},
    };
    for (const auto& c : cases) expect_failure(dump_with_password(c.args), c.err);

    // What cannot be a document can still be listed.
    EXPECT_NE(dump_ok({"spaced.bin", "-noencrypt"}).find("parameter        a\\x20b "), std::string::npos);
    EXPECT_NE(dump_ok({"control.enc"}).find("\"A\\x1b\""), std::string::npos);
}

// Output that cannot be written is a failure, not a success.
TEST_P(DumpE2E, StandardOutputThatCannotBeWritten) {
    make_profiles(kSmallDoc);
    RunOptions options;
    options.use_wrapper = false;  // the shell's child would not run under the wrapper
    for (const char* mode : {"-noencrypt", "-xml"}) {
        const RunResult r = run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", GetParam().dump_path,
                                         path("plain.bin"), "-noencrypt", mode},
                                        options);
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.err, "Couldn't write standard output: No space left on device\n");
    }
    for (const char* info : {"--help", "--version"}) {
        const RunResult r =
            run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", GetParam().dump_path, info}, options);
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.err, "Couldn't write standard output: No space left on device\n");
    }
}

// Profiles of many megabytes and of millions of records are listed and
// written as documents within an address space that does not grow with them
// (the whole profile in memory took about 80 times its size), encrypted or
// not. Under a memory checker or a sanitizer, where the address-space limit
// is dropped, a smaller profile still passes through the same steps: output
// written as it comes, and decryption across many reads.
TEST_P(DumpE2E, LargeProfilesInBoundedMemory) {
    make_profiles(kSmallDoc);
    const std::string one = read("plain.bin");
    const std::size_t size = under_wrapper() ? 512u << 10 : kSanitizedBuild ? 4u << 20 : 16u << 20;
    const std::size_t times = size / one.size() + 1;
    std::string profile;
    for (std::size_t i = 0; i < times; ++i) profile += one;
    write("big.bin", profile);
    write("big.enc", openssl_ecb(true, kProfileKeyHex, zero_padded(profile)));
    const std::size_t padding = zero_padded(profile).size() - profile.size();
    ASSERT_NE(padding, 0u);

    const std::string records = repeated_lines(kSmallListingRecords.substr(kListingHeader.size()), one.size(), times);
    const std::string footer = std::to_string(times * 12) + " records in " + std::to_string(profile.size()) + " bytes";
    const std::string listing = kListingHeader + records + footer + "\n";
    const std::string listing_enc = kKeyCheckLine + kListingHeader + records + footer + ", then " +
                                    std::to_string(padding) + " bytes of zero padding\n";
    const std::string document = repeated_elements(kSmallDocument, times);
    const std::string document_enc = decrypted(document);

    RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
    options.memory_limit_bytes = 128ull << 20;
    options.timeout_seconds = 60;
    const struct {
        std::vector<std::string> args;
        const std::string& out;
    } cases[] = {
        {{"big.bin", "-noencrypt"}, listing},
        {{"big.enc"}, listing_enc},
        {{"big.bin", "-noencrypt", "-xml"}, document},
        {{"big.enc", "-xml"}, document_enc},
    };
    for (const auto& c : cases) {
        const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        const RunResult r = dump(c.args, options);
        EXPECT_EQ(r.exit_status, 0) << what << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == c.out) << what << ": " << r.out.size() << " bytes, " << c.out.size() << " expected";
    }
}

// A fault found after more than 1 MiB of output was written: exit status 1
// and the message, and the output written so far, which lacks the listing's
// last line (or the document's end) and so is plainly incomplete. A short
// output is held back until the whole profile is decoded and never written
// after a failure. An encrypted profile read from a pipe shows a size that
// no encrypted profile has when its end is read.
TEST_P(DumpE2E, FaultsFoundAfterOutputWasWritten) {
    make_profiles(kSmallDoc);
    const std::string one = read("plain.bin");
    const std::size_t times = (under_wrapper() ? 512u << 10 : 4u << 20) / one.size() + 1;
    std::string profile;
    for (std::size_t i = 0; i < times; ++i) profile += one;
    write("bad.bin", profile + from_hex("50 01 02"));
    const std::string records =
        kListingHeader + repeated_lines(kSmallListingRecords.substr(kListingHeader.size()), one.size(), times);
    ASSERT_GT(records.size(), 1u << 20);

    char offset[64];
    std::snprintf(offset, sizeof offset, "%zu (0x%zx)", profile.size() + 2, profile.size() + 2);
    const RunResult bad = dump({"bad.bin", "-noencrypt"});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(bad.err, std::string("Malformed profile at offset ") + offset +
                           ": reboot flag value 0x02 (only 0x00 and 0x01 are allowed)\n");
    EXPECT_TRUE(bad.out == records) << bad.out.size() << " bytes, " << records.size() << " expected";

    const RunResult bad_document = dump({"bad.bin", "-noencrypt", "-xml"});
    EXPECT_EQ(bad_document.exit_status, 1);
    EXPECT_EQ(bad_document.err, bad.err);
    const std::string document = repeated_elements(kSmallDocument, times);
    const std::string tail = "  </Provider>\n</ProviderFrame>\n";
    EXPECT_TRUE(bad_document.out == document.substr(0, document.size() - tail.size()));

    // Through a pipe, the size of an encrypted profile is known at its end.
    const std::string odd = openssl_ecb(true, kProfileKeyHex, zero_padded(profile)) + "12345";
    RunOptions piped = with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
    piped.stdin_data = odd;
    const RunResult from_pipe = dump({"/dev/stdin"}, piped);
    EXPECT_EQ(from_pipe.exit_status, 1);
    EXPECT_EQ(from_pipe.err, "Malformed profile: its size of " + std::to_string(odd.size()) +
                                 " bytes is not a whole number of 16-byte blocks, as an encrypted profile's is\n");
    EXPECT_GT(from_pipe.out.size(), 1u << 20);
    EXPECT_EQ((kKeyCheckLine + records).compare(0, from_pipe.out.size(), from_pipe.out), 0) << "a part of the listing";
    EXPECT_EQ(from_pipe.out.back(), '\n');

    // A short profile through a pipe: the same message as for a file, and
    // no output.
    piped.stdin_data = read("enc.bin") + "12345";
    expect_failure(dump({"/dev/stdin"}, piped),
                   "Malformed profile: its size of 197 bytes is not a whole number of 16-byte blocks, as an "
                   "encrypted profile's is\n");
    piped.stdin_data = read("enc.bin");
    EXPECT_EQ(dump({"/dev/stdin", "-xml"}, piped).out, decrypted(kSmallDocument));
}

INSTANTIATE_TEST_SUITE_P(Variants, DumpE2E, testing::ValuesIn(variants()), variant_name);
