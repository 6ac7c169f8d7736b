// Several phone models from one table: a template column names each row's
// template (an empty cell takes the command line's). Each row's profile is
// the one velmora_profile_gen makes from its own template with the row's
// values; identities stay unique across the models; the report and the
// summary name each row's template.

#include <gtest/gtest.h>
#include <sys/stat.h>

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
         "phones.csv:1: parser error : Start tag expected, '<' not found\n"
         "output,template,MAC_ADDRESS,SipUser\n^\n"
         "XML document not parsed successfully\n"
         "Device table 'phones.csv', line 3: the template 'phones.csv' that the column 'template' names is no "
         "template the batch can use (an empty cell takes the template 'desk.xml')\n"},
        {"a template of the kernel's files", "output,template,MAC_ADDRESS\n",
         "out/a.bin,,00:1a:e8:4c:02:7f\nout/b.bin,/proc/self/status,00:1a:e8:4c:02:80\n", {}, 2,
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

INSTANTIATE_TEST_SUITE_P(Variants, TemplatesE2E, testing::ValuesIn(variants()), variant_name);
