// Hostile and broken inputs through the real programs. Every run must end
// within its time and memory bounds with status 0 or 1; a failure must say
// why on standard error and leave the output empty.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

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
                      unsigned long long memory_mb = 1024,
                      RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}})) {
        options.timeout_seconds = seconds;
        options.memory_limit_bytes = memory_mb << 20;
        const RunResult r = gen(args, options);
        EXPECT_FALSE(r.timed_out) << r.describe();
        EXPECT_EQ(r.signal, 0) << r.describe();
        EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1) << r.describe();
        if (r.exit_status == 1) {
            EXPECT_NE(r.err, "") << "a failure must say why";
            EXPECT_EQ(r.out, "") << "progress is for successful runs only (these runs use -s)";
            // An output refused because it is one of the run's inputs is
            // left as it was (the test checks its content).
            const bool refused_output = r.err.rfind("Refused to overwrite '", 0) == 0;
            if (args.size() > 1 && file_exists(path(args[1])) && !refused_output) {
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

// Elements with very many attributes and attribute values that expand
// without bound are refused with one line before validation (and before the
// conversion without it), each within seconds. Up to the limits everything
// is as before: 1000 attributes are read, and a value of up to 1 MiB reaches
// the conversion, which refuses values over 999 characters in its own words.
TEST_P(AdversarialE2E, AttributesBeyondTheLimits) {
    const auto attributes = [](int count, const char* format) {
        std::string text;
        char buf[64];
        for (int i = 0; i < count; ++i) {
            std::snprintf(buf, sizeof buf, format, i);
            text += buf;
        }
        return text;
    };
    const std::string entity_100k = "<!ENTITY e \"" + std::string(100000, 'x') + "\">";
    const auto doctype = [](const std::string& subset) {
        return "<!DOCTYPE ProviderFrame [" + subset + "]>\n";
    };
    const auto repeat = [](const std::string& text, int count) {
        std::string all;
        for (int i = 0; i < count; ++i) all += text;
        return all;
    };
    const auto doc = [](const std::string& dtd, const std::string& content) {
        return prologue() + dtd + "<ProviderFrame" + kSchemaRef + "><Provider>" + content +
               "</Provider></ProviderFrame>\n";
    };
    const std::string too_many = "Element 'P' has more than 1000 attributes: the document is not read\n";
    const std::string too_long =
        "Attribute 'value' of element 'P' expands to more than 1048576 bytes: the document is not read\n";
    const std::string not_parsed = "XML document not parsed successfully\n";
    const std::string buffer_too_small = "Conversion failed: Output buffer too small for converted string\n";

    const struct {
        const char* name;
        std::string doc;
        std::string err;  // empty: the run succeeds
    } cases[] = {
        {"100,000 attributes", doc("", "<P class=\"integer\" value=\"7\"" + attributes(100000, " a%d=\"1\"") + "/>"),
         too_many + not_parsed},
        {"100,000 namespace declarations",
         doc("", "<P class=\"integer\" value=\"7\"" + attributes(100000, " xmlns:p%d=\"urn:x\"") + "/>"),
         too_many + not_parsed},
        {"1,001 attributes", doc("", "<P class=\"integer\" value=\"7\"" + attributes(999, " a%d='1'") + "/>"),
         too_many + not_parsed},
        {"1,000 attributes", doc("", "<P class=\"integer\" value=\"7\"" + attributes(998, " a%d='1'") + "/>"), ""},
        {"many '=' that are no attributes",
         doc(doctype("<!-- it's " + repeat("a=1 ", 2000) + " --><!ENTITY t '<P " + repeat("a=\"1\" ", 2000) +
                     "/>'><?pi " + repeat("b=2 ", 2000) + "?>"),
             "<!--" + repeat(" c=3", 2000) + "--><?x " + repeat(" d=4", 2000) + "?><![CDATA[" +
                 repeat("<e f=5 ", 2000) + "]]>" + repeat("g=6 ", 2000) +
                 "<P class=\"integer\" value=\"7\" h='>" + repeat("=", 2000) + "\"' i=\"" +
                 repeat("=", 2000) + "'\"/>"),
         ""},
        {"attributes supplied by the internal DTD",
         doc(doctype("<!ATTLIST P" + attributes(1000, " d%d CDATA '1'") + ">"), "<P class=\"integer\" value=\"7\"/>"),
         too_many + not_parsed},
        {"attributes of an element inside an entity",
         doc(doctype("<!ENTITY h \"<P class='integer' value='1'" + attributes(5000, " a%d='1'") + "/>\">"),
             "&h;<Q class=\"integer\" value=\"1\"/>"),
         too_many + not_parsed},
        {"an entity of 100,000 characters referenced 20,000 times",
         doc(doctype(entity_100k), "<P class=\"string\" value=\"" + repeat("&e;", 20000) + "\"/>"),
         too_long + not_parsed},
        {"an entity of 100,000 characters referenced 1,600 times",
         doc(doctype(entity_100k), "<P class=\"string\" value=\"" + repeat("&e;", 1600) + "\"/>"),
         too_long + not_parsed},
        {"a value that expands to 1,100,000 bytes",
         doc(doctype(entity_100k), "<P class=\"string\" value=\"" + repeat("&e;", 11) + "\"/>"),
         too_long + not_parsed},
        {"entities within entities",
         doc(doctype(entity_100k + "<!ENTITY f '&e;&e;&e;&e;&e;&e;'>"),
             "<P class=\"string\" value=\"&f;&f;\"/>"),
         too_long + not_parsed},
        {"a value that expands to 1,000,000 bytes",
         doc(doctype(entity_100k), "<P class=\"string\" value=\"" + repeat("&e;", 10) + "\"/>"),
         buffer_too_small},
        {"a value of 1000 characters", doc("", "<P class=\"string\" value=\"" + std::string(1000, 'v') + "\"/>"),
         buffer_too_small},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("in.xml", c.doc);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"in.xml", "out.bin", "-s", "-noencrypt"},
              {"in.xml", "out.bin", "-s", "-novalidation", "-noencrypt"}}) {
            const RunResult r = bounded(args, 15);
            EXPECT_EQ(r.err, c.err) << r.describe();
            EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 1);
        }
    }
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

