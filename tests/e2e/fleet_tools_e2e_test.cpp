// velmora_profile_batch among the real programs a deployment puts around it:
// a web server that hands the fleet's profiles to the phones (nginx), which
// must see a profile as modified exactly when its phone's row changed, and a
// job runner (GNU parallel) that runs the slices of one table at once, which
// together must make exactly what one run makes. Each case is skipped, with
// the reason, where its tool is not installed or cannot start here
// (scripts/setup.sh --for-tests installs them).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "e2e_support.h"

using namespace vtest;

namespace {

const char* const kNginx = "/usr/sbin/nginx";
const char* const kCurl = "/usr/bin/curl";
const char* const kParallel = "/usr/bin/parallel";


const char* const kReportHeader = "line,output,outcome,message\n";

bool executable(const char* path) {
    return access(path, X_OK) == 0;
}

struct Phone {
    std::string output;  // the output cell, relative to the run's directory
    std::string display_name;
};

// A fleet of phones, each with a MAC address, a SIP user and a display name
// of its own.
std::vector<Phone> make_fleet(std::size_t count) {
    std::vector<Phone> fleet;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "out/phone%02zu.bin", i);
        fleet.push_back({name, "Desk " + std::to_string(i)});
    }
    return fleet;
}

// The fleet's device table (one line per row: the cells hold no line end,
// so row i is on table line i + 2).
std::string table(const std::vector<Phone>& fleet) {
    std::string text = "output,MAC_ADDRESS,SipUser,DisplayName\n";
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "00:1a:e8:00:%02zx:%02zx", i / 256, i % 256);
        text += fleet[i].output + "," + mac + "," + std::to_string(4922100000 + i) + "," + fleet[i].display_name +
                "\n";
    }
    return text;
}

// The report's line of row i, with its outcome (no message: the row was
// made).
std::string report_line(const std::vector<Phone>& fleet, std::size_t i, const std::string& outcome) {
    return std::to_string(i + 2) + "," + fleet[i].output + "," + outcome + ",\n";
}

// A port of the loopback that is free now: the one the kernel picks for a
// socket bound to port 0. (Another process may take it before nginx does;
// the server then tries another.)
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Whether something accepts connections on the loopback's port.
bool port_answers(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

// nginx serving one directory on the loopback, as a child of the test: one
// process (master_process off), in the foreground (daemon off), with its
// configuration, pid file, logs and temporary directories all in the
// test's scratch directory, so that it needs no privilege and touches
// nothing of the machine's own nginx. Run by root it stays a single process
// of root's (the user directive only chooses whom a master's workers run
// as, and there is no master), which reads the scratch directory as the
// test does; and it listens on a free port, never on 80. Killed and reaped
// when the guard goes.
class NginxServer {
public:
    // Empty *problem when it answers on its port; otherwise why it does not.
    NginxServer(const std::string& home, const std::string& root, std::string* problem) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            *problem = start(home, root);
            if (problem->empty() || problem->find("Address already in use") == std::string::npos) return;
        }
    }
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::string start(const std::string& home, const std::string& root) {
        port_ = free_port();
        if (port_ == 0) return "no free port on 127.0.0.1";
        const std::string conf = home + "/nginx.conf", log = home + "/error.log", out = home + "/nginx.out";
        // etag and if_modified_since exact are nginx's defaults, written out
        // because they are what the test is about: the ETag is made of the
        // file's mtime and size, and If-Modified-Since is answered with 304
        // only when it is the file's mtime to the second.
        write_file(conf,
                   "daemon off;\n"
                   "master_process off;\n"
                   "pid " + home + "/nginx.pid;\n"
                   "error_log " + log + ";\n"
                   "events { worker_connections 64; }\n"
                   "http {\n"
                   "    access_log " + home + "/access.log;\n"
                   "    client_body_temp_path " + home + "/client_body;\n"
                   "    proxy_temp_path " + home + "/proxy;\n"
                   "    fastcgi_temp_path " + home + "/fastcgi;\n"
                   "    uwsgi_temp_path " + home + "/uwsgi;\n"
                   "    scgi_temp_path " + home + "/scgi;\n"
                   "    default_type application/octet-stream;\n"
                   "    etag on;\n"
                   "    if_modified_since exact;\n"
                   "    server {\n"
                   "        listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                   "        root " + root + ";\n"
                   "    }\n"
                   "}\n");
        // -e: the error log from the start, before the configuration is
        // read (the built-in one is under /var/log).
        std::vector<std::string> args = {kNginx, "-e", log, "-p", home + "/", "-c", conf};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) return "fork failed";
        if (pid_ == 0) {
            // It goes with the test, should the test end without its guard.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int null = open("/dev/null", O_RDONLY);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null < 0 || fd < 0) _exit(127);
            dup2(null, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            close_range(3, ~0U, 0);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Until it answers, or has ended; not a time limit of the test's
        // (a server that has not answered in 30 seconds only skips it).
        for (int wait = 0; wait < 3000; ++wait) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                const std::string why = (file_exists(out) ? read_file(out) : "") +
                                        (file_exists(log) ? read_file(log) : "");
                return "nginx ended as it started (" +
                       (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status))) +
                       "): " + why;
            }
            if (port_answers(port_)) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return "nginx did not answer on port " + std::to_string(port_);
    }
};

