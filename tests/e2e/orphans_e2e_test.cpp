// Output paths made by a pattern (-output), and the profiles in a run's
// output directories that no row makes (orphans): listed, counted in the
// summary and the report, moved by -prune; what is not a profile is never
// touched.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
    // Twelve rows without a DisplayName, the first without a SipUser too.
    std::string many_bad = "MAC_ADDRESS,DisplayName,SipUser\n00:1a:e8:4c:03:00,,\n";
    std::string many_bad_err =
        "Device table 'phones.csv', line 2: the column 'DisplayName' makes no output path (-output): its cell is "
        "empty\n"
        "Device table 'phones.csv', line 2: the column 'SipUser' makes no output path (-output): its cell is empty\n";
    for (int i = 1; i < 12; ++i) {
        many_bad += "00:1a:e8:4c:03:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ",,+49221123456\n";
        if (i < 9)
            many_bad_err += "Device table 'phones.csv', line " + std::to_string(i + 2) +
                            ": the column 'DisplayName' makes no output path (-output): its cell is empty\n";
    }
    many_bad_err += "Device table 'phones.csv': 3 more of these, not shown\n";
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
        // A field opened again before it is closed: the first is named.
        {header, {"-output", "www/{MAC_ADDRESS{.bin"},
         "-output 'www/{MAC_ADDRESS{.bin': the '{' at character 5 opens a field that no '}' closes (a brace of the "
         "path is written {{ or }})\n"},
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
        // The pattern's own text may climb out of its root ("." here, as
        // it has no directory before its first field) after a cell.
        {header, {"-output", "{DisplayName}/../../x.bin"},
         "Device table 'phones.csv', line 2: the output 'A/../../x.bin' lies outside the output root '.' "
         "(-outputroot)\n"},
        // The directory a pattern begins with is its root: when it is not
        // there, each row says so as of its own directory.
        {second("B"), {"-output", "nodir/{DisplayName}.bin"},
         "Device table 'phones.csv', line 2: the output directory 'nodir' of 'nodir/A.bin' cannot be written: No "
         "such file or directory (mkdir -p nodir makes it)\n"
         "Device table 'phones.csv', line 3: the output directory 'nodir' of 'nodir/B.bin' cannot be written: No "
         "such file or directory (mkdir -p nodir makes it)\n"},
        // Every cell that makes no path is named, ten of them, then the
        // count of the others.
        {many_bad, {"-output", "out/{DisplayName}-{SipUser}"}, many_bad_err},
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

// With -output, only a name the pattern could make is an orphan: a
// profile under another name in the directory is someone else's.
TEST_P(OutputPatternE2E, OrphansAreOnlyNamesThePatternMakes) {
    const std::vector<std::string> words = {"-output", "out/{MAC_ADDRESS:hex}.bin", "-verbose"};
    ASSERT_EQ(run(kPhones, words).exit_status, 0);
    const std::string profile = read("out/001ae84c0280.bin");
    write("out/001ae84c0281.bin", profile);
    write("out/sales.bin", profile);
    write("out/001AE84C0282.bin", profile);
    const RunResult r = run(kPhones, words);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_NE(r.out.find("Orphan 'out/001ae84c0281.bin': a profile that no row makes\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("sales.bin"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("0282"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", orphans: 1\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Variants, OutputPatternE2E, testing::ValuesIn(variants()), variant_name);

namespace {

// The fleet's table: phones 0 to count - 1, out/pI.bin each.
std::string fleet_of(std::size_t count) {
    std::string text = "output,DisplayName,SipUser\n";
    for (std::size_t i = 0; i < count; ++i)
        text += "out/p" + std::to_string(i) + ".bin,Phone " + std::to_string(i) + "," +
                std::to_string(4922100000 + i) + "\n";
    return text;
}

// The batch of this variant that stops itself between its checks and its
// first write (tests/support/batch_paused.cpp).
std::string paused_batch(const Variant& variant) {
#ifdef VELMORA_BATCH_PAUSED_STATIC
    if (variant.name == "static") return VELMORA_BATCH_PAUSED_STATIC;
#endif
    return variant.name == "shared" ? VELMORA_BATCH_PAUSED_SHARED : "";
}

const char kSummary[] = "Profiles generated: 2 (new: 0, changed: 0, unchanged: 2), rows failed: 0";
const char kDrySummary[] =
    "Dry run, nothing was written. Profiles that would be generated: 2 (new: 0, changed: 0, unchanged: 2), rows "
    "that would fail: 0";

}  // namespace

class OrphansE2E : public E2ETest {
protected:
    // Three phones made, then the third removed from the table; beside
    // its profile a file that is no profile, a profile under no key of the
    // run, and a link to a profile.
    void SetUp() override {
        write_fleet_ground("profile.xml");
        write("phones.csv", fleet_of(3));
        const RunResult made = run({"-s"});
        ASSERT_EQ(made.exit_status, 0) << made.describe();
        retired_bytes = read("out/p2.bin");
        write("out/notes.txt", "Phones of the second floor\n");
        // A profile, but not under the run's key: unencrypted.
        mkdir(path("plain").c_str(), 0755);
        write("plain.csv", "output,DisplayName\nplain/p.bin,Plain\n");
        const RunResult plain = batch({"profile.xml", "plain.csv", "-s", "-noencrypt"});
        ASSERT_EQ(plain.exit_status, 0) << plain.describe();
        write("out/plain.bin", read("plain/p.bin"));
        ASSERT_EQ(symlink("p0.bin", path("out/alias.bin").c_str()), 0);
        write("phones.csv", fleet_of(2));
        mkdir(path("retired").c_str(), 0755);
    }

    RunResult run(const std::vector<std::string>& words) const {
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), words.begin(), words.end());
        return batch_with_password(args);
    }

    std::string retired_bytes;
};

