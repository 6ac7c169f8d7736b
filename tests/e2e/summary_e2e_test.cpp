// The batch's results for monitoring and scripts, read by the real tools
// that read them: the summary (-summary) as JSON by jq, the metrics
// (-metrics) by promtool, the metrics server's own checker, on every kind
// of run (made, a row failed, refused, a dry run); each put in place whole,
// over the file of the run before. Each case that needs a tool is skipped,
// with the reason, where it is not installed (scripts/setup.sh --for-tests
// installs them).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace vtest;

namespace {

const char* const kJq = "/usr/bin/jq";
const char* const kPromtool = "/usr/bin/promtool";

bool executable(const char* path) {
    return access(path, X_OK) == 0;
}

// The fleet's table: three phones; a SIP user "1" is refused by the
// schema, so that row fails.
std::string table_of(const std::vector<std::string>& sip_users) {
    std::string text = "output,MAC_ADDRESS,SipUser,DisplayName\n";
    for (std::size_t i = 0; i < sip_users.size(); ++i)
        text += "out/p" + std::to_string(i) + ".bin,00:1a:e8:00:00:0" + std::to_string(i) + "," + sip_users[i] +
                ",Phone " + std::to_string(i) + "\n";
    return text;
}

const std::vector<std::string> kGood = {"4922100000", "4922100001", "4922100002"};
const std::vector<std::string> kOneFails = {"4922100000", "1", "4922100002"};

mode_t mode_of(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in the directory that look like a temporary file of ours.
std::vector<std::string> temporaries(const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const std::string& name : names)
        if (name.find(".velmora-") != std::string::npos) found.push_back(name);
    return found;
}

}  // namespace

class SummaryE2E : public E2ETest {
protected:
    void SetUp() override { write_fleet_ground("fleet-template.xml"); }

    RunResult run(const std::vector<std::string>& sip_users, std::vector<std::string> words) const {
        write("phones.csv", table_of(sip_users));
        std::vector<std::string> args = {"profile.xml", "phones.csv", "-j", "1"};
        args.insert(args.end(), words.begin(), words.end());
        return batch_with_password(args);
    }

    // jq's verdict on the filter over the file: "true" when it holds.
    std::string jq(const std::string& filter, const std::string& file) const {
        RunOptions options;
        options.use_wrapper = false;  // the tool is no program of ours
        const RunResult r = run_program({kJq, "-e", filter, path(file)}, options);
        return r.exit_status == 0 ? "true" : r.out + r.err;
    }
};

