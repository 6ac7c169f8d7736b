// A run that validates and converts a document prints and writes exactly
// what the validation followed by the conversion on its own (-novalidation)
// print and write: the schema check changes nothing the conversion reads,
// and the conversion behaves as if it read the document again by its path.

#include <regex>

#include "e2e_support.h"

using namespace vtest;

namespace {

// Typed parameters whose schema supplies what some documents leave out: a
// fixed class, a default value, a collapsing type. Validation must not put
// any of these into the document the conversion reads.
const char kSchema[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="ProviderFrame">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="Provider">
          <xs:complexType>
            <xs:choice minOccurs="0" maxOccurs="unbounded">
              <xs:element name="VERSION">
                <xs:complexType>
                  <xs:attribute name="value" use="required" type="xs:string"/>
                </xs:complexType>
              </xs:element>
              <xs:element name="Volume">
                <xs:complexType>
                  <xs:attribute name="class" type="xs:string" fixed="integer"/>
                  <xs:attribute name="value" type="xs:unsignedByte" default="5"/>
                </xs:complexType>
              </xs:element>
              <xs:element name="Name">
                <xs:complexType>
                  <xs:attribute name="class" use="required" type="xs:string" fixed="string"/>
                  <xs:attribute name="value" use="required" type="xs:token"/>
                </xs:complexType>
              </xs:element>
              <xs:element name="Lang">
                <xs:complexType>
                  <xs:attribute name="class" use="required" type="xs:string" fixed="symb_item"/>
                  <xs:attribute name="ID" type="xs:string" default="lang"/>
                  <xs:attribute name="value" use="required" type="xs:string"/>
                </xs:complexType>
              </xs:element>
              <xs:element name="Codecs">
                <xs:complexType>
                  <xs:sequence>
                    <xs:element name="ARRAYELEMENT" minOccurs="0" maxOccurs="unbounded">
                      <xs:complexType>
                        <xs:attribute name="class" type="xs:string" default="string"/>
                        <xs:attribute name="value" use="required" type="xs:string"/>
                      </xs:complexType>
                    </xs:element>
                  </xs:sequence>
                  <xs:attribute name="class" use="required" type="xs:string" fixed="array"/>
                </xs:complexType>
              </xs:element>
            </xs:choice>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
    </xs:complexType>
  </xs:element>
</xs:schema>
)";

const char kSchemaRef[] =
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\"schema.xsd\"";

std::string doc(const std::string& provider_content) {
    return profile_doc(provider_content, kSchemaRef);
}

// A document with an internal DTD subset before its root.
std::string doc_with_dtd(const std::string& subset, const std::string& provider_content) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE ProviderFrame [\n" + subset +
           "\n]>\n<ProviderFrame" + kSchemaRef + ">\n<Provider>\n" + provider_content +
           "\n</Provider>\n</ProviderFrame>\n";
}

struct Case {
    const char* name;
    std::string document;
    int exit_status;
    std::string output_hex;  // of the run without validation; "" when it fails
    bool parse_warns;        // the parser reports something (once per parse)
};

const Case kCases[] = {
    {"every kind of record",
     doc("<VERSION value=\"2.6\"/>\n<Volume class=\"integer\" value=\"7\"/>\n"
         "<Name class=\"string\" value=\"caf\xE9\"/>\n<Lang class=\"symb_item\" ID=\"lang\" value=\"de\"/>\n"
         "<Codecs class=\"array\"><ARRAYELEMENT class=\"string\" value=\"G722\"/></Codecs>"),
     0,
     "00 04 32 2E 36 00 "
     "01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 07 "
     "01 0E 02 05 4E 61 6D 65 00 05 05 63 61 66 E9 00 "
     "02 0A 02 08 6C 61 6E 67 3D 64 65 00 "
     "01 12 02 07 43 6F 64 65 63 73 00 06 07 05 05 47 37 32 32 00",
     false},
    // The schema's default value is not added to the document.
    {"default value of the schema",
     doc("<Volume class=\"integer\"/>"), 1, "", false},
    // Nor its fixed class.
    {"fixed class of the schema",
     doc("<Volume value=\"7\"/>"), 1, "", false},
    // Nor a default of an array element's class, nor a default ID.
    {"default class of an array element",
     doc("<Codecs class=\"array\"><ARRAYELEMENT value=\"G722\"/></Codecs>"), 1, "", false},
    {"default ID of a symbolic item",
     doc("<Lang class=\"symb_item\" value=\"de\"/>"), 1, "", false},
    // A token is checked collapsed but converted as written.
    {"value of a collapsing type",
     doc("<Name class=\"string\" value=\"  a   b \"/>"), 0,
     "01 12 02 05 4E 61 6D 65 00 05 09 20 20 61 20 20 20 62 20 00", false},
    // Defaults of the document's own DTD do count.
    {"default attribute of the internal DTD",
     doc_with_dtd("<!ATTLIST Volume class CDATA \"integer\">", "<Volume value=\"3\"/>"), 0,
     "01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 03", false},
    {"entity and character references in a value",
     doc_with_dtd("<!ENTITY host \"sip.example\">", "<Name class=\"string\" value=\"&host;&#233;\"/>"), 0,
     "01 16 02 05 4E 61 6D 65 00 05 0D 73 69 70 2E 65 78 61 6D 70 6C 65 E9 00", false},
    // The parser's warning comes once from the validation's parse and once
    // from the conversion's.
    {"document whose parse warns",
     "<?xml version=\"1.1\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame" + std::string(kSchemaRef) +
         ">\n<Provider><Volume class=\"integer\" value=\"7\"/></Provider>\n</ProviderFrame>\n",
     0, "01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 07", true},
};

}  // namespace

