// Messages that say what to do, as a new user meets them: a mistyped
// command line gets one line that names the mistake (and the option it
// likely meant) and a short usage, never a run; a row that failed prints
// only its failure; a table with several problems has them all named in
// one run, each with its remedy; and a table or template in the wrong
// encoding, a sep= line, or a MAC address in another form are named with
// how to fix them.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace vtest;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

// The ISO-8859-1 text as UTF-8, as an editor saves it.
std::string latin1_to_utf8(const std::string& text) {
    std::string utf8;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += static_cast<char>(0xC0 | byte >> 6);
            utf8 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

}  // namespace

class MessagesE2E : public E2ETest {
protected:
    void SetUp() override { write_fleet_ground("fleet-template.xml"); }

    std::string batch_usage() const {
        return "Usage: " + GetParam().batch_path + " TemplateFile DeviceTable [options]; -h for the options\n";
    }
    std::string key_usage() const {
        return "Usage: " + GetParam().key_path +
               " check KEYFILE | new KEYFILE | rewrap OLDKEYFILE NEWKEYFILE | password FILE; -h for the options\n";
    }
    std::string dump_usage() const {
        return "Usage: " + GetParam().dump_path +
               " ProfileFile [-noencrypt] [-xml] [-key path/keyfile]; -h for the options\n";
    }
};

// Each mistake: its line, then the short usage, and no run: a suggestion
// is never acted on (the profile the suggested word would make is not
// made).
TEST_P(MessagesE2E, BatchMistakesAndSuggestions) {
    write("phones.csv", "output,SipUser\nout/a.bin,4922100001\n");
    const struct Case {
        std::vector<std::string> words;
        std::string line;  // before the usage; empty: the usage alone
    } cases[] = {
        {{"--dry-run"}, "Unknown option '--dry-run'; did you mean -dryrun?\n"},
        {{"-dry-run"}, "Unknown option '-dry-run'; did you mean -dryrun?\n"},
        {{"-DRYRUN", "--dryrn"}, "Unknown option '--dryrn'; did you mean -dryrun?\n"},
        {{"-dyrrun"}, "Unknown option '-dyrrun'; did you mean -dryrun?\n"},
        {{"-n"}, "Unknown option '-n'; did you mean -dryrun?\n"},
        {{"-v"}, "Unknown option '-v'; did you mean -verbose?\n"},
        {{"--verbose"}, "Unknown option '--verbose'; did you mean -verbose?\n"},
        {{"--quiet"}, "Unknown option '--quiet'; did you mean -s?\n"},
        {{"-j8"}, "Unknown option '-j8'; did you mean -j 8?\n"},
        {{"-J=2"}, "Unknown option '-J=2'; did you mean -j 2?\n"},
        {{"--slice=1/2"}, "Unknown option '--slice=1/2'; did you mean -slice 1/2?\n"},
        {{"-new-key"}, "Unknown option '-new-key'; did you mean -newkey?\n"},
        {{"-nonencrypt"}, "Unknown option '-nonencrypt'; did you mean -noencrypt?\n"},
        {{"-keyfile", "key"}, "Unknown option '-keyfile'\n"},
        {{"-x"}, "Unknown option '-x'\n"},
        {{"-bogus"}, "Unknown option '-bogus'\n"},
        {{"-j"}, "-j takes the number of phones worked on at once, from 1 to 1024; none was given\n"},
        {{"-key"}, "-key takes the path of the key file; none was given\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(c.words.front());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line + batch_usage());
        EXPECT_TRUE(list_dir(path("out")).empty());
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"profile.xml"}}) {
        const RunResult r = batch(args);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, batch_usage());
    }
    // The whole usage only with -h.
    const RunResult help = batch({"-h"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("   -dryrun = "), std::string::npos) << help.out;
}

TEST_P(MessagesE2E, KeyToolMistakesAndSuggestions) {
    const struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"chek", "key"}, "unknown command 'chek'; did you mean check?\n"},
        // Two letters wrong in a command of five.
        {{"chex", "k"}, "unknown command 'chex'; did you mean check?\n"},
        {{"neu", "k2"}, "unknown command 'neu'; did you mean new?\n"},
        {{"re-wrap", "key", "k2"}, "unknown command 're-wrap'; did you mean rewrap?\n"},
        {{"passwd", "k2"}, "unknown command 'passwd'; did you mean password?\n"},
        {{"show", "key"}, "unknown command 'show'\n"},
        {{"--hlep"}, "Unknown option '--hlep'; did you mean --help?\n"},
        {{"-version"}, "Unknown option '-version'; did you mean --version?\n"},
        {{"check"}, "check takes one path, KEYFILE; 0 given\n"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const RunResult r = key(c.args, with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}}));
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line + key_usage());
    }
    EXPECT_FALSE(file_exists(path("k2")));
}