// One answer of the server, fetched by curl.
struct Response {
    std::string status;   // "200", "304", ...
    std::string body;     // empty when there was none
    std::string headers;  // as received

    // The value of a header field ("" when absent).
    std::string header(const std::string& name) const {
        std::istringstream in(headers);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos || colon != name.size()) continue;
            if (!std::equal(name.begin(), name.end(), line.begin(),
                            [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                continue;
            return line.substr(line.find_first_not_of(' ', colon + 1));
        }
        return "";
    }
};

// GET the URL with curl (straight to the server, whatever proxy the
// environment names), with the given request header fields.
Response fetch(const TempDir& dir, const std::string& url, const std::vector<std::string>& request_headers = {}) {
    const std::string body = dir / "fetched.body", headers = dir / "fetched.headers";
    unlink(body.c_str());
    unlink(headers.c_str());
    std::vector<std::string> argv = {kCurl, "-s", "--noproxy", "*", "-o", body, "-w", "%{http_code}", "-D", headers};
    for (const auto& field : request_headers) {
        argv.push_back("-H");
        argv.push_back(field);
    }
    argv.push_back(url);
    RunOptions options;
    options.use_wrapper = false;  // a memory checker is for our programs
    const RunResult r = run_program(argv, options);
    if (r.exit_status != 0) throw std::runtime_error("curl failed: " + r.describe());
    return {r.out, file_exists(body) ? read_file(body) : "", file_exists(headers) ? read_file(headers) : ""};
}

// Whether two profiles are the same bytes; where not, says how they differ
// rather than printing them.
testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected) return testing::AssertionSuccess();
    const std::size_t at =
        std::mismatch(got.begin(), got.begin() + std::min(got.size(), expected.size()), expected.begin()).first -
        got.begin();
    return testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                       << " were expected, differing from byte " << at;
}

// The words of $VELMORA_TEST_WRAPPER (such as valgrind and its options),
// which go before the program in commands that another program runs.
std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    if (!under_wrapper()) return words;
    std::istringstream in(std::getenv("VELMORA_TEST_WRAPPER"));
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

class FleetToolsE2E : public E2ETest {
protected:
    void SetUp() override {
        write_fleet_ground("fleet-template.xml");
    }

    RunOptions in_dir(const std::string& sub) const {
        RunOptions options;
        options.cwd = path(sub);
        return options;
    }
};

