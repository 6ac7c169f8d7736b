// The escaping of reports: the library's, through their stream, and the
// tool's own lines that quote a document.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <libxml/parser.h>

#include "xml/report_escaping.h"
#include "xml/xml_owned.h"
#include "xml/xml_scope.h"

namespace {

std::string escaped(const std::string& text) {
    testing::internal::CaptureStderr();
    vWriteEscaped(stdSink(), text.data(), text.size());
    return testing::internal::GetCapturedStderr();
}

TEST(ReportEscaping, ControlCharactersAreShownAsHexBytes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, a tab\tand a line feed\n", "plain text, a tab\tand a line feed\n"},
        {"a\x1b]2;title\x07\x1b[2Jb", "a\\x1b]2;title\\x07\\x1b[2Jb"},
        {std::string("nul\0cr\rdel\x7f", 11), "nul\\x00cr\\x0ddel\\x7f"},
        {"C1 in UTF-8: \xc2\x9b" "1m \xc2\x80", "C1 in UTF-8: \\xc2\\x9b1m \\xc2\\x80"},
        {"lone bytes \x9b and \x85", "lone bytes \\x9b and \\x85"},
        // Characters whose UTF-8 holds bytes 0x80 to 0x9F stay as they are.
        {"\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe0\xa0\x80", "\xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe0\xa0\x80"},
        // ISO-8859-1 letters as lone bytes are no UTF-8: escaped; a backslash
        // stays.
        {"caf\xe9 \\x1b", "caf\\xe9 \\x1b"},
        {std::string(3000, 'x') + "\x1b", std::string(3000, 'x') + "\\x1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escaped(c.in), c.out);
    }
}

// Bytes that are no well-formed UTF-8 are escaped one by one, whatever
// they are (the whole table is in shown_text_test).
TEST(ReportEscaping, IllFormedUtf8IsEscapedByteByByte) {
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"overlong two bytes", "\xc0\x80", "\\xc0\\x80"},
        {"overlong three bytes", "\xe0\x80\x80", "\\xe0\\x80\\x80"},
        {"overlong four bytes", "\xf0\x80\x80\x80", "\\xf0\\x80\\x80\\x80"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lead byte beyond F4", "\xf5\x80", "\\xf5\\x80"},
        {"cut off by the end", "ab\xe2\x80", "ab\\xe2\\x80"},
        {"cut off by a plain byte", "\xe2\x80z", "\\xe2\\x80z"},
        {"C1 lead byte pair cut off", "\xc2", "\\xc2"},
        {"U+2005, continuation bytes 0x80 and 0x85", "\xe2\x80\x85", "\xe2\x80\x85"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escaped(c.in), c.out);
    }
}

// The tool's own lines are formatted first and escaped as a whole, however
// long they are.
TEST(ReportEscaping, FormattedLines) {
    const std::string longName(5000, 'n');
    const struct {
        const char* what;
        std::string arg;
        std::string out;
    } cases[] = {
        {"plain", "a.xml", "Refused to load 'a.xml'\n"},
        {"escape sequence", "a\x1b[2J.xml", "Refused to load 'a\\x1b[2J.xml'\n"},
        {"longer than the line buffer", longName + "\x07", "Refused to load '" + longName + "\\x07'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        vReportEscaped(stdSink(), "Refused to load '%s'\n", c.arg.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.out);
    }
}

// The library's stream escapes too, and is silent while muted; the tool's
// own lines are not muted. Muting belongs to the XML scope under way.
TEST(ReportEscaping, LibraryStreamAndMuting) {
    const XML_SCOPE scope(stdSink());
    testing::internal::CaptureStderr();
    std::fputs("parser: \x1b[31m\n", fpXmlReports());
    vMuteXmlReports(true);
    std::fputs("muted\n", fpXmlReports());
    vReportEscaped(stdSink(), "own line\n");
    vMuteXmlReports(false);
    std::fputs("again\n", fpXmlReports());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "parser: \\x1b[31m\nown line\nagain\n");
}