// The summary of each kind of run, as jq reads it: status, counts, reasons,
// dry run, names, times; the key check value, never the password or key.
TEST_P(SummaryE2E, SummaryOfEveryKindOfRun) {
    if (!executable(kJq)) GTEST_SKIP() << "jq is not installed (scripts/setup.sh --for-tests installs it)";
    struct Case {
        const char* name;
        std::vector<std::string> sip_users;
        std::vector<std::string> words;
        int status;
        std::string filter;
    };
    const std::string times =
        R"((.start|test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")) and (.end >= .start) and )"
        R"((.duration_seconds >= 0) and .table == "phones.csv" and .templates == ["profile.xml"] and )";
    const std::vector<Case> cases = {
        {"made", kGood, {}, 0,
         times + R"(.status == 0 and .refused == false and .reasons == [] and .counts == {"new":3,"changed":0,)"
                 R"("unchanged":0,"failed":0,"not_done":0,"orphan":0,"foreign":0} and (.key_check_value|test("^[0-9A-F]{6}$")) and )"
                 R"(.slice == null and .dry_run == false)"},
        {"a row failed", kOneFails, {"-slice", "1/1"}, 1,
         times + R"(.status == 1 and .refused == false and .counts.failed == 1 and .counts.new == 2 and )"
                 R"(.slice == "1/1")"},
        {"a dry run", kGood, {"-dryrun"}, 0,
         times + R"(.status == 0 and .dry_run == true and .counts.new == 3)"},
        {"refused: a mistake before the summary's word", kGood, {"-j", "x", "-summary", "summary.json", "-bogus"}, 2,
         times + R"(.status == 2 and .refused == true and .counts.new == 0 and .key_check_value == null and )"
                 R"(.reasons == ["-j takes the number of phones worked on at once, from 1 to 1024; not 'x'"])"},
        {"refused: the key file is missing", kGood, {"-key", "missing-key"}, 2,
         times + R"(.status == 2 and .refused == true and (.reasons|length) >= 1)"},
        {"unencrypted", kGood, {"-noencrypt"}, 0, times + R"(.status == 0 and .key_check_value == null)"},
        // The reasons are the messages, which show a secret value's marker.
        {"refused: a secret column's value repeated", {"4922100000", "4922100000", "4922100002"},
         {"-unique", "SipUser", "-secret", "SipUser"}, 2,
         times + R"(.status == 2 and (.reasons|length) >= 1 and (.reasons|join(" ")|contains("<secret SipUser>")) )"
                 R"(and (.reasons|join(" ")|contains("4922100000")|not))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("summary.json", "the previous run's\n");
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), {"-summary", "summary.json"});
        const RunResult r = run(c.sip_users, words);
        EXPECT_EQ(r.exit_status, c.status) << r.describe();
        const std::string summary = read("summary.json");
        EXPECT_EQ(jq(c.filter, "summary.json"), "true") << summary;
        // One line; no secret in it.
        EXPECT_EQ(summary.find('\n'), summary.size() - 1) << summary;
        EXPECT_EQ(summary.find(kPasswordHex), std::string::npos);
        EXPECT_EQ(summary.find(kProfileKeyHex), std::string::npos);
        EXPECT_EQ(temporaries(list_dir(dir.path())), std::vector<std::string>{});
        for (const std::string& name : list_dir(path("out"))) unlink(path("out/" + name).c_str());
    }
}

// The usage that follows a mistake is no reason; the key check value is
// the key's (as the key tool tells it).
TEST_P(SummaryE2E, RefusedRunReasonsAndKeyCheckValue) {
    if (!executable(kJq)) GTEST_SKIP() << "jq is not installed (scripts/setup.sh --for-tests installs it)";
    RunResult r = run(kGood, {"-summary", "summary.json", "-nosuch"});
    EXPECT_EQ(r.exit_status, 2) << r.describe();
    EXPECT_NE(r.err.find("Usage: "), std::string::npos);
    EXPECT_EQ(jq(R"(.reasons == ["Unknown option '-nosuch'"])", "summary.json"), "true") << read("summary.json");
    // A later check's refusal, with the key loaded.
    write("phones.csv", table_of(kGood) + "out/p0.bin,00:1a:e8:00:00:09,4922100009,Again\n");
    std::vector<std::string> args = {"profile.xml", "phones.csv", "-summary", "summary.json"};
    r = batch_with_password(args);
    EXPECT_EQ(r.exit_status, 2) << r.describe();
    const RunResult check = key({"check", "key"}, with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}}));
    ASSERT_EQ(check.exit_status, 0) << check.describe();
    const std::string summary = read("summary.json");
    EXPECT_EQ(jq(R"(.status == 2 and (.reasons|length) >= 1 and (.key_check_value|length) == 6)", "summary.json"),
              "true")
        << summary;
    const std::size_t at = summary.find("\"key_check_value\":\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(check.out.find(summary.substr(at + 19, 6)), std::string::npos) << check.out << summary;
}