// A name with a line feed or a tab, quoted in a message, is written with
// them escaped: each message stays one line, whatever the name holds.
TEST_P(MessagesE2E, QuotedNamesKeepTheirLineBreaksEscaped) {
    const struct Case {
        const char* what;
        RunResult result;
        std::string line;
    } cases[] = {
        {"the batch's template", batch({"tp\n.xml", "t\tb.csv"}), "Couldn't open file 'tp\\x0a.xml'\n"},
        {"the batch's option", batch({"profile.xml", "t.csv", "-bad\nword"}), "Unknown option '-bad\\x0aword'\n"},
        {"the key tool's command", key({"chek\n", "key"}), "unknown command 'chek\\x0a'"},
        {"the key tool's key file", key({"check", "no\tkey"}, with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}})),
         "'no\\x09key'"},
        {"the dump's profile", dump({"p\n.bin", "-noencrypt"}), "'p\\x0a.bin'"},
        {"the generator's document", gen({"d\n.xml", "out.bin", "-novalidation", "-noencrypt"}), "'d\\x0a.xml'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(c.result.exit_status, 0);
        EXPECT_NE(c.result.err.find(c.line), std::string::npos) << c.result.err;
        EXPECT_EQ(c.result.err.find('\t'), std::string::npos) << c.result.err;
    }
}

// The key tool's refusal of a key of another check value says what is
// wrong, as the other programs do.
TEST_P(MessagesE2E, KeyToolCheckValueMismatchHint) {
    const RunResult r = key({"check", "key"}, with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex},
                                                        {"VELMORA_KEY_CHECK_VALUE", "000000"}}));
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "The key check value of key file 'key' is CCAC92, not 000000 as VELMORA_KEY_CHECK_VALUE expects: "
                     "the key file or the key-file password is wrong\n");
}

// The dump keeps ignoring unknown words, as the generator does; only a
// missing profile is a mistake.
TEST_P(MessagesE2E, DumpMistake) {
    const RunResult r = dump({});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, dump_usage());
}

