// The guard on the parse of a profile document, on the parser's callback:
// the attributes of each element counted, and each attribute value's length
// with its references expanded, against their limits.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include "xml/xml_owned.h"
#include "xml/parse_guard.h"
#include "xml/report_escaping.h"
#include "xml/xml_scope.h"

namespace {

struct CtxtFree {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using CtxtPtr = std::unique_ptr<xmlParserCtxt, CtxtFree>;

std::string repeat(const std::string& text, int count) {
    std::string all;
    for (int i = 0; i < count; ++i) all += text;
    return all;
}

// Parses the document under a guard: whether the guard refused it, and
// what was said.
bool refused(const std::string& doc, std::string* message) {
    xmlSetGenericErrorFunc(fpXmlReports(), nullptr);
    const CtxtPtr ctxt(xmlCreateMemoryParserCtxt(doc.data(), static_cast<int>(doc.size())));
    EXPECT_TRUE(ctxt);
    if (!ctxt) return false;
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_COMPACT);
    testing::internal::CaptureStderr();
    bool refusedIt = false;
    {
        const XML_SCOPE scope(stdSink());  // the guard's place, where the parser's hooks find it
        const PARSE_GUARD guard(ctxt.get());
        xmlParseDocument(ctxt.get());
        refusedIt = guard.bRefused;
    }
    *message = testing::internal::GetCapturedStderr();
    const XmlDocPtr tree(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    return refusedIt;
}

std::string attributes(int count, const std::string& prefix = "") {
    std::string all;
    for (int i = 0; i < count; ++i) all += " " + prefix + "a" + std::to_string(i) + "='1'";
    return all;
}

std::string with_entity(const std::string& entity, const std::string& value) {
    return "<!DOCTYPE R [<!ENTITY e \"" + entity + "\">]><R><P v=\"" + value + "\"/></R>";
}

TEST(ParseGuard, RefusesOverTheLimitsAndOnlyThen) {
    const std::string kMany = "Element 'P' has more than 1000 attributes: the document is not read\n";
    const std::string kLong = "Attribute 'v' of element 'P' expands to more than 1048576 bytes: the document is not read\n";
    const std::string kTen = repeat("x", 10);
    const struct {
        const char* what;
        std::string doc;
        std::string message;  // empty: not refused
    } cases[] = {
        {"1000 attributes", "<R><P" + attributes(1000) + "/></R>", ""},
        {"1001 attributes", "<R><P" + attributes(1001) + "/></R>", kMany},
        {"namespace declarations count",
         "<R><P xmlns:p='u'" + attributes(999, "p:") + " b='1'/></R>", kMany},
        // Inside an entity's replacement text, where the scan of the raw
        // bytes does not look: counted as the parser reports the element.
        {"namespace declarations from an entity",
         "<!DOCTYPE R [<!ENTITY e \"<P xmlns:p='u'" + attributes(999, "p:") + " b='1'/>\">]><R>&e;</R>", kMany},
        {"as many from an entity, within the limit",
         "<!DOCTYPE R [<!ENTITY e \"<P xmlns:p='u'" + attributes(999, "p:") + "/>\">]><R>&e;</R>", ""},
        {"prefixed element",
         "<R xmlns:q='v'><q:P" + attributes(1001) + "/></R>",
         "Element 'q:P' has more than 1000 attributes: the document is not read\n"},
        {"a value at the limit", "<R><P v='" + repeat("x", 1 << 20) + "'/></R>", ""},
        {"an entity expanded to the limit", with_entity(repeat("x", 1024), repeat("&e;", 1024)), ""},
        {"an entity expanded past the limit", with_entity(repeat("x", 1024), repeat("&e;", 1024) + "y"), kLong},
        // Character references count as the UTF-8 bytes they become.
        {"character references at the limit",
         with_entity(repeat("&#x20AC;", 1024), repeat("&e;", 341) + repeat("x", 1024)), ""},
        {"character references past the limit",
         with_entity(repeat("&#x20AC;", 1024), repeat("&e;", 342)), kLong},
        // A character reference in an entity's text ("&#38;#x800;" declares
        // the text "&#x800;") is read as a reference where the entity is
        // used: it counts as its UTF-8 length, at each boundary of which a
        // value exactly at the limit passes and one byte more does not: 2
        // bytes up to U+07FF, 3 from U+0800, 4 from U+10000 (U+FFFE and
        // U+FFFF are no XML characters; U+FFFD is the last 3-byte one a
        // document can hold).
        {"U+07FF at the limit", with_entity(repeat("&#38;#x7FF;", 512), repeat("&e;", 1024)), ""},
        {"U+07FF past the limit", with_entity(repeat("&#38;#x7FF;", 512), repeat("&e;", 1024) + "y"), kLong},
        {"U+0800 at the limit", with_entity(repeat("&#38;#x800;", 1024), repeat("&e;", 341) + repeat("x", 1024)), ""},
        {"U+0800 past the limit", with_entity(repeat("&#38;#x800;", 1024), repeat("&e;", 341) + repeat("x", 1025)),
         kLong},
        {"U+FFFD at the limit", with_entity(repeat("&#38;#xFFFD;", 1024), repeat("&e;", 341) + repeat("x", 1024)), ""},
        {"U+FFFD past the limit",
         with_entity(repeat("&#38;#xFFFD;", 1024), repeat("&e;", 341) + repeat("x", 1025)), kLong},
        {"U+10000 at the limit", with_entity(repeat("&#38;#x10000;", 256), repeat("&e;", 1024)), ""},
        {"U+10000 past the limit", with_entity(repeat("&#38;#x10000;", 256), repeat("&e;", 1024) + "y"), kLong},
        {"predefined entities", "<R><P v='" + repeat("&amp;", 1 << 19) + repeat("&lt;", 1 << 19) + "'/></R>", ""},
        {"short values with many references", "<R><P v='" + repeat("&amp;" + kTen, 1000) + "'/></R>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        EXPECT_EQ(refused(c.doc, &message), !c.message.empty());
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
    }
}

}  // namespace
