// The escaping of cells into a template's attribute values, checked by the
// XML parser itself, and the building of a row's document from the spans.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libxml/parser.h>

#include "batch/row_document.h"
#include "batch/template_scan.h"
#include "xml/xml_owned.h"

namespace {

// What the XML parser gives back as the value after the substitution.
std::string parsed_value(const std::string& cell, char quote) {
    const std::string q(1, quote);
    const std::string templ = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame><Provider>"
                              "<P class=\"string\" value=" + q + "old" + q + "/>\n</Provider></ProviderFrame>\n";
    std::vector<RAW_ELEMENT> elements;
    std::string error;
    EXPECT_EQ(iScanParameterTags(templ.data(), templ.size(), &elements, &error), 0);
    const RAW_ATTRIBUTE& attr = elements.at(0).vAttributes.at(1);
    std::string doc;
    vBuildRowDocument(templ, {{attr.uiValueStart, attr.uiValueEnd, &cell}}, &doc);
    const XmlDocPtr xDoc(xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "t.xml", nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!xDoc) return "(not parsed)";
    // The line after the parameter is still line 2, whatever the cell holds.
    const xmlNode* xParam = xmlDocGetRootElement(xDoc.get())->children->children;
    EXPECT_EQ(xmlGetLineNo(xParam), 2);
    const XmlCharPtr xValue(xmlGetProp(xParam, reinterpret_cast<const xmlChar*>("value")));
    return pcText(xValue);
}

TEST(Substitution, TheParserGivesBackTheCell) {
    const std::string cells[] = {
        "",
        "plain",
        "a & b < c > d",
        "\"double\" and 'single'",
        "tab\tline\nfeed\r\ncr",
        "&amp; &#38; ]]>",
        "B\xC3\xBCro K\xC3\xB6ln \xC3\xBF",          // Latin-1 letters
        "euro \xE2\x82\xAC and \xF0\x9F\x93\x9E",    // beyond Latin-1: references
        "\xC2\x80\xC2\x9F\x7F",
    };
    for (const std::string& cell : cells) {
        EXPECT_EQ(parsed_value(cell, '"'), cell);
        EXPECT_EQ(parsed_value(cell, '\''), cell);
    }
}

TEST(Substitution, ControlCharactersXmlCannotCarryFailTheParse) {
    EXPECT_EQ(parsed_value(std::string("a\x01" "b"), '"'), "(not parsed)");
}

TEST(Substitution, ReplacementsInOrderKeepTheRest) {
    const std::string templ = "<a x=\"1\" y='2' z=\"3\"/>";
    const std::string one = "one", three = "th\"ree";
    std::string doc = "stale content";
    vBuildRowDocument(templ, {{6, 7, &one}, {18, 19, &three}}, &doc);
    EXPECT_EQ(doc, "<a x=\"one\" y='2' z=\"th&quot;ree\"/>");
    vBuildRowDocument(templ, {}, &doc);
    EXPECT_EQ(doc, templ);
}

}  // namespace
