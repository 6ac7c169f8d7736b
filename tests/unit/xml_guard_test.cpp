// The escaping of reports, and the look at the raw input for start tags with
// too many attributes.

#include <gtest/gtest.h>

#include <string>

#include "xml_guard.h"

namespace {

// Tests two functions through what they write to stderr and return. vWriteEscaped turns control
// characters into visible \x text, and uiPassRawInput returns how many bytes of a piece may go on
// to the parser. The scan tests feed one document in pieces of several sizes and expect the same
// total and message each time, so the scan has to keep its place between calls.
std::string escaped(const std::string& text) {
    testing::internal::CaptureStderr();
    vWriteEscaped(text.data(), text.size());
    return testing::internal::GetCapturedStderr();
}

TEST(ReportEscaping, ControlCharactersAreShownAsHexBytes) {
    const struct {
        // Tab and line feed stay, but carriage return becomes \x0d. U+009B, written C2 9B, has
        // both bytes escaped, while C2 A0 stays. A backslash is not doubled, so a typed \x1b reads
        // the same as an escaped one.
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
        // ISO-8859-1 letters as lone bytes stay too, and so does a backslash.
        {"caf\xe9 \\x1b", "caf\xe9 \\x1b"},
        {std::string(3000, 'x') + "\x1b", std::string(3000, 'x') + "\\x1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escaped(c.in), c.out);
    }
}

// How many bytes of the document the guard hands on, fed whole and fed one
// byte at a time (delimiters then straddle every boundary).
std::size_t passed(const std::string& doc, std::size_t chunk, std::string* message) {
    // Has to outlive the loop, as the calls below share one scan though the guard is not passed to
    // them.
    const PARSE_GUARD guard(nullptr);
    testing::internal::CaptureStderr();
    std::size_t total = 0;
    for (std::size_t at = 0; at < doc.size(); at += chunk) {
        const std::size_t len = std::min(chunk, doc.size() - at);
        const std::size_t got = uiPassRawInput(doc.data() + at, len);
        total += got;
        // A short count means the scan stopped inside this piece, so nothing after it is fed.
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
    // Each repeated attribute is 6 bytes, so the cut is 33 + 6000 + 5 = 6038, just before the
    // equals sign of the 1001st. In pieces of 4000 the first passes whole and the second stops
    // after 2038.
    const std::size_t cut = head.size() + 6 * 1000 + std::string(" last").size();
    for (std::size_t chunk : {doc.size(), std::size_t{1}, std::size_t{4000}}) {
        std::string message;
        EXPECT_EQ(passed(doc, chunk, &message), cut);
        EXPECT_EQ(message, "Element 'Elem' has more than 1000 attributes: the document is not read\n");
    }
}

TEST(RawAttributeScan, LeavesWhatIsNoAttributeAlone) {
    const struct {
        const char* name;
        // Most rows hold 2000 equals signs, twice the limit, in places where they must not count.
        // The row with two elements shows that the count starts again at each start tag.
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
        // Pieces of 1 and 7 bytes split delimiters such as --> and ]]> across calls.
        for (std::size_t chunk : {c.doc.size(), std::size_t{1}, std::size_t{7}}) {
            std::string message;
            EXPECT_EQ(passed(c.doc, chunk, &message), c.doc.size());
            EXPECT_EQ(message, "");
        }
    }
}

}  // namespace
