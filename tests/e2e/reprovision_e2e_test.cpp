// Running a fleet again: a target that already holds its row's profile is
// left untouched (same inode, times, owner and mode), only the rows whose
// bytes change are written; the outcomes in the summary and the report; a
// dry run that writes nothing and foretells the real run; the report's
// grammar and its refusals; slices that together make what one run makes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace vtest;

namespace {

// What "untouched" means for a file: the same inode with the same times,
// owner, mode and size.
struct Stamp {
    ino_t ino = 0;
    long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    off_t size = 0;
    bool operator==(const Stamp& o) const {
        return ino == o.ino && mtime_s == o.mtime_s && mtime_ns == o.mtime_ns && ctime_s == o.ctime_s &&
               ctime_ns == o.ctime_ns && mode == o.mode && uid == o.uid && gid == o.gid && size == o.size;
    }
};

Stamp stamp_of(const std::string& file) {
    struct stat st {};
    Stamp s;
    if (lstat(file.c_str(), &st) != 0) return s;
    s.ino = st.st_ino;
    s.mtime_s = st.st_mtim.tv_sec;
    s.mtime_ns = st.st_mtim.tv_nsec;
    s.ctime_s = st.st_ctim.tv_sec;
    s.ctime_ns = st.st_ctim.tv_nsec;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.size = st.st_size;
    return s;
}

std::string summary(std::size_t made_new, std::size_t changed, std::size_t unchanged, std::size_t failed) {
    return "Profiles generated: " + std::to_string(made_new + changed + unchanged) + " (new: " +
           std::to_string(made_new) + ", changed: " + std::to_string(changed) +
           ", unchanged: " + std::to_string(unchanged) + "), rows failed: " + std::to_string(failed) + "\n";
}

// A report field as RFC 4180 quotes it with the separator sep.
std::string field(const std::string& text, char sep = ',') {
    if (text.find_first_of(std::string(1, sep) + "\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The report's message of a failed row: what the row printed on standard
// error from start (after its header) up to the next row's header or the
// summary line, its lines joined by the two characters \n.
std::string report_message(const std::string& err, std::size_t start) {
    std::size_t end = err.size();
    for (const char* next : {"Table line ", "Profiles generated: ", "Dry run, "})
        end = std::min(end, err.find(next, start));
    std::string block = err.substr(start, end - start);
    while (!block.empty() && block.back() == '\n') block.pop_back();
    std::string joined;
    for (const char c : block) joined += c == '\n' ? std::string("\\n") : std::string(1, c);
    return joined;
}

// A phone of the table: its display name and SIP user ("1" is refused by
// the schema, so that row fails).
struct Phone {
    std::string name;
    std::string sip_user;
};

std::string output_of(std::size_t i) {
    return "out/p" + std::to_string(i) + ".bin";
}

std::vector<Phone> phones(std::size_t count) {
    std::vector<Phone> fleet;
    for (std::size_t i = 0; i < count; ++i) fleet.push_back({"Phone " + std::to_string(i), std::to_string(4922100000 + i)});
    return fleet;
}

std::string table_of(const std::vector<Phone>& fleet) {
    std::string text = "output,DisplayName,SipUser\n";
    for (std::size_t i = 0; i < fleet.size(); ++i)
        text += output_of(i) + "," + field(fleet[i].name) + "," + fleet[i].sip_user + "\n";
    return text;
}

// The report of a run of the fleet whose row i had outcomes[i] (rows on
// lines 2, 3, ...), without messages.
std::string report_of(const std::vector<std::string>& outcomes) {
    std::string text = "line,output,outcome,message\n";
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        text += std::to_string(i + 2) + "," + output_of(i) + "," + outcomes[i] + ",\n";
    return text;
}

class ReprovisionE2E : public E2ETest {
protected:
    void SetUp() override { write_fleet_ground("profile.xml"); }

    RunResult run(const std::vector<std::string>& options) const {
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), options.begin(), options.end());
        return batch_with_password(args);
    }

    std::map<std::string, Stamp> stamps() const {
        std::map<std::string, Stamp> all;
        for (const std::string& name : list_names("out")) all[name] = stamp_of(path("out/" + name));
        return all;
    }

    std::vector<std::string> list_names(const std::string& sub) const { return list_dir(path(sub)); }
};

// A fleet made, then run again unchanged (every target untouched), with a
// few rows changed (only those replaced, keeping the others' inodes and
// times), and with -rewrite (every target replaced, the same bytes).
TEST_P(ReprovisionE2E, OnlyChangedProfilesAreWritten) {
    std::vector<Phone> fleet = phones(6);
    write("phones.csv", table_of(fleet));
    RunResult r = run({"-report", "report.csv"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, summary(6, 0, 0, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read("report.csv"), report_of({"new", "new", "new", "new", "new", "new"}));
    std::map<std::string, std::string> bytes;
    for (std::size_t i = 0; i < fleet.size(); ++i) bytes[output_of(i)] = read(output_of(i));
    // A mode of the operator's own, kept whatever happens.
    ASSERT_EQ(chmod(path(output_of(0)).c_str(), 0640), 0);

    const std::map<std::string, Stamp> made = stamps();
    r = run({"-report", "report.csv"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, summary(0, 0, 6, 0)) << "nothing printed for the rows";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read("report.csv"), report_of(std::vector<std::string>(6, "unchanged")));
    EXPECT_EQ(stamps(), made) << "an unchanged run touches no target";

    // Two rows changed, and an empty file (what a failed single run leaves).
    fleet[1].name = "Moved phone 1";
    fleet[4].sip_user = "4922109999";
    write("phones.csv", table_of(fleet));
    write(output_of(5), "");
    const Stamp emptied = stamp_of(path(output_of(5)));
    const std::map<std::string, Stamp> before_change = stamps();
    r = run({"-report", "report.csv"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, summary(0, 3, 3, 0));
    EXPECT_EQ(read("report.csv"),
              report_of({"unchanged", "changed", "unchanged", "unchanged", "changed", "changed"}));
    const std::map<std::string, Stamp> changed = stamps();
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(output_of(i));
        const std::string name = output_of(i).substr(4);
        if (i == 1 || i == 4 || i == 5) {
            EXPECT_NE(changed.at(name).ino, before_change.at(name).ino) << "replaced";
            EXPECT_NE(read(output_of(i)), i == 5 ? std::string() : bytes[output_of(i)]);
        } else {
            EXPECT_EQ(changed.at(name), before_change.at(name)) << "untouched";
        }
    }
    EXPECT_EQ(read(output_of(5)), bytes[output_of(5)]) << "the emptied file holds its profile again";
    EXPECT_NE(emptied.ino, changed.at("p5.bin").ino);
    EXPECT_EQ(list_names("out").size(), fleet.size()) << "no temporary file remains";

    // -rewrite: every target replaced with the same bytes, counted changed.
    std::map<std::string, std::string> held;
    for (const auto& entry : changed) held[entry.first] = read("out/" + entry.first);
    r = run({"-rewrite", "-report", "report.csv"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, summary(0, 6, 0, 0));
    EXPECT_EQ(read("report.csv"), report_of(std::vector<std::string>(6, "changed")));
    const std::map<std::string, Stamp> rewritten = stamps();
    for (const auto& [name, st] : changed) {
        SCOPED_TRACE(name);
        EXPECT_NE(rewritten.at(name).ino, st.ino);
        EXPECT_EQ(rewritten.at(name).mode, st.mode);
        EXPECT_EQ(read("out/" + name), held[name]);
    }
    EXPECT_EQ(rewritten.at("p0.bin").mode & 07777, 0640u);

    // -verbose tells of each row, unchanged ones too.
    r = run({"-verbose", "-j", "1"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    std::string expected;
    for (std::size_t i = 0; i < fleet.size(); ++i)
        expected += "Table line " + std::to_string(i + 2) + ", output file '" + output_of(i) +
                    "':\nDocument 'profile.xml' successfully validated\nOutput file '" + output_of(i) +
                    "' is unchanged.\n";
    EXPECT_EQ(r.out, expected + summary(0, 0, 6, 0));
    EXPECT_EQ(stamps(), rewritten);
}

// A dry run writes nothing (no profile, no temporary file, no time
// changed), says what would change, and its report is what the real run
// then does.
TEST_P(ReprovisionE2E, DryRunForetellsTheRun) {
    std::vector<Phone> fleet = phones(5);
    write("phones.csv", table_of(fleet));
    ASSERT_EQ(run({"-s"}).exit_status, 0);
    unlink(path(output_of(4)).c_str());
    fleet[1].name = "Moved phone 1";
    fleet[3].sip_user = "1";  // refused by the schema
    fleet.push_back({"Phone 5", "4922100005"});
    write("phones.csv", table_of(fleet));
    const std::map<std::string, Stamp> before = stamps();

    const RunResult dry = run({"-dryrun", "-report", "dry.csv"});
    EXPECT_EQ(dry.exit_status, 1) << dry.describe();
    EXPECT_EQ(stamps(), before) << "a dry run writes nothing";
    const std::string would = "Document 'profile.xml' successfully validated\nOutput file '";
    EXPECT_EQ(dry.out, "Table line 3, output file 'out/p1.bin':\n" + would + "out/p1.bin' would be changed.\n" +
                           "Table line 6, output file 'out/p4.bin':\n" + would + "out/p4.bin' would be new.\n" +
                           "Table line 7, output file 'out/p5.bin':\n" + would + "out/p5.bin' would be new.\n");
    const std::string failed_header = "Table line 5, output file 'out/p3.bin':\n";
    ASSERT_EQ(dry.err.compare(0, failed_header.size(), failed_header), 0) << dry.err;
    EXPECT_EQ(dry.err.substr(dry.err.rfind("Dry run")),
              "Dry run, nothing was written. Profiles that would be generated: 5 (new: 2, changed: 1, unchanged: 2), "
              "rows that would fail: 1\n");
    const std::string first_message = report_message(dry.err, failed_header.size());
    EXPECT_NE(first_message.find("\\nDocument 'profile.xml' failed"), std::string::npos) << first_message;
    std::string expected = report_of({"unchanged", "changed", "unchanged", "failed", "new", "new"});
    const std::string failed_line = "5,out/p3.bin,failed,\n";
    expected.replace(expected.find(failed_line), failed_line.size(),
                     "5,out/p3.bin,failed," + field(first_message) + "\n");
    EXPECT_EQ(read("dry.csv"), expected);

    const RunResult real = run({"-report", "real.csv"});
    EXPECT_EQ(real.exit_status, 1) << real.describe();
    EXPECT_EQ(read("real.csv"), read("dry.csv"));
    EXPECT_EQ(real.out, "") << "a run with a failed row prints its summary on standard error";
    EXPECT_EQ(real.err.substr(real.err.rfind("Profiles")), summary(2, 1, 2, 1));
    const std::map<std::string, Stamp> after = stamps();
    for (const char* kept : {"p0.bin", "p2.bin", "p3.bin"}) EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
    EXPECT_NE(after.at("p1.bin").ino, before.at("p1.bin").ino);
    EXPECT_EQ(after.size(), 6u);

    // Run again as a check of the deployed fleet: nothing would change.
    const RunResult check = run({"-dryrun", "-s"});
    EXPECT_EQ(check.exit_status, 1);
    EXPECT_EQ(check.err.substr(check.err.rfind("Dry run")),
              "Dry run, nothing was written. Profiles that would be generated: 5 (new: 0, changed: 0, unchanged: 5), "
              "rows that would fail: 1\n");
}

// A dry run with -rewrite foretells the -rewrite run: every existing
// target would be changed (it is replaced even when its bytes stay), and
// the dry run's report is the real run's.
TEST_P(ReprovisionE2E, DryRunForetellsARewrite) {
    std::vector<Phone> fleet = phones(4);
    write("phones.csv", table_of(fleet));
    ASSERT_EQ(run({"-s"}).exit_status, 0);
    unlink(path(output_of(3)).c_str());
    const std::map<std::string, Stamp> before = stamps();

    const RunResult dry = run({"-dryrun", "-rewrite", "-report", "dry.csv", "-j", "1"});
    EXPECT_EQ(dry.exit_status, 0) << dry.describe();
    EXPECT_EQ(stamps(), before) << "a dry run writes nothing";
    std::string would;
    for (std::size_t i = 0; i < fleet.size(); ++i)
        would += "Table line " + std::to_string(i + 2) + ", output file '" + output_of(i) +
                 "':\nDocument 'profile.xml' successfully validated\nOutput file '" + output_of(i) + "' would be " +
                 (i == 3 ? "new" : "changed") + ".\n";
    EXPECT_EQ(dry.out, would + "Dry run, nothing was written. Profiles that would be generated: 4 (new: 1, changed: 3, "
                               "unchanged: 0), rows that would fail: 0\n");
    EXPECT_EQ(read("dry.csv"), report_of({"changed", "changed", "changed", "new"}));

    const RunResult real = run({"-rewrite", "-report", "real.csv"});
    EXPECT_EQ(real.exit_status, 0) << real.describe();
    EXPECT_EQ(read("real.csv"), read("dry.csv"));
}

// The report is CSV in the table's own dialect: its separator, RFC 4180
// quoting where a field holds the separator, a double quote or a line end,
// a line feed after each line whatever the table's line ends, and the
// table's own line numbers (a quoted cell may span lines).
TEST_P(ReprovisionE2E, ReportFollowsTheTablesDialect) {
    struct Case {
        const char* name;
        std::string table;
        std::string report;  // with @ for the failed row's message (all its lines, joined)
        char sep;
        std::string first_begins = "";  // how that line begins, where the case says
    };
    const std::vector<Case> cases = {
        {"semicolons, CRLF",
         "output;SipUser;DisplayName\r\n\"out/a;b.bin\";4922100001;A\r\n\"out/q\"\"x.bin\";4922100002;\"two\r\nlines\"\r\n"
         "out/c.bin;1;C\r\n",
         "line;output;outcome;message\n2;\"out/a;b.bin\";new;\n3;\"out/q\"\"x.bin\";new;\n5;out/c.bin;failed;@\n",
         ';'},
        {"tabs", "output\tSipUser\nout/a,b.bin\t4922100001\nout/c.bin\t1\n",
         "line\toutput\toutcome\tmessage\n2\tout/a,b.bin\tnew\t\n3\tout/c.bin\tfailed\t@\n", '\t'},
        {"commas", "output,SipUser\n\"out/a,b.bin\",4922100001\nout/c.bin,1\n",
         "line,output,outcome,message\n2,\"out/a,b.bin\",new,\n3,out/c.bin,failed,@\n", ','},
        // Valid for the schema, but no ISO-8859-1 text: the conversion fails.
        {"a conversion failure", "output,SipUser,DisplayName\nout/a.bin,4922100001,A\nout/c.bin,4922100003,5 \xE2\x82\xAC\n",
         "line,output,outcome,message\n2,out/a.bin,new,\n3,out/c.bin,failed,@\n", ',', "Conversion failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : list_names("out")) unlink(path("out/" + name).c_str());
        write("phones.csv", c.table);
        const RunResult r = run({"-report", "report.csv", "-j", "1"});
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        const std::string header = "Table line ";
        const std::size_t block = r.err.find("out/c.bin':\n");
        ASSERT_NE(block, std::string::npos) << r.err;
        const std::size_t start = block + 12;
        const std::string first = r.err.substr(start, r.err.find('\n', start) - start);
        EXPECT_EQ(first.compare(0, c.first_begins.size(), c.first_begins), 0) << first;
        std::string expected = c.report;
        expected.replace(expected.find('@'), 1, field(report_message(r.err, start), c.sep));
        EXPECT_EQ(read("report.csv"), expected);
    }
}

// A report path that would overwrite one of the run's inputs or a row's
// profile (of any slice), or that cannot be made, refuses the run before
// anything is written; no temporary file is left.
TEST_P(ReprovisionE2E, ReportRefusals) {
    // The last row's output is a link to a file elsewhere: the link is no
    // report's either.
    write("phones.csv", table_of(phones(4)) + "out/link.bin,Linked,4922100077\n");
    mkdir(path("sub").c_str(), 0755);
    write("sub/linked.bin", "");
    ASSERT_EQ(symlink("../sub/linked.bin", path("out/link.bin").c_str()), 0);
    struct Case {
        std::vector<std::string> options;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-report", "profile.xml"}, "Report file 'profile.xml' is the template, which is not overwritten\n"},
        {{"-report", "phones.csv"}, "Report file 'phones.csv' is the device table, which is not overwritten\n"},
        {{"-report", "./key"}, "Report file './key' is the key file, which is not overwritten\n"},
        {{"-report", "out/p1.bin"},
         "Report file 'out/p1.bin' is the output of device table 'phones.csv', line 3, which is not overwritten\n"},
        {{"-report", "sub/../out/p0.bin", "-slice", "2/2"},
         "Report file 'sub/../out/p0.bin' is the output of device table 'phones.csv', line 2, which is not "
         "overwritten\n"},
        {{"-report", "out/link.bin"},
         "Report file 'out/link.bin' is the output of device table 'phones.csv', line 6, which is not overwritten\n"},
        {{"-report", "sub"}, "Report file 'sub' is not a regular file\n"},
        {{"-report", "sub/"}, "Report file 'sub/' names a directory, not a file\n"},
        {{"-report", "nowhere/report.csv"},
         "Couldn't open report file 'nowhere/report.csv': No such file or directory\n"},
    };
    const std::vector<std::string> files = list_names(".");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[1]);
        const RunResult r = run(c.options);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(list_names("out"), std::vector<std::string>{"link.bin"});
        EXPECT_EQ(list_names("."), files);
        EXPECT_EQ(list_names("sub"), std::vector<std::string>{"linked.bin"});
    }
    // A report in a directory the profiles go to, by another name, is fine.
    const RunResult r = run({"-report", "out/report.csv", "-s"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(read("out/report.csv"), report_of({"new", "new", "new", "new"}) + "6,out/link.bin,changed,\n");
}

// The N slices of a table, run one after the other, make exactly what one
// run makes, each row once; their reports, in slice order, are one run's.
// Every slice checks the whole table: a fault in any row refuses them all.
TEST_P(ReprovisionE2E, SlicesTogetherMakeWhatOneRunMakes) {
    const std::vector<Phone> fleet = phones(7);
    write("phones.csv", table_of(fleet));
    ASSERT_EQ(run({"-report", "whole.csv", "-s"}).exit_status, 0);
    std::vector<std::string> whole;
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        whole.push_back(read(output_of(i)));
        unlink(path(output_of(i)).c_str());
    }
    const std::string whole_report = read("whole.csv");
    const std::string header = "line,output,outcome,message\n";
    for (const std::size_t slices : {1u, 3u, 7u, 9u}) {
        SCOPED_TRACE(std::to_string(slices) + " slices");
        std::string rows;
        for (std::size_t k = 1; k <= slices; ++k) {
            const std::string slice = std::to_string(k) + "/" + std::to_string(slices);
            const RunResult r = run({"-slice", slice, "-report", "slice.csv"});
            EXPECT_EQ(r.exit_status, 0) << slice << ": " << r.describe();
            // Slice k holds the rows from (k-1)*7/N up to k*7/N.
            const std::size_t count = k * fleet.size() / slices - (k - 1) * fleet.size() / slices;
            EXPECT_EQ(r.out, summary(count, 0, 0, 0)) << slice;
            const std::string report = read("slice.csv");
            ASSERT_EQ(report.compare(0, header.size(), header), 0);
            rows += report.substr(header.size());
        }
        EXPECT_EQ(header + rows, whole_report);
        for (std::size_t i = 0; i < fleet.size(); ++i) {
            EXPECT_EQ(read(output_of(i)), whole[i]) << output_of(i);
            unlink(path(output_of(i)).c_str());
        }
    }
    // A table without phones: every slice has nothing to make, and says so.
    write("phones.csv", "output,DisplayName,SipUser\n");
    for (const char* slice : {"1/1", "2/3"}) {
        SCOPED_TRACE(slice);
        const RunResult r = run({"-slice", slice, "-report", "slice.csv"});
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, summary(0, 0, 0, 0));
        EXPECT_EQ(read("slice.csv"), header);
    }
    // An empty output path in the last row: the first slice, which does not
    // make that row, is refused like the others.
    write("phones.csv", table_of(fleet) + ",Nobody,4922100099\n");
    for (const char* slice : {"1/3", "3/3"}) {
        SCOPED_TRACE(slice);
        const RunResult r = run({"-slice", slice});
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
        EXPECT_EQ(r.err, "Device table 'phones.csv', line 9: the output path is empty\n");
        EXPECT_EQ(list_names("out"), std::vector<std::string>{});
    }
}

// The profiles a large fleet replaces are looked at by several threads:
// whichever of them finds files that do not read, the run is refused
// naming those rows in table order (ten, then the number of the others),
// and nothing is written.
TEST_P(ReprovisionE2E, EveryExistingProfileOfALargeFleetIsChecked) {
    // 1,201 rows do not divide evenly between the two checking threads
    // (rows 0-599 and 600-1200): the last row is checked too.
    const std::vector<Phone> fleet = phones(1201);
    write("phones.csv", table_of(fleet));
    ASSERT_EQ(run({"-s", "-j", "2"}).exit_status, 0);
    const std::string refusal = "the key file or the key-file password is wrong (if the fleet is moving to a new key, "
                                "-oldkey names the old one)\n";
    // The bad files stay: each round adds its own. The last one leaves
    // four in the first thread's rows and twelve in the second's.
    const std::vector<std::vector<std::size_t>> rounds = {
        {1200}, {1000}, {100}, {1, 2, 3, 601, 602, 603, 604, 605, 606, 607, 608, 609, 610}};
    std::vector<std::size_t> bad_rows;
    for (const std::vector<std::size_t>& round : rounds) {
        SCOPED_TRACE(round.front());
        for (const std::size_t bad : round) write(output_of(bad), std::string(496, 'x'));
        bad_rows.insert(bad_rows.end(), round.begin(), round.end());
        std::sort(bad_rows.begin(), bad_rows.end());
        const std::size_t bad_files = bad_rows.size();
        std::string first_lines;
        for (std::size_t i = 0; i < std::min<std::size_t>(bad_files, 10); ++i)
            first_lines += "Device table 'phones.csv', line " + std::to_string(bad_rows[i] + 2) +
                           ": the existing profile '" + output_of(bad_rows[i]) +
                           "' does not read as a profile under the key of key file 'key': " + refusal;
        if (bad_files > 10)
            first_lines += "Device table 'phones.csv': " + std::to_string(bad_files - 10) + " more of these, not shown\n";
        first_lines += "Of the 1201 existing files, " + std::to_string(1201 - bad_files) +
                       " read under the key of key file 'key' (check value CCAC92), " + std::to_string(bad_files) +
                       (bad_files == 1 ? " does not\n" : " do not\n");
        const std::map<std::string, Stamp> before = stamps();
        const RunResult r = run({"-s", "-j", "2"});
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
        EXPECT_EQ(r.out, "");
        // Every file is looked at and counted; the fleet under two keys is
        // told of with the command that would finish a move to this one.
        EXPECT_EQ(r.err.substr(0, first_lines.size()), first_lines) << r.err;
        EXPECT_NE(r.err.find(" -oldkey OLDKEYFILE\n"), std::string::npos) << r.err;
        EXPECT_EQ(stamps(), before);
    }
}

// The outputs of a large fleet are looked at by several threads while
// every one of them is ordinary; an output that is not, in either thread's
// rows, has the rows checked one by one: the refusals are the same lines,
// in table order, and an operator's own link is still written through.
TEST_P(ReprovisionE2E, UnusualOutputsInALargeFleet) {
    // Two threads at -j 2: rows 0-149 and 150-299.
    const std::vector<Phone> fleet = phones(300);
    write("phones.csv", table_of(fleet));
    ASSERT_EQ(run({"-s", "-j", "2"}).exit_status, 0);
    const std::string t = "Device table 'phones.csv', line ";
    struct Case {
        const char* what;
        std::vector<std::size_t> rows;            // the rows whose outputs are made unusual
        std::function<void(const std::string&)> make;  // makes one so
        std::string err;
    };
    const std::vector<Case> cases = {
        {"a directory", {250},
         [&](const std::string& out) { ASSERT_EQ(mkdir(path(out).c_str(), 0755), 0); },
         t + "252: the output 'out/p250.bin' is not a regular file\n"},
        {"a pipe", {40},
         [&](const std::string& out) { ASSERT_EQ(mkfifo(path(out).c_str(), 0644), 0); },
         t + "42: the output 'out/p40.bin' is not a regular file\n"},
        {"the template, in both threads' rows", {10, 290},
         [&](const std::string& out) { ASSERT_EQ(link(path("profile.xml").c_str(), path(out).c_str()), 0); },
         t + "12: the output 'out/p10.bin' is the template, which is not overwritten\n" + t +
             "292: the output 'out/p290.bin' is the template, which is not overwritten\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::size_t, std::string> kept;
        for (const std::size_t row : c.rows) {
            kept[row] = read(output_of(row));
            ASSERT_EQ(unlink(path(output_of(row)).c_str()), 0);
            c.make(output_of(row));
        }
        const std::map<std::string, Stamp> before = stamps();
        const RunResult r = run({"-s", "-j", "2"});
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(stamps(), before);
        for (const auto& [row, bytes] : kept) {
            const std::string out = path(output_of(row));
            ASSERT_EQ(std::remove(out.c_str()), 0);
            write(output_of(row), bytes);
        }
    }
    // The operator's own link, in the second thread's rows, leads where it
    // leads: the file there holds the row's profile already.
    write("elsewhere.bin", read(output_of(200)));
    ASSERT_EQ(unlink(path(output_of(200)).c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere.bin", path(output_of(200)).c_str()), 0);
    // And a row whose directory is missing.
    write("phones.csv", table_of(fleet) + "nope/x.bin,Phone X,4922199999\n");
    const RunResult missing = run({"-s", "-j", "2"});
    EXPECT_EQ(missing.exit_status, kBatchRefusedStatus);
    EXPECT_EQ(missing.err, t + "302: the output directory 'nope' of 'nope/x.bin' cannot be written: No such file or "
                               "directory (mkdir -p nope makes it)\n");
    write("phones.csv", table_of(fleet));
    const RunResult linked = run({"-j", "2", "-report", "report.csv"});
    EXPECT_EQ(linked.exit_status, 0) << linked.describe();
    EXPECT_EQ(linked.err, "");
    EXPECT_EQ(read("report.csv"), report_of(std::vector<std::string>(300, "unchanged")));
    struct stat st {};
    ASSERT_EQ(lstat(path(output_of(200)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Variants, ReprovisionE2E, testing::ValuesIn(variants()), variant_name);

}  // namespace
