/*
 * Runs the programs under test as child processes and supplies what the tests need around a run:
 * key files, profile documents, environment settings and readers for strace output. Fixture
 * methods such as gen and dump take a program path from the test parameter and go through run_in,
 * which fills in the scratch directory as working directory. as_user and traced put setpriv or
 * strace in front of the program instead, and start_batch forks by itself so that the caller gets
 * a process that is still running. The lines that traced collects are the input of find_call,
 * call_result and synced_before.
 */
#include "e2e_support.h"
#include <cstdlib>
#include <sstream>
#include <unistd.h>
#include <fcntl.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>

namespace vtest {

// Each holds 32 hexadecimal digits, the 16 bytes of an AES-128 key. The extern declarations in the
// header give them external linkage, which a const at namespace scope would not have by itself.
const char* const kPasswordHex = "e80cc922b8778dc5a22aef7fddccccfc";
const char* const kProfileKeyHex = "5ab1c2d3e4f50617283940a1b2c3d4e5";

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // readdir promises no order, so only the sorted list can be compared with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

// The texts may stand in any order within a line. A start at or past the end gives npos, so an
// earlier npos can be passed on as from, but npos + 1 wraps to 0 and searches from the top again.
std::size_t find_call(const std::vector<std::string>& trace, const std::vector<std::string>& texts,
                      std::size_t from) {
    for (std::size_t i = from; i < trace.size(); ++i) {
        bool all = true;
        for (const std::string& text : texts) all = all && trace[i].find(text) != std::string::npos;
        if (all) return i;
    }
    return std::string::npos;
}

std::string call_result(const std::string& line) {
    // strace pads the call to a column before " = ".
    const std::size_t at = line.rfind(" = ");
    // A line without ")" is refused here too, since find then gives npos, which is greater than
    // any position.
    if (at == std::string::npos || line.find(')') > at) return "";
    const std::size_t begin = at + 3;
    // Only a leading run of digits and minus signs is kept: " = -1 EBADF (Bad file descriptor)"
    // gives "-1", " = ?" gives "" and " = 0x7f12" gives "0".
    const std::size_t end = line.find_first_not_of("-0123456789", begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool synced_before(const std::vector<std::string>& trace, const std::string& fd, std::size_t at) {
    // Lets the result of a find_call that found nothing be passed straight in. A value of
    // trace.size() is allowed and means the whole trace.
    if (at == std::string::npos || at > trace.size()) return false;
    // The open that gave the descriptor: the last before the line.
    std::size_t open = std::string::npos;
    // No break here: a later match replaces an earlier one, because the kernel hands out closed
    // descriptor numbers again. The prefix "open" covers openat as well.
    for (std::size_t i = 0; i < at; ++i)
        if ((trace[i].rfind("open", 0) == 0 || trace[i].rfind("creat(", 0) == 0) && call_result(trace[i]) == fd)
            open = i;
    if (open == std::string::npos) return false;
    for (std::size_t i = open + 1; i < at; ++i)
        if ((trace[i].rfind("fsync(" + fd + ")", 0) == 0 || trace[i].rfind("fdatasync(" + fd + ")", 0) == 0) &&
            call_result(trace[i]) == "0")
            return true;
    return false;
}

void E2ETest::write_fleet_ground(const std::string& example_template) const {
    write("key", make_key_file(kPasswordHex, kProfileKeyHex));
    write("profile.xml", read_file(std::string(VELMORA_EXAMPLES_DIR) + "/" + example_template));
    write("profile.xsd", read_file(std::string(VELMORA_EXAMPLES_DIR) + "/profile.xsd"));
    mkdir(path("out").c_str(), 0755);
}

void E2ETest::write_secret(const std::string& name, const std::string& content) const {
    write(name, content);
    // chmod ignores the umask, so the mode ends as exactly 0600 even if the file was there before
    // with a wider one.
    chmod(path(name).c_str(), 0600);
}

std::string E2ETest::uid_text(uid_t uid) const {
    std::string text = "uid " + std::to_string(uid);
    // Must come before the lookup: the test process may well find a name that the static program
    // does not print.
    if (GetParam().name == "static") return text;
    if (const passwd* pw = getpwuid(uid)) text += std::string(" (") + pw->pw_name + ")";
    return text;
}

std::string E2ETest::private_example_password() const {
    // The copy takes the mode change, so the bundled file keeps the mode it was checked out with.
    const std::string copy = path("example-password");
    write_file(copy, read_file(std::string(VELMORA_EXAMPLES_DIR) + "/example-password"));
    chmod(copy.c_str(), 0600);
    return copy;
}

const std::vector<Variant>& variants() {
    // Built on the first call, so initializers in other files can use it whatever order they run
    // in. The values follow the field order of Variant, and most are strings, so a field added in
    // the middle would shift them without a compile error. The static entry exists only where the
    // build defines VELMORA_GEN_STATIC.
    static const std::vector<Variant> all = {
        {"shared", VELMORA_GEN_SHARED, " Version 2.6 - July 2015", VELMORA_DUMP_SHARED, {}, VELMORA_BATCH_SHARED,
         VELMORA_KEY_SHARED},
#ifdef VELMORA_GEN_STATIC
        {"static", VELMORA_GEN_STATIC, " Version 2.6 (with static libs) - July 2015", VELMORA_DUMP_STATIC, {}, VELMORA_BATCH_STATIC,
         VELMORA_KEY_STATIC},
#endif
    };
    return all;
}

const std::vector<Variant>& table_path_variants() {
    static const std::vector<Variant> all = [] {
        std::vector<Variant> table = variants();
        // Works on a copy, so variants() keeps its empty environments. The names stay the same in
        // both lists.
        for (Variant& variant : table) variant.env = {{"VELMORA_AES", "table"}};
        return table;
    }();
    return all;
}

// googletest appends this to the test name, so it must be unique within one instantiation and hold
// only letters, digits and underscores.
std::string variant_name(const testing::TestParamInfo<Variant>& info) {
    return info.param.name;
}

std::string banner(const Variant& variant) {
    // The parentheses matter: braces would make a string of the two characters 70 and '-'.
    const std::string deli(70, '-');
    return deli + "\n" +
           " velmora_profile_gen - provisioning profiles for Velmora VoIP desk phones\n"
           " Copyright (c) 2009-2015 Velmora. All rights reserved.\n"
           " Licensed to Velmora service providers only.\n"
           "\n" +
           variant.version + "\n" + deli + "\n";
}

RunOptions with_env(std::vector<std::pair<std::string, std::string>> env) {
    RunOptions options;
    options.env = std::move(env);
    return options;
}

std::string openssl_ecb(bool encrypt, const std::string& key_hex_in, const std::string& data) {
    std::string key_hex;
    // Spaces are dropped so that a key may be written in groups of digits.
    for (char c : key_hex_in)
        if (c != ' ') key_hex.push_back(c);
    RunOptions options;
    options.stdin_data = data;
    options.use_wrapper = false;
    // With -nopad the data must be a whole number of 16-byte blocks; otherwise openssl fails and
    // the call throws.
    const RunResult r = run_program({"/usr/bin/openssl", "enc", encrypt ? "-e" : "-d", "-aes-128-ecb",
                                     "-nopad", "-K", key_hex},
                                    options);
    // Throwing keeps a failed openssl run from passing for an empty expected result.
    if (r.exit_status != 0) throw std::runtime_error("openssl failed: " + r.describe());
    return r.out;
}

std::string make_key_file(const std::string& password_hex, const std::string& profile_key_hex,
                          std::size_t extra_bytes) {
    std::string plain = from_hex(profile_key_hex);
    // Fills up to 128 bytes with 0x07, 0x18, 0x29 and so on, eight whole blocks as openssl_ecb
    // needs. ECB encrypts each block by itself, so the filler has no effect on the first block,
    // which holds the profile key.
    for (int i = 0; plain.size() < 128; ++i) plain.push_back(static_cast<char>(0x11 * i + 7));
    std::string key_file = openssl_ecb(true, password_hex, plain);
    // Added after the encryption, so the first 128 bytes are the same for every value of
    // extra_bytes.
    for (std::size_t i = 0; i < extra_bytes; ++i) key_file.push_back(static_cast<char>(i * 13));
    return key_file;
}

// The attributes follow the element name directly, so a non-empty text must begin with a space.
// The content goes in unescaped and must already be ISO-8859-1 markup.
std::string profile_doc(const std::string& provider_content, const std::string& root_attributes) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame" + root_attributes +
           ">\n<Provider>\n" + provider_content + "\n</Provider>\n</ProviderFrame>\n";
}

namespace {

// The programs run under the umask an operator's shell has, whatever the
// harness was started with: the checks of who may write a place count the
// group's write bits.
const mode_t kHarnessUmask = [] {
    // Runs while statics are initialized, before main starts any test; child processes inherit the
    // mask.
    umask(022);
    return mode_t{022};
}();

RunResult run_in(const std::string& program, const TempDir& dir, const std::vector<std::string>& args,
                 RunOptions options) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // options is a copy, so the default does not reach the caller's object.
    if (options.cwd.empty()) options.cwd = dir.path();
    return run_program(argv, options);
}

RunOptions with_password(RunOptions options) {
    options.env.emplace_back("VELMORA_KEYFILE_PASSWORD", kPasswordHex);
    return options;
}

RunOptions with_variant_env(const Variant& variant, RunOptions options) {
    options.env.insert(options.env.begin(), variant.env.begin(), variant.env.end());
    return options;
}

}  // namespace

RunResult E2ETest::gen(const std::vector<std::string>& args, RunOptions options) const {
    return run_in(GetParam().gen_path, dir, args, with_variant_env(GetParam(), std::move(options)));
}

// On the table path the environment list ends up as VELMORA_AES first, then the caller's pairs,
// then the password.
RunResult E2ETest::gen_with_password(const std::vector<std::string>& args, RunOptions options) const {
    return gen(args, with_password(std::move(options)));
}

RunResult E2ETest::dump(const std::vector<std::string>& args, RunOptions options) const {
    return run_in(GetParam().dump_path, dir, args, with_variant_env(GetParam(), std::move(options)));
}

RunResult E2ETest::dump_with_password(const std::vector<std::string>& args, RunOptions options) const {
    return dump(args, with_password(std::move(options)));
}

RunResult E2ETest::batch(const std::vector<std::string>& args, RunOptions options) const {
    return run_in(GetParam().batch_path, dir, args, with_variant_env(GetParam(), std::move(options)));
}

RunResult E2ETest::as_user(uid_t uid, const std::string& program, const std::vector<std::string>& args,
                           std::string* skip, const std::string& groups, RunOptions options) const {
    const std::string id = std::to_string(uid);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, groups, program};
    argv.insert(argv.end(), args.begin(), args.end());
    options = with_variant_env(GetParam(), std::move(options));
    if (options.cwd.empty()) options.cwd = dir.path();
    options.use_wrapper = false;  // a checker would watch setpriv only
    const RunResult r = run_program(argv, options);
    skip->clear();
    // Only a failure whose error text names setpriv counts as a reason to skip. When the program
    // itself fails, *skip stays empty and the test judges the result.
    if (r.exit_status != 0 && r.err.find("setpriv") != std::string::npos)
        *skip = "setpriv cannot run the program as uid " + id + " here: " + r.err;
    return r;
}

