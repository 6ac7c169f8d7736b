// What nobody else can do to a run: hold its outputs' lock, squat its lock
// directory, or keep it waiting for ever; and the warnings about key and
// password files that other users may change or read.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "e2e_support.h"

using namespace vtest;

namespace {

// The batch of this variant that stops itself between its checks and its
// first write (tests/support/batch_paused.cpp).
std::string paused_batch(const Variant& variant) {
#ifdef VELMORA_BATCH_PAUSED_STATIC
    if (variant.name == "static") return VELMORA_BATCH_PAUSED_STATIC;
#endif
    return variant.name == "shared" ? VELMORA_BATCH_PAUSED_SHARED : "";
}

class LocksE2E : public E2ETest {
protected:
    void SetUp() override {
        write_fleet_ground("profile.xml");
        mkdir(path("locks").c_str(), 0700);
        write("phones.csv", "output,SipUser\nout/a.bin,4922100001\n");
    }

    // The program started in the test's directory with its output and
    // errors in batch.out and batch.err, in a process group of its own.
    pid_t start(const std::string& program, const std::vector<std::string>& args) const {
        return start_batch(program, dir.path(), args);
    }
};

// Whoever may read an output directory may flock it; that no longer holds
// a run up (the run's lock is a file of its own lock directory).
TEST_P(LocksE2E, DirectoryFlockedByAReaderHoldsNothingUp) {
    const int fd = open(path("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const RunResult r = batch_with_password({"profile.xml", "phones.csv", "-s", "-lockdir", "locks"});
    close(fd);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read("out/a.bin").size(), 496u);
    // One lock file, the user's alone.
    const std::vector<std::string> locks = list_dir(path("locks"));
    ASSERT_EQ(locks.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(path("locks/" + locks[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Another run holds the lock (paused after its checks): a second run is
// refused with the holder's pid, and -waitlimit ends a wait with status 2
// once its time is out, writing nothing.
TEST_P(LocksE2E, HeldLockNamesItsHolderAndWaitingEnds) {
    const std::string program = paused_batch(GetParam());
    ASSERT_FALSE(program.empty());
    const pid_t first = start(program, {"profile.xml", "phones.csv", "-s", "-lockdir", "locks"});
    ASSERT_GT(first, 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, WUNTRACED), first);
    ASSERT_TRUE(WIFSTOPPED(status)) << read("batch.err");

    write("two.csv", "output,SipUser\nout/b.bin,4922100002\n");
    const std::string held = "Device table 'two.csv', line 2: the directory of the output 'out/b.bin' is being written "
                             "by another velmora_profile_batch run (pid " + std::to_string(first) + ")";
    // The wait ends at its limit: not before it, and (where no checker slows
    // the program down) not long after it either: a run that waits takes at
    // most 1.6 seconds more than the run refused at once (the same checks
    // before the lock), however busy the machine.
    const bool timed = !under_wrapper() && !kSanitizedBuild;
    double refused_at_once = 0;
    const struct {
        std::vector<std::string> options;
        std::string err;
        double min_seconds;
        double max_seconds;  // 0: no bound
    } cases[] = {
        {{}, held + "; -wait waits for it to end\n", 0, 0},
        {{"-wait", "-waitlimit", "1"},
         "Device table 'two.csv', line 2: the directory of the output 'out/b.bin' is still being written by another "
         "velmora_profile_batch run after 1 seconds of waiting (-waitlimit)\n",
         1, 1.6},
        {{"-waitlimit", "2"},
         "Device table 'two.csv', line 2: the directory of the output 'out/b.bin' is still being written by another "
         "velmora_profile_batch run after 2 seconds of waiting (-waitlimit)\n",
         2, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"profile.xml", "two.csv", "-lockdir", "locks"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto begin = std::chrono::steady_clock::now();
        const RunResult r = batch_with_password(args);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_GE(seconds, c.min_seconds * 0.95);
        if (c.options.empty()) refused_at_once = seconds;
        if (timed && c.max_seconds > 0) {
            EXPECT_LT(seconds - refused_at_once, c.max_seconds) << "the run refused at once took " << refused_at_once;
        }
        EXPECT_FALSE(file_exists(path("out/b.bin")));
    }
    // Another lock directory is another user's set of locks: a run there is
    // not held up.
    mkdir(path("other-locks").c_str(), 0700);
    const RunResult elsewhere = batch_with_password({"profile.xml", "two.csv", "-s", "-lockdir", "other-locks"});
    EXPECT_EQ(elsewhere.exit_status, 0) << elsewhere.describe();
    kill(first, SIGCONT);
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read("batch.err");
}

// -waitlimit's number, and -lockdir's directory, are read strictly.
TEST_P(LocksE2E, LockOptionsRefused) {
    write("file", "");
    mkdir(path("open").c_str(), 0777);
    chmod(path("open").c_str(), 0777);
    ASSERT_EQ(symlink("locks", path("link").c_str()), 0);
    const struct {
        std::vector<std::string> options;
        std::string first_line;
    } cases[] = {
        {{"-waitlimit"}, "-waitlimit takes the number of seconds -wait waits at most, from 1 to 86400; none was given\n"},
        {{"-waitlimit", "0"}, "-waitlimit takes the number of seconds -wait waits at most, from 1 to 86400; not '0'\n"},
        {{"-waitlimit", "86401"},
         "-waitlimit takes the number of seconds -wait waits at most, from 1 to 86400; not '86401'\n"},
        {{"-waitlimit", "-1"}, "-waitlimit takes the number of seconds -wait waits at most, from 1 to 86400; not '-1'\n"},
        {{"-waitlimit", "5s"}, "-waitlimit takes the number of seconds -wait waits at most, from 1 to 86400; not '5s'\n"},
        {{"-lockdir"}, "-lockdir takes the path of the lock directory; none was given\n"},
        {{"-lockdir", "file"}, "Lock directory 'file' is refused: it is not a directory\n"},
        {{"-lockdir", "link"}, "Lock directory 'link' is refused: it is a symbolic link\n"},
        {{"-lockdir", "open"}, "Lock directory 'open' is refused: others may write to it (mode 0777)\n"},
        {{"-lockdir", "no/such"}, "Couldn't make lock directory 'no/such': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.first_line);
        EXPECT_FALSE(file_exists(path("out/a.bin")));
    }
    // A missing lock directory is made, private.
    const RunResult made = batch_with_password({"profile.xml", "phones.csv", "-s", "-lockdir", "new-locks"});
    EXPECT_EQ(made.exit_status, 0) << made.describe();
    struct stat st {};
    ASSERT_EQ(stat(path("new-locks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A user without a home of their own keeps their locks in
// /tmp/velmora_profile_batch-UID; one that someone else made first is
// refused and named. (An unused user id, so that no other test's runs meet
// this one's; the variants take turns.)
TEST_P(LocksE2E, SquattedTmpLockDirectoryRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the batch as another user";
    const std::string uid = "65533";
    const std::string squatted = "/tmp/velmora_profile_batch-" + uid;
    const int turn = open("/tmp/velmora-locks-e2e-squat.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(turn, 0);
    ASSERT_EQ(flock(turn, LOCK_EX), 0);
    chmod(dir.path().c_str(), 0755);
    chmod(path("out").c_str(), 0777);
    rmdir(squatted.c_str());
    ASSERT_EQ(mkdir(squatted.c_str(), 0777), 0);
    chmod(squatted.c_str(), 0777);
    const auto run_as_user = [&] {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                         GetParam().batch_path, "profile.xml", "phones.csv", "-s", "-noencrypt"};
        RunOptions options = with_env(GetParam().env);
        options.env.push_back({"HOME", "/nonexistent"});
        options.cwd = dir.path();
        options.use_wrapper = false;  // a checker would watch setpriv only
        return run_program(argv, options);
    };
    const RunResult refused = run_as_user();
    // Then the user's own, made by the run.
    rmdir(squatted.c_str());
    const RunResult own = run_as_user();
    struct stat st {};
    const bool made = stat(squatted.c_str(), &st) == 0;
    std::string lock_file;
    for (const std::string& name : made ? list_dir(squatted) : std::vector<std::string>{}) {
        lock_file = squatted + "/" + name;
        unlink(lock_file.c_str());
    }
    rmdir(squatted.c_str());
    close(turn);
    if (refused.exit_status != kBatchRefusedStatus && refused.err.find("setpriv") != std::string::npos)
        GTEST_SKIP() << "setpriv cannot run the program as another user here: " << refused.err;
    EXPECT_EQ(refused.exit_status, kBatchRefusedStatus) << refused.describe();
    EXPECT_EQ(refused.err,
              "Lock directory '" + squatted + "' is refused: it belongs to user 0, not to user " + uid + "\n");
    EXPECT_EQ(own.exit_status, 0) << own.describe();
    ASSERT_TRUE(made);
    EXPECT_EQ(st.st_uid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(lock_file.empty());
}

// Key files that others may write and password files that others may read
// or write draw one warning each (judged after following links), in every
// program that reads them; the run goes on.
TEST_P(LocksE2E, WarnsOfSecretFilesOthersMayUse) {
    write("password", std::string(kPasswordHex) + "\n");
    write("profile.bin", "");
    ASSERT_EQ(gen_with_password({"profile.xml", "profile.bin", "-s"}).exit_status, 0);
    const std::string key_warning = "Warning: key file 'key' can be written by other users (mode ";
    const std::string password_warning =
        "Warning: the password file '" + path("password") +
        "' named by VELMORA_KEYFILE_PASSWORD_FILE can be read or written by other users (mode ";
    const struct {
        mode_t key_mode, password_mode;
        bool key_warns, password_warns;
    } modes[] = {
        {0600, 0600, false, false}, {0644, 0400, false, false}, {0444, 0600, false, false},
        {0620, 0640, true, true},   {0602, 0604, true, true},   {0666, 0620, true, true},
        {0664, 0602, true, true},   {0600, 0644, false, true},
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {GetParam().gen_path, {"profile.xml", "out/g.bin", "-s"}},
        {GetParam().dump_path, {"profile.bin"}},
        {GetParam().batch_path, {"profile.xml", "phones.csv", "-s", "-rewrite", "-lockdir", "locks"}},
        {GetParam().key_path, {"check", "key"}},
    };
    for (const auto& m : modes) {
        ASSERT_EQ(chmod(path("key").c_str(), m.key_mode), 0);
        ASSERT_EQ(chmod(path("password").c_str(), m.password_mode), 0);
        char mode_text[16];
        std::string expected;
        if (m.key_warns) {
            std::snprintf(mode_text, sizeof mode_text, "%04o)\n", static_cast<unsigned>(m.key_mode));
            expected += key_warning + mode_text;
        }
        if (m.password_warns) {
            std::snprintf(mode_text, sizeof mode_text, "%04o)\n", static_cast<unsigned>(m.password_mode));
            expected += password_warning + mode_text;
        }
        for (const auto& program : programs) {
            SCOPED_TRACE(program.first + " key " + std::to_string(m.key_mode) + " password " +
                         std::to_string(m.password_mode));
            RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", path("password")}});
            const RunResult r = run_program([&] {
                std::vector<std::string> argv = {program.first};
                argv.insert(argv.end(), program.second.begin(), program.second.end());
                return argv;
            }(), [&] {
                options.cwd = dir.path();
                options.env.insert(options.env.end(), GetParam().env.begin(), GetParam().env.end());
                options.unset_env = {"VELMORA_KEYFILE_PASSWORD"};
                return options;
            }());
            EXPECT_EQ(r.exit_status, 0) << r.describe();
            const std::string err = r.err;
            if (program.first == GetParam().key_path) {
                // The key tool's report is on standard output; the warnings,
                // in the order the files are read, on standard error.
                EXPECT_EQ(r.out.rfind("Key check value: ", 0), 0u) << r.out;
            }
            // The key file is opened before the password is read.
            EXPECT_EQ(err, expected);
        }
    }
    // Judged after the links: a password file mounted as a secret is a link
    // (through ..data) to a file of the mode that counts.
    mkdir(path("secret").c_str(), 0755);
    mkdir(path("secret/..2026").c_str(), 0755);
    write("secret/..2026/password", std::string(kPasswordHex) + "\n");
    ASSERT_EQ(symlink("..2026", path("secret/..data").c_str()), 0);
    ASSERT_EQ(symlink("..data/password", path("secret/password").c_str()), 0);
    ASSERT_EQ(chmod(path("key").c_str(), 0600), 0);
    for (const mode_t mode : {0600, 0644}) {
        ASSERT_EQ(chmod(path("secret/..2026/password").c_str(), mode), 0);
        const RunResult r = gen({"profile.xml", "out/g.bin", "-s"},
                                with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", path("secret/password")}}));
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.err, mode == 0600 ? ""
                                      : "Warning: the password file '" + path("secret/password") +
                                            "' named by VELMORA_KEYFILE_PASSWORD_FILE can be read or written by "
                                            "other users (mode 0644)\n");
    }
    // One warning per file in a run: the key tool reading the same file for
    // both passwords warns once.
    const RunResult check = key({"check", "key"}, with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}}));
    ASSERT_EQ(check.exit_status, 0) << check.describe();
    const std::string kcv = check.out.substr(std::string("Key check value: ").size(), 6);
    ASSERT_EQ(chmod(path("password").c_str(), 0644), 0);
    const RunResult rewrap =
        key({"rewrap", "key", "new.key"}, with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", path("password")},
                                                    {"VELMORA_NEW_KEYFILE_PASSWORD_FILE", path("password")},
                                                    {"VELMORA_KEY_CHECK_VALUE", kcv}}));
    EXPECT_EQ(rewrap.exit_status, 0) << rewrap.describe();
    EXPECT_EQ(rewrap.err, password_warning + "0644)\n");
}

INSTANTIATE_TEST_SUITE_P(Variants, LocksE2E, testing::ValuesIn(variants()), variant_name);

}  // namespace
