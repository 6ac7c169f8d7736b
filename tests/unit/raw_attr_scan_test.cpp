// The look at the raw input for start tags with too many attributes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "xml/parse_guard.h"
#include "xml/raw_attr_scan.h"
#include "xml/xml_scope.h"

namespace {

// How many bytes of the document the guard hands on, fed whole and fed one
// byte at a time (delimiters then straddle every boundary).
std::size_t passed(const std::string& doc, std::size_t chunk, std::string* message) {
    // The guard is made after the scope and so goes before it, and each call starts with a new
    // pair: a refusal in one run can't leak into the next.
    const XML_SCOPE scope(stdSink());
    const PARSE_GUARD guard(nullptr);
    testing::internal::CaptureStderr();
    std::size_t total = 0;
    for (std::size_t at = 0; at < doc.size(); at += chunk) {
        // The last chunk may be shorter: 6051 bytes in chunks of 4000 are fed as 4000 and 2051.
        const std::size_t len = std::min(chunk, doc.size() - at);
        const std::size_t got = uiPassRawInput(doc.data() + at, len);
        total += got;
        // A short count means the document was cut inside this chunk, so feeding ends. It is a
        // break and not a return because the capture of standard error has to be ended below
        // before another one can start.
        if (got < len) break;
    }
    *message = testing::internal::GetCapturedStderr();
    return total;
}

std::string repeat(const std::string& text, int count) {
    std::string all;
    for (int i = 0; i < count; ++i) all += text;
    return all;
}

TEST(RawAttributeScan, CutsOffTheAttributeOverTheLimit) {
    const std::string head = "<?xml version='1.0'?>\n<Root><Elem";
    const std::string doc = head + repeat(" a='1'", 1000) + " last='x'/></Root>";
    // The head is 33 bytes, each " a='1'" is 6 and " last" is 5, so 6038 bytes pass and the '=' of
    // the 1001st attribute is the first byte held back. In chunks of 4000 that is 4000 and then
    // 2038 of 2051.
    const std::size_t cut = head.size() + 6 * 1000 + std::string(" last").size();
    for (std::size_t chunk : {doc.size(), std::size_t{1}, std::size_t{4000}}) {
        std::string message;
        EXPECT_EQ(passed(doc, chunk, &message), cut);
        EXPECT_EQ(message, "Element 'Elem' has more than 1000 attributes: the document is not read\n");
    }
}

// The limit itself is allowed and the count starts again with each element. The other documents
// hold far more than 1000 '=' signs where none of them belongs to an attribute, so a scan that
// merely counted them would cut these short.
TEST(RawAttributeScan, LeavesWhatIsNoAttributeAlone) {
    const struct {
        const char* name;
        // A string and not a pointer, since the UTF-16 document contains zero bytes and is built
        // with explicit lengths.
        std::string doc;
    } cases[] = {
        {"1000 attributes", "<R><E" + repeat(" a='1'", 1000) + "/></R>"},
        {"1000 attributes on each of two elements",
         "<R><E" + repeat(" a='1'", 1000) + "/><F" + repeat(" b=\"2\"", 1000) + "></F></R>"},
        {"'=' in values, '>' in values",
         "<R><E v='" + repeat("=", 2000) + "' w=\"" + repeat("=>'", 2000) + "\"/></R>"},
        {"comments", "<R><!-- x=1 -- >" + repeat(" a=1", 2000) + " --></R>"},
        {"CDATA sections", "<R><![CDATA[<E " + repeat(" a=1", 2000) + "]]></R>"},
        {"processing instructions", "<?pi " + repeat(" a=1", 2000) + " ?><R/>"},
        {"text", "<R>" + repeat(" a=1", 2000) + "</R>"},
        {"end tags", "<R></R" + repeat(" ", 10) + ">" + repeat(" a=1", 2000)},
        {"the document type declaration",
         "<!DOCTYPE R [<!-- it's > " + repeat("a=1 ", 2000) + " --><!ENTITY e '<E" + repeat(" a=\"1\"", 2000) +
             "/>'><?pi " + repeat("x=1 ", 2000) + "?><!ATTLIST R b CDATA \"]>\">]><R" +
             repeat(" a1=''", 10) + "/>"},
        {"UTF-16", std::string("<\0E\0", 4) + repeat(std::string(" \0a\0=\0'\0'\0", 10), 2000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Steps of 7 bytes split delimiters such as "-->" and "]]>" at changing places, which
        // neither the whole document nor single bytes do.
        for (std::size_t chunk : {c.doc.size(), std::size_t{1}, std::size_t{7}}) {
            std::string message;
            EXPECT_EQ(passed(c.doc, chunk, &message), c.doc.size());
            EXPECT_EQ(message, "");
        }
    }
}

// Wherever a start tag stands after other markup, and however its name is
// written, the 1001st attribute is cut off at its '=' and the message names
// the element (its first 200 bytes).
TEST(RawAttributeScan, RefusesTheElementWhereverItStands) {
    // Longer than the 200 bytes of a name that the message shows.
    const std::string longName(300, 'N');
    const struct {
        const char* what;
        std::string head;  // up to the element's attributes
        std::string shown;
    } cases[] = {
        {"prefixed name", "<R><p:Elem", "p:Elem"},
        {"long name", "<R><" + longName, longName.substr(0, 200)},
        {"byte order mark", "\xef\xbb\xbf<R><E", "E"},
        {"blank first", "\n<R><E", "E"},
        {"after '<<'", "<R><<E", "E"},
        {"after markup that is no XML", "<R><!x><E", "E"},
        {"after a document type declaration", "<!DOCTYPE R [<!ELEMENT R ANY> <!-- ] -->]><R", "R"},
        {"after a comment, CDATA and a PI", "<R><!-- <a b=1> --><![CDATA[x]]><?pi ?><E", "E"},
        {"attributes over lines", "<R><E\n", "E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string doc = c.head + repeat(" a='1'\n", 1001) + "/></R>";
        std::size_t cut = c.head.size();
        // The search starts behind the head, so an '=' inside the head's own markup, as in "<a
        // b=1>", is not counted. Each round stops one past the '=' it found, ready for the next.
        for (int i = 0; i < 1001; ++i) cut = doc.find('=', cut) + 1;
        // Back onto the 1001st '=' itself, whose offset equals the number of bytes before it. For
        // the byte order mark case the head is 8 bytes and each attribute 7, so this is 8 + 2 +
        // 7000 = 7010.
        --cut;
        for (std::size_t chunk : {doc.size(), std::size_t{1}, std::size_t{5}}) {
            std::string message;
            EXPECT_EQ(passed(doc, chunk, &message), cut);
            EXPECT_EQ(message, "Element '" + c.shown + "' has more than 1000 attributes: the document is not read\n");
        }
    }
}

// Without a guard, or after its refusal, nothing is looked at.
TEST(RawAttributeScan, OnlyUnderAGuardThatHasNotRefused) {
    const std::string doc = "<R><E" + repeat(" a='1'", 1001) + "/></R>";
    EXPECT_EQ(uiPassRawInput(doc.data(), doc.size()), doc.size());
    const XML_SCOPE scope(stdSink());
    // A scope alone doesn't switch the scan on; the same document still passes whole.
    EXPECT_EQ(uiPassRawInput(doc.data(), doc.size()), doc.size());
    const PARSE_GUARD guard(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_LT(uiPassRawInput(doc.data(), doc.size()), doc.size());
    // After the refusal even a harmless document is held back completely.
    EXPECT_EQ(uiPassRawInput("<R/>", 4), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(guard.bRefused);
}

}  // namespace
