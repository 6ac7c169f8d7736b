// The one writer of text the tool did not write itself: what is escaped,
// what stays, and the formatted lines of every sink that go through it.

#include <gtest/gtest.h>

#include <string>

#include "common/message_sink.h"
#include "common/shown_text.h"
#include "run_program.h"

namespace {

TEST(ShownText, EscapesControlsAndWhatIsNoUtf8) {
    const struct {
        const char* what;
        std::string in;
        std::string value;  // SHOWN_BREAKS::ESCAPED
        std::string line;   // SHOWN_BREAKS::KEPT
    } cases[] = {
        {"plain ASCII, a backslash", "a.xml \\x1b", "a.xml \\x1b", "a.xml \\x1b"},
        {"tab and line feed", "a\tb\n", "a\\x09b\\x0a", "a\tb\n"},
        {"C0: NUL, ESC, CR, 0x1F", std::string("\0\x1b[31m\r\x1f", 8), "\\x00\\x1b[31m\\x0d\\x1f",
         "\\x00\\x1b[31m\\x0d\\x1f"},
        {"DEL, and the bytes around it", "~\x7f ", "~\\x7f ", "~\\x7f "},
        {"C1 U+0080 and U+009F", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"U+00A0, the first after C1", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
        {"valid two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"U+0800, U+FFFF, U+10000, U+10FFFF", "\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"overlong NUL and slash", "\xc0\x80\xc0\xaf", "\\xc0\\x80\\xc0\\xaf", "\\xc0\\x80\\xc0\\xaf"},
        {"overlong three and four bytes", "\xe0\x9f\xbf\xf0\x8f\xbf\xbf", "\\xe0\\x9f\\xbf\\xf0\\x8f\\xbf\\xbf",
         "\\xe0\\x9f\\xbf\\xf0\\x8f\\xbf\\xbf"},
        {"surrogates U+D800 and U+DFFF", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf",
         "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
        {"above U+10FFFF, lead bytes F5 and FF", "\xf4\x90\x80\x80\xf5\xff", "\\xf4\\x90\\x80\\x80\\xf5\\xff",
         "\\xf4\\x90\\x80\\x80\\xf5\\xff"},
        {"truncated by the end", "x\xe2\x82", "x\\xe2\\x82", "x\\xe2\\x82"},
        {"truncated by a plain byte, then a valid one", "\xf0\x9f\x98z\xc3\xa9", "\\xf0\\x9f\\x98z\xc3\xa9",
         "\\xf0\\x9f\\x98z\xc3\xa9"},
        {"lone continuation bytes", "\x80\xbf", "\\x80\\xbf", "\\x80\\xbf"},
        {"ISO-8859-1 bytes", "caf\xe9", "caf\\xe9", "caf\\xe9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sShownText(c.in.data(), c.in.size()), c.value);
        EXPECT_EQ(sShownText(c.in.data(), c.in.size(), SHOWN_BREAKS::KEPT), c.line);
        std::string sAppended = "kept ";
        vAppendShownText(&sAppended, c.in.data(), c.in.size(), SHOWN_BREAKS::KEPT);
        EXPECT_EQ(sAppended, "kept " + c.line);
    }
}

// A word for the shell: as it is when the shell leaves it alone, else in
// single quotes; the shell gives back each word whole, an empty one (which
// unquoted would vanish) and one that holds a quote included.
TEST(ShownText, ShellWordsComeBackWhole) {
    const struct {
        std::string word;
        std::string shown;
    } cases[] = {
        {"phones.csv", "phones.csv"},
        {"out/a-1,b=c+d@e%f:g_h", "out/a-1,b=c+d@e%f:g_h"},
        {"", "''"},
        {"my phones", "'my phones'"},
        {"o'neil.csv", "'o'\\''neil.csv'"},
        {"'", "''\\'''"},
        {"$HOME `id` *;|&{}\"\\", "'$HOME `id` *;|&{}\"\\'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.word + "]");
        EXPECT_EQ(sShellWord(c.word), c.shown);
        vtest::RunOptions options;
        options.use_wrapper = false;
        const vtest::RunResult r =
            vtest::run_program({"/bin/sh", "-c", "printf '[%s]' before " + sShellWord(c.word) + " after"}, options);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, "[before][" + c.word + "][after]");
    }
}

// A sink that keeps what it is given.
class KEPT_SINK : public MESSAGE_SINK {
public:
    std::string s;

protected:
    void vWrite(MESSAGE_STREAM, const char* pcText, std::size_t uiLen) override { s.append(pcText, uiLen); }
};

// Every formatted message goes through the writer, the line ends and tabs
// of the format kept; text written as it is (vText) is not touched.
TEST(ShownText, FormattedMessagesShowTheirArguments) {
    const std::string sLong(2000, 'd');
    const struct {
        const char* what;
        std::string path;
        std::string out;
    } cases[] = {
        {"plain", "profiles/a.bin", "Couldn't open file 'profiles/a.bin'\n"},
        {"escape sequence", "\x1b[31mred/a.bin", "Couldn't open file '\\x1b[31mred/a.bin'\n"},
        {"no UTF-8", "\xff/a.bin", "Couldn't open file '\\xff/a.bin'\n"},
        {"longer than the line buffer", sLong + "\xff", "Couldn't open file '" + sLong + "\\xff'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KEPT_SINK sink;
        sink.vErr("Couldn't open file '%s'\n", c.path.c_str());
        EXPECT_EQ(sink.s, c.out);
    }
    KEPT_SINK sink;
    sink.vText(MESSAGE_STREAM::ERR, "\r\x1b[K");
    EXPECT_EQ(sink.s, "\r\x1b[K");
}

}  // namespace
