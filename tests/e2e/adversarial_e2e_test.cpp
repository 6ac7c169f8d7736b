// Hostile and broken inputs through the real programs. Every run must end
// within its time and memory bounds with status 0 or 1; a failure must say
// why on standard error and leave the output empty.

#include <sys/stat.h>

#include "e2e_support.h"

using namespace vtest;

namespace {

const char kLaxSchema[] = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="ProviderFrame">
    <xs:complexType>
      <xs:sequence><xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
      <xs:anyAttribute processContents="skip"/>
    </xs:complexType>
  </xs:element>
</xs:schema>
)";

const char kSchemaRef[] =
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\"lax.xsd\"";

std::string prologue() {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
}

}  // namespace

class AdversarialE2E : public E2ETest {
protected:
    void SetUp() override {
        write("lax.xsd", kLaxSchema);
        write("key", make_key_file(kPasswordHex, kProfileKeyHex));
    }

    // A run within bounds; checks what every run must satisfy.
    RunResult bounded(const std::vector<std::string>& args, double seconds = 20,
                      unsigned long long memory_mb = 1024) {
        RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
        options.timeout_seconds = seconds;
        options.memory_limit_bytes = memory_mb << 20;
        const RunResult r = gen(args, options);
        EXPECT_FALSE(r.timed_out) << r.describe();
        EXPECT_EQ(r.signal, 0) << r.describe();
        EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1) << r.describe();
        if (r.exit_status == 1) {
            EXPECT_NE(r.err, "") << "a failure must say why";
            EXPECT_EQ(r.out, "") << "progress is for successful runs only (these runs use -s)";
            if (args.size() > 1 && file_exists(path(args[1]))) {
                struct stat st;
                if (stat(path(args[1]).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    EXPECT_EQ(read(args[1]), "") << "the output must be empty after a failure";
                }
            }
        }
        return r;
    }
};

// Documents the parser must refuse, with its own report and ours.
TEST_P(AdversarialE2E, DocumentsTheParserRefuses) {
    std::string laughs = "<!ENTITY a0 \"xxxxxxxxxxxxxxxx\">";
    for (int i = 1; i < 12; ++i) {
        laughs += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&a" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    std::string deep;
    for (int i = 0; i < 10000; ++i) deep += "<a>";
    for (int i = 0; i < 10000; ++i) deep += "</a>";

    const struct {
        const char* name;
        std::string doc;
        const char* library_says;
    } cases[] = {
        {"entity expansion bomb in an attribute value",
         prologue() + "<!DOCTYPE ProviderFrame [" + laughs + "]>\n<ProviderFrame" + kSchemaRef +
             "><Provider><P class=\"string\" value=\"&a11;\"/></Provider></ProviderFrame>\n",
         "Detected an entity reference loop"},
        {"elements nested deeper than the parser allows",
         prologue() + "<ProviderFrame" + kSchemaRef + "><Provider>" + deep + "</Provider></ProviderFrame>\n",
         "Excessive depth in document"},
        {"a NUL byte", prologue() + "<ProviderFrame><Provider><P class=\"string\" value=\"a" +
                           std::string(1, '\0') + "b\"/></Provider></ProviderFrame>\n",
         "Char 0x0 out of allowed range"},
        {"a control byte that no XML text may hold",
         prologue() + "<ProviderFrame><Provider><P class=\"string\" value=\"a\x01" "b\"/></Provider></ProviderFrame>\n",
         "invalid character in attribute value"},
        {"bytes that are no UTF-8 in a UTF-8 document",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ProviderFrame><Provider><P class=\"string\" "
         "value=\"a\xFF\xFE" "b\"/></Provider></ProviderFrame>\n",
         "Input is not proper UTF-8"},
        {"an element name over the parser's name limit (65535 bytes)",
         prologue() + "<ProviderFrame><Provider><" + std::string(65535, 'N') +
             " class=\"boolean\" value=\"1\"/></Provider></ProviderFrame>\n",
         "parser error"},
        {"truncated in the middle of a tag", prologue() + "<ProviderFrame><Provider><P class=\"str", "parser error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("in.xml", c.doc);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"in.xml", "out.bin", "-s"},
              {"in.xml", "out.bin", "-s", "-novalidation", "-noencrypt"}}) {
            const RunResult r = bounded(args);
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_NE(r.err.find(c.library_says), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("XML document not parsed successfully\n"), std::string::npos) << r.err;
        }
    }
}

