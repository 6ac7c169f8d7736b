// Several phone models from one table: a template column names each row's
// template (an empty cell takes the command line's). Each row's profile is
// the one velmora_profile_gen makes from its own template with the row's
// values; identities stay unique across the models; the report and the
// summary name each row's template.

#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace vtest;

namespace {

// The template's text with the value of the parameter NAME replaced.
std::string with_value(const std::string& doc, const std::string& name, const std::string& value) {
    const std::size_t tag = doc.find("<" + name + " ");
    const std::size_t start = doc.find("value=\"", tag) + 7;
    return doc.substr(0, start) + value + doc.substr(doc.find('"', start));
}

// The template's text without the parameter NAME's line.
std::string without(const std::string& doc, const std::string& name) {
    const std::size_t tag = doc.find("<" + name + " ");
    const std::size_t line = doc.rfind('\n', tag) + 1;
    return doc.substr(0, line) + doc.substr(doc.find('\n', tag) + 1);
}

const char kHeader[] = "output,template,MAC_ADDRESS,SipUser,Language,HandsetVolume\n";

}  // namespace

// Two models: desk.xml (no HandsetVolume, the command line's) and conf.xml
// (no Language, a louder ring).
class TemplatesE2E : public E2ETest {
protected:
    void SetUp() override {
        write_fleet_ground("fleet-template.xml");
        const std::string example = read("profile.xml");
        write("desk.xml", without(example, "HandsetVolume"));
        write("conf.xml", with_value(without(example, "Language"), "RingVolume", "9"));
    }

    RunResult run(const std::string& rows, const std::vector<std::string>& words, RunOptions options = {}) const {
        write("phones.csv", kHeader + rows);
        std::vector<std::string> args = {"desk.xml", "phones.csv"};
        args.insert(args.end(), words.begin(), words.end());
        return batch_with_password(args, options);
    }
};

// Each profile equals, byte for byte, the generator's run on its own
// template with the row's values; a template named by two paths is one
// template; rows made from the tree and parsed rows agree; the report and
// the summary name each row's template.
TEST_P(TemplatesE2E, TwoModelsMakeThePerModelProfiles) {
    const std::string rows =
        "out/desk1.bin,,00:1a:e8:4c:02:7f,+4922101,en,\n"
        "out/conf1.bin,conf.xml,00:1a:e8:4c:02:80,+4922102,,2\n"
        "out/desk2.bin,./desk.xml,00:1a:e8:4c:02:81,+4922103,,\n"
        "out/conf2.bin,./conf.xml,00:1a:e8:4c:02:82,+4922104,,\n";
    struct Expected {
        std::string output, model;
        std::vector<std::pair<std::string, std::string>> values;
    };
    const std::vector<Expected> expected = {
        {"desk1", "desk.xml", {{"MAC_ADDRESS", "00:1a:e8:4c:02:7f"}, {"SipUser", "+4922101"}, {"Language", "en"}}},
        {"conf1", "conf.xml", {{"MAC_ADDRESS", "00:1a:e8:4c:02:80"}, {"SipUser", "+4922102"}, {"HandsetVolume", "2"}}},
        {"desk2", "desk.xml", {{"MAC_ADDRESS", "00:1a:e8:4c:02:81"}, {"SipUser", "+4922103"}}},
        {"conf2", "conf.xml", {{"MAC_ADDRESS", "00:1a:e8:4c:02:82"}, {"SipUser", "+4922104"}}},
    };
    mkdir(path("ref").c_str(), 0755);
    for (const Expected& e : expected) {
        std::string doc = read(e.model);
        for (const auto& value : e.values) doc = with_value(doc, value.first, value.second);
        write("ref/" + e.output + ".xml", doc);
        const RunResult single = gen_with_password({"ref/" + e.output + ".xml", "ref/" + e.output + ".bin", "-s"});
        ASSERT_EQ(single.exit_status, 0) << single.describe();
    }
    for (const char* rows_env : {"", "parse"}) {
        SCOPED_TRACE(std::string("VELMORA_BATCH_ROWS=") + rows_env);
        RunOptions options;
        options.env = {{"VELMORA_BATCH_ROWS", rows_env}};
        // New the first time, rewritten the second.
        const std::string outcome = *rows_env == '\0' ? "new" : "changed";
        const std::string counts = *rows_env == '\0' ? "{\"new\":2,\"changed\":0," : "{\"new\":0,\"changed\":2,";
        const RunResult r = run(rows, {"-s", "-rewrite", "-report", "report.csv", "-summary", "summary.json"}, options);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        for (const Expected& e : expected) EXPECT_EQ(read("out/" + e.output + ".bin"), read("ref/" + e.output + ".bin"));
        EXPECT_EQ(read("report.csv"),
                  "line,output,template,outcome,message\n2,out/desk1.bin,desk.xml," + outcome +
                      ",\n3,out/conf1.bin,conf.xml," + outcome + ",\n4,out/desk2.bin,desk.xml," + outcome +
                      ",\n5,out/conf2.bin,conf.xml," + outcome + ",\n");
        const std::string summary = read("summary.json");
        const std::string rest = "\"unchanged\":0,\"failed\":0,\"not_done\":0}";
        EXPECT_NE(summary.find("\"templates\":[\"desk.xml\",\"conf.xml\"],\"per_template\":{\"desk.xml\":" + counts +
                               rest + ",\"conf.xml\":" + counts + rest + "},\"key_check_value\""),
                  std::string::npos)
            << summary;
    }
}

