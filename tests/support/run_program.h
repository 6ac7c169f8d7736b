// Runs a program as a user would, and collects what it did: exit status,
// standard output and standard error, each kept apart.
#ifndef VELMORA_TESTS_RUN_PROGRAM_H
#define VELMORA_TESTS_RUN_PROGRAM_H

#include <string>
#include <utility>
#include <vector>

namespace vtest {

// Whether these tests (and so the programs they run) are built with the
// address sanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// Whether the programs run under $VELMORA_TEST_WRAPPER (such as valgrind).
bool under_wrapper();

struct RunOptions {
    std::string cwd;                                        // empty: the test's own
    std::vector<std::pair<std::string, std::string>> env;   // set in the child
    std::vector<std::string> unset_env;                     // removed in the child
    std::string stdin_data;                                 // fed to standard input
    // Bounds for a plain build; stretched under a memory checker or a
    // sanitizer, where the address-space limit is dropped.
    double timeout_seconds = 120;                           // killed after this
    unsigned long long memory_limit_bytes = 0;              // RLIMIT_AS; 0: none
    unsigned long open_files_limit = 0;                     // RLIMIT_NOFILE; 0: none
    bool use_wrapper = true;  // may be run under $VELMORA_TEST_WRAPPER (valgrind)
    std::vector<int> closed_fds;  // of 0, 1 and 2: closed when the program starts
    std::string stdout_path;      // standard output to this file (such as /dev/full); empty: collected
};

struct RunResult {
    int exit_status = -1;  // the exit status, or -1 when killed by a signal
    int signal = 0;        // the signal that ended it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
    std::string describe() const;  // for failure messages
};

// argv[0] is the program's path.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// A fresh directory under the system's temporary directory, removed with all
// its content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// "01 0F 02" style hexadecimal into bytes, and back.
std::string from_hex(const std::string& hex);
std::string to_hex(const std::string& bytes);

}  // namespace vtest

#endif
