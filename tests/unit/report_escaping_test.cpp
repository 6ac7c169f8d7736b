// The escaping of reports: the library's, through their stream, and the
// tool's own lines that quote a document.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "xml/report_escaping.h"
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

}  // namespace