// The key file, the key-file password file, the process's environment
// (which may hold the password), FIFOs and devices are never read for a
// document or its schema, whichever way they are named: as the schema, by
// xs:include, xs:import or xs:redefine, as a DTD or an external entity of
// the document or of the schema. Where the XML library asks for them, one
// line says that they are not read; nothing of them ever appears on either
// stream, and no run blocks on a FIFO.
TEST_P(AdversarialE2E, SecretsAndSpecialFilesAreNeverRead) {
    const std::string key_file = make_key_file(kPasswordHex, kProfileKeyHex);
    write("key", key_file);
    write_secret("password", std::string(kPasswordHex) + "\n");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    mkdir(path("sub").c_str(), 0755);
    ASSERT_EQ(symlink("password", path("link-to-password").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/environ", path("link-to-environ").c_str()), 0);

    const auto schema = [](const std::string& body, const std::string& dtd = "") {
        return dtd + "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">" + body +
               "<xs:element name=\"ProviderFrame\"><xs:complexType><xs:sequence>"
               "<xs:any processContents=\"skip\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>"
               "</xs:sequence><xs:anyAttribute processContents=\"skip\"/></xs:complexType></xs:element>"
               "</xs:schema>\n";
    };
    const auto document = [](const std::string& schema_name, const std::string& dtd = "",
                             const std::string& content = "") {
        return prologue() + dtd + "<ProviderFrame xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
               "xsi:noNamespaceSchemaLocation=\"" + schema_name + "\"><Provider>" + content +
               "<P class=\"integer\" value=\"1\"/></Provider></ProviderFrame>\n";
    };
    // How a document names the target: files it needs, and whether the XML
    // library asks for the target at all (it loads no DTD and no external
    // entity of the document itself).
    struct Vehicle {
        const char* name;
        std::function<void(const std::string&)> make;
        bool asks;
        bool fails;  // the schema cannot be compiled without the target
    };
    const std::vector<Vehicle> vehicles = {
        {"schema location", [&](const std::string& t) { write("in.xml", document(t)); }, true, true},
        {"xs:include", [&](const std::string& t) {
             write("in.xml", document("s.xsd"));
             write("s.xsd", schema("<xs:include schemaLocation=\"" + t + "\"/>"));
         }, true, true},
        {"xs:import", [&](const std::string& t) {
             write("in.xml", document("s.xsd"));
             write("s.xsd", schema("<xs:import namespace=\"urn:x\" schemaLocation=\"" + t + "\"/>"));
         }, true, false},
        {"xs:redefine", [&](const std::string& t) {
             write("in.xml", document("s.xsd"));
             write("s.xsd", schema("<xs:redefine schemaLocation=\"" + t + "\"/>"));
         }, true, true},
        {"external entity of the schema", [&](const std::string& t) {
             write("in.xml", document("s.xsd"));
             write("s.xsd", schema("<xs:annotation><xs:documentation>&e;</xs:documentation></xs:annotation>",
                                   "<!DOCTYPE xs:schema [<!ENTITY e SYSTEM \"" + t + "\">]>"));
         }, true, false},
        {"external parameter entity of the schema", [&](const std::string& t) {
             write("in.xml", document("s.xsd"));
             write("s.xsd", schema("", "<!DOCTYPE xs:schema [<!ENTITY % p SYSTEM \"" + t + "\"> %p;]>"));
         }, true, false},
        {"DTD of the document", [&](const std::string& t) {
             write("in.xml", document("lax.xsd", "<!DOCTYPE ProviderFrame SYSTEM \"" + t + "\">"));
         }, false, false},
        {"external entity of the document", [&](const std::string& t) {
             write("in.xml", document("lax.xsd", "<!DOCTYPE ProviderFrame [<!ENTITY e SYSTEM \"" + t + "\">]>", "&e;"));
         }, false, false},
    };
    const std::vector<std::string> targets = {
        "password", "key", "sub/../key", path("key"), "link-to-password", "/proc/self/environ",
        "link-to-environ", "fifo", "/dev/stdin", "/dev/zero",
    };
    // What must never show: the password, and any eight bytes of the key file.
    const auto leaks = [&](const std::string& text) {
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find(kPasswordHex) != std::string::npos) return true;
        for (std::size_t i = 0; i + 8 <= key_file.size(); ++i) {
            if (text.find(key_file.substr(i, 8)) != std::string::npos) return true;
        }
        return false;
    };
    const std::vector<std::pair<std::string, RunOptions>> password_settings = {
        {"password in the environment", with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}})},
        {"password in a file", with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", "password"}})},
    };
    for (const auto& setting : password_settings) {
        for (const Vehicle& vehicle : vehicles) {
            for (const std::string& target : targets) {
                // Without the file form, "password" is an ordinary file.
                if (setting.first == "password in the environment" && target.find("password") != std::string::npos)
                    continue;
                SCOPED_TRACE(setting.first + ", " + vehicle.name + ", " + target);
                vehicle.make(target);
                RunOptions options = setting.second;
                options.stdin_data = std::string(kPasswordHex) + "\n" + key_file;
                const RunResult r = bounded({"in.xml", "out.bin", "-s"}, 20, 1024, options);
                EXPECT_FALSE(leaks(r.out)) << r.describe();
                EXPECT_FALSE(leaks(r.err)) << r.describe();
                EXPECT_EQ(r.err.find("Refused to load") != std::string::npos, vehicle.asks) << r.describe();
                // A refused entity or import is skipped as a missing one is.
                if (vehicle.fails) {
                    EXPECT_EQ(r.exit_status, 1);
                }
            }
        }
    }
}