// A slice counts its own rows under their models: of the rows A, A, B, B
// the second of two slices makes the two B rows, and the summary and the
// summary line count them for B, none for A.
TEST_P(TemplatesE2E, SliceCountsItsRowsUnderTheirModels) {
    const std::string rows =
        "out/desk1.bin,,00:1a:e8:4c:02:7f,+4922101,en,\n"
        "out/desk2.bin,,00:1a:e8:4c:02:80,+4922102,,\n"
        "out/conf1.bin,conf.xml,00:1a:e8:4c:02:81,+4922103,,2\n"
        "out/conf2.bin,conf.xml,00:1a:e8:4c:02:82,+4922104,,\n";
    const RunResult r = run(rows, {"-slice", "2/2", "-summary", "summary.json"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(list_dir(path("out")), (std::vector<std::string>{"conf1.bin", "conf2.bin"}));
    EXPECT_EQ(r.out, "Profiles generated: 2 (new: 2, changed: 0, unchanged: 0), rows failed: 0\n"
                     "  template 'desk.xml': 0 (new: 0, changed: 0, unchanged: 0), failed: 0\n"
                     "  template 'conf.xml': 2 (new: 2, changed: 0, unchanged: 0), failed: 0\n");
    EXPECT_EQ(r.err, "");
    const std::string summary = read("summary.json");
    EXPECT_NE(summary.find("\"per_template\":{\"desk.xml\":{\"new\":0,\"changed\":0,\"unchanged\":0,\"failed\":0,"
                           "\"not_done\":0},\"conf.xml\":{\"new\":2,\"changed\":0,\"unchanged\":0,\"failed\":0,"
                           "\"not_done\":0}}"),
              std::string::npos)
        << summary;
}

// Each model's rows are validated with the schema its template names, and
// models that name the same schema file share its one compile: a schema
// stricter than the others' fails only its own model's row.
TEST_P(TemplatesE2E, EachModelValidatedWithItsOwnSchema) {
    std::string strict = read("profile.xsd");
    const std::string pattern = "\\+?[0-9]{2,20}";
    ASSERT_NE(strict.find(pattern), std::string::npos);
    strict.replace(strict.find(pattern), pattern.size(), "\\+?[0-9]{2,5}");
    write("strict.xsd", strict);
    std::string conf_strict = read("conf.xml");
    conf_strict.replace(conf_strict.find("profile.xsd"), 11, "strict.xsd");
    write("conf-strict.xml", conf_strict);
    const RunResult r = run("out/desk1.bin,,00:1a:e8:4c:02:7f,+4922101,en,\n"
                            "out/strict.bin,conf-strict.xml,00:1a:e8:4c:02:80,+4922102,,\n"
                            "out/conf1.bin,conf.xml,00:1a:e8:4c:02:81,+4922103,,\n"
                            "out/strict2.bin,conf-strict.xml,00:1a:e8:4c:02:82,+49221,,\n",
                            {"-s"});
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_NE(r.err.find("Document 'conf-strict.xml' failed the Schema validation\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Document 'desk.xml' failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Document 'conf.xml' failed"), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(path("out")), (std::vector<std::string>{"conf1.bin", "desk1.bin", "strict2.bin"}));
}

// A MAC address is one phone's across the models: two rows of different
// templates with the same address are refused before anything is written,
// in every slice alike.
TEST_P(TemplatesE2E, MacDuplicatedAcrossModelsRefused) {
    const std::string rows =
        "out/desk1.bin,,00:1a:e8:4c:02:7f,+4922101,,\n"
        "out/conf1.bin,conf.xml,00:1A:E8:4C:02:7F,+4922102,,\n";
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"-slice", "1/2"}, {"-slice", "2/2"}}) {
        const RunResult r = run(rows, words);
        EXPECT_EQ(r.exit_status, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "Device table 'phones.csv', lines 2 and 3: the column 'MAC_ADDRESS' holds the same MAC address, "
                  "'00:1a:e8:4c:02:7f' and '00:1A:E8:4C:02:7F' (a phone's MAC address is always required and "
                  "unique)\n");
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});
    }
}