// A row that failed prints its header and its failure on standard error,
// and nothing on standard output (no "successfully validated" for it),
// with -verbose too; the row that was made prints as before.
TEST_P(MessagesE2E, FailedRowPrintsOnlyItsFailure) {
    write("phones.csv", "output,DisplayName\nout/good.bin,Empfang\nout/bad.bin,Labor \xe2\x82\xac\n");
    const std::string failure =
        "Table line 3, output file 'out/bad.bin':\n"
        "Conversion failed: could not find given UTF-8 character\n"
        "Column 'DisplayName': the character U+20AC (character 7 of the value) is not in ISO-8859-1, the only "
        "characters a profile can hold\n";
    const struct Case {
        std::vector<std::string> words;
        std::string out_rows;  // before the summary
    } cases[] = {
        {{}, ""},
        {{"-verbose"},
         "Table line 2, output file 'out/good.bin':\nDocument 'profile.xml' successfully validated\n"
         "Output file 'out/good.bin' was successfully generated.\n"},
        {{"-verbose", "-s"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "default" : c.words.front());
        std::remove(path("out/good.bin").c_str());
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.err, failure + "Profiles generated: 1 (new: 1, changed: 0, unchanged: 0), rows failed: 1\n");
        EXPECT_EQ(r.out.find("out/bad.bin"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.rfind(c.out_rows, 0), 0u) << r.out;
        EXPECT_TRUE(file_exists(path("out/good.bin")));
        EXPECT_FALSE(file_exists(path("out/bad.bin")));
    }
}

// A table with four problems: the two columns of the header are named in
// the first run, each with its remedy; once they are ignored, the
// duplicated MAC address; once that is fixed, the missing directory. No
// run writes anything.
TEST_P(MessagesE2E, EveryProblemOfAPhaseInOneRun) {
    const std::string t = "Device table 'phones.csv', ";
    const std::string table =
        "output,MAC_ADDRESS,Room,AssetTag,SipUser\n"
        "out/a.bin,00:1a:e8:4c:02:7f,R1,A-1,4922100001\n"
        "out/b.bin,00:1A:E8:4C:02:7F,R2,A-2,4922100002\n"
        "nope/c.bin,00:1a:e8:4c:02:81,R3,A-3,4922100003\n";
    const struct Case {
        const char* name;
        std::string table;
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {"the header", table, {},
         t + "line 1: the column 'Room' names no parameter of the template 'profile.xml' (-ignore Room keeps it out "
             "of the profiles)\n" +
             t + "line 1: the column 'AssetTag' names no parameter of the template 'profile.xml' (-ignore AssetTag "
                 "keeps it out of the profiles)\n"},
        {"the header and the options' names", table, {"-unique", "Rom", "-ignore", "Room"},
         "-unique takes columns of the device table 'phones.csv'; it has no column 'Rom'\n" + t +
             "line 1: the column 'AssetTag' names no parameter of the template 'profile.xml' (-ignore AssetTag "
             "keeps it out of the profiles)\n"},
        {"the identities", table, {"-ignore", "Room,AssetTag"},
         t + "lines 2 and 3: the column 'MAC_ADDRESS' holds the same MAC address, '00:1a:e8:4c:02:7f' and "
             "'00:1A:E8:4C:02:7F' (a phone's MAC address is always required and unique)\n"},
        {"the outputs",
         "output,MAC_ADDRESS\nout/a.bin,00:1a:e8:4c:02:7f\nnope/b.bin,00:1a:e8:4c:02:80\n"
         "out/a.bin,00:1a:e8:4c:02:81\nno/pe/d.bin,00:1a:e8:4c:02:82\n",
         {},
         t + "line 3: the output directory 'nope' of 'nope/b.bin' cannot be written: No such file or directory "
             "(mkdir -p nope makes it)\n" +
             t + "line 5: the output directory 'no/pe' of 'no/pe/d.bin' cannot be written: No such file or "
                 "directory (mkdir -p no/pe makes it)\n" +
             t + "line 4: the output 'out/a.bin' is the same file as on line 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("phones.csv", c.table);
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(list_dir(path("out")).empty());
    }
}

// Ten problems of a phase are printed, then how many more there are.
TEST_P(MessagesE2E, TenProblemsThenACount) {
    std::string header = "output";
    std::string row = "out/a.bin";
    std::string err;
    for (int i = 1; i <= 13; ++i) {
        header += ",Extra" + std::to_string(i);
        row += ",x";
        if (i <= 10)
            err += "Device table 'phones.csv', line 1: the column 'Extra" + std::to_string(i) +
                   "' names no parameter of the template 'profile.xml' (-ignore Extra" + std::to_string(i) +
                   " keeps it out of the profiles)\n";
    }
    write("phones.csv", header + "\n" + row + "\n");
    RunResult r = batch_with_password({"profile.xml", "phones.csv"});
    EXPECT_EQ(r.exit_status, 2) << r.describe();
    EXPECT_EQ(r.err, err + "Device table 'phones.csv': 3 more of these, not shown\n");

    std::string table = "output\n";
    err.clear();
    for (int i = 1; i <= 12; ++i) {
        table += "d" + std::to_string(i) + "/a.bin\n";
        if (i <= 10)
            err += "Device table 'phones.csv', line " + std::to_string(i + 1) + ": the output directory 'd" +
                   std::to_string(i) + "' of 'd" + std::to_string(i) +
                   "/a.bin' cannot be written: No such file or directory (mkdir -p d" + std::to_string(i) +
                   " makes it)\n";
    }
    write("phones.csv", table);
    r = batch_with_password({"profile.xml", "phones.csv"});
    EXPECT_EQ(r.exit_status, 2) << r.describe();
    EXPECT_EQ(r.err, err + "Device table 'phones.csv': 2 more of these, not shown\n");
}

// Excel's first line "sep=;" declares the separator: the table reads as
// one separated by semicolons (its line numbers count that line), and a
// -sep that says otherwise is refused.
TEST_P(MessagesE2E, SepLine) {
    write("phones.csv", "sep=;\r\noutput;SipUser;DisplayName\r\nout/a.bin;4922100001;Empfang, 1. OG\r\n"
                        "out/b.bin;4922100002;\"Labor \xe2\x82\xac\"\r\n");
    RunResult r = batch_with_password({"profile.xml", "phones.csv"});
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_EQ(r.err.rfind("Table line 4, output file 'out/b.bin':\n", 0), 0u) << r.err;
    EXPECT_TRUE(file_exists(path("out/a.bin")));
    r = batch_with_password({"profile.xml", "phones.csv", "-sep", ";", "-dryrun"});
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    r = batch_with_password({"profile.xml", "phones.csv", "-sep", ","});
    EXPECT_EQ(r.exit_status, 2) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Device table 'phones.csv', line 1: the line 'sep=;' declares the separator ';', but -sep gives "
                     "','\n");
}

// A table that is not UTF-8, as a spreadsheet saves it in Windows-1252:
// the refusal, and a line with the command that converts it. The command
// works as given, whatever the table's name holds (a space, a quote).
TEST_P(MessagesE2E, Cp1252TableHint) {
    const struct Case {
        std::string table;
        std::string shown_command;
        std::string copy;  // the file the command makes
    } cases[] = {
        {"phones.csv", "iconv -f CP1252 -t UTF-8 phones.csv > phones-utf8.csv", "phones-utf8.csv"},
        {"my phones", "iconv -f CP1252 -t UTF-8 'my phones' > 'my phones-utf8'", "my phones-utf8"},
        {"o'neil.csv", "iconv -f CP1252 -t UTF-8 'o'\\''neil.csv' > 'o'\\''neil-utf8.csv'", "o'neil-utf8.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        write(c.table, "output,DisplayName\nout/a.bin,B\xfcro K\xf6ln\n");
        const RunResult r = batch_with_password({"profile.xml", c.table});
        EXPECT_EQ(r.exit_status, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Device table '" + c.table + "', line 2: not valid UTF-8 text (the table must be UTF-8)\n"
                         "(saved in Windows-1252, as spreadsheets often do? " + c.shown_command +
                         " makes a UTF-8 copy)\n");
    }
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    in_dir.use_wrapper = false;  // the shell and iconv are no programs of ours
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown_command);
        const RunResult converted = run_program({"/bin/sh", "-c", c.shown_command}, in_dir);
        if (converted.exit_status != 0 && &c == cases)
            GTEST_SKIP() << "iconv is not available: " << converted.describe();
        EXPECT_EQ(converted.exit_status, 0) << converted.describe();
        EXPECT_EQ(read(c.copy), "output,DisplayName\nout/a.bin,B\xc3\xbcro K\xc3\xb6ln\n");
    }
    const RunResult r = batch_with_password({"profile.xml", "phones-utf8.csv"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
}

// A template an editor saved as UTF-8: the generator's own line, then one
// with the commands that make the copy that is read; they work as given.
TEST_P(MessagesE2E, Utf8TemplateHint) {
    std::string templ = read("profile.xml");
    const std::string latin1_decl = "encoding=\"ISO-8859-1\"";
    const std::size_t at = templ.find(latin1_decl);
    ASSERT_NE(at, std::string::npos);
    templ.replace(at, latin1_decl.size(), "encoding=\"UTF-8\"");
    write("editor.xml", latin1_to_utf8(templ));
    write("phones.csv", "output,DisplayName\nout/a.bin,B\xc3\xbcro\n");
    const std::string commands =
        "iconv -f UTF-8 -t ISO-8859-1 editor.xml > editor-latin1.xml && sed -i "
        "'1s/encoding=.UTF-8./encoding=\"ISO-8859-1\"/I' editor-latin1.xml";
    RunResult r = batch_with_password({"editor.xml", "phones.csv"});
    EXPECT_EQ(r.exit_status, 2) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: This program only processes XML documents with encoding='ISO-8859-1'\n(a template saved "
                     "as UTF-8: " + commands + " makes an ISO-8859-1 copy)\n");
    // The generator's messages stay as they are.
    const RunResult gen_run = gen_with_password({"editor.xml", "out/g.bin"});
    EXPECT_EQ(gen_run.err.find("a template saved as UTF-8"), std::string::npos) << gen_run.err;

    RunOptions in_dir;
    in_dir.cwd = dir.path();
    const RunResult converted = run_program({"/bin/sh", "-c", commands}, in_dir);
    if (converted.exit_status != 0) GTEST_SKIP() << "iconv or sed is not available: " << converted.describe();
    r = batch_with_password({"editor-latin1.xml", "phones.csv"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
}

// A MAC address with dashes or without separators fails its row, and a line
// names the table's line and column and the form the profiles take; other
// wrong forms, and rows that fail for other reasons, get no such line.
TEST_P(MessagesE2E, MacFormHint) {
    const std::string t = "Device table 'phones.csv', line ";
    const struct Case {
        const char* mac;
        std::string hint;  // empty: the row fails without one
    } cases[] = {
        {"00-1a-e8-4c-02-7f", t + "2, column 'MAC_ADDRESS': the MAC address '00-1a-e8-4c-02-7f' is written with dashes; "
                                  "the profiles take six colon-separated pairs of hexadecimal digits: "
                                  "00:1a:e8:4c:02:7f\n"},
        {"001AE84C027F", t + "2, column 'MAC_ADDRESS': the MAC address '001AE84C027F' is written without separators; "
                             "the profiles take six colon-separated pairs of hexadecimal digits: 00:1A:E8:4C:02:7F\n"},
        {"00:1a:e8:4c:02", ""},
        {"00-1a-e8-4c-02-7g", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        write("phones.csv", std::string("output,MAC_ADDRESS\nout/a.bin,") + c.mac + "\n");
        const RunResult r = batch_with_password({"profile.xml", "phones.csv"});
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.out.find("out/a.bin"), std::string::npos) << r.out;
        if (c.hint.empty()) {
            EXPECT_EQ(r.err.find("colon-separated"), std::string::npos) << r.err;
        } else {
            const std::string expected_end =
                c.hint + "Profiles generated: 0 (new: 0, changed: 0, unchanged: 0), rows failed: 1\n";
            EXPECT_GE(r.err.size(), expected_end.size());
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), expected_end.size())), expected_end)
                << r.err;
        }
    }
    // A secret MAC address column shows its marker, and no pairs.
    write("phones.csv", "output,MAC_ADDRESS\nout/a.bin,00-1a-e8-4c-02-7f\n");
    const RunResult r = batch_with_password({"profile.xml", "phones.csv", "-secret", "MAC_ADDRESS"});
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_NE(r.err.find(t + "2, column 'MAC_ADDRESS': the MAC address <secret MAC_ADDRESS> is written with dashes; "
                             "the profiles take six colon-separated pairs of hexadecimal digits: xx:xx:xx:xx:xx:xx\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("1a"), std::string::npos) << r.err;
}

// The README's line that lists the rows a dry run would write works for a
// report of each separator a table may have.
TEST_P(MessagesE2E, ReportGrepForEverySeparator) {
    const std::string readme_line = "grep -Ev $'[,;\\t]unchanged[,;\\t]$' changes.csv";
    for (const char sep : {',', ';', '\t'}) {
        SCOPED_TRACE(std::string(1, sep));
        const std::string s(1, sep);
        const std::string header = "output" + s + "SipUser\n";
        write("phones.csv", header + "out/a.bin" + s + "4922100001\nout/b.bin" + s + "4922100002\n");
        ASSERT_EQ(batch_with_password({"profile.xml", "phones.csv", "-s"}).exit_status, 0);
        write("phones.csv", header + "out/a.bin" + s + "4922100001\nout/b.bin" + s + "4922100009\n");
        const RunResult dry = batch_with_password({"profile.xml", "phones.csv", "-dryrun", "-s", "-report", "changes.csv"});
        ASSERT_EQ(dry.exit_status, 0) << dry.describe();
        RunOptions in_dir;
        in_dir.cwd = dir.path();
        const RunResult grep = run_program({"/bin/bash", "-c", readme_line}, in_dir);
        EXPECT_EQ(grep.exit_status, 0) << grep.describe();
        const std::vector<std::string> report = lines(read("changes.csv"));
        ASSERT_EQ(report.size(), 3u) << read("changes.csv");
        EXPECT_EQ(grep.out, report[0] + "\n" + report[2] + "\n");
    }
}

// The licence at the top of the tree states the terms the programs' banner
// (and so each package's copyright file) states.
TEST_P(MessagesE2E, LicenceStatesTheBannersTerms) {
    const std::string licence = read_file(std::string(VELMORA_EXAMPLES_DIR) + "/../LICENSE");
    const RunResult r = gen({});
    for (const std::string& line : lines(r.err)) {
        if (line.find("Copyright") == std::string::npos && line.find("Licensed") == std::string::npos) continue;
        const std::string terms = line.substr(line.find_first_not_of(' '));
        EXPECT_NE(licence.find("\n" + terms + "\n"), std::string::npos) << terms;
    }
    for (const char* library : {"libxml2", "libicu72", "zlib1g", "liblzma5", "libc6", "libgcc-s1", "libstdc++6"})
        EXPECT_NE(licence.find(library), std::string::npos) << library;
}

INSTANTIATE_TEST_SUITE_P(Variants, MessagesE2E, testing::ValuesIn(variants()), variant_name);