// The loader reads every file itself and hands the library the bytes under
// the file's name: relative references resolve as before, and a file that
// is not there is reported in the library's own words, as before.
TEST_P(AdversarialE2E, FilesTheSchemaNames) {
    const std::string any = "<xs:element name=\"ProviderFrame\"><xs:complexType><xs:sequence>"
                            "<xs:any processContents=\"skip\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>"
                            "</xs:sequence><xs:anyAttribute processContents=\"skip\"/></xs:complexType></xs:element>";
    const auto schema = [](const std::string& body, const std::string& dtd = "") {
        return dtd + "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">" + body + "</xs:schema>\n";
    };
    mkdir(path("sub").c_str(), 0755);
    write("sub/part.xsd", schema("<xs:simpleType name=\"T\"><xs:restriction base=\"xs:string\"/></xs:simpleType>"));
    write("sub/text.txt", "text");
    const std::string include_error =
        "s.xsd:1: element include: Schemas parser error : Element '{http://www.w3.org/2001/XMLSchema}include': "
        "Failed to load the document 'nope.xsd' for inclusion.\n";
    const struct {
        const char* name;
        std::string schema_path;
        std::string schema;
        std::string err_start;  // what standard error starts with
        int status;
    } cases[] = {
        {"an include beside the including schema", "sub/s.xsd", schema("<xs:include schemaLocation=\"part.xsd\"/>" + any),
         "", 0},
        {"an entity beside the schema", "sub/s.xsd",
         schema("<xs:annotation><xs:documentation>&e;</xs:documentation></xs:annotation>" + any,
                "<!DOCTYPE xs:schema [<!ENTITY e SYSTEM \"text.txt\">]>"),
         "", 0},
        {"a missing include", "s.xsd", schema("<xs:include schemaLocation=\"nope.xsd\"/>" + any),
         "I/O warning : failed to load external entity \"nope.xsd\"\n" + include_error +
             "XML Schema file 's.xsd' could not be compiled\n",
         1},
        {"a missing import", "s.xsd", schema("<xs:import namespace=\"urn:x\" schemaLocation=\"nope.xsd\"/>" + any),
         "I/O warning : failed to load external entity \"nope.xsd\"\ns.xsd:1: element import: Schemas parser warning : "
         "Element '{http://www.w3.org/2001/XMLSchema}import': Failed to locate a schema at location 'nope.xsd'. "
         "Skipping the import.\n",
         0},
        {"a missing entity", "s.xsd",
         schema("<xs:annotation><xs:documentation>&e;</xs:documentation></xs:annotation>" + any,
                "<!DOCTYPE xs:schema [<!ENTITY e SYSTEM \"nope.txt\">]>"),
         "I/O warning : failed to load external entity \"nope.txt\"\n", 0},
        {"a missing parameter entity", "s.xsd", schema(any, "<!DOCTYPE xs:schema [<!ENTITY % p SYSTEM \"nope.txt\"> %p;]>"),
         "s.xsd:1: I/O warning : failed to load external entity \"nope.txt\"\n<!DOCTYPE xs:schema", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.schema_path, c.schema);
        write("in.xml", profile_doc("<P class=\"integer\" value=\"1\"/>",
                                    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                    "xsi:noNamespaceSchemaLocation=\"" + c.schema_path + "\""));
        const RunResult r = bounded({"in.xml", "out.bin", "-s", "-noencrypt"});
        EXPECT_EQ(r.exit_status, c.status) << r.describe();
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.describe();
        if (c.err_start.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

// Compressed files are never read: the XML library would inflate a gzip,
// xz or lzma file without a bound (a gzip schema of 1.2 MB took 37 s and
// 4.9 GB), so a document, a template or a schema that begins as one is
// refused with one line, however it is named or piped.
TEST_P(AdversarialE2E, CompressedInputIsRefused) {
    const std::string doc = profile_doc("<P class=\"integer\" value=\"1\"/>", kSchemaRef);
    RunOptions plain;
    plain.use_wrapper = false;
    const auto gzip = [&](const std::string& text) {
        write("plain", text);
        const RunResult r = run_program({"/bin/gzip", "-c", path("plain")}, plain);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        return r.out;
    };
    write("in.xml.gz", gzip(doc));
    write("lax.xsd.gz", gzip(kLaxSchema));
    write("gz-schema.xml", profile_doc("<P class=\"integer\" value=\"1\"/>",
                                       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                       "xsi:noNamespaceSchemaLocation=\"lax.xsd.gz\""));
    // The other formats by their headers: xz's magic, and an lzma header
    // (properties 0x5D, a dictionary of 8 MiB, the size unknown).
    write("in.xz", from_hex("FD 37 7A 58 5A 00 00 04 E6 D6 B4 46") + doc);
    write("in.lzma", from_hex("5D 00 00 80 00 FF FF FF FF FF FF FF FF") + doc);
    write("phones.csv", "output\nout.bin\n");
    const auto refused = [](const std::string& name) {
        return "Refused to load '" + name + "': compressed files are not read\n";
    };
    const std::string not_parsed = "XML document not parsed successfully\n";
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string stdin_file;  // fed to standard input
        std::string err;
    } cases[] = {
        {"gen", {"in.xml.gz", "out.bin", "-s"}, "", refused("in.xml.gz") + not_parsed},
        {"gen", {"in.xml.gz", "out.bin", "-s", "-novalidation"}, "", refused("in.xml.gz") + not_parsed},
        {"gen", {"/dev/stdin", "out.bin", "-s", "-noconvert"}, "in.xml.gz", refused("/dev/stdin") + not_parsed},
        {"gen", {"in.xz", "out.bin", "-s"}, "", refused("in.xz") + not_parsed},
        {"gen", {"in.lzma", "out.bin", "-s"}, "", refused("in.lzma") + not_parsed},
        {"gen", {"gz-schema.xml", "out.bin", "-s"}, "",
         refused("lax.xsd.gz") + "Schemas parser error : Failed to parse the XML resource 'lax.xsd.gz'.\n"
                                 "XML Schema file 'lax.xsd.gz' could not be compiled\n"},
        {"batch", {"in.xml.gz", "phones.csv", "-s"}, "", refused("in.xml.gz") + not_parsed},
    };
    for (const auto& c : cases) {
        std::string words = c.program;
        for (const std::string& word : c.args) words += " " + word;
        SCOPED_TRACE(words);
        RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
        if (!c.stdin_file.empty()) options.stdin_data = read(c.stdin_file);
        const RunResult r = c.program == "gen" ? bounded(c.args, 20, 1024, options) : batch(c.args, options);
        EXPECT_EQ(r.exit_status, c.program == "gen" ? 1 : kBatchRefusedStatus);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(path("out.bin")) && !read("out.bin").empty());
    }
}

// Each refusal says which file and why, in one line.
TEST_P(AdversarialE2E, RefusedLoadsNameThePath) {
    write_secret("password", std::string(kPasswordHex) + "\n");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const RunOptions password_file = with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", "password"}});
    const struct {
        std::string target;
        std::string line;
    } cases[] = {
        {"key", "Refused to load 'key': the key file and the key-file password file are not read\n"},
        {"password", "Refused to load 'password': the key file and the key-file password file are not read\n"},
        {"/proc/self/environ", "Refused to load '/proc/self/environ': nothing in /proc, /sys or /dev is read\n"},
        {"fifo", "Refused to load 'fifo': only regular files are read\n"},
        {"/dev/zero", "Refused to load '/dev/zero': only regular files are read\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        write("in.xml", profile_doc("<P class=\"integer\" value=\"1\"/>",
                                    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                    "xsi:noNamespaceSchemaLocation=\"" + c.target + "\""));
        const RunResult r = bounded({"in.xml", "out.bin", "-s"}, 20, 1024, password_file);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, c.line + "Schemas parser error : Failed to parse the XML resource '" + c.target +
                             "'.\nXML Schema file '" + c.target + "' could not be compiled\n");
    }
}