// What the template column cannot give is refused up front (status 2),
// every problem of the phase in one run; a cell for a parameter its row's
// template lacks fails that row alone (status 1).
TEST_P(TemplatesE2E, ProblemsOfTheTemplateColumn) {
    struct Case {
        std::string name, header, rows;
        std::vector<std::string> words;
        int status;
        std::string err;
    };
    const std::string line2 = "out/a.bin,,00:1a:e8:4c:02:7f,+4922101\n";
    const std::vector<Case> cases = {
        {"a missing template and a column of no template in use", "output,template,MAC_ADDRESS,SipUser,Room\n",
         "out/a.bin,,00:1a:e8:4c:02:7f,+4922101,\nout/b.bin,nope.xml,00:1a:e8:4c:02:80,+4922102,\n"
         "out/c.bin,conf.xml,00:1a:e8:4c:02:81,,1\n",
         {"-slice", "2/2"}, 2,
         "Couldn't open file 'nope.xml'\n"
         "Device table 'phones.csv', line 3: the template 'nope.xml' that the column 'template' names could not be "
         "read (an empty cell takes the template 'desk.xml')\n"
         "Device table 'phones.csv', line 1: the column 'Room' names no parameter of the templates 'desk.xml' and "
         "'conf.xml' (-ignore Room keeps it out of the profiles)\n"},
        {"a template that is no profile document", "output,template,MAC_ADDRESS,SipUser\n",
         line2 + "out/b.bin,phones.csv,00:1a:e8:4c:02:80,+4922102\n", {}, 2,
         // The parser's report quotes no line of a file the table names.
         "phones.csv:1: parser error : Start tag expected, '<' not found\n"
         "XML document not parsed successfully\n"
         "Device table 'phones.csv', line 3: the template 'phones.csv' that the column 'template' names is no "
         "template the batch can use (an empty cell takes the template 'desk.xml')\n"},
        {"a template of the kernel's files", "output,template,MAC_ADDRESS\n",
         "out/a.bin,,00:1a:e8:4c:02:7f\nout/b.bin,/proc/self/status,00:1a:e8:4c:02:80\n",
         {"-templatedir", "/proc/self"}, 2,
         "Refused to load '/proc/self/status': nothing on the proc or sys file systems is read\n"
         "Device table 'phones.csv', line 3: the template '/proc/self/status' that the column 'template' names "
         "could not be read (an empty cell takes the template 'desk.xml')\n"},
        {"a template whose schema does not compile", "output,template,MAC_ADDRESS\n",
         "out/a.bin,bad.xml,00:1a:e8:4c:02:7f\nout/b.bin,,00:1a:e8:4c:02:80\n", {}, 2,
         "Couldn't open XML Schema file 'missing.xsd'\n"
         "Device table 'phones.csv', line 2: the schema of the template 'bad.xml' could not be compiled\n"},
        {"a template named as an output", "output,template,MAC_ADDRESS\n",
         "out/a.bin,,00:1a:e8:4c:02:7f\nconf.xml,conf.xml,00:1a:e8:4c:02:80\n", {}, 2,
         "Device table 'phones.csv', line 3: the output 'conf.xml' is a template, which is not overwritten\n"},
        {"-templatecolumn naming no column", "output,template,MAC_ADDRESS,SipUser\n", line2,
         {"-templatecolumn", "model"}, 2,
         "-templatecolumn takes a column of the device table 'phones.csv'; it has no column 'model'\n"
         "Device table 'phones.csv', line 1: the column 'template' names no parameter of the template 'desk.xml' "
         "(-ignore template keeps it out of the profiles)\n"},
        {"-secret naming the template column", "output,template,MAC_ADDRESS,SipUser\n", line2,
         {"-secret", "template"}, 2,
         "-secret takes columns of the device table 'phones.csv' other than 'template': the templates are named in "
         "the report and the summary\n"},
        {"a cell its row's template has no parameter for", kHeader,
         line2.substr(0, line2.size() - 1) + ",,\nout/b.bin,conf.xml,00:1a:e8:4c:02:80,+4922102,de,\n", {"-s"}, 1,
         "Table line 3, output file 'out/b.bin':\n"
         "Device table 'phones.csv', line 3: the column 'Language' names no parameter of the template 'conf.xml', "
         "which this row takes: its cell must be empty\n"
         "Profiles generated: 1 (new: 1, changed: 0, unchanged: 0), rows failed: 1\n"
         "  template 'desk.xml': 1 (new: 1, changed: 0, unchanged: 0), failed: 0\n"
         "  template 'conf.xml': 0 (new: 0, changed: 0, unchanged: 0), failed: 1\n"},
    };
    std::string bad = read("conf.xml");
    bad.replace(bad.find("profile.xsd"), 11, "missing.xsd");
    write("bad.xml", bad);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("phones.csv", c.header + c.rows);
        std::vector<std::string> args = {"desk.xml", "phones.csv"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, c.status) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// -output, -diff and orphans with several models: a phone moved to another
// model shows what its template changes, and a profile no row makes is an
// orphan whatever its template.
TEST_P(TemplatesE2E, PatternDiffAndOrphansAcrossModels) {
    const std::vector<std::string> words = {"-s", "-output", "out/{MAC_ADDRESS:hex}.bin"};
    write("phones.csv", "template,MAC_ADDRESS,SipUser\n,00:1a:e8:4c:02:7f,+4911\nconf.xml,00:1a:e8:4c:02:80,+4912\n");
    std::vector<std::string> args = {"desk.xml", "phones.csv"};
    args.insert(args.end(), words.begin(), words.end());
    const RunResult first = batch_with_password(args);
    ASSERT_EQ(first.exit_status, 0) << first.describe();
    write("out/001ae84c0299.bin", read("out/001ae84c027f.bin"));
    write("phones.csv", "template,MAC_ADDRESS,SipUser\nconf.xml,00:1a:e8:4c:02:7f,+4911\nconf.xml,00:1a:e8:4c:02:80,+4912\n");
    args.insert(args.end(), {"-dryrun", "-diff", "-report", "report.csv", "-reportcolumns", "MAC_ADDRESS"});
    const RunResult moved = batch_with_password(args);
    ASSERT_EQ(moved.exit_status, 0) << moved.describe();
    EXPECT_EQ(moved.out,
              "Table line 2, output file 'out/001ae84c027f.bin':\n"
              "- symbolic-item    lang                  symb_item  \"de\"\n"
              "~ parameter        RingVolume            integer    6 (0x00000006) -> 9 (0x00000009)\n"
              "+ parameter        HandsetVolume         integer    4 (0x00000004)\n"
              "Orphan 'out/001ae84c0299.bin': a profile that no row makes\n");
    EXPECT_EQ(moved.err, "");
    // The identities and the template between the output and the outcome.
    EXPECT_EQ(read("report.csv"), "line,output,MAC_ADDRESS,template,outcome,message\n"
                                  "2,out/001ae84c027f.bin,00:1a:e8:4c:02:7f,conf.xml,changed,\n"
                                  "3,out/001ae84c0280.bin,00:1a:e8:4c:02:80,conf.xml,unchanged,\n"
                                  ",out/001ae84c0299.bin,,,orphan,\n");
}

// The column "template" stays a parameter's where the command line's
// template has one of that name; -templatecolumn names another column.
TEST_P(TemplatesE2E, TheColumnNameAndItsOption) {
    write("param.xml", profile_doc("<VERSION value=\"2.6\"/><template class=\"string\" value=\"x\"/>"));
    write("plain.csv", "output,template\nout/p.bin,y\n");
    const RunResult param = batch_with_password({"param.xml", "plain.csv", "-s", "-novalidation", "-report", "r.csv"});
    EXPECT_EQ(param.exit_status, 0) << param.describe();
    EXPECT_EQ(read("r.csv"), "line,output,outcome,message\n2,out/p.bin,new,\n");
    write("model.csv", "output,model,MAC_ADDRESS\nout/m.bin,conf.xml,00:1a:e8:4c:02:7f\n");
    const RunResult model = batch_with_password({"desk.xml", "model.csv", "-s", "-templatecolumn", "model"});
    EXPECT_EQ(model.exit_status, 0) << model.describe();
    write("ref.csv", "output,MAC_ADDRESS\nout/r.bin,00:1a:e8:4c:02:7f\n");
    const RunResult ref = batch_with_password({"conf.xml", "ref.csv", "-s"});
    EXPECT_EQ(ref.exit_status, 0) << ref.describe();
    EXPECT_EQ(read("out/m.bin"), read("out/r.bin"));
}

// ---------------------------------------------------------------------------
// The templates a table names lie beneath the template directory, in places
// only root and the run's user can change, and are read only as regular
// files of a bounded size.

namespace {

constexpr uid_t kOtherUser = 4242;  // a second local user (simulated: no account needed)
constexpr uid_t kNobody = 65534;

// The two rows of a bounds case: a file beneath the directory that no
// parse takes (its parse error would show that it was read), then the cell
// under test.
std::string bounds_rows(const std::string& cell) {
    return std::string("output,template,MAC_ADDRESS\n") + "out/a.bin,tpl/notes.txt,00:1a:e8:4c:02:7f\n" +
           "out/b.bin," + cell + ",00:1a:e8:4c:02:80\n";
}

}  // namespace

class TemplateBoundsE2E : public TemplatesE2E {
protected:
    void SetUp() override {
        TemplatesE2E::SetUp();
        ASSERT_EQ(mkdir(path("tpl").c_str(), 0755), 0);
        write("tpl/conf.xml", read("conf.xml"));
        write("tpl/notes.txt", "not-a-template secret-line\n");
        ASSERT_EQ(symlink("../desk.xml", path("tpl/up").c_str()), 0);
        ASSERT_EQ(symlink("/etc/passwd", path("tpl/abs").c_str()), 0);
        ASSERT_EQ(symlink("conf.xml", path("tpl/inside").c_str()), 0);
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        real_dir = real;
    }

    // A user as the variant names it: "uid N (name)" where the name service
    // knows one, "uid N" in the static programs, which have none.
    std::string owner_text(uid_t uid) const {
        std::string text = "uid " + std::to_string(uid);
        if (GetParam().name == "static") return text;
        if (const passwd* pw = getpwuid(uid)) text += std::string(" (") + pw->pw_name + ")";
        return text;
    }

    // The directory (or file) and what it holds, given to uid.
    void owner_all(const std::string& name, uid_t uid) const {
        ASSERT_EQ(lchown(path(name).c_str(), uid, uid), 0) << name;
        for (const std::string& entry : list_dir(path(name)))
            ASSERT_EQ(lchown(path(name + "/" + entry).c_str(), uid, uid), 0) << entry;
    }

    RunResult run_table(const std::string& table, std::vector<std::string> words, RunOptions options = {}) const {
        write("phones.csv", table);
        std::vector<std::string> args = {"desk.xml", "phones.csv", "-noencrypt", "-s"};
        args.insert(args.end(), words.begin(), words.end());
        // A run that opened a FIFO or read a device would not end: it does.
        options.timeout_seconds = 60;
        return batch(args, options);
    }

    std::string real_dir;  // the test directory's real path
};

// A cell that does not lie beneath the template directory, by its text or
// by its walk, or that holds a control character, or that names the run's
// report or summary, is refused before any template is read (status 2, no
// line of the other cell's file, no profile); cells inside, by any path,
// are read.
TEST_P(TemplateBoundsE2E, CellsBeneathTheTemplateDirectory) {
    struct Case {
        std::string name, cell;
        std::vector<std::string> words;
        std::string err;  // the line of table line 3 after "Device table 'phones.csv', line 3: "
    };
    const std::string names = "the template '";
    const std::vector<Case> cases = {
        {"an absolute path elsewhere", "/etc/shadow", {},
         "the template '/etc/shadow' that the column 'template' names is not beneath the template directory '.' (the "
         "directory of the template 'desk.xml'; -templatedir names another)"},
        {"the kernel's files", "/proc/self/environ", {},
         "the template '/proc/self/environ' that the column 'template' names is not beneath the template directory "
         "'.' (the directory of the template 'desk.xml'; -templatedir names another)"},
        {"a path beside the directory", "desk.xml", {"-templatedir", "tpl"},
         "the template 'desk.xml' that the column 'template' names is not beneath the template directory 'tpl'"},
        {"an absolute path beside it", real_dir + "/desk.xml", {"-templatedir", "tpl"},
         "the template '" + real_dir + "/desk.xml' that the column 'template' names is not beneath the template "
         "directory 'tpl'"},
        {"a '..' that leaves it", "tpl/../desk.xml", {"-templatedir", "tpl"},
         "the template 'tpl/../desk.xml' that the column 'template' names leads out of the template directory 'tpl'"},
        {"a link that climbs out", "tpl/up", {"-templatedir", "tpl"},
         "the template 'tpl/up' that the column 'template' names leads out of the template directory 'tpl' through "
         "the symbolic link 'tpl/up'"},
        {"a link to an absolute path", "tpl/abs", {"-templatedir", "tpl"},
         "the template 'tpl/abs' that the column 'template' names leads out of the template directory 'tpl' through "
         "the symbolic link 'tpl/abs'"},
        {"an escape sequence", "tpl/\x1b[2J.xml", {}, "the template path holds a control character"},
        {"a line feed", "\"tpl/a\nb.xml\"", {}, "the template path holds a control character"},
        {"a tab", "tpl/a\tb.xml", {}, "the template path holds a control character"},
        {"the report", "tpl/r.csv", {"-report", "tpl/r.csv"},
         "the template 'tpl/r.csv' that the column 'template' names is the report file, which is never read as a "
         "template"},
        {"the summary by another path", "./tpl/r.csv", {"-summary", "tpl/r.csv"},
         "the template './tpl/r.csv' that the column 'template' names is the summary file, which is never read as a "
         "template"},
        {"the metrics through a link", "tpl/m", {"-metrics", "tpl/r.csv"},
         "the template 'tpl/m' that the column 'template' names is the metrics file, which is never read as a "
         "template"},
    };
    ASSERT_EQ(symlink("r.csv", path("tpl/m").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("tpl/r.csv", "line,output,outcome,message\n2,out/x.bin,new,\n");
        const RunResult r = run_table(bounds_rows(c.cell), c.words);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Device table 'phones.csv', line 3: " + c.err + "\n");
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});
    }
    // Inside, by whatever path: the directory's real path, a link within,
    // a ".." that stays, and a directory reached through an allowed link.
    ASSERT_EQ(symlink("tpl", path("models").c_str()), 0);
    write("tpl/notes.txt", read("conf.xml"));
    for (const std::string& cell : {real_dir + "/tpl/conf.xml", std::string("tpl/inside"), std::string("tpl/./x/../conf.xml")}) {
        SCOPED_TRACE(cell);
        ASSERT_EQ(mkdir(path("tpl/x").c_str(), 0755), 0);
        const RunResult r = run_table(bounds_rows(cell), {"-templatedir", "tpl"});
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(list_dir(path("out")), (std::vector<std::string>{"a.bin", "b.bin"}));
        ASSERT_EQ(rmdir(path("tpl/x").c_str()), 0);
    }
    write("phones.csv", "output,template,MAC_ADDRESS\nout/c.bin,models/conf.xml,00:1a:e8:4c:02:81\n"
                        "out/d.bin," + real_dir + "/tpl/conf.xml,00:1a:e8:4c:02:82\n");
    const RunResult linked = batch({"desk.xml", "phones.csv", "-noencrypt", "-s", "-templatedir", "models"});
    EXPECT_EQ(linked.exit_status, 0) << linked.describe();
    EXPECT_EQ(linked.err, "");
    EXPECT_EQ(list_dir(path("out")), (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d.bin"}));
    // Beneath "/", a link's absolute target stays beneath it.
    ASSERT_EQ(symlink((real_dir + "/tpl/conf.xml").c_str(), path("tpl/absolute-inside").c_str()), 0);
    write("phones.csv", "output,template,MAC_ADDRESS\nout/e.bin,tpl/absolute-inside,00:1a:e8:4c:02:83\n");
    const RunResult root = batch({"desk.xml", "phones.csv", "-noencrypt", "-s", "-templatedir", "/"});
    EXPECT_EQ(root.exit_status, 0) << root.describe();
    EXPECT_EQ(root.err, "");
}

// Every refused cell is named, ten of them, then a count; a cell that
// recurs is named once, at its first line.
TEST_P(TemplateBoundsE2E, EveryRefusedCellTenThenACount) {
    std::string table = "output,template,MAC_ADDRESS\n";
    std::string want;
    for (int i = 0; i < 13; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "00:1a:e8:4c:03:%02x", i);
        const std::string cell = i == 12 ? "/srv/0.xml" : "/srv/" + std::to_string(i) + ".xml";
        table += "out/" + std::to_string(i) + ".bin," + cell + "," + mac + "\n";
        if (i < 10)
            want += "Device table 'phones.csv', line " + std::to_string(i + 2) + ": the template '" + cell +
                    "' that the column 'template' names is not beneath the template directory '.' (the directory of "
                    "the template 'desk.xml'; -templatedir names another)\n";
    }
    const RunResult r = run_table(table, {});
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
    EXPECT_EQ(r.err, want + "Device table 'phones.csv': 2 more of these, not shown\n");
}

// Nothing but a regular file is opened: a FIFO, a directory and devices are
// refused without a hang and without a read (a device is made here, as
// root's alone: /dev's own are writable by all, and refused as such).
TEST_P(TemplateBoundsE2E, OnlyRegularFilesAreOpened) {
    ASSERT_EQ(mkfifo(path("tpl/fifo").c_str(), 0644), 0);
    struct Case {
        std::string cell, kind;
    };
    std::vector<Case> cases = {{"tpl/fifo", "a FIFO"}, {"tpl/", "a directory"}, {".", "a directory"}};
    // /dev/zero, /dev/urandom and /dev/ptmx, where devices can be made.
    const bool devices = mknod(path("tpl/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0 &&
                         mknod(path("tpl/urandom").c_str(), S_IFCHR | 0644, makedev(1, 9)) == 0 &&
                         mknod(path("tpl/ptmx").c_str(), S_IFCHR | 0600, makedev(5, 2)) == 0;
    if (devices)
        for (const char* name : {"tpl/zero", "tpl/urandom", "tpl/ptmx"}) cases.push_back({name, "a character device"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cell);
        const RunResult r = run_table("output,template,MAC_ADDRESS\nout/b.bin," + c.cell + ",00:1a:e8:4c:02:80\n", {});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.err, "Template '" + c.cell + "' (line 2) is refused: it is " + c.kind +
                             "\nDevice table 'phones.csv', line 2: the template '" + c.cell +
                             "' that the column 'template' names could not be read (an empty cell takes the template "
                             "'desk.xml')\n");
    }
    // /dev/stdin leads out of /dev (to the kernel's /proc/self/fd/0).
    const RunResult stdin_cell =
        run_table("output,template,MAC_ADDRESS\nout/b.bin,/dev/stdin,00:1a:e8:4c:02:80\n", {"-templatedir", "/dev"});
    EXPECT_EQ(stdin_cell.exit_status, kBatchRefusedStatus) << stdin_cell.describe();
    EXPECT_EQ(stdin_cell.err, "Device table 'phones.csv', line 2: the template '/dev/stdin' that the column 'template' "
                              "names leads out of the template directory '/dev' through the symbolic link "
                              "'/dev/stdin'\n");
    if (!devices) GTEST_SKIP() << "no device can be made here (mknod): only the FIFO and the directories were tried";
}

// With a template column, the template directory and every template a cell
// names are held to root and the run's user: a place another user owns or
// can write, or a directory on the way that others can write without the
// sticky bit, refuses the run before anything is read, naming the place, its
// owner and its mode. The command line's template is not held to it.
TEST_P(TemplateBoundsE2E, TemplateDirectoryOnlyTrustedUsersCanChange) {
    if (geteuid() != 0) GTEST_SKIP() << "places of a second user take root to make";
    const std::string root = owner_text(0);
    const std::string other = owner_text(kOtherUser);
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string templatedir;
        std::string err;  // empty: the run is made
    };
    ASSERT_EQ(mkdir(path("pub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("pub/tpl").c_str(), 0755), 0);
    write("pub/tpl/conf.xml", read("conf.xml"));
    write("pub/tpl/notes.txt", "not-a-template secret-line\n");
    const std::string tpl = real_dir + "/tpl";
    const auto mode = [this](const char* name, mode_t m) { ASSERT_EQ(chmod(path(name).c_str(), m), 0); };
    const auto owner = [this](const char* name, uid_t uid) { ASSERT_EQ(lchown(path(name).c_str(), uid, uid), 0); };
    const std::vector<Case> cases = {
        {"a directory its group can write", [&] { mode("tpl", 0775); }, "tpl",
         "Template directory 'tpl' is refused, as others can change it: '" + tpl +
             "' can be written by its group (mode 0775, owner " + root + "; chmod g-w " + tpl + " takes that away)\n"},
        {"a directory others can write", [&] { mode("tpl", 01777); }, "tpl",
         "Template directory 'tpl' is refused, as others can change it: '" + tpl + "' can be written by others (mode "
         "1777, owner " + root + ")\n"},
        {"another user's directory", [&] { owner("tpl", kOtherUser); }, "tpl",
         "Template directory 'tpl' is refused, as others can change it: '" + tpl + "' is owned by " + other +
             ", mode 0755; run the batch as its owner, " + other + ", or make it root's\n"},
        {"the default directory, another user's", [&] { owner(".", kOtherUser); }, "",
         "Template directory '.' is refused, as others can change it: '" + real_dir + "' is owned by " + other +
             ", mode 0700; run the batch as its owner, " + other + ", or make it root's\n"},
        {"a parent others can write without the sticky bit", [&] { mode("pub", 0777); }, "pub/tpl",
         "Template directory 'pub/tpl' is refused, as others can change it: '" + real_dir + "/pub', which holds '" +
             real_dir + "/pub/tpl', can be written by others without the sticky bit (mode 0777, owner " + root + ")\n"},
        {"another user's directory in a sticky parent", [&] { mode("pub", 01777); owner("pub/tpl", kOtherUser); },
         "pub/tpl",
         "Template directory 'pub/tpl' is refused, as others can change it: '" + real_dir + "/pub/tpl' is owned by " +
             other + ", mode 0755; run the batch as its owner, " + other + ", or make it root's\n"},
        {"root's directory in a sticky parent", [&] { mode("pub", 01777); }, "pub/tpl", ""},
        {"another user's template", [&] { owner("tpl/conf.xml", kOtherUser); }, "tpl",
         "Device table 'phones.csv', line 3: the template 'tpl/conf.xml' that the column 'template' names is "
         "refused, as others can change it: 'tpl/conf.xml' is owned by " + other + ", mode 0644\n"},
        {"a template its group can write", [&] { mode("tpl/conf.xml", 0664); }, "tpl",
         "Device table 'phones.csv', line 3: the template 'tpl/conf.xml' that the column 'template' names is "
         "refused, as others can change it: 'tpl/conf.xml' can be written by its group (mode 0664, owner " + root +
             "; chmod g-w tpl/conf.xml takes that away)\n"},
        {"another user's directory inside", [&] { ASSERT_EQ(mkdir(path("tpl/sub").c_str(), 0755), 0);
                                                  write("tpl/sub/conf.xml", read("conf.xml"));
                                                  owner("tpl/sub", kOtherUser); },
         "tpl", "Device table 'phones.csv', line 3: the template 'tpl/sub/conf.xml' that the column 'template' names "
                "is refused, as others can change it: 'tpl/sub', which holds 'tpl/sub/conf.xml', is owned by " + other +
                    ", mode 0755\n"},
        {"the command line's template, another user's and writable by all",
         [&] { owner("desk.xml", kOtherUser); mode("desk.xml", 0666); }, "tpl", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        const std::string prefix = c.templatedir.rfind("pub", 0) == 0 ? "pub/" : "";
        const std::string cell = c.name == "another user's directory inside" ? "tpl/sub/conf.xml" : prefix + "tpl/conf.xml";
        std::vector<std::string> words;
        if (!c.templatedir.empty()) words = {"-templatedir", c.templatedir};
        const RunResult r = run_table("output,template,MAC_ADDRESS\nout/a.bin," + prefix +
                                          "tpl/notes.txt,00:1a:e8:4c:02:7f\nout/b.bin," + cell + ",00:1a:e8:4c:02:80\n",
                                      words);
        if (c.err.empty()) {
            // (The notes are no template: the run got as far as reading them.)
            EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
            EXPECT_NE(r.err.find(prefix + "tpl/notes.txt:1: parser error"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.err.find("secret-line"), std::string::npos) << r.err;
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});
        // Back as it was.
        for (const char* name : {".", "tpl", "tpl/conf.xml", "pub", "pub/tpl", "desk.xml"}) owner(name, 0);
        mode(".", 0700), mode("tpl", 0755), mode("tpl/conf.xml", 0644), mode("pub", 0755), mode("desk.xml", 0644);
    }
}

// As an ordinary user (setpriv): the user's own directory and root's are
// trusted, another user's is not.
TEST_P(TemplateBoundsE2E, TrustedUsersAreTheRunsUserAndRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's run takes root (setpriv)";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    owner_all("out", kOtherUser);
    write("phones.csv", "output,template,MAC_ADDRESS\nout/b.bin,tpl/conf.xml,00:1a:e8:4c:02:80\n");
    const std::vector<std::string> args = {"desk.xml", "phones.csv", "-noencrypt", "-s", "-templatedir", "tpl"};
    std::string skip;
    for (const uid_t tpl_owner : {kOtherUser, uid_t{0}}) {
        SCOPED_TRACE(tpl_owner);
        owner_all("tpl", tpl_owner);
        const RunResult r = batch_as_user(kOtherUser, args, &skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(unlink(path("out/b.bin").c_str()), 0);
    }
    owner_all("tpl", kNobody);
    const RunResult nobody_s = batch_as_user(kOtherUser, args, &skip);
    EXPECT_EQ(nobody_s.exit_status, kBatchRefusedStatus) << nobody_s.describe();
    EXPECT_EQ(nobody_s.err, "Template directory 'tpl' is refused, as others can change it: '" + real_dir +
                                "/tpl' is owned by " + owner_text(kNobody) + ", mode 0755\n");
    // A directory the user cannot search on the way from "/": who may change
    // the template directory cannot be told, and the run is refused.
    ASSERT_EQ(mkdir(path("locked").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("locked/inner").c_str(), 0755), 0);
    for (const char* name : {"desk.xml", "conf.xml", "phones.csv", "profile.xsd"})
        write(std::string("locked/inner/") + name, read(name));
    write("locked/inner/phones.csv", "output,template,MAC_ADDRESS\nb.bin,conf.xml,00:1a:e8:4c:02:80\n");
    owner_all("locked/inner", kOtherUser);
    RunOptions inner;
    inner.cwd = path("locked/inner");
    const RunResult locked = as_user(kOtherUser, GetParam().batch_path, {"desk.xml", "phones.csv", "-noencrypt", "-s"},
                                     &skip, "--clear-groups", inner);
    EXPECT_EQ(locked.exit_status, kBatchRefusedStatus) << locked.describe();
    EXPECT_EQ(locked.err, "Couldn't open the template directory '.' by its real path '" + real_dir +
                              "/locked/inner': Permission denied\n");
}

// A command line's template read from a pipe has no directory: a table
// that names templates needs -templatedir then.
TEST_P(TemplateBoundsE2E, TemplateFromAPipeNeedsTheTemplateDirectory) {
    RunOptions options;
    options.stdin_data = read("desk.xml");
    write("phones.csv", "output,template,MAC_ADDRESS\nout/a.bin,,00:1a:e8:4c:02:7f\nout/b.bin,conf.xml,00:1a:e8:4c:02:80\n");
    const RunResult piped = batch({"/dev/stdin", "phones.csv", "-noencrypt", "-s"}, options);
    EXPECT_EQ(piped.exit_status, kBatchRefusedStatus) << piped.describe();
    EXPECT_EQ(piped.err, "Device table 'phones.csv': the column 'template' names templates, and the template "
                         "'/dev/stdin' is read from a pipe or a device, which has no directory for them to lie "
                         "beneath: -templatedir DIR names one\n");
    const RunResult given = batch({"/dev/stdin", "phones.csv", "-noencrypt", "-s", "-templatedir", "."}, options);
    EXPECT_EQ(given.exit_status, 0) << given.describe();
    EXPECT_EQ(list_dir(path("out")), (std::vector<std::string>{"a.bin", "b.bin"}));
    // A column of empty cells names no template.
    write("phones.csv", "output,template,MAC_ADDRESS\nout/c.bin,,00:1a:e8:4c:02:7f\n");
    const RunResult empty = batch({"/dev/stdin", "phones.csv", "-noencrypt", "-s"}, options);
    EXPECT_EQ(empty.exit_status, 0) << empty.describe();
}

// A parse report of a template the table names quotes no line of it; the
// command line's own template is the operator's, and its report quotes as
// before.
TEST_P(TemplateBoundsE2E, ParseReportsQuoteNoLineOfTheTablesTemplates) {
    const RunResult cell = run_table(bounds_rows("tpl/conf.xml"), {});
    EXPECT_EQ(cell.exit_status, kBatchRefusedStatus) << cell.describe();
    EXPECT_EQ(cell.err, "tpl/notes.txt:1: parser error : Start tag expected, '<' not found\n"
                        "XML document not parsed successfully\n"
                        "Device table 'phones.csv', line 2: the template 'tpl/notes.txt' that the column 'template' "
                        "names is no template the batch can use (an empty cell takes the template 'desk.xml')\n");
    write("phones.csv", "output,MAC_ADDRESS\nout/a.bin,00:1a:e8:4c:02:7f\n");
    const RunResult own = batch({"tpl/notes.txt", "phones.csv", "-noencrypt", "-s"});
    EXPECT_EQ(own.exit_status, kBatchRefusedStatus) << own.describe();
    EXPECT_EQ(own.err, "tpl/notes.txt:1: parser error : Start tag expected, '<' not found\n"
                       "not-a-template secret-line\n^\n"
                       "XML document not parsed successfully\n");
}

// A template the table names, and every file the XML library reads in a
// batch, is read up to 16 MiB; the command line's template keeps its
// 256 MiB, and the generator its 2 GiB. A sparse file of 4 GiB is refused
// by its size, unread.
TEST_P(TemplateBoundsE2E, SizesOfTemplatesAndTheFilesTheyRead) {
    // Over 16 MiB of comments (each below the parser's own bound on one).
    std::string padding;
    for (int i = 0; i < 17; ++i) padding += "<!--" + std::string(1u << 20, 'x') + "-->\n";
    std::string big = read("conf.xml");
    big.insert(big.find("<ProviderFrame"), padding);
    write("tpl/big.xml", big);
    const RunResult cell = run_table("output,template,MAC_ADDRESS\nout/a.bin,,00:1a:e8:4c:02:7f\n"
                                     "out/b.bin,tpl/big.xml,00:1a:e8:4c:02:80\n",
                                     {});
    EXPECT_EQ(cell.exit_status, kBatchRefusedStatus) << cell.describe();
    EXPECT_EQ(cell.err, "Template 'tpl/big.xml' is larger than 16 MiB, far beyond any profile document: it is not "
                        "read\nDevice table 'phones.csv', line 3: the template 'tpl/big.xml' that the column "
                        "'template' names could not be read (an empty cell takes the template 'desk.xml')\n");
    write("phones.csv", "output,MAC_ADDRESS\nout/a.bin,00:1a:e8:4c:02:7f\n");
    const RunResult own = batch({"tpl/big.xml", "phones.csv", "-noencrypt", "-s"});
    EXPECT_EQ(own.exit_status, 0) << own.describe();

    // A schema over the limit: the batch refuses it, the generator reads it.
    std::string schema = read("profile.xsd");
    schema.insert(schema.find("<xs:schema"), padding);
    write("big.xsd", schema);
    write("sparse.xsd", "");
    ASSERT_EQ(truncate(path("sparse.xsd").c_str(), 4LL << 30), 0);
    RunOptions bounded;
    bounded.memory_limit_bytes = 1ULL << 30;
    for (const char* xsd : {"big.xsd", "sparse.xsd"}) {
        SCOPED_TRACE(xsd);
        std::string doc = read("desk.xml");
        doc.replace(doc.find("profile.xsd"), 11, xsd);
        write("doc.xml", doc);
        const RunResult batched = batch({"doc.xml", "phones.csv", "-noencrypt", "-s"}, bounded);
        EXPECT_EQ(batched.exit_status, kBatchRefusedStatus) << batched.describe();
        EXPECT_EQ(batched.err.substr(0, batched.err.find('\n') + 1),
                  std::string("Refused to load '") + xsd + "': files over 16 MiB are not read\n");
        const RunResult single = gen({"doc.xml", "doc.bin", "-noencrypt", "-noconvert", "-s"}, bounded);
        if (std::string(xsd) == "big.xsd") {
            EXPECT_EQ(single.exit_status, 0) << single.describe();
        } else {
            EXPECT_EQ(single.exit_status, 1) << single.describe();
            EXPECT_EQ(single.err.substr(0, single.err.find('\n') + 1),
                      "Refused to load 'sparse.xsd': files over 2 GiB are not read\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, TemplatesE2E, testing::ValuesIn(variants()), variant_name);
INSTANTIATE_TEST_SUITE_P(Variants, TemplateBoundsE2E, testing::ValuesIn(variants()), variant_name);