// Names that could drive a terminal or are no UTF-8 are escaped as the
// messages escape them, and the result is JSON that jq reads back.
TEST_P(SummaryE2E, SummaryEscapesNames) {
    if (!executable(kJq)) GTEST_SKIP() << "jq is not installed (scripts/setup.sh --for-tests installs it)";
    const std::string table = "ph\"o\\n\x01\xff.csv";
    write(table, table_of(kGood));
    const RunResult r = batch_with_password({"profile.xml", table, "-summary", "summary.json", "-j", "1"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(jq(R"(.table == "ph\"o\\n\\x01\\xff.csv")", "summary.json"), "true") << read("summary.json");
}

// The metrics, as the metrics server's checker reads them, and their
// values; the file readable by all (mode 0644) whatever the table's mode,
// under a name the collector reads only once complete.
TEST_P(SummaryE2E, MetricsForTheTextfileCollector) {
    if (!executable(kPromtool))
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus; scripts/setup.sh --for-tests installs it)";
    write("metrics.prom", "# the previous run's\n");
    chmod(path("metrics.prom").c_str(), 0600);
    write("phones.csv", table_of(kOneFails));
    chmod(path("phones.csv").c_str(), 0600);
    const RunResult r = batch_with_password(
        {"profile.xml", "phones.csv", "-metrics", "metrics.prom", "-slice", "1/1", "-j", "1"});
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    const std::string metrics = read("metrics.prom");
    RunOptions options;
    options.use_wrapper = false;  // the tool is no program of ours
    options.stdin_data = metrics;
    const RunResult check = run_program({kPromtool, "check", "metrics"}, options);
    EXPECT_EQ(check.exit_status, 0) << check.describe() << metrics;
    const std::string labels = R"({table="phones.csv",slice="1/1")";
    for (const std::string& line :
         {"velmora_batch_status" + labels + "} 1\n", "velmora_batch_refused" + labels + "} 0\n",
          "velmora_batch_rows" + labels + R"(,outcome="new"} 2)" + "\n",
          "velmora_batch_rows" + labels + R"(,outcome="failed"} 1)" + "\n",
          "velmora_batch_rows" + labels + R"(,outcome="not_done"} 0)" + "\n",
          "velmora_batch_rows" + labels + R"(,outcome="foreign"} 0)" + "\n",
          "velmora_batch_dry_run" + labels + "} 0\n", std::string("# TYPE velmora_batch_start_time_seconds gauge\n")})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    const std::size_t at = metrics.find("velmora_batch_end_time_seconds" + labels + "} ");
    ASSERT_NE(at, std::string::npos) << metrics;
    const long end = std::stol(metrics.substr(at + 31 + labels.size() + 1));
    EXPECT_LE(std::labs(end - static_cast<long>(time(nullptr))), 600);
    EXPECT_EQ(mode_of(path("metrics.prom")), 0644u);
    EXPECT_EQ(temporaries(list_dir(dir.path())), std::vector<std::string>{});
    // The summary is no more readable than the table, as the report.
    const RunResult summarized = batch_with_password({"profile.xml", "phones.csv", "-summary", "summary.json"});
    EXPECT_EQ(summarized.exit_status, 1) << summarized.describe();
    EXPECT_EQ(mode_of(path("summary.json")), 0600u);

    // A refused run replaces them too.
    const RunResult refused =
        batch_with_password({"profile.xml", "missing.csv", "-metrics", "metrics.prom", "-slice", "1/1"});
    EXPECT_EQ(refused.exit_status, 2) << refused.describe();
    const std::string again = read("metrics.prom");
    options.stdin_data = again;
    EXPECT_EQ(run_program({kPromtool, "check", "metrics"}, options).exit_status, 0) << again;
    const std::string refused_labels = R"({table="missing.csv",slice="1/1"})";
    EXPECT_NE(again.find("velmora_batch_status" + refused_labels + " 2\n"), std::string::npos) << again;
    EXPECT_NE(again.find("velmora_batch_refused" + refused_labels + " 1\n"), std::string::npos) << again;
    EXPECT_EQ(mode_of(path("metrics.prom")), 0644u);

    // Whatever the umask the run has: the collector is another user.
    unlink(path("metrics.prom").c_str());
    const mode_t mask = umask(077);
    const RunResult private_run = batch_with_password({"profile.xml", "phones.csv", "-metrics", "metrics.prom"});
    umask(mask);
    EXPECT_EQ(private_run.exit_status, 1) << private_run.describe();
    EXPECT_EQ(mode_of(path("metrics.prom")), 0644u);
}

// A label's value is escaped as the text format asks (a backslash and a
// double quote of the table's name, and the backslash of a control
// character shown as \xhh): promtool reads every name back.
TEST_P(SummaryE2E, MetricsLabelsEscaped) {
    if (!executable(kPromtool))
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus; scripts/setup.sh --for-tests installs it)";
    const struct {
        std::string table;
        std::string label;
    } cases[] = {
        {"fle\\et.csv", R"(table="fle\\et.csv")"},
        {"q\"uote.csv", R"(table="q\"uote.csv")"},
        {"a\x01z.csv", R"(table="a\\x01z.csv")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write(c.table, table_of(kGood));
        const RunResult r = batch_with_password({"profile.xml", c.table, "-metrics", "metrics.prom", "-j", "1", "-s"});
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        const std::string metrics = read("metrics.prom");
        RunOptions options;
        options.use_wrapper = false;  // the tool is no program of ours
        options.stdin_data = metrics;
        const RunResult check = run_program({kPromtool, "check", "metrics"}, options);
        EXPECT_EQ(check.exit_status, 0) << check.describe() << metrics;
        EXPECT_NE(metrics.find("velmora_batch_status{" + c.label + ",slice=\"\"} 0\n"), std::string::npos) << metrics;
        for (const std::string& name : list_dir(path("out"))) unlink(path("out/" + name).c_str());
    }
}

// The report, the summary and the metrics are each synced under their
// temporary name before the rename that gives them their own (as strace
// sees the run), so that a crash never leaves one there but empty.
TEST_P(SummaryE2E, ResultFilesSyncedBeforeTheirRename) {
    write("phones.csv", table_of(kGood));
    std::vector<std::string> trace;
    std::string skip;
    const RunResult r = traced(GetParam().batch_path,
                               {"profile.xml", "phones.csv", "-j", "1", "-s", "-report", "r.csv", "-summary", "s.json",
                                "-metrics", "m.prom"},
                               "open,openat,creat,fsync,fdatasync,rename,renameat,renameat2", &trace, &skip,
                               with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}}));
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    std::string all;
    for (const std::string& line : trace) all += line + "\n";
    for (const std::string name : {"r.csv", "s.json", "m.prom"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(file_exists(path(name)));
        const std::string temp = "\"." + name + ".velmora-";
        const std::size_t open = find_call(trace, {"open", temp, "O_CREAT"});
        ASSERT_NE(open, std::string::npos) << all;
        const std::size_t rename = find_call(trace, {"rename", temp, ", \"" + name + "\""}, open);
        ASSERT_NE(rename, std::string::npos) << all;
        EXPECT_TRUE(synced_before(trace, call_result(trace[open]), rename)) << all;
    }
}

