// Validation against the XML Schema a document names, through the real
// programs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

using namespace vtest;

namespace {

// Volume may be missing, but when present its value must be an integer from 0 to 15. The tests use
// 1, 3 and 7 as passing values and 16 as the first one past the upper bound, and the report they
// expect quotes both 'maxInclusive' and 15, so a change of the range must be carried into them.
const char kSchema[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="ProviderFrame">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="Provider">
          <xs:complexType>
            <xs:sequence>
              <xs:element name="Volume" minOccurs="0">
                <xs:complexType>
                  <xs:attribute name="class" type="xs:string" fixed="integer"/>
                  <xs:attribute name="value" use="required">
                    <xs:simpleType>
                      <xs:restriction base="xs:integer">
                        <xs:minInclusive value="0"/>
                        <xs:maxInclusive value="15"/>
                      </xs:restriction>
                    </xs:simpleType>
                  </xs:attribute>
                </xs:complexType>
              </xs:element>
            </xs:sequence>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
    </xs:complexType>
  </xs:element>
</xs:schema>
)";

// The schema name and the value are pasted in without escaping, so neither may hold quotes or
// markup. The value is not checked here, which lets a test pass one outside the schema's range.
std::string doc_with_schema(const std::string& schema, const std::string& volume) {
    return profile_doc("<Volume class=\"integer\" value=\"" + volume + "\"/>",
                       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                       "xsi:noNamespaceSchemaLocation=\"" + schema + "\"");
}

// Callers compare the whole of standard output, so the wording and the newline must match the
// tool's message exactly.
std::string validated(const std::string& doc) {
    return "Document '" + doc + "' successfully validated\n";
}

// The size test comes first because the unsigned subtraction would wrap round for a text shorter
// than the tail. It serves checks on error output where the XML library's report precedes the
// tool's own last line.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

class ValidationE2E : public E2ETest {
protected:
    void SetUp() override { write("schema.xsd", kSchema); }
    // Validation takes place because "-novalidation" is not passed, and "-noencrypt" lets a test
    // compare the output with plain bytes. Extra options go last: run("in.xml", {"-s"}) gives
    // in.xml out.bin -noencrypt -s.
    RunResult run(const std::string& doc, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {doc, "out.bin", "-noencrypt"};
        args.insert(args.end(), extra.begin(), extra.end());
        return gen(args);
    }
};

TEST_P(ValidationE2E, ValidDocumentIsConverted) {
    write("in.xml", doc_with_schema("schema.xsd", "7"));
    const RunResult r = run("in.xml");
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    // Whole-string equality also fixes the order: the banner, then the validation message, then
    // the message about the output file.
    EXPECT_EQ(r.out, banner(GetParam()) + validated("in.xml") +
                         "Output file 'out.bin' was successfully generated.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(to_hex(read("out.bin")), "01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 07");

    // The same conversion with "-s" must drop all three messages from standard output. The failure
    // tests below also pass "-s" and still expect their errors, so the option does not silence
    // standard error.
    const RunResult silent = run("in.xml", {"-s"});
    ASSERT_EQ(silent.exit_status, 0) << silent.describe();
    EXPECT_EQ(silent.out, "");
}

// The value 16 breaks only the upper bound, so the report has a single cause. Its line number, 4,
// depends on where profile_doc places the parameter.
TEST_P(ValidationE2E, InvalidDocumentShowsTheLibraryReportThenFails) {
    write("in.xml", doc_with_schema("schema.xsd", "16"));
    const RunResult r = run("in.xml");
    EXPECT_EQ(r.exit_status, 1);
    // The banner stands alone: neither the validation message nor the one about the output file
    // may appear after a failure.
    EXPECT_EQ(r.out, banner(GetParam()));
    // The library's full report names the file, the line and the element.
    EXPECT_NE(r.err.find("in.xml:4: element Volume: Schemas validity error : Element 'Volume', "
                         "attribute 'value': [facet 'maxInclusive'] The value '16' is greater than "
                         "the maximum value allowed ('15').\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ends_with(r.err, "Document 'in.xml' failed the Schema validation\n")) << r.err;
    EXPECT_EQ(read("out.bin"), "");
}

// Both documents carry a value within the range, so the schema reference is the only reason to
// fail. Comparing standard error as a whole also shows that no library report comes before the
// tool's line; for a document without a reference, the tool prints '(null)' as the name.
TEST_P(ValidationE2E, SchemaReferenceProblems) {
    write("noref.xml", profile_doc("<Volume class=\"integer\" value=\"1\"/>"));
    write("missing.xml", doc_with_schema("nowhere.xsd", "1"));
    const struct {
        const char* doc;
        const char* err;
    } cases[] = {
        {"noref.xml", "Couldn't open XML Schema file '(null)'\n"},
        {"missing.xml", "Couldn't open XML Schema file 'nowhere.xsd'\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.doc, {"-s"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read("out.bin"), "");
    }
}

// The schema path is taken relative to where the tool runs, not to where
// the document lies.
TEST_P(ValidationE2E, SchemaPathIsRelativeToTheCurrentDirectory) {
    mkdir(path("docs").c_str(), 0755);
    // SetUp put schema.xsd in the directory the tool runs in and there is none in docs, so this
    // run passes only if the document's own directory plays no part.
    write("docs/in.xml", doc_with_schema("schema.xsd", "3"));
    const RunResult found = run("docs/in.xml", {"-s"});
    EXPECT_EQ(found.exit_status, 0) << found.describe();

    // The reverse case: the same schema content now lies beside the document under a name that
    // does not exist in the current directory. Only its place can make this run fail.
    write("docs/local.xsd", kSchema);
    write("docs/in2.xml", doc_with_schema("local.xsd", "3"));
    const RunResult beside_doc = run("docs/in2.xml", {"-s"});
    EXPECT_EQ(beside_doc.exit_status, 1);
    EXPECT_EQ(beside_doc.err, "Couldn't open XML Schema file 'local.xsd'\n");
}

// The document has two problems, a wrong root and a schema file that does not exist. Were the
// schema looked up first, the error would be about opening 'nowhere.xsd', so the exact message
// proves the order of the checks.
TEST_P(ValidationE2E, WrongRootIsRefusedBeforeAnySchemaIsLookedFor) {
    write("in.xml",
          "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Frame "
          "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
          "xsi:noNamespaceSchemaLocation=\"nowhere.xsd\"><Provider/></Frame>\n");
    const RunResult r = run("in.xml", {"-s"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "XML document of the wrong type, root node is not 'ProviderFrame'!\n");
}

TEST_P(ValidationE2E, MalformedDocument) {
    write("in.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame><Provider>\n");
    const RunResult r = run("in.xml", {"-s"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("in.xml:3: parser error"), std::string::npos) << r.err;
    EXPECT_TRUE(ends_with(r.err, "XML document not parsed successfully\n")) << r.err;
}

// A schema that does not compile is a failure, even when the document's own
// hints name a schema it would pass.
TEST_P(ValidationE2E, SchemaThatDoesNotCompileIsAFailure) {
    // Three ways to fail: well-formed XML that refers to an undefined type, a file that is not
    // XML, and a directory in place of a file.
    write("broken.xsd",
          "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
          "  <xs:element name=\"ProviderFrame\" type=\"NoSuchType\"/>\n</xs:schema>\n");
    write("notxml.xsd", "this is not a schema\n");
    mkdir(path("dir.xsd").c_str(), 0755);
    for (const std::string schema : {"broken.xsd", "notxml.xsd", "dir.xsd"}) {
        write("in.xml", profile_doc("<Volume class=\"integer\" value=\"1\"/>",
                                    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                    "xsi:noNamespaceSchemaLocation=\"" + schema + "\" "
                                    "xsi:schemaLocation=\"urn:x schema.xsd\""));
        const RunResult r = run("in.xml", {"-s"});
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        // The sum is the length of the tool's own line with the name filled in, for "broken.xsd"
        // 41 + 10 = 51 characters. Anything longer means that something was printed besides that
        // line.
        EXPECT_GT(r.err.size(), std::string("XML Schema file '' could not be compiled\n").size() + schema.size())
            << "the library's own report comes first: " << r.err;
        EXPECT_TRUE(ends_with(r.err, "XML Schema file '" + schema + "' could not be compiled\n")) << r.err;
        EXPECT_EQ(read("out.bin"), "");
    }
}

// A schema that includes a network resource: the tool refuses it without
// opening a connection, and the run fails.
TEST_P(ValidationE2E, NetworkResourcesAreNeverOpened) {
    // The listener must not block, or the accept at the end would wait forever in the good case,
    // where nobody connects. The close-on-exec flag keeps the programs the test starts from
    // inheriting the socket.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the initialisation, so the system picks a free one; getsockname
    // then reads it back for the URLs. Listening has to begin before the runs, so that a
    // connection attempt would succeed and wait in the queue.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // An include and an import are separate ways for a schema to pull in another, so each gets its
    // own file. Both point at the listener's port.
    write("remote.xsd",
          "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
          "  <xs:include schemaLocation=\"" + base + "/types.xsd\"/>\n"
          "  <xs:element name=\"ProviderFrame\"/>\n</xs:schema>\n");
    write("import.xsd",
          "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
          "  <xs:import namespace=\"urn:other\" schemaLocation=\"" + base + "/other.xsd\"/>\n"
          "  <xs:element name=\"ProviderFrame\"/>\n</xs:schema>\n");
    write("dtd.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                     "<!DOCTYPE ProviderFrame [<!ENTITY remote SYSTEM \"" + base + "/e.xml\">]>\n"
                     "<ProviderFrame><Provider>&remote;</Provider></ProviderFrame>\n");
    for (const std::string schema : {"remote.xsd", "import.xsd"}) {
        write("in.xml", doc_with_schema(schema, "1"));
        const RunResult r = run("in.xml", {"-s"});
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        // The text searched for stops after the port, so one check fits both types.xsd and
        // other.xsd.
        EXPECT_NE(r.err.find("Refused to load '" + base), std::string::npos) << r.err;
        EXPECT_TRUE(ends_with(r.err, "could not be compiled\n")) << r.err;
        EXPECT_EQ(read("out.bin"), "");
    }
    // One accept after both runs is enough, since a connection made during either would still be
    // queued. The expectation does not end the test, so both sockets are closed even when it
    // fails.
    const int connection = accept(listener, nullptr, nullptr);
    EXPECT_LT(connection, 0) << "the tool opened a connection";
    if (connection >= 0) close(connection);
    close(listener);
}

// Each test runs once for every entry of variants(), and GetParam() picks the banner that belongs
// to the entry.
INSTANTIATE_TEST_SUITE_P(Variants, ValidationE2E, testing::ValuesIn(variants()), variant_name);