// The phone removed from the table is listed as an orphan, counted, given a
// report line and moved by -prune; the file that is no profile and the link
// are never listed or moved; a run that finds none prints what it always
// printed.
TEST_P(OrphansE2E, RemovedPhoneIsListedAndMoved) {
    const std::vector<std::string> all = {"alias.bin", "notes.txt", "p0.bin", "p1.bin", "p2.bin", "plain.bin"};
    RunResult r = run({});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, std::string(kSummary) + ", orphans: 1\n");
    EXPECT_EQ(r.err, "");

    r = run({"-dryrun", "-verbose", "-report", "report.csv"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_NE(r.out.find("Orphan 'out/p2.bin': a profile that no row makes\n" + std::string(kDrySummary) +
                         ", orphans: 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("notes.txt"), std::string::npos);
    EXPECT_EQ(r.out.find("alias.bin"), std::string::npos);
    EXPECT_EQ(r.out.find("plain.bin"), std::string::npos);
    EXPECT_EQ(read("report.csv"),
              "line,output,outcome,message\n2,out/p0.bin,unchanged,\n3,out/p1.bin,unchanged,\n,out/p2.bin,orphan,\n");

    r = run({"-dryrun", "-prune", "retired"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "Orphan 'out/p2.bin': would be moved to 'retired/p2.bin'\n" + std::string(kDrySummary) +
                         ", orphans: 1\n");
    EXPECT_EQ(list_dir(path("out")), all);
    EXPECT_EQ(list_dir(path("retired")), std::vector<std::string>{});

    r = run({"-prune", "retired", "-report", "report.csv", "-summary", "summary.json", "-metrics", "metrics.prom"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_NE(read("summary.json").find(R"("not_done":0,"orphan":1,"foreign":0})"), std::string::npos)
        << read("summary.json");
    EXPECT_NE(read("metrics.prom").find(R"(outcome="orphan"} 1)"), std::string::npos) << read("metrics.prom");
    EXPECT_NE(read("metrics.prom").find(R"(outcome="foreign"} 0)"), std::string::npos) << read("metrics.prom");
    EXPECT_EQ(r.out, "Orphan 'out/p2.bin': moved to 'retired/p2.bin'\n" + std::string(kSummary) + ", orphans: 1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(list_dir(path("out")),
              (std::vector<std::string>{"alias.bin", "notes.txt", "p0.bin", "p1.bin", "plain.bin"}));
    EXPECT_EQ(read("retired/p2.bin"), retired_bytes);
    EXPECT_EQ(read("out/notes.txt"), "Phones of the second floor\n");
    EXPECT_EQ(read("report.csv"),
              "line,output,outcome,message\n2,out/p0.bin,unchanged,\n3,out/p1.bin,unchanged,\n,out/p2.bin,orphan,\n");

    // Nothing left to find: the run as it always was.
    r = run({"-prune", "retired"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, std::string(kSummary) + "\n");
}

// A name the prune directory holds already is never replaced: the orphan
// takes the next numbered name, one more than the highest there ("as mv
// --backup=numbered names"), and what is there stays; a dry run says where
// it would go and moves nothing.
TEST_P(OrphansE2E, NumberedNamesInThePruneDirectory) {
    struct Case {
        const char* what;
        std::vector<std::string> there;  // in retired/ before the run
        std::string target;              // the orphan's name there after it
    };
    const std::vector<Case> cases = {
        {"its name taken", {"p2.bin"}, "p2.bin.~1~"},
        {"numbered names taken",
         {"p2.bin", "p2.bin.~1~", "p2.bin.~7~", "p2.bin.~08~", "p2.bin.~x~", "p2.bin.~9~.bak", "p3.bin.~12~"},
         "p2.bin.~8~"},
        {"only numbered names there", {"p2.bin.~3~"}, "p2.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : list_dir(path("retired"))) unlink(path("retired/" + name).c_str());
        for (const std::string& name : c.there) write("retired/" + name, "kept " + name + "\n");
        RunResult r = run({"-dryrun", "-prune", "retired"});
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, "Orphan 'out/p2.bin': would be moved to 'retired/" + c.target + "'\n" +
                             std::string(kDrySummary) + ", orphans: 1\n");
        EXPECT_EQ(list_dir(path("retired")).size(), c.there.size());

        r = run({"-prune", "retired", "-report", "report.csv"});
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, "Orphan 'out/p2.bin': moved to 'retired/" + c.target + "'\n" + std::string(kSummary) +
                             ", orphans: 1\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(file_exists(path("out/p2.bin")));
        EXPECT_EQ(read("retired/" + c.target), retired_bytes);
        for (const std::string& name : c.there) EXPECT_EQ(read("retired/" + name), "kept " + name + "\n");
        EXPECT_EQ(read("report.csv"), "line,output,outcome,message\n2,out/p0.bin,unchanged,\n"
                                      "3,out/p1.bin,unchanged,\n,out/p2.bin,orphan,\n");
        write("out/p2.bin", retired_bytes);
    }
}

// An orphan whose numbered name would be longer than a file name may be
// stays where it is, the line says why, and the run ends with status 1;
// the other orphans are moved.
TEST_P(OrphansE2E, NumberedNameTooLong) {
    const std::string name = std::string(251, 'n') + ".bin";  // 255 bytes, the longest file name
    write("out/" + name, retired_bytes);
    write("retired/" + name, "kept\n");
    const RunResult r = run({"-prune", "retired", "-report", "report.csv"});
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_EQ(r.out, "Orphan 'out/p2.bin': moved to 'retired/p2.bin'\n");
    const std::string why = "left where it is: 'retired/" + name + "' exists already, and the numbered name '" + name +
                            ".~1~' is longer than a file name may be";
    EXPECT_EQ(r.err, "Orphan 'out/" + name + "': " + why + "\n" + kSummary + ", orphans: 2\n");
    EXPECT_EQ(read("out/" + name), retired_bytes);
    EXPECT_EQ(read("retired/" + name), "kept\n");
    EXPECT_EQ(read("report.csv"), "line,output,outcome,message\n2,out/p0.bin,unchanged,\n3,out/p1.bin,unchanged,\n"
                                  ",out/" + name + ",orphan,\"" + why + "\"\n,out/p2.bin,orphan,\n");
}

// Files that could be orphans but are another user's, or larger than a
// profile of the run may be, are foreign: counted in the summary and the
// metrics, named with -verbose, never read and never moved. The orphans
// beside them are moved as ever, and without -verbose the run prints what
// it always printed.
TEST_P(OrphansE2E, ForeignFilesAreNeitherReadNorMoved) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner takes root";
    // A profile of the fleet's, but uid 4242's; and a file of root's beyond
    // the bound (1 MiB, when no profile of the fleet is larger).
    write("out/theirs.bin", retired_bytes);
    ASSERT_EQ(chown(path("out/theirs.bin").c_str(), 4242, 4242), 0);
    write("out/large.bin", "");
    ASSERT_EQ(truncate(path("out/large.bin").c_str(), (1 << 20) + 16), 0);
    const std::vector<std::string> words = {"-prune", "retired", "-summary", "summary.json", "-metrics", "metrics.prom"};
    RunResult r = run(words);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "Orphan 'out/p2.bin': moved to 'retired/p2.bin'\n" + std::string(kSummary) + ", orphans: 1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(read("summary.json").find(R"("orphan":1,"foreign":2})"), std::string::npos) << read("summary.json");
    EXPECT_NE(read("metrics.prom").find(R"(outcome="foreign"} 2)"), std::string::npos) << read("metrics.prom");
    EXPECT_EQ(list_dir(path("retired")), std::vector<std::string>{"p2.bin"});
    EXPECT_EQ(read("out/theirs.bin"), retired_bytes);

    std::vector<std::string> verbose = words;
    verbose.push_back("-verbose");
    r = run(verbose);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    const std::string foreign =
        "Foreign file 'out/large.bin': 1048592 bytes, more than a profile of this run may have: not read, not moved\n"
        "Foreign file 'out/theirs.bin': owned by " + uid_text(4242) +
        ", neither the run's user nor root: not read, not moved\n";
    EXPECT_NE(r.out.find(foreign + kSummary + "\n"), std::string::npos) << r.out;
    EXPECT_NE(read("summary.json").find(R"("orphan":0,"foreign":2})"), std::string::npos) << read("summary.json");
    EXPECT_EQ(read("out/theirs.bin"), retired_bytes);

    // A slice looks at none.
    r = run({"-slice", "1/1", "-verbose", "-summary", "summary.json"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out.find("Foreign"), std::string::npos) << r.out;
    EXPECT_NE(read("summary.json").find(R"("orphan":0,"foreign":0})"), std::string::npos) << read("summary.json");
}

// The bound follows the largest profile of the fleet: with profiles larger
// than 1 MiB, an orphan of their size is read and found, and a file of
// root's larger still is foreign.
TEST_P(OrphansE2E, BoundFollowsTheLargestProfile) {
    // About 1.1 MiB of parameters, each a record of its own.
    std::string parameters;
    for (int i = 0; i < 1200; ++i)
        parameters += "<Note" + std::to_string(i) + " class=\"string\" value=\"" + std::string(900, 'n') + "\"/>";
    write("large.xml", profile_doc(parameters));
    mkdir(path("big").c_str(), 0755);
    write("big.csv", "output\nbig/a.bin\nbig/b.bin\n");
    RunResult r = batch_with_password({"large.xml", "big.csv", "-s", "-novalidation"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string retired = read("big/b.bin");
    ASSERT_GT(retired.size(), std::size_t{1} << 20);
    write("big.csv", "output\nbig/a.bin\n");
    write("big/larger.bin", retired + std::string(16, '\0'));
    r = batch_with_password({"large.xml", "big.csv", "-novalidation", "-verbose", "-summary", "summary.json"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_NE(r.out.find("Orphan 'big/b.bin': a profile that no row makes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Foreign file 'big/larger.bin': " + std::to_string(retired.size() + 16) +
                         " bytes, more than a profile of this run may have: not read, not moved\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(read("summary.json").find(R"("orphan":1,"foreign":1})"), std::string::npos) << read("summary.json");
}

// What -prune refuses before anything is written (status 2), and a slice,
// which neither lists nor counts orphans.
TEST_P(OrphansE2E, PruneRefusals) {
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-prune", "retired", "-slice", "1/2"},
         "-prune moves the profiles that no row of the whole table makes, and a slice (-slice) makes only its own "
         "rows: give one of them\n"},
        {{"-prune", "out"},
         "-prune 'out' is an output directory of this run ('out'): the orphans are moved out of them\n"},
        {{"-prune", "nowhere"}, "-prune 'nowhere': the directory cannot be opened: No such file or directory\n"},
        {{"-prune", "out/notes.txt"}, "-prune 'out/notes.txt': the directory cannot be opened: Not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[1]);
        const RunResult r = run(c.words);
        EXPECT_EQ(r.exit_status, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read("out/p2.bin"), retired_bytes);
    }
    const RunResult slice = run({"-slice", "1/1", "-verbose"});
    EXPECT_EQ(slice.exit_status, 0) << slice.describe();
    EXPECT_EQ(slice.out.find("rphan"), std::string::npos) << slice.out;
}

// A prune directory the run's user may not write (mode 0555, though the
// user's own) is refused before anything is written, rather than every move
// failing after the rows. Root writes anywhere, so as root the run is a
// second user's (setpriv).
TEST_P(OrphansE2E, PruneDirectoryThatCannotBeWrittenRefused) {
    const uid_t user = 4242;
    const std::vector<std::string> before = list_dir(path("out"));
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // The outputs' directory is the user's: only the prune directory stands
    // in the way.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path("out").c_str(), user, user), 0);
        ASSERT_EQ(chown(path("retired").c_str(), user, user), 0);
    }
    ASSERT_EQ(chmod(path("retired").c_str(), 0555), 0);
    const std::vector<std::string> args = {"profile.xml", "phones.csv", "-prune", "retired", "-verbose"};
    RunResult r;
    if (geteuid() == 0) {
        std::string skip;
        r = as_user(user, GetParam().batch_path, args, &skip, "--clear-groups",
                    with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}}));
        if (!skip.empty()) GTEST_SKIP() << skip;
    } else {
        r = batch_with_password(args);
    }
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "-prune 'retired': the directory cannot be written: Permission denied\n");
    EXPECT_EQ(list_dir(path("out")), before);
    EXPECT_EQ(read("out/p2.bin"), retired_bytes);
    EXPECT_EQ(list_dir(path("retired")), std::vector<std::string>{});
}

// The prune directory must be the run's user's or root's and nobody else
// may write it: the profiles moved there stay out of other users' hands.
// Otherwise the run is refused before anything is written, with a line
// that names the directory, its owner and its mode (and the summary's
// reason).
TEST_P(OrphansE2E, PruneDirectoryOthersCanChangeIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a directory another owner takes root";
    const std::string root = uid_text(0);
    const std::string anyone = ", and the orphans are moved only into a directory that nobody but the run's user and "
                               "root can change\n";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        std::string err;  // empty: the orphan is moved
    };
    const std::vector<Case> cases = {
        {"another user's", 4242, 0700,
         "-prune 'retired' is refused: 'retired' is owned by " + uid_text(4242) +
             ", mode 0700, and the orphans are moved only into a directory of the run's user or root (run the batch "
             "as its owner, or give the directory to the run's user)\n"},
        {"its group may write it", 0, 0770,
         "-prune 'retired' is refused: 'retired' can be written by its group (mode 0770, owner " + root +
             "; chmod g-w retired takes that away)" + anyone},
        {"others may write it", 0, 0777,
         "-prune 'retired' is refused: 'retired' can be written by others (mode 0777, owner " + root + ")" + anyone},
        {"sticky, others may write it", 0, 01777,
         "-prune 'retired' is refused: 'retired' can be written by others (mode 1777, owner " + root + ")" + anyone},
        {"root's alone", 0, 0755, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(path("retired").c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(path("retired").c_str(), c.mode), 0);
        for (const std::vector<std::string>& more : {std::vector<std::string>{"-dryrun"}, std::vector<std::string>{}}) {
            std::vector<std::string> words = {"-prune", "retired", "-summary", "summary.json"};
            words.insert(words.end(), more.begin(), more.end());
            const RunResult r = run(words);
            if (c.err.empty()) {
                EXPECT_EQ(r.exit_status, 0) << r.describe();
                continue;
            }
            EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
            EXPECT_NE(read("summary.json").find("\"reasons\":[\"" + c.err.substr(0, c.err.size() - 1) + "\"]"),
                      std::string::npos)
                << read("summary.json");
            EXPECT_EQ(read("out/p2.bin"), retired_bytes);
            EXPECT_EQ(list_dir(path("retired")), std::vector<std::string>{});
        }
    }
    EXPECT_EQ(list_dir(path("retired")), std::vector<std::string>{"p2.bin"});
}

// The same as an ordinary user (uid 4242) over a fleet of theirs: a prune
// directory of theirs that their group may write, or one of another user's,
// is refused; one of root's that they may not write is refused as ever; one
// of their own alone takes the orphan.
TEST_P(OrphansE2E, PruneDirectoryOfAnOrdinaryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "running the batch as another user takes root";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const std::string& name : list_dir(dir.path())) ASSERT_EQ(lchown(path(name).c_str(), 4242, 4242), 0);
    for (const std::string& name : list_dir(path("out")))
        ASSERT_EQ(lchown(path("out/" + name).c_str(), 4242, 4242), 0);
    ASSERT_EQ(chown(dir.path().c_str(), 4242, 4242), 0);
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        std::string err;  // empty: the orphan is moved
    };
    const std::vector<Case> cases = {
        {"their group may write it", 4242, 0770,
         "-prune 'retired' is refused: 'retired' can be written by its group (mode 0770, owner " + uid_text(4242) +
             "; chmod g-w retired takes that away), and the orphans are moved only into a directory that nobody "
             "but the run's user and root can change\n"},
        {"another user's", 4243, 0700,
         "-prune 'retired' is refused: 'retired' is owned by " + uid_text(4243) +
             ", mode 0700, and the orphans are moved only into a directory of the run's user or root (run the batch "
             "as its owner, or give the directory to the run's user)\n"},
        {"root's, which they may not write", 0, 0755,
         "-prune 'retired': the directory cannot be written: Permission denied\n"},
        {"their own alone", 4242, 0700, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(path("retired").c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(path("retired").c_str(), c.mode), 0);
        std::string skip;
        const RunResult r = as_user(4242, GetParam().batch_path,
                                    {"profile.xml", "phones.csv", "-prune", "retired", "-lockdir", "locks"}, &skip,
                                    "--clear-groups", with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}}));
        if (!skip.empty()) GTEST_SKIP() << skip;
        if (c.err.empty()) {
            EXPECT_EQ(r.exit_status, 0) << r.describe();
            EXPECT_EQ(r.out, "Orphan 'out/p2.bin': moved to 'retired/p2.bin'\n" + std::string(kSummary) +
                                 ", orphans: 1\n");
            EXPECT_EQ(read("retired/p2.bin"), retired_bytes);
            continue;
        }
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read("out/p2.bin"), retired_bytes);
    }
}

