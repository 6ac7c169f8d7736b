/*
 * Starts a child process with its three standard streams on pipes, feeds and drains them from one
 * poll loop, then reaps the child and reports how it ended. The argument vector and environment
 * are built before the fork, so that the child has just descriptors, directory and limits to
 * arrange before it executes the program. The deadline is enforced inside the loop, which ends
 * when both output pipes reach end of file or when time runs out. The rest serves the tests around
 * such a run: a temporary directory, whole-file reading and writing, and hexadecimal text.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vtest {

namespace {

// Splits at white space alone: quotes have no meaning here, so a wrapper path or option that holds
// a space cannot be expressed.
std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Adds the flag to those already set. The poll loop serves several pipes in one thread, so no
// single read or write may block it.
void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// A variable that is set but empty counts as no wrapper, the same test run_program makes.
bool under_wrapper() {
    const char* wrapper = std::getenv("VELMORA_TEST_WRAPPER");
    return wrapper != nullptr && *wrapper != '\0';
}

std::string RunResult::describe() const {
    std::ostringstream s;
    s << "exit status " << exit_status;
    if (signal) s << ", signal " << signal;
    if (timed_out) s << ", timed out";
    s << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err;
    return s.str();
}

// Throws when the pipes or the fork fail. Failures in the child show as exit status 126 when its
// setup fails and 127 when the program cannot be executed, which a program's own use of these
// statuses would look like too.
RunResult run_program(const std::vector<std::string>& argv_in, const RunOptions& options) {
    std::vector<std::string> argv = argv_in;
    const char* wrapper = std::getenv("VELMORA_TEST_WRAPPER");
    const bool wrapped = options.use_wrapper && wrapper != nullptr && *wrapper != '\0';
    if (wrapped) {
        // The wrapper's words go in front, so its first word becomes argv[0]. As execve searches
        // no PATH, that word must be a path.
        std::vector<std::string> words = split_words(wrapper);
        words.insert(words.end(), argv.begin(), argv.end());
        argv = words;
    }
    // A memory checker or a sanitizer slows the program down and needs
    // address space of its own: time bounds stretch, memory bounds go.
    const bool checked = wrapped || kSanitizedBuild;
    // With the default of 120 seconds a wrapped run gets 3600 and a sanitized one 600; the
    // wrapper's factor wins when both apply.
    const double timeout_seconds = options.timeout_seconds * (wrapped ? 30 : kSanitizedBuild ? 5 : 1);
    const unsigned long long memory_limit_bytes = checked ? 0 : options.memory_limit_bytes;

    // The child's environment: ours, less the settings the test controls.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The whole name is compared, so unsetting HOME leaves HOMEPAGE alone.
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = name.rfind("VELMORA_KEYFILE_", 0) == 0;
        for (const auto& unset : options.unset_env) drop = drop || name == unset;
        for (const auto& kv : options.env) drop = drop || name == kv.first;
        if (!drop) env.push_back(entry);
    }
    // Entries of the same name were dropped above, so the child sees one value for a name the test
    // sets.
    for (const auto& kv : options.env) env.push_back(kv.first + "=" + kv.second);

    // These arrays point into the strings of argv and env, which must not change or be resized
    // from here until execve.
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);

    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        // The file replaces the pipe as standard output, so the parent reads end of file there and
        // result.out stays empty. It is opened before chdir, so a relative path starts from the
        // test's own directory.
        if (!options.stdout_path.empty()) {
            const int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
        }
        dup2(err_pipe[1], 2);
        // The program starts with the three standard streams only, whatever
        // the test process has inherited.
        close_range(3, ~0U, 0);
        // This comes after the streams are in place, as dup2 would open the descriptors again.
        for (const int fd : options.closed_fds) close(fd);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.open_files_limit != 0) {
            struct rlimit limit = {options.open_files_limit, options.open_files_limit};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Set last, so that the limit bears on the program and as little as possible of the setup.
        if (memory_limit_bytes != 0) {
            struct rlimit limit = {memory_limit_bytes, memory_limit_bytes};
            setrlimit(RLIMIT_AS, &limit);
        }
        execve(c_argv[0], c_argv.data(), c_env.data());
        _exit(127);
    }
    // The parent must give up the child's ends: while it held a write end itself, the output pipes
    // would never report end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult result;
    // Standard input is written as the child reads it; a child that does not
    // read it simply gets EOF after the data or a broken pipe.
    signal(SIGPIPE, SIG_IGN);
    std::size_t in_written = 0;
    int in_fd = in_pipe[1];
    if (options.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        set_nonblocking(in_fd);
    }
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
    int open_fds = 2;
    char buffer[65536];
    while (open_fds > 0) {
        struct pollfd fds[3];
        int n = 0;
        if (out_pipe[0] >= 0) fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_pipe[0] >= 0) fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // What is left is cut to whole milliseconds, so less than one counts as timed out. A poll
        // that runs out of time marks no descriptor and leads back here.
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        const int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            // A hang-up is reported without POLLIN being set, so any event leads to a read, which
            // then returns the remaining data or 0.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t w = write(in_fd, options.stdin_data.data() + in_written,
                                        options.stdin_data.size() - in_written);
                // A pipe may take part of the data; the next write goes on from in_written.
                if (w > 0) in_written += static_cast<std::size_t>(w);
                if (w < 0 || in_written == options.stdin_data.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                (fds[i].fd == out_pipe[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (fds[i].fd == out_pipe[0]) {
                    close(out_pipe[0]);
                    out_pipe[0] = -1;
                } else {
                    close(err_pipe[0]);
                    err_pipe[0] = -1;
                }
                --open_fds;
            }
        }
    }
    // After a timeout, or when the child ends its output without reading all its input,
    // descriptors are still open here.
    if (in_fd >= 0) close(in_fd);
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    if (err_pipe[0] >= 0) close(err_pipe[0]);

    int status = 0;
    // Reaps the child, also after a kill, so that no zombie stays. A timed-out run thus normally
    // reports signal SIGKILL and exit status -1.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X in place and creates the directory, so the string holds the real
    // path afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // The overloads taking an error code are used because an exception must not leave a
    // destructor.
    std::error_code ignored;
    // Tests may leave unreadable files or directories behind.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // Inserting an empty file's buffer sets the fail bit of s, but s.str() is still the right,
    // empty result.
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// True for directories as well; a symbolic link counts by its target, so a dangling one does not
// exist.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Characters other than hex digits are skipped even inside a pair: "0 1" gives the byte 01. The 0
// of a "0x" prefix counts as a digit, so "0x01" has three digits and throws.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits: " + hex);
    return bytes;
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // The unsigned type matters: a negative char would index before the start of digits. The bytes
    // 01 and 0F give "01 0F".
    for (unsigned char c : bytes) {
        if (!hex.empty()) hex.push_back(' ');
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

}  // namespace vtest
