// Output paths made by a pattern (-output), and the profiles in a run's
// output directories that no row makes (orphans): listed, counted in the
// summary and the report, moved by -prune; what is not a profile is never
// touched.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.h"

using namespace vtest;

namespace {

// Two phones; the first MAC address written in capitals, as
// the generator reads it all the same.
const char kPhones[] =
    "MAC_ADDRESS,DisplayName,SipUser\n"
    "00:1A:E8:4C:02:7F,Reception,+492211234567\n"
    "00:1a:e8:4c:02:80,Sales,+492211234568\n";

}  // namespace

class OutputPatternE2E : public E2ETest {
protected:
    void SetUp() override { write_fleet_ground("profile.xml"); }

    RunResult run(const std::string& table, const std::vector<std::string>& words) const {
        write("phones.csv", table);
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), words.begin(), words.end());
        return batch_with_password(args);
    }
};

// Each form gives the name a phone asks for, made from the bytes of the MAC
// address record (whatever way the cell writes them), and each profile is
// the one an output column naming that file makes.
TEST_P(OutputPatternE2E, PatternsGiveTheNamesAPhoneAsksFor) {
    struct Case {
        std::string pattern;
        std::vector<std::string> names;  // out/'s files, sorted
    };
    const std::vector<Case> cases = {
        {"out/{MAC_ADDRESS:hex}.bin", {"001ae84c027f.bin", "001ae84c0280.bin"}},
        {"out/{MAC_ADDRESS:HEX}.cfg", {"001AE84C027F.cfg", "001AE84C0280.cfg"}},
        {"out/{MAC_ADDRESS:colons}", {"00:1a:e8:4c:02:7f", "00:1a:e8:4c:02:80"}},
        {"out/{MAC_ADDRESS}", {"00:1A:E8:4C:02:7F", "00:1a:e8:4c:02:80"}},
        {"out/{{{DisplayName}}}-{SipUser}", {"{Reception}-+492211234567", "{Sales}-+492211234568"}},
    };
    // The reference: the same phones with an output column.
    mkdir(path("ref").c_str(), 0755);
    write("ref.csv", std::string("output,") + "MAC_ADDRESS,DisplayName,SipUser\n"
                         "ref/0.bin,00:1A:E8:4C:02:7F,Reception,+492211234567\n"
                         "ref/1.bin,00:1a:e8:4c:02:80,Sales,+492211234568\n");
    const RunResult ref = batch_with_password({"profile.xml", "ref.csv", "-s"});
    ASSERT_EQ(ref.exit_status, 0) << ref.describe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::string report = "report.csv";
        const RunResult r = run(kPhones, {"-s", "-output", c.pattern, "-report", report});
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(list_dir(path("out")), c.names);
        // Table order: the first row's name sorts first in every case.
        EXPECT_EQ(read("out/" + c.names[0]), read("ref/0.bin"));
        EXPECT_EQ(read("out/" + c.names[1]), read("ref/1.bin"));
        EXPECT_EQ(read(report), "line,output,outcome,message\n2,out/" + c.names[0] + ",new,\n3,out/" + c.names[1] +
                                    ",new,\n");
        for (const std::string& name : c.names) unlink(path("out/" + name).c_str());
    }
}

// What a pattern cannot make is refused before anything is written, with
// status 2 and one line naming the table line and the column (or what is
// wrong in the pattern).
TEST_P(OutputPatternE2E, RefusedPatternsAndCells) {
    struct Case {
        std::string table;
        std::vector<std::string> words;
        std::string err;
    };
    const std::string header = "MAC_ADDRESS,DisplayName,SipUser\n00:1a:e8:4c:02:7f,A,+492211234567\n";
    const auto second = [&](const std::string& name) {
        return header + "00:1a:e8:4c:02:80," + name + ",+492211234568\n";
    };
    const auto cell = [](const std::string& why) {
        return "Device table 'phones.csv', line 3: the column 'DisplayName' makes no output path (-output): " + why +
               "\n";
    };
    const std::vector<Case> cases = {
        {second(""), {"-output", "out/{DisplayName}"}, cell("its cell is empty")},
        {second("."), {"-output", "out/{DisplayName}"}, cell("its cell is '.'")},
        {second(".."), {"-output", "out/{DisplayName}"}, cell("its cell is '..'")},
        {second("a/b"), {"-output", "out/{DisplayName}"}, cell("its cell holds '/'")},
        {second("a\tb"), {"-output", "out/{DisplayName}"}, cell("its cell holds a control character")},
        {header, {"-output", "out/{Name}"}, "-output 'out/{Name}': the device table 'phones.csv' has no column 'Name'\n"},
        {header, {"-output", "out/{MAC_ADDRESS:dots}"},
         "-output 'out/{MAC_ADDRESS:dots}': 'dots' is no form of the column 'MAC_ADDRESS' (the forms are those of "
         "the column 'MAC_ADDRESS': hex, HEX and colons)\n"},
        {header, {"-output", "out/{SipUser:hex}"},
         "-output 'out/{SipUser:hex}': 'hex' is no form of the column 'SipUser' (the forms are those of the column "
         "'MAC_ADDRESS': hex, HEX and colons)\n"},
        {header, {"-output", "out/{MAC_ADDRESS"},
         "-output 'out/{MAC_ADDRESS': the '{' at character 5 opens a field that no '}' closes (a brace of the path "
         "is written {{ or }})\n"},
        {header, {"-output", "out/x}.bin"},
         "-output 'out/x}.bin': the '}' at character 6 closes no field (a brace of the path is written {{ or }})\n"},
        {header, {"-output", "out/{DisplayName}", "-secret", "DisplayName"},
         "-output 'out/{DisplayName}': the column 'DisplayName' is secret (-secret), and an output path is named in "
         "every message\n"},
        {"output,MAC_ADDRESS\nout/a.bin,00:1a:e8:4c:02:7f\n", {"-output", "out/{MAC_ADDRESS:hex}"},
         "Device table 'phones.csv', line 1: the column 'output' names each phone's profile file, and so does "
         "-output: give one of them\n"},
        // Both rows' names are the same file: checked like any output.
        {"MAC_ADDRESS,DisplayName\n00:1a:e8:4c:02:7f,A\n00:1a:e8:4c:02:80,A\n",
         {"-output", "out/{DisplayName}.bin"},
         "Device table 'phones.csv', line 3: the output 'out/A.bin' is the same file as on line 2\n"},
        // A made path that names an input is refused as an output column's.
        {header, {"-output", "{DisplayName}/../profile.xml"}, ""},
    };
    mkdir(path("A").c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table + " " + c.words[1]);
        const RunResult r = run(c.table, c.words);
        EXPECT_EQ(r.exit_status, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        if (!c.err.empty())
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_NE(r.err.find("the output 'A/../profile.xml' is the template, which is not overwritten"),
                      std::string::npos)
                << r.err;
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, OutputPatternE2E, testing::ValuesIn(variants()), variant_name);