namespace {

// The batch of this variant that stops itself between its checks and its
// first write, started in dir with the key-file password; its output in
// batch.out and batch.err there. -1 where the variant has none.
pid_t start_paused(const Variant& variant, const std::string& dir, const std::vector<std::string>& args) {
    const std::string program = paused_batch(variant);
    return program.empty() ? -1 : start_batch(program, dir, args);
}

}  // namespace

// An orphan that another user's file replaced after it was read (here the
// same bytes, uid 4242's, renamed over it) is not moved: only the file that
// was read, the run's user's or root's, ever goes into the prune directory.
TEST_P(OrphansE2E, OrphanReplacedBeforeItsMoveStays) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner takes root";
    const pid_t pid = start_paused(GetParam(), dir.path(), {"profile.xml", "phones.csv", "-prune", "retired"});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << read("batch.err");
    write("out/theirs", retired_bytes);
    ASSERT_EQ(chown(path("out/theirs").c_str(), 4242, 4242), 0);
    ASSERT_EQ(rename(path("out/theirs").c_str(), path("out/p2.bin").c_str()), 0);
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << read("batch.err");
    EXPECT_EQ(read("batch.out"), "");
    EXPECT_EQ(read("batch.err"), "Orphan 'out/p2.bin': left where it is: it is no longer the file that was read as a "
                                 "profile\n" + std::string(kSummary) + ", orphans: 1\n");
    EXPECT_EQ(list_dir(path("retired")), std::vector<std::string>{});
    struct stat st {};
    ASSERT_EQ(stat(path("out/p2.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
}

namespace {

// The id of a process that has ended.
pid_t ended_pid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// When the process pid started, in seconds since the epoch; 0 when it
// cannot be told.
time_t started_at(pid_t pid) {
    std::string stat_text;
    try {
        stat_text = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return 0;
    }
    std::istringstream fields(stat_text.substr(stat_text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    const std::string boot = read_file("/proc/stat");
    const std::size_t at = boot.find("\nbtime ");
    if (at == std::string::npos) return 0;
    return static_cast<time_t>(std::stoll(boot.substr(at + 7)) + std::stoll(field) / sysconf(_SC_CLK_TCK));
}

}  // namespace

// The temporary files that a stopped run left in an output directory are
// removed by the next run that writes the whole table, once its rows are
// done: only a file of the run's user's, last changed ten minutes or more
// before the run began, whose process is gone or is another that started
// since; -verbose names each. A dry run and a slice remove none.
TEST_P(OrphansE2E, TemporaryFilesOfStoppedRunsAreRemoved) {
    const time_t now = time(nullptr);
    const pid_t gone = ended_pid();
    const time_t init_started = started_at(1);
    struct Temp {
        const char* what;
        std::string name;
        time_t changed;
        uid_t owner;
        bool removed;
    };
    const auto temp = [](const std::string& of, pid_t pid) {
        return "." + of + ".velmora-" + std::to_string(pid) + "-0123456789abcdef";
    };
    std::vector<Temp> temps = {
        {"its process gone", temp("p0.bin", gone), now - 3600, geteuid(), true},
        {"its id another process's since", temp("p1.bin", getpid()), now - 86400, geteuid(), true},
        {"cut to fit a file name", "." + std::string(220, 'c') + ".velmora-" + std::to_string(gone) + "-0123456789abcdef",
         now - 3600, geteuid(), true},
        {"changed less than ten minutes ago", temp("p2.bin", gone), now - 60, geteuid(), false},
        {"not the form of our names", ".p0.bin.velmora-" + std::to_string(gone) + "-0123", now - 3600, geteuid(), false},
        {"a name of its own", "notes.velmora-" + std::to_string(gone) + "-0123456789abcdef", now - 3600, geteuid(),
         false},
    };
    if (geteuid() == 0)
        temps.push_back({"another user's", temp("p3.bin", gone), now - 3600, 4242, false});
    if (init_started != 0 && init_started < now - 900)
        temps.push_back({"its process still there", temp("p4.bin", 1), init_started + 60, geteuid(), false});
    else
        std::cout << "[ NOTE     ] process 1 started too recently to stand for a run still going\n";
    const auto plant = [&] {
        for (const Temp& t : temps) {
            write("out/" + t.name, "");
            ASSERT_EQ(lchown(path("out/" + t.name).c_str(), t.owner, t.owner), 0);
            const timespec times[2] = {{t.changed, 0}, {t.changed, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path("out/" + t.name).c_str(), times, 0), 0);
        }
        ASSERT_EQ(mkdir(path("out/" + temp("dir", gone)).c_str(), 0755), 0);
    };
    const auto there = [&](const Temp& t) { return file_exists(path("out/" + t.name)); };
    plant();
    for (const std::vector<std::string>& words : {std::vector<std::string>{"-dryrun", "-verbose"},
                                                  std::vector<std::string>{"-slice", "1/1", "-verbose"}}) {
        SCOPED_TRACE(words[0]);
        const RunResult r = run(words);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out.find("Temporary file"), std::string::npos) << r.out;
        for (const Temp& t : temps) EXPECT_TRUE(there(t)) << t.what;
    }
    RunResult r = run({"-verbose"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    for (const Temp& t : temps) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(there(t), !t.removed);
        const std::string pid = t.name.substr(t.name.rfind(".velmora-") + 9, t.name.rfind('-') - t.name.rfind(".velmora-") - 9);
        const std::string line = "Temporary file 'out/" + t.name + "' of a stopped run (process " + pid + "): removed\n";
        EXPECT_EQ(r.out.find(line) != std::string::npos, t.removed) << r.out;
    }
    EXPECT_TRUE(file_exists(path("out/" + temp("dir", gone))));
    EXPECT_NE(r.out.find(std::string(kSummary) + ", orphans: 1\n"), std::string::npos) << r.out;

    // Without -verbose, silently: the run prints what it always printed.
    for (const Temp& t : temps) unlink(path("out/" + t.name).c_str());
    rmdir(path("out/" + temp("dir", gone)).c_str());
    plant();
    r = run({});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, std::string(kSummary) + ", orphans: 1\n");
    EXPECT_EQ(r.err, "");
    for (const Temp& t : temps) EXPECT_EQ(there(t), !t.removed) << t.what;
}

// The same as an ordinary user (uid 4242) over a fleet of theirs: their own
// stale temporary file goes, root's stays.
TEST_P(OrphansE2E, TemporaryFilesOfAnOrdinaryUsersStoppedRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "running the batch as another user takes root";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const std::string& name : list_dir(dir.path())) ASSERT_EQ(lchown(path(name).c_str(), 4242, 4242), 0);
    for (const std::string& name : list_dir(path("out")))
        ASSERT_EQ(lchown(path("out/" + name).c_str(), 4242, 4242), 0);
    ASSERT_EQ(chown(dir.path().c_str(), 4242, 4242), 0);
    const pid_t gone = ended_pid();
    const time_t old = time(nullptr) - 3600;
    const timespec times[2] = {{old, 0}, {old, 0}};
    const std::string theirs = ".p0.bin.velmora-" + std::to_string(gone) + "-00000000000000aa";
    const std::string roots = ".p1.bin.velmora-" + std::to_string(gone) + "-00000000000000bb";
    for (const auto& [name, owner] : {std::make_pair(theirs, 4242u), std::make_pair(roots, 0u)}) {
        write("out/" + name, "");
        ASSERT_EQ(lchown(path("out/" + name).c_str(), owner, owner), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, path("out/" + name).c_str(), times, 0), 0);
    }
    std::string skip;
    const RunResult r = as_user(4242, GetParam().batch_path,
                                {"profile.xml", "phones.csv", "-verbose", "-lockdir", "locks"}, &skip,
                                "--clear-groups", with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}}));
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_NE(r.out.find("Temporary file 'out/" + theirs + "' of a stopped run (process " + std::to_string(gone) +
                         "): removed\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(file_exists(path("out/" + theirs)));
    EXPECT_TRUE(file_exists(path("out/" + roots)));
}

// A move never copies: a prune directory on another file system is refused.
TEST_P(OrphansE2E, PruneToAnotherFileSystemRefused) {
    char shm[] = "/dev/shm/velmora-prune-XXXXXX";
    if (mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm to be another file system";
    struct stat here {}, there {};
    const bool other = stat(path("out").c_str(), &here) == 0 && stat(shm, &there) == 0 && here.st_dev != there.st_dev;
    if (!other) {
        rmdir(shm);
        GTEST_SKIP() << "/dev/shm is on the test directory's file system";
    }
    const RunResult r = run({"-prune", shm});
    rmdir(shm);
    EXPECT_EQ(r.exit_status, 2) << r.describe();
    EXPECT_EQ(r.err, std::string("-prune '") + shm +
                         "' is on another file system than the orphan 'out/p2.bin', and a move never copies\n");
    EXPECT_EQ(read("out/p2.bin"), retired_bytes);
}

// During a move to a new key a profile is an orphan under either key;
// after it, one left under the old key is no profile of the run's.
TEST_P(OrphansE2E, MoveFindsOrphansUnderEitherKey) {
    write("other", make_key_file(kPasswordHex, "00112233445566778899aabbccddeeff"));
    mkdir(path("x").c_str(), 0755);
    write("x.csv", "output,DisplayName\nx/x.bin,X\n");
    ASSERT_EQ(batch_with_password({"profile.xml", "x.csv", "-s", "-key", "other"}).exit_status, 0);
    const RunResult dumped = dump_with_password({"x/x.bin", "-key", "other"});
    ASSERT_EQ(dumped.exit_status, 0) << dumped.describe();
    const RunOptions check = with_env({{"VELMORA_KEY_CHECK_VALUE", dumped.out.substr(17, 6)}});

    RunResult r = batch_with_password({"profile.xml", "phones.csv", "-key", "other", "-oldkey", "key", "-verbose"},
                                      check);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_NE(r.out.find("Orphan 'out/p2.bin': a profile that no row makes\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("plain.bin"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", orphans: 1\n"), std::string::npos) << r.out;

    r = batch_with_password({"profile.xml", "phones.csv", "-key", "other"}, check);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, std::string(kSummary) + "\n");
}

// A run stopped by a signal has not made all its rows, so it moves no
// orphan: the orphan stays where it is, listed as not moved, and the status
// is 128 + the signal's number. The batch pauses once its checks are done,
// and is stopped by SIGTERM once a few of its 20,000 profiles are made.
TEST_P(OrphansE2E, StoppedRunMovesNoOrphan) {
    const std::string program = paused_batch(GetParam());
    ASSERT_FALSE(program.empty());
    // The two phones of the table, and 19,998 new ones: out/p2.bin is the
    // orphan.
    std::string table = fleet_of(2);
    const std::size_t rows = 20000;
    for (std::size_t i = 2; i < rows; ++i)
        table += "out/n" + std::to_string(i) + ".bin,Phone " + std::to_string(i) + "," +
                 std::to_string(4922100000 + i) + "\n";
    write("phones.csv", table);
    const std::size_t files_before = list_dir(path("out")).size();
    const pid_t pid = start_batch(program, dir.path(),
                                  {"profile.xml", "phones.csv", "-prune", "retired", "-verbose", "-j", "2"});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << read("batch.err");
    kill(pid, SIGCONT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (list_dir(path("out")).size() < files_before + 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    const std::string err = read("batch.err");
    EXPECT_NE(err.find(", orphans: 1, rows not done: "), std::string::npos) << "stopped before its last row: " << err;
    EXPECT_NE(read("batch.out").find("Orphan 'out/p2.bin': not moved (the run was stopped) to 'retired/p2.bin'\n"),
              std::string::npos);
    EXPECT_EQ(read("out/p2.bin"), retired_bytes);
    EXPECT_EQ(list_dir(path("retired")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Variants, OrphansE2E, testing::ValuesIn(variants()), variant_name);