// A name just under the parser's limit is long but fine: one record.
TEST_P(AdversarialE2E, LongElementNameWithinTheLimits) {
    const std::string name(50000, 'N');
    write("in.xml", profile_doc("<" + name + " class=\"boolean\" value=\"1\"/>", kSchemaRef));
    const RunResult r = bounded({"in.xml", "out.bin", "-s", "-noencrypt"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string out = read("out.bin");
    // 01 82 C3 58 | 02 82 C3 51 name 00 | 03 01 01
    ASSERT_EQ(out.size(), 4u + 4u + 50001u + 3u);  // name element 50005, value 3: body 50008
    EXPECT_EQ(to_hex(out.substr(0, 8)), "01 82 C3 58 02 82 C3 51");
}

TEST_P(AdversarialE2E, ArrayThatCrossesTheRecordLimit) {
    std::string elements;
    // Each element "05 82 03 E8" + 1000 bytes = 1004 bytes; 66 of them pass 65535.
    for (int i = 0; i < 66; ++i) elements += "<ARRAYELEMENT class=\"string\" value=\"" + std::string(999, 'v') + "\"/>";
    write("in.xml", profile_doc("<Ok class=\"integer\" value=\"1\"/><Big class=\"array\">" + elements + "</Big>", kSchemaRef));
    const RunResult r = bounded({"in.xml", "out.bin", "-s"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Fatal error while processing Parameter Big: TLV with length > 0xffff seen\n");
}

TEST_P(AdversarialE2E, ElementWithVeryManyAttributes) {
    if (under_wrapper()) GTEST_SKIP() << "too slow under a memory checker";
    std::string attributes;
    for (int i = 0; i < 20000; ++i) attributes += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    write("in.xml", profile_doc("<P class=\"integer\" value=\"7\"" + attributes + "/>", kSchemaRef));
    const RunResult r = bounded({"in.xml", "out.bin", "-s"}, 30);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
}

// Tens of megabytes: validated, converted and encrypted within bounds.
TEST_P(AdversarialE2E, DocumentOfTensOfMegabytes) {
    if (under_wrapper()) GTEST_SKIP() << "too slow under a memory checker";
    std::string content;
    content.reserve(32 << 20);
    int count = 0;
    while (content.size() < (30u << 20)) {
        const std::string name = std::to_string(count % 5000);
        content += "<Param" + name + " class=\"string\" value=\"" + std::string(80, 'x') + "\"/>\n<Num" + name +
                   " class=\"integer\" value=\"" + std::to_string(count) + "\"/>\n";
        ++count;
    }
    write("in.xml", profile_doc(content, kSchemaRef));
    const RunResult r = bounded({"in.xml", "out.bin", "-s"}, 60, 2048);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_GT(read("out.bin").size(), 20u << 20);
}

// Directories where files should be: each is a clear failure, never a
// success and never a crash.
TEST_P(AdversarialE2E, DirectoriesWhereFilesShouldBe) {
    write("in.xml", profile_doc("<P class=\"integer\" value=\"1\"/>", kSchemaRef));
    write("noschema.xml", profile_doc("<P class=\"integer\" value=\"1\"/>",
                                      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                      "xsi:noNamespaceSchemaLocation=\"dir\""));
    mkdir(path("dir").c_str(), 0755);
    const struct {
        std::vector<std::string> args;
        std::string err_tail;
    } cases[] = {
        {{"dir", "out.bin", "-s"}, "XML document not parsed successfully\n"},
        {{"dir", "out.bin", "-s", "-novalidation", "-noconvert"}, "Couldn't read file 'dir': Is a directory\n"},
        {{"in.xml", "dir", "-s"}, "Couldn't open file 'dir'\n"},
        {{"in.xml", "out.bin", "-s", "-key", "dir"}, "Fatal Error: Could not load the secret key\n"},
        {{"noschema.xml", "out.bin", "-s"}, "XML Schema file 'dir' could not be compiled\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = bounded(c.args);
        EXPECT_EQ(r.exit_status, 1);
        ASSERT_GE(r.err.size(), c.err_tail.size()) << r.describe();
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << r.describe();
    }
}

TEST_P(AdversarialE2E, EmptyKeyFile) {
    write("in.xml", profile_doc("<P class=\"integer\" value=\"1\"/>", kSchemaRef));
    write("key", "");
    const RunResult r = bounded({"in.xml", "out.bin", "-s"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Fatal Error: Could not load the secret key\n");
}

// A key file under another password cannot be told from a good one: the run
// succeeds and the profile is encrypted under the wrong key. No crash.
TEST_P(AdversarialE2E, KeyFileUnderTheWrongPassword) {
    write("in.xml", profile_doc("<P class=\"integer\" value=\"1\"/>", kSchemaRef));
    const std::string other_password = "0123456789abcdef0123456789abcdef";
    write("key", make_key_file(other_password, kProfileKeyHex));
    const RunResult r = bounded({"in.xml", "out.bin", "-s"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string wrong_key = to_hex(openssl_ecb(false, kPasswordHex, read("key").substr(0, 16)));
    const std::string binary = from_hex("01 0A 02 02 50 00 04 04 00 00 00 01") + std::string(4, '\0');
    EXPECT_EQ(read("out.bin"), openssl_ecb(true, wrong_key, binary));
    EXPECT_NE(read("out.bin"), openssl_ecb(true, kProfileKeyHex, binary));
}

INSTANTIATE_TEST_SUITE_P(Variants, AdversarialE2E, testing::ValuesIn(variants()), variant_name);