// A run that changes three phones: the web server that serves the fleet
// answers a conditional request (If-Modified-Since, If-None-Match) for those
// three with their new profiles and for every other phone with 304 Not
// Modified, because the batch left their files as they were; and the run's
// report says which rows changed.
TEST_P(FleetToolsE2E, WebServerSeesOnlyChangedPhonesAsModified) {
    if (!executable(kNginx)) GTEST_SKIP() << kNginx << " is not installed (Debian package nginx)";
    if (!executable(kCurl)) GTEST_SKIP() << kCurl << " is not installed (Debian package curl)";

    std::vector<Phone> fleet = make_fleet(12);
    write("phones.csv", table(fleet));
    const RunResult first = batch_with_password({"profile.xml", "phones.csv"});
    ASSERT_EQ(first.exit_status, 0) << first.describe();

    // nginx's Last-Modified has whole seconds, and its ETag is the mtime in
    // seconds and the size: a profile rewritten within the second of the
    // first run, at the same size, would look unmodified to it, and the
    // test would pass or fail by the clock. So the first run's profiles are
    // dated an hour back, as they would be in a deployment, where runs are
    // far more than a second apart. A changed profile then gets a new mtime
    // that nginx tells apart, and an unchanged one keeps its old mtime only
    // if the batch did not touch it.
    const time_t an_hour_ago = time(nullptr) - 3600;
    const timespec times[2] = {{an_hour_ago, 0}, {an_hour_ago, 0}};  // access and modification
    for (const Phone& phone : fleet)
        ASSERT_EQ(utimensat(AT_FDCWD, path(phone.output).c_str(), times, 0), 0) << phone.output;

    std::string problem;
    NginxServer server(dir.path(), path("out"), &problem);
    if (!problem.empty()) GTEST_SKIP() << "nginx cannot serve the fleet here: " << problem;

    struct Seen {
        std::string profile, last_modified, etag;
    };
    std::vector<Seen> seen;
    for (const Phone& phone : fleet) {
        SCOPED_TRACE(phone.output);
        const Response r = fetch(dir, server.url(phone.output.substr(4)));
        EXPECT_EQ(r.status, "200");
        EXPECT_TRUE(same_bytes(r.body, read(phone.output)));
        EXPECT_NE(r.header("Last-Modified"), "") << r.headers;
        EXPECT_NE(r.header("ETag"), "") << r.headers;
        seen.push_back({r.body, r.header("Last-Modified"), r.header("ETag")});
    }

    // Three phones get another display name of the same length: their
    // profiles keep their sizes, so that only the mtime tells their ETags
    // apart.
    const std::vector<std::size_t> changed = {2, 7, 10};
    for (const std::size_t i : changed) fleet[i].display_name = "Dusk " + std::to_string(i);
    write("phones.csv", table(fleet));
    const RunResult rerun = batch_with_password({"profile.xml", "phones.csv", "-report", "report.csv"});
    ASSERT_EQ(rerun.exit_status, 0) << rerun.describe();
    EXPECT_EQ(rerun.out, "Profiles generated: 12 (new: 0, changed: 3, unchanged: 9), rows failed: 0\n");
    EXPECT_EQ(rerun.err, "");
    std::string expected_report = kReportHeader;
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        const bool is_changed = std::count(changed.begin(), changed.end(), i) > 0;
        expected_report += report_line(fleet, i, is_changed ? "changed" : "unchanged");
    }
    EXPECT_EQ(read("report.csv"), expected_report);

    for (std::size_t i = 0; i < fleet.size(); ++i) {
        const bool is_changed = std::count(changed.begin(), changed.end(), i) > 0;
        const std::string profile = read(fleet[i].output);
        EXPECT_EQ(profile != seen[i].profile, is_changed) << fleet[i].output;
        EXPECT_EQ(profile.size(), seen[i].profile.size()) << fleet[i].output;
        for (const std::string& condition :
             {"If-Modified-Since: " + seen[i].last_modified, "If-None-Match: " + seen[i].etag}) {
            SCOPED_TRACE(fleet[i].output + ", " + condition);
            const Response r = fetch(dir, server.url(fleet[i].output.substr(4)), {condition});
            if (is_changed) {
                EXPECT_EQ(r.status, "200");
                EXPECT_TRUE(same_bytes(r.body, profile));
            } else {
                EXPECT_EQ(r.status, "304");
                EXPECT_EQ(r.body.size(), 0u);
            }
        }
    }
}