// The reports of a document with secret values: printed as the library
// prints them, with the value a report about a secret element quotes (its
// first argument) shown as the element's marker, and nothing of the
// document's lines.
TEST(ReportEscaping, ReportsAboutSecretElementsAreMasked) {
    const std::string doc =
        "<ProviderFrame><Provider><Pin value='1234'/><Name value='1234'/>"
        "<List><Item value='1234'/></List></Provider></ProviderFrame>";
    const XmlDocPtr xDoc(xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "t.xml", nullptr, 0));
    ASSERT_TRUE(xDoc);
    xmlNode* xProvider = xmlDocGetRootElement(xDoc.get())->children;
    xmlNode* xPin = xProvider->children;
    xmlNode* xName = xPin->next;
    xmlNode* xItem = xName->next->children;
    const std::vector<SECRET_ELEMENT> vSecrets = {{"Pin", "<secret Pin>"}, {"List", "<secret List>"}};
    const std::string kPlace = "Element 'Pin', attribute 'value': ";
    const struct {
        const char* what;
        void* node;
        int domain;
        const char* message;
        const char* str1;
        std::string out;
    } cases[] = {
        {"the secret element's value", xPin, XML_FROM_SCHEMASV,
         "Element 'Pin', attribute 'value': [facet 'length'] The value '1234' has a length of '4'; this differs "
         "from the allowed length of '6'.\n",
         "1234",
         "t.xml:1: element Pin: Schemas validity error : Element 'Pin', attribute 'value': [facet 'length'] The "
         "value <secret Pin> has a length of '4'; this differs from the allowed length of '6'.\n"},
        {"its attribute node, every quote of the value", xPin->properties, XML_FROM_SCHEMASV,
         "Element 'Pin', attribute 'value': '1234' is not a valid value; '1234' again", "1234",
         "t.xml:1: Schemas validity error : Element 'Pin', attribute 'value': <secret Pin> is not a valid value; "
         "<secret Pin> again\n"},
        {"an element inside a secret one", xItem, XML_FROM_SCHEMASV, "Element 'Item': The value '1234' is wrong.",
         "1234", "t.xml:1: element Item: Schemas validity error : Element 'Item': The value <secret List> is wrong.\n"},
        {"another element, the same value", xName, XML_FROM_SCHEMASV,
         "Element 'Name', attribute 'value': The value '1234' is wrong.", "1234",
         "t.xml:1: element Name: Schemas validity error : Element 'Name', attribute 'value': The value '1234' is "
         "wrong.\n"},
        {"the place's names stay", xPin, XML_FROM_SCHEMASV, "Element 'Pin', attribute 'value': 'Pin' is wrong.",
         "Pin", "t.xml:1: element Pin: Schemas validity error : " + kPlace + "<secret Pin> is wrong.\n"},
        {"no value argument", xPin, XML_FROM_SCHEMASV, "Element 'Pin': This element is not expected.", nullptr,
         "t.xml:1: element Pin: Schemas validity error : Element 'Pin': This element is not expected.\n"},
        {"a report without a node", nullptr, XML_FROM_PARSER, "xmlParseCharRef: invalid xmlChar value 1\n", nullptr,
         "t.xml:1: parser error : xmlParseCharRef: invalid xmlChar value 1\n"},
        {"escaped as every report", xName, XML_FROM_SCHEMASV, "Element 'Name': \x1b[2J", nullptr,
         "t.xml:1: element Name: Schemas validity error : Element 'Name': \\x1b[2J\n"},
    };
    XML_SCOPE scope(stdSink());
    scope.pvSecrets = &vSecrets;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        xmlError stError{};
        stError.domain = c.domain;
        stError.code = XML_ERR_INTERNAL_ERROR;
        stError.level = XML_ERR_ERROR;
        stError.message = const_cast<char*>(c.message);
        stError.file = const_cast<char*>("t.xml");
        stError.line = 1;
        stError.str1 = const_cast<char*>(c.str1);
        stError.node = c.node;
        testing::internal::CaptureStderr();
        vReportMasked(nullptr, &stError);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.out);
    }
    // Muted like the library's stream.
    xmlError stError{};
    stError.domain = XML_FROM_PARSER;
    stError.code = XML_ERR_INTERNAL_ERROR;
    stError.level = XML_ERR_ERROR;
    stError.message = const_cast<char*>("muted");
    vMuteXmlReports(true);
    testing::internal::CaptureStderr();
    vReportMasked(nullptr, &stError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    vMuteXmlReports(false);
}

// A scope starts with the secrets of the scope around it.
TEST(ReportEscaping, ScopesInheritTheirSecrets) {
    const std::vector<SECRET_ELEMENT> vSecrets = {{"Pin", "<secret Pin>"}};
    XML_SCOPE outer(stdSink());
    EXPECT_EQ(outer.pvSecrets, nullptr);
    outer.pvSecrets = &vSecrets;
    const XML_SCOPE inner(stdSink());
    EXPECT_EQ(inner.pvSecrets, &vSecrets);
}

}  // namespace