// An output that is the input, the key file or the password file is refused
// before it is opened, and the file keeps its content; the input may not be
// one of the secrets either. Only the same file is refused: another file of
// the same content, or the file "key" when the run does not encrypt, is
// written as before.
TEST_P(AdversarialE2E, OutputsThatAreInputs) {
    const std::string doc = profile_doc("<P class=\"integer\" value=\"1\"/>", kSchemaRef);
    const std::string key_file = make_key_file(kPasswordHex, kProfileKeyHex);
    const RunOptions password_file = with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", "password"}});
    const struct {
        std::vector<std::string> args;
        std::string err;  // empty: the run succeeds
    } cases[] = {
        {{"in.xml", "in.xml", "-s"}, "Refused to overwrite 'in.xml': it is the input document\n"},
        {{"in.xml", "./in.xml", "-s", "-novalidation", "-noconvert", "-noencrypt"},
         "Refused to overwrite './in.xml': it is the input document\n"},
        {{"in.xml", "hardlink.xml", "-s"}, "Refused to overwrite 'hardlink.xml': it is the input document\n"},
        {{"in.xml", "key", "-s"}, "Refused to overwrite 'key': it is the key file\n"},
        {{"in.xml", "symlink-to-key", "-s"}, "Refused to overwrite 'symlink-to-key': it is the key file\n"},
        {{"in.xml", "k2", "-s", "-key", "k2"}, "Refused to overwrite 'k2': it is the key file\n"},
        {{"in.xml", "k2", "-s", "-key", "k2", "-noencrypt"}, "Refused to overwrite 'k2': it is the key file\n"},
        {{"in.xml", "password", "-s"}, "Refused to overwrite 'password': it is the key-file password file\n"},
        {{"in.xml", "password", "-s", "-noencrypt"},
         "Refused to overwrite 'password': it is the key-file password file\n"},
        {{"key", "out.bin", "-s"}, "Refused to load 'key': the key file and the key-file password file are not read\n"},
        {{"password", "out.bin", "-s", "-novalidation", "-noconvert"},
         "Refused to load 'password': the key file and the key-file password file are not read\n"},
        {{"in.xml", "copy.xml", "-s"}, ""},
        {{"in.xml", "key", "-s", "-noencrypt"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        write("in.xml", doc);
        write("copy.xml", doc);
        write("key", key_file);
        write("k2", key_file);
        write_secret("password", std::string(kPasswordHex) + "\n");
        unlink(path("hardlink.xml").c_str());
        unlink(path("symlink-to-key").c_str());
        ASSERT_EQ(link(path("in.xml").c_str(), path("hardlink.xml").c_str()), 0);
        ASSERT_EQ(symlink("key", path("symlink-to-key").c_str()), 0);
        const RunResult r = bounded(c.args, 20, 1024, password_file);
        EXPECT_EQ(r.err, c.err) << r.describe();
        EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 1);
        if (!c.err.empty()) {  // nothing was touched
            EXPECT_EQ(read("in.xml"), doc);
            EXPECT_EQ(read("key"), key_file);
            EXPECT_EQ(read("k2"), key_file);
            EXPECT_EQ(read("password"), std::string(kPasswordHex) + "\n");
            EXPECT_FALSE(file_exists(path("out.bin")));
        }
    }
}

// The key file and the password file are never overwritten by the batch's
// rows, nor read by the dump, whatever the switches: without encryption the
// run needs neither, but they are still there to be destroyed or shown.
TEST_P(AdversarialE2E, SecretsWhateverTheSwitches) {
    const std::string key_file = make_key_file(kPasswordHex, kProfileKeyHex);
    const std::string password = std::string(kPasswordHex) + "\n";
    const RunOptions password_file = with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", "password"}});
    const auto not_overwritten = [](const std::string& out, const std::string& what) {
        return "Device table 'phones.csv', line 3: the output '" + out + "' is " + what + ", which is not overwritten\n";
    };
    const auto not_read = [](const std::string& file) {
        return "Refused to load '" + file + "': the key file and the key-file password file are not read\n";
    };
    const struct {
        std::vector<std::string> args;
        std::string row_output;  // the batch's second row: its output
        std::string err;
    } cases[] = {
        {{"batch", "-noencrypt"}, "key", not_overwritten("key", "the key file")},
        {{"batch", "-noencrypt"}, "password", not_overwritten("password", "the key-file password file")},
        {{"batch", "-noencrypt", "-key", "k2"}, "k2", not_overwritten("k2", "the key file")},
        {{"batch"}, "password", not_overwritten("password", "the key-file password file")},
        {{"dump", "key"}, "", not_read("key")},
        {{"dump", "key", "-noencrypt"}, "", not_read("key")},
        {{"dump", "password"}, "", not_read("password")},
        {{"dump", "password", "-noencrypt"}, "", not_read("password")},
        {{"dump", "k2", "-noencrypt", "-key", "k2"}, "", not_read("k2")},
    };
    write("in.xml", profile_doc("<P class=\"integer\" value=\"1\"/>", kSchemaRef));
    for (const auto& c : cases) {
        std::string words;
        for (const std::string& word : c.args) words += " " + word;
        SCOPED_TRACE(words);
        write("key", key_file);
        write("k2", key_file);
        write_secret("password", password);
        const std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
        RunResult r;
        if (c.args[0] == "batch") {
            write("phones.csv", "output\nout.bin\n" + c.row_output + "\n");
            std::vector<std::string> args = {"in.xml", "phones.csv", "-s"};
            args.insert(args.end(), rest.begin(), rest.end());
            r = batch(args, password_file);
        } else {
            r = dump(rest, password_file);
        }
        EXPECT_EQ(r.exit_status, c.args[0] == "batch" ? kBatchRefusedStatus : 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read("key"), key_file);
        EXPECT_EQ(read("k2"), key_file);
        EXPECT_EQ(read("password"), password);
        EXPECT_FALSE(file_exists(path("out.bin")));
    }
}

// Files of the kernel's process and system file systems are refused as the
// inputs the command line names (/proc/self/environ holds the password when
// it is given in the environment, and the parser's report would quote it),
// by whatever name; a pipe, named /dev/stdin, still works.
TEST_P(AdversarialE2E, ProcAndSysInputsAreRefused) {
    const std::string doc = profile_doc("<P class=\"integer\" value=\"1\"/>", kSchemaRef);
    write("in.xml", doc);
    write("phones.csv", "output\nout.bin\n");
    ASSERT_EQ(symlink("/proc/self/environ", path("link-to-environ").c_str()), 0);
    const RunOptions password = with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
    const auto refused = [](const std::string& file) {
        return "Refused to load '" + file + "': nothing on the proc or sys file systems is read\n";
    };
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"gen", {"/proc/self/environ", "out.bin", "-s"}, refused("/proc/self/environ")},
        {"gen", {"link-to-environ", "out.bin", "-s", "-novalidation", "-noconvert", "-noencrypt"},
         refused("link-to-environ")},
        {"dump", {"/proc/self/environ"}, refused("/proc/self/environ")},
        {"dump", {"link-to-environ", "-noencrypt"}, refused("link-to-environ")},
        {"batch", {"/proc/self/environ", "phones.csv", "-s"}, refused("/proc/self/environ")},
        {"batch", {"in.xml", "/proc/self/environ", "-s"}, refused("/proc/self/environ")},
        {"batch", {"in.xml", "link-to-environ", "-s"}, refused("link-to-environ")},
    };
    for (const auto& c : cases) {
        std::string words = c.program;
        for (const std::string& word : c.args) words += " " + word;
        SCOPED_TRACE(words);
        const RunResult r = c.program == "gen"    ? gen(c.args, password)
                            : c.program == "dump" ? dump(c.args, password)
                                                  : batch(c.args, password);
        EXPECT_EQ(r.exit_status, c.program == "batch" ? kBatchRefusedStatus : 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(path("out.bin")));
    }
    // Pipes as documented.
    RunOptions piped = password;
    piped.stdin_data = doc;
    RunResult r = gen({"/dev/stdin", "out.bin", "-s"}, piped);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    const std::string profile = read("out.bin");
    piped.stdin_data = profile;
    r = dump({"/dev/stdin"}, piped);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    unlink(path("out.bin").c_str());
    piped.stdin_data = "output\nout.bin\n";
    r = batch({"in.xml", "/dev/stdin", "-s"}, piped);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(read("out.bin"), profile);
}