// What the summary and metrics files may not be, as for the report: one of
// the run's inputs (whether the run is refused or not), a row's output, or
// the report or each other.
TEST_P(SummaryE2E, ResultFilesNeverOverwriteInputsOrOutputs) {
    write("phones.csv", table_of(kGood));
    const std::string table = read("phones.csv");
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-summary", "phones.csv"}, "Summary file 'phones.csv' is the device table, which is not overwritten\n"},
        {{"-metrics", "profile.xml"}, "Metrics file 'profile.xml' is the template, which is not overwritten\n"},
        {{"-summary", "out/p1.bin"},
         "Summary file 'out/p1.bin' is the output of device table 'phones.csv', line 3, which is not overwritten\n"},
        // Nor one another.
        {{"-report", "r.csv", "-summary", "./r.csv"}, "Summary file './r.csv' is the report file 'r.csv', which is not overwritten\n"},
        {{"-summary", "s.json", "-metrics", "s.json"}, "Metrics file 's.json' is the summary file 's.json', which is not overwritten\n"},
        // Refused before the inputs are read: still never overwritten.
        {{"-summary", "phones.csv", "-bogus"}, "Summary file 'phones.csv' is the device table, which is not overwritten\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, 2) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(read("phones.csv"), table);
        EXPECT_EQ(read("profile.xml").substr(0, 5), "<?xml");
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});
    }
}