RunResult E2ETest::batch_as_user(uid_t uid, const std::vector<std::string>& args, std::string* skip,
                                 const std::string& groups) const {
    return as_user(uid, GetParam().batch_path, args, skip, groups);
}

RunResult E2ETest::batch_as_nobody(const std::vector<std::string>& args, std::string* skip,
                                   const std::string& groups) const {
    return batch_as_user(65534, args, skip, groups);
}

RunResult E2ETest::traced(const std::string& program, const std::vector<std::string>& args, const std::string& calls,
                          std::vector<std::string>* trace, std::string* skip, RunOptions options) const {
    trace->clear();
    skip->clear();
    const char* const strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0) {
        *skip = "strace is not installed (scripts/setup.sh --for-tests installs it)";
        return RunResult();
    }
    // A directory apart from the test's own, so the trace file does not turn up in listings of it.
    // The trace is read before this object goes out of scope.
    const TempDir kept;
    const std::string file = kept / "trace";
    // strace shortens strings to 32 bytes by default, which would cut long paths that find_call
    // looks for. -o keeps the trace out of the program's error output.
    std::vector<std::string> argv = {strace, "-qq", "-s", "4096", "-e", "trace=" + calls, "-o", file, program};
    argv.insert(argv.end(), args.begin(), args.end());
    options = with_variant_env(GetParam(), std::move(options));
    if (options.cwd.empty()) options.cwd = dir.path();
    options.use_wrapper = false;  // a checker would watch strace only
    // The leak checker of a sanitized build cannot work under ptrace: the
    // traced run does without it (the other tests keep it).
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        options.env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
    const RunResult r = run_program(argv, options);
    if (r.err.find("strace: ") != std::string::npos || !file_exists(file)) {
        *skip = "strace cannot trace the program here: " + r.err;
        return r;
    }
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) trace->push_back(line);
    return r;
}