// The library's reports quote the document; control characters in them are
// shown escaped (\xHH for each byte), so that a document cannot set the
// terminal's title or clear its screen. Everything else is unchanged.
TEST_P(AdversarialE2E, ControlCharactersInReportsAreEscaped) {
    const struct {
        const char* name;
        std::string doc;
        std::string expected_err;
    } cases[] = {
        {"escape sequences in a value the parser refuses",
         prologue() + "<ProviderFrame" + kSchemaRef + "><Provider><P class=\"string\" value=\"a\x1b]2;pwned\x07\x1b[2J\"/>"
             "</Provider></ProviderFrame>\n",
         "<P class=\"string\" value=\"a\\x1b]2;pwned\\x07\n"},
        {"a C1 control character in a value the schema refuses (UTF-8)",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ProviderFrame xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:noNamespaceSchemaLocation=\"strict.xsd\"><Provider><P class=\"integer\" value=\"\xc2\x9b" "2J\"/></Provider></ProviderFrame>\n",
         "in.xml:2: element P: Schemas validity error : Element 'P', attribute 'value': '\\xc2\\x9b" "2J' is not a valid value of the atomic type 'xs:integer'.\n"},
    };
    write("strict.xsd", R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="ProviderFrame"><xs:complexType><xs:sequence><xs:element name="Provider">
    <xs:complexType><xs:sequence><xs:element name="P"><xs:complexType>
      <xs:attribute name="class" type="xs:string"/><xs:attribute name="value" type="xs:integer"/>
    </xs:complexType></xs:element></xs:sequence></xs:complexType>
  </xs:element></xs:sequence></xs:complexType></xs:element>
</xs:schema>
)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("in.xml", c.doc);
        const RunResult r = bounded({"in.xml", "out.bin", "-s"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err.find_first_of("\x07\x1b"), std::string::npos) << r.describe();
        EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.describe();
        EXPECT_NE(r.err.find(c.expected_err), std::string::npos) << r.describe();
    }
}