// The report's message holds a failed row's whole failure, its lines
// joined by the two characters \n, and -reportcolumns puts identity cells
// between output and outcome (a secret column's as its marker), so every
// row stays one line; the documented grep for the outcome works for every
// separator.
TEST_P(SummaryE2E, ReportHoldsWholeFailuresAndIdentityCells) {
    for (const char sep : {',', ';', '\t'}) {
        SCOPED_TRACE(std::string("separator ") + (sep == '\t' ? std::string("tab") : std::string(1, sep)));
        for (const std::string& name : list_dir(path("out"))) unlink(path("out/" + name).c_str());
        const std::string s(1, sep);
        // The second row's display name is no ISO-8859-1 text: its
        // conversion fails, with a line that names the column.
        write("phones.csv", "output" + s + "MAC_ADDRESS" + s + "SipUser" + s + "DisplayName\n" + "out/p0.bin" + s +
                                "00:1a:e8:00:00:00" + s + "4922100000" + s + "Zero\n" + "out/p1.bin" + s +
                                "00:1a:e8:00:00:01" + s + "4922100001" + s + "5 \xE2\x82\xAC\n");
        const std::vector<std::string> args = {"profile.xml", "phones.csv",  "-report", "report.csv", "-j", "1",
                                               "-reportcolumns", "MAC_ADDRESS,SipUser", "-secret", "SipUser"};
        RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        const std::string header = "Table line 3, output file 'out/p1.bin':\n";
        const std::size_t at = r.err.find(header);
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::size_t start = at + header.size();
        std::string block = r.err.substr(start, r.err.find("Profiles generated: ") - start);
        ASSERT_GE(std::count(block.begin(), block.end(), '\n'), 2) << block;
        block.pop_back();
        std::string joined;
        for (const char c : block) joined += c == '\n' ? std::string("\\n") : std::string(1, c);
        EXPECT_NE(joined.find("Conversion failed: "), std::string::npos) << joined;
        const std::string marker = "<secret SipUser>";
        const std::string expected = "line" + s + "output" + s + "MAC_ADDRESS" + s + "SipUser" + s + "outcome" + s +
                                     "message\n" + "2" + s + "out/p0.bin" + s + "00:1a:e8:00:00:00" + s + marker + s +
                                     "new" + s + "\n" + "3" + s + "out/p1.bin" + s + "00:1a:e8:00:00:01" + s + marker +
                                     s + "failed" + s + (joined.find(sep) != std::string::npos ? "\"" + joined + "\"" : joined) +
                                     "\n";
        EXPECT_EQ(read("report.csv"), expected);
        EXPECT_EQ(read("report.csv").find("4922100001"), std::string::npos);

        // Again: the first row unchanged; the README's grep keeps the header
        // and the failed row.
        r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        RunOptions options;
        options.use_wrapper = false;
        options.cwd = dir.path();
        const RunResult grep = run_program({"/bin/bash", "-c", "grep -Ev $'[,;\\t]unchanged[,;\\t]$' report.csv"}, options);
        const std::string report = read("report.csv");
        EXPECT_EQ(grep.out, report.substr(0, report.find('\n') + 1) + report.substr(report.find("\n3") + 1)) << report;
    }
}

// -reportcolumns names columns of the table, and needs -report.
TEST_P(SummaryE2E, ReportColumnsRefusals) {
    write("phones.csv", table_of(kGood));
    struct Case {
        std::vector<std::string> words;
        std::string err_begins;
    };
    const std::vector<Case> cases = {
        {{"-reportcolumns", "MAC_ADDRESS"}, "-reportcolumns adds cells to the lines of the report: it needs -report\n"},
        {{"-report", "r.csv", "-reportcolumns", "Room"},
         "-reportcolumns takes columns of the device table 'phones.csv'; it has no column 'Room'\n"},
        {{"-report", "r.csv", "-reportcolumns", "MAC_ADDRESS,"},
         "-reportcolumns takes one column name or several separated by commas; not 'MAC_ADDRESS,'\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, 2) << r.describe();
        EXPECT_EQ(r.err.compare(0, c.err_begins.size(), c.err_begins), 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, SummaryE2E, testing::ValuesIn(variants()), variant_name);