// GNU parallel runs the four slices of a table at once, as one batch each
// (slices share the output directory's lock); together they make every
// profile exactly once, byte for byte what one run of the whole table makes
// in a copy of the directory, and their reports, in slice order, are that
// run's report.
TEST_P(FleetToolsE2E, ParallelSlicesMakeWhatOneRunMakes) {
    if (!executable(kParallel)) GTEST_SKIP() << kParallel << " is not installed (Debian package parallel)";

    // 42 rows in 4 slices: 10, 11, 10 and 11 rows.
    const std::size_t rows = 42, slices = 4;
    const std::vector<Phone> fleet = make_fleet(rows);
    write("phones.csv", table(fleet));
    mkdir(path("home").c_str(), 0755);

    // -q: the command's words go to the shell quoted, so that no path is
    // read as shell syntax; -k: the slices' output in slice order;
    // --will-cite: no notice on standard error.
    std::vector<std::string> argv = {kParallel, "--will-cite", "-q", "-k", "-j", std::to_string(slices)};
    for (const auto& word : wrapper_words()) argv.push_back(word);
    argv.push_back(GetParam().batch_path);
    for (const char* arg : {"profile.xml", "phones.csv", "-slice", "{}/4", "-report", "report{}.csv", ":::"})
        argv.push_back(arg);
    for (std::size_t k = 1; k <= slices; ++k) argv.push_back(std::to_string(k));
    RunOptions options = with_env(GetParam().env);
    options.env.emplace_back("VELMORA_KEYFILE_PASSWORD", kPasswordHex);
    options.env.emplace_back("HOME", path("home"));  // parallel keeps its state in ~/.parallel
    options.cwd = dir.path();
    options.use_wrapper = false;  // the wrapper goes before the batch, in parallel's command
    options.timeout_seconds = under_wrapper() ? 3600 : 120;
    // The test holds a shared lock on the output directory, as a slice
    // that is still running would: every slice must get past it, which it
    // does only if slices share the directory (however the four happen to
    // overlap in time).
    const int out_fd = open(path("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(out_fd, 0);
    ASSERT_EQ(flock(out_fd, LOCK_SH), 0);
    const RunResult sliced = run_program(argv, options);
    close(out_fd);
    ASSERT_EQ(sliced.exit_status, 0) << sliced.describe();
    EXPECT_EQ(sliced.err, "");
    std::string expected_out;
    for (std::size_t k = 1; k <= slices; ++k) {
        const std::size_t count = k * rows / slices - (k - 1) * rows / slices;
        expected_out += "Profiles generated: " + std::to_string(count) + " (new: " + std::to_string(count) +
                        ", changed: 0, unchanged: 0), rows failed: 0\n";
    }
    EXPECT_EQ(sliced.out, expected_out);

    // The same table in a copy of the directory, in one run.
    mkdir(path("single").c_str(), 0755);
    mkdir(path("single/out").c_str(), 0755);
    for (const char* name : {"key", "profile.xml", "profile.xsd", "phones.csv"})
        write(std::string("single/") + name, read(name));
    const RunResult single = batch_with_password({"profile.xml", "phones.csv", "-report", "report.csv"}, in_dir("single"));
    ASSERT_EQ(single.exit_status, 0) << single.describe();

    const std::vector<std::string> made = list_dir(path("out"));
    EXPECT_EQ(made.size(), rows);
    EXPECT_EQ(made, list_dir(path("single/out")));
    for (const std::string& name : made) EXPECT_TRUE(same_bytes(read("out/" + name), read("single/out/" + name))) << name;

    // Each slice's report: the header, then its rows, which are the rows
    // floor((K-1)*R/N) to floor(K*R/N) - 1 of the table.
    std::string expected_rows, slice_rows;
    for (std::size_t i = 0; i < rows; ++i) expected_rows += report_line(fleet, i, "new");
    for (std::size_t k = 1; k <= slices; ++k) {
        SCOPED_TRACE("slice " + std::to_string(k));
        const std::string report = read("report" + std::to_string(k) + ".csv");
        ASSERT_EQ(report.compare(0, std::string(kReportHeader).size(), kReportHeader), 0) << report;
        const std::string own_rows = report.substr(std::string(kReportHeader).size());
        std::string expected_own;
        for (std::size_t i = (k - 1) * rows / slices; i < k * rows / slices; ++i)
            expected_own += report_line(fleet, i, "new");
        EXPECT_EQ(own_rows, expected_own);
        slice_rows += own_rows;
    }
    EXPECT_EQ(slice_rows, expected_rows) << "every row in exactly one slice, in table order";
    EXPECT_EQ(read("single/report.csv"), kReportHeader + expected_rows);
}

INSTANTIATE_TEST_SUITE_P(Variants, FleetToolsE2E, testing::ValuesIn(variants()), variant_name);