// Started with standard descriptors closed, a program finds /dev/null on
// each of them: nothing it opens takes the place of a standard stream, so
// neither the banner nor the parser's warning (which this document causes)
// reaches a file it writes. The profiles are byte for byte those of a normal
// run, and the dump shows the same listing.
TEST_P(AdversarialE2E, ClosedStandardDescriptors) {
    write("in.xml", "<?xml version=\"1.1\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame" + std::string(kSchemaRef) +
                        "><Provider><P class=\"integer\" value=\"1\"/></Provider></ProviderFrame>\n");
    write("phones.csv", "output\nfleet.bin\n");
    const RunOptions password = with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
    const struct {
        const char* name;
        std::function<RunResult(const RunOptions&)> run;
        std::string output;  // the file it writes; empty: its standard output is compared
    } programs[] = {
        {"generator", [&](const RunOptions& o) { return gen({"in.xml", "out.bin"}, o); }, "out.bin"},
        {"generator, -key", [&](const RunOptions& o) { return gen({"in.xml", "out.bin", "-key", "key"}, o); },
         "out.bin"},
        {"generator, -noencrypt", [&](const RunOptions& o) { return gen({"in.xml", "out.bin", "-noencrypt"}, o); },
         "out.bin"},
        {"batch", [&](const RunOptions& o) { return batch({"in.xml", "phones.csv"}, o); }, "fleet.bin"},
        {"dump", [&](const RunOptions& o) { return dump({"fleet.bin"}, o); }, ""},
        {"key tool", [&](const RunOptions& o) { return key({"check", "key"}, o); }, ""},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        const RunResult normal = program.run(password);
        ASSERT_EQ(normal.exit_status, 0) << normal.describe();
        const std::string expected = program.output.empty() ? normal.out : read(program.output);
        ASSERT_NE(expected, "");
        // The input takes the first free number, the output the next one.
        for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {1, 2}, {0, 1, 2}}) {
            std::string closed_names;
            for (const int fd : closed) closed_names += " " + std::to_string(fd);
            SCOPED_TRACE("closed:" + closed_names);
            if (!program.output.empty()) unlink(path(program.output).c_str());
            RunOptions options = password;
            options.closed_fds = closed;
            // valgrind reports on standard error and does not start without it.
            options.use_wrapper = std::find(closed.begin(), closed.end(), 2) == closed.end();
            const RunResult r = program.run(options);
            EXPECT_EQ(r.exit_status, 0) << r.describe();
            if (!program.output.empty()) {
                EXPECT_EQ(read(program.output), expected);
            } else if (std::find(closed.begin(), closed.end(), 1) == closed.end()) {
                EXPECT_EQ(r.out, expected);
            }
        }
    }
}

// Output that cannot be written (standard output on a full device) fails
// the batch with the dump's line on standard error (DumpE2E holds the dump
// to it): a run whose report was lost did not do what it says. A batch that
// has nothing to print (-s, every phone made) succeeds.
TEST_P(AdversarialE2E, OutputThatCannotBeWritten) {
    write("in.xml", profile_doc("<P class=\"integer\" value=\"1\"/>", kSchemaRef));
    write("phones.csv", "output\na.bin\nb.bin\n");
    RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
    options.stdout_path = "/dev/full";
    const std::string full = "Couldn't write standard output: No space left on device\n";
    const struct {
        std::vector<std::string> args;
        std::string err;  // empty: the run succeeds
    } cases[] = {
        {{"in.xml", "phones.csv"}, full},
        {{"in.xml", "phones.csv", "-noencrypt"}, full},
        {{"--help"}, full},
        {{"in.xml", "phones.csv", "-s"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        unlink(path("a.bin").c_str());
        unlink(path("b.bin").c_str());
        const RunResult r = batch(c.args, options);
        EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 1) << r.describe();
        EXPECT_EQ(r.err, c.err);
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