class ValidatedConversionE2E : public E2ETest {
protected:
    void SetUp() override { write("schema.xsd", kSchema); }
};

TEST_P(ValidatedConversionE2E, ValidatingChangesNothingTheConversionDoes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        write("in.xml", c.document);
        const RunResult alone = gen({"in.xml", "alone.bin", "-s", "-noencrypt", "-novalidation"});
        const RunResult validated = gen({"in.xml", "validated.bin", "-noencrypt"});

        EXPECT_EQ(alone.exit_status, c.exit_status) << alone.describe();
        EXPECT_EQ(to_hex(read("alone.bin")), c.output_hex);
        EXPECT_EQ(alone.err.empty(), c.exit_status == 0 && !c.parse_warns) << alone.describe();

        EXPECT_EQ(validated.exit_status, c.exit_status) << validated.describe();
        EXPECT_EQ(read("validated.bin"), read("alone.bin"));
        std::string out = banner(GetParam()) + "Document 'in.xml' successfully validated\n";
        if (c.exit_status == 0) out += "Output file 'validated.bin' was successfully generated.\n";
        EXPECT_EQ(validated.out, out);
        // When the conversion succeeds after a warning, all it printed is
        // that warning.
        EXPECT_EQ(validated.err, c.parse_warns ? alone.err + alone.err : alone.err);
    }
}

// The document is read from the stream the tool opened, once where it gives
// its content only once: a pipe converts as a file does, validated or not,
// and with "-noconvert" its bytes are copied as they came.
TEST_P(ValidatedConversionE2E, InputThatGivesItsContentOnce) {
    const std::string document = doc("<Volume class=\"integer\" value=\"7\"/>");
    RunOptions piped;
    piped.stdin_data = document;
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"-novalidation"}, std::vector<std::string>{}}) {
        std::vector<std::string> args = {"/dev/stdin", "out.bin", "-s", "-noencrypt"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult run = gen(args, piped);
        EXPECT_EQ(run.exit_status, 0) << run.describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(to_hex(read("out.bin")), "01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 07");
    }

    const RunResult copied = gen({"/dev/stdin", "out.bin", "-s", "-noencrypt", "-noconvert"}, piped);
    EXPECT_EQ(copied.exit_status, 0) << copied.describe();
    EXPECT_EQ(read("out.bin"), document);

    // A validated pipe is parsed once, so a warning of its parse comes once
    // (a regular file is parsed again for the conversion, and warns twice).
    piped.stdin_data = "<?xml version=\"1.1\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame" +
                       std::string(kSchemaRef) +
                       ">\n<Provider><Volume class=\"integer\" value=\"7\"/></Provider>\n</ProviderFrame>\n";
    write("warns.xml", piped.stdin_data);
    const RunResult file = gen({"warns.xml", "file.bin", "-s", "-noencrypt", "-novalidation"});
    ASSERT_EQ(file.exit_status, 0) << file.describe();
    ASSERT_NE(file.err, "");
    const RunResult pipe = gen({"/dev/stdin", "pipe.bin", "-s", "-noencrypt"}, piped);
    EXPECT_EQ(pipe.exit_status, 0) << pipe.describe();
    EXPECT_EQ(pipe.err, std::regex_replace(file.err, std::regex("warns\\.xml"), "/dev/stdin"));
    EXPECT_EQ(read("pipe.bin"), read("file.bin"));

    // The path "-" is the file of that name, like any other path.
    write("-", document);
    const RunResult dash = gen({"-", "out.bin", "-s", "-noencrypt"}, RunOptions{});
    EXPECT_EQ(dash.exit_status, 0) << dash.describe();
    EXPECT_EQ(to_hex(read("out.bin")), "01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 07");
}

INSTANTIATE_TEST_SUITE_P(Variants, ValidatedConversionE2E, testing::ValuesIn(variants()), variant_name);