RunResult E2ETest::batch_with_password(const std::vector<std::string>& args, RunOptions options) const {
    return batch(args, with_password(std::move(options)));
}

RunResult E2ETest::key(const std::vector<std::string>& args, RunOptions options) const {
    return run_in(GetParam().key_path, dir, args, with_variant_env(GetParam(), std::move(options)));
}

pid_t start_batch(const std::string& program, const std::string& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    const char* wrapper = std::getenv("VELMORA_TEST_WRAPPER");
    if (wrapper != nullptr && *wrapper != '\0') {
        // Splits at white space only, without quoting. The first word must be a path, as execv
        // does not search PATH.
        std::istringstream in(wrapper);
        for (std::string word; in >> word;) argv.push_back(word);
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers refer into the strings of argv, which must not change from here until the
    // exec.
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever runs first: the caller can
        // signal the group as soon as it has the pid.
        setpgid(0, 0);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // Opened after chdir, so the relative names land in cwd.
        const int out = open("batch.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("batch.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // Must follow dup2: it closes the two originals along with every descriptor inherited from
        // the harness, leaving only 0, 1 and 2.
        close_range(3, ~0U, 0);
        setenv("VELMORA_KEYFILE_PASSWORD", kPasswordHex, 1);
        // Removes an inherited file setting, so that the child has a single source for the
        // password.
        unsetenv("VELMORA_KEYFILE_PASSWORD_FILE");
        execv(c_argv[0], c_argv.data());
        // _exit leaves out the exit handlers and stream buffers copied from the parent, which
        // would otherwise run or be written a second time.
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

}  // namespace vtest
