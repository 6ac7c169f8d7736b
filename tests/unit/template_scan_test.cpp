// The scan of a template's parameter tags: what it passes over (the
// document type declaration, comments, processing instructions, CDATA
// sections, entity references) and the spans of the values it finds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/template_scan.h"

namespace {

const char kTemplate[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<!DOCTYPE ProviderFrame [\n"
    "  <!ENTITY e \"<Hidden class='string' value='h'/>\">\n"
    "  <!-- a comment with <Fake value=\"f\"/> and ] inside -->\n"
    "]>\n"
    "<!-- <Provider><Fake value=\"x\"/></Provider> -->\n"
    "<ProviderFrame xmlns:p=\"urn:p\" a='>'>\n"
    "  <Provider>\n"
    "    <?pi <Fake value=\"x\"/> ?>\n"
    "    <A class=\"string\" value=\"one\"/>\n"
    "    <p:B xmlns:q=\"urn:q\" class='string'\n"
    "         value = 'two' other=\"&gt;\"><![CDATA[<Fake value=\"c\"/>]]><Inner value=\"i\"/></p:B>\n"
    "    &e;\n"
    "    <C class=\"integer\" value=\"\"></C>\n"
    "  </Provider>\n"
    "  <Other><D value=\"d\"/></Other>\n"
    "</ProviderFrame>\n";

TEST(TemplateScan, FindsTheParametersAndTheirValues) {
    const std::string text = kTemplate;
    std::vector<RAW_ELEMENT> elements;
    std::string error;
    ASSERT_EQ(iScanParameterTags(text.data(), text.size(), &elements, &error), 0) << error;
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0].sName, "A");
    EXPECT_EQ(elements[1].sName, "p:B");
    EXPECT_EQ(elements[2].sName, "C");
    auto value = [&](const RAW_ATTRIBUTE& a) { return text.substr(a.uiValueStart, a.uiValueEnd - a.uiValueStart); };
    ASSERT_EQ(elements[1].vAttributes.size(), 3u);  // the namespace declaration is left out
    EXPECT_EQ(elements[1].vAttributes[1].sName, "value");
    EXPECT_EQ(value(elements[1].vAttributes[1]), "two");
    EXPECT_EQ(elements[1].vAttributes[1].cQuote, '\'');
    EXPECT_EQ(value(elements[0].vAttributes[1]), "one");
    EXPECT_EQ(value(elements[2].vAttributes[1]), "");
}

}  // namespace
