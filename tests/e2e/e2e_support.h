// Shared ground of the end-to-end tests: both link variants of the programs,
// a scratch directory per test, and the texts the programs print.
#ifndef VELMORA_TESTS_E2E_SUPPORT_H
#define VELMORA_TESTS_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace vtest {

inline constexpr int kBatchRefusedStatus = 2;  // runs refused before anything is written

struct Variant {
    std::string name;      // "shared" or "static"
    std::string gen_path;  // velmora_profile_gen of this variant
    std::string version;   // the banner's version line
    std::string dump_path; // velmora_profile_dump of this variant
    // Set in the environment of every run of the variant's programs.
    std::vector<std::pair<std::string, std::string>> env;
    std::string batch_path; // velmora_profile_batch of this variant
    std::string key_path;   // velmora_profile_key of this variant
};

const std::vector<Variant>& variants();
// The same variants with the cipher's table path forced (VELMORA_AES=table),
// as on a CPU without the AES instructions.
const std::vector<Variant>& table_path_variants();
inline void PrintTo(const Variant& variant, std::ostream* os) { *os << variant.name; }
std::string variant_name(const testing::TestParamInfo<Variant>& info);

// Starts the program (under VELMORA_TEST_WRAPPER when set) in cwd, in a
// process group of its own, with its output and errors in cwd's batch.out
// and batch.err and the test password in its environment.
pid_t start_batch(const std::string& program, const std::string& cwd, const std::vector<std::string>& args);

// The sign-on banner as the given variant prints it.
std::string banner(const Variant& variant);

// Example password and profile key used throughout the tests.
extern const char* const kPasswordHex;
extern const char* const kProfileKeyHex;

// AES-128-ECB without padding by an independent implementation (the
// openssl command line), for making key files and checking profiles.
std::string openssl_ecb(bool encrypt, const std::string& key_hex, const std::string& data);

// A 128-byte key file whose first block decrypts to the profile key under
// the password, followed by extra bytes when asked.
std::string make_key_file(const std::string& password_hex, const std::string& profile_key_hex,
                          std::size_t extra_bytes = 0);

// Run options that only set environment variables.
RunOptions with_env(std::vector<std::pair<std::string, std::string>> env);

// A profile document in ISO-8859-1 with the given Provider content.
std::string profile_doc(const std::string& provider_content, const std::string& root_attributes = "");

// The names in the directory, sorted, without "." and ".."; none when it
// cannot be read.
std::vector<std::string> list_dir(const std::string& path);

// In a trace of system calls (a call a line, as strace writes them): the
// first line from `from` on that holds every one of the texts, or npos.
std::size_t find_call(const std::vector<std::string>& trace, const std::vector<std::string>& texts,
                      std::size_t from = 0);
// The number a call returned ("3" of "openat(...) = 3"), or "".
std::string call_result(const std::string& line);
// Whether the descriptor fd, as the last open before line `at` returned it,
// was synced (fsync or fdatasync) between that open and line `at`.
bool synced_before(const std::vector<std::string>& trace, const std::string& fd, std::size_t at);

// The test fixture: a scratch directory that is the programs' working
// directory, and shortcuts to run the variant's programs there.
class E2ETest : public testing::TestWithParam<Variant> {
protected:
    TempDir dir;
    std::string path(const std::string& name) const { return dir / name; }
    void write(const std::string& name, const std::string& content) const { write_file(dir / name, content); }
    std::string read(const std::string& name) const { return read_file(dir / name); }
    // A password file as it should be kept: the user's alone (mode 0600),
    // so that the programs do not warn of it.
    void write_secret(const std::string& name, const std::string& content) const;

    RunResult gen(const std::vector<std::string>& args, RunOptions options = {}) const;
    // A run with the password set in the environment (the common case).
    RunResult gen_with_password(const std::vector<std::string>& args, RunOptions options = {}) const;

    RunResult dump(const std::vector<std::string>& args, RunOptions options = {}) const;
    RunResult dump_with_password(const std::vector<std::string>& args, RunOptions options = {}) const;

    RunResult batch(const std::vector<std::string>& args, RunOptions options = {}) const;
    RunResult batch_with_password(const std::vector<std::string>& args, RunOptions options = {}) const;

    RunResult key(const std::vector<std::string>& args, RunOptions options = {}) const;

    // A program (a path of the variant's) run as the user uid with the same
    // gid (setpriv, so root only), in the given groups, in the test's
    // directory unless options.cwd says otherwise, with the variant's
    // environment and options.env. Empty *skip when it ran; otherwise why it
    // could not.
    RunResult as_user(uid_t uid, const std::string& program, const std::vector<std::string>& args, std::string* skip,
                      const std::string& groups = "--clear-groups", RunOptions options = {}) const;
    // The batch so, as uid, or as nobody (65534).
    RunResult batch_as_user(uid_t uid, const std::vector<std::string>& args, std::string* skip,
                            const std::string& groups = "--clear-groups") const;
    RunResult batch_as_nobody(const std::vector<std::string>& args, std::string* skip,
                              const std::string& groups = "--clear-groups") const;

    // The program (a path of the variant's) run under strace, which writes
    // the system calls that calls names (strace's -e trace= list) of the
    // program itself (not of the processes it starts) to *trace, a call a
    // line, strings whole. Empty *skip when it ran; otherwise why it could
    // not (strace missing, or not allowed to trace here).
    RunResult traced(const std::string& program, const std::vector<std::string>& args, const std::string& calls,
                     std::vector<std::string>* trace, std::string* skip, RunOptions options = {}) const;
    // How this variant's programs name a user: "uid N (name)", or "uid N"
    // where the name service knows none, and always so in the static
    // programs, which have no name service.
    std::string uid_text(uid_t uid) const;

    // The ground of a fleet: the key file of the test key, the bundled
    // example's template (examples/<example_template>) as profile.xml with
    // its schema, and an empty directory out/.
    void write_fleet_ground(const std::string& example_template) const;

    // The bundled examples/example-password (checked out readable by all)
    // copied into a file of mode 0600, as the quick start has it, so that
    // the run draws no warning about it: its path.
    std::string private_example_password() const;
};

}  // namespace vtest

#endif
