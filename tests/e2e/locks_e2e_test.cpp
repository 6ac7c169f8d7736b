// What nobody else can do to a run: hold its outputs' lock, squat its lock
// directory or change the directories on its way, or keep it waiting for
// ever; the lock directory is no output directory; and the key and password
// files that other users may change or read, refused to root and warned of
// to anyone else.

#include <fcntl.h>
#include <pwd.h>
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

// A second local user, and one with a name (but no home of theirs here).
constexpr uid_t kOtherUser = 4242;
constexpr uid_t kNobody = 65534;

// The user whose lock directory in /tmp the tests take turns with (an
// unused id, so that no other test's runs meet these); the variants take
// turns too. The turn is held while the object lives, and the directory is
// gone at its start and its end.
constexpr uid_t kTmpUser = 65533;
class TMP_LOCK_DIR_TURN {
public:
    TMP_LOCK_DIR_TURN() : fd_(open("/tmp/velmora-locks-e2e-squat.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
        clear();
    }
    ~TMP_LOCK_DIR_TURN() {
        clear();
        if (fd_ >= 0) close(fd_);
    }
    TMP_LOCK_DIR_TURN(const TMP_LOCK_DIR_TURN&) = delete;
    TMP_LOCK_DIR_TURN& operator=(const TMP_LOCK_DIR_TURN&) = delete;
    static std::string path() { return "/tmp/velmora_profile_batch-" + std::to_string(kTmpUser); }
    static void clear() {
        for (const std::string& name : list_dir(path())) unlink((path() + "/" + name).c_str());
        rmdir(path().c_str());
    }

private:
    int fd_;
};

class LocksE2E : public E2ETest {
protected:
    void SetUp() override {
        write_fleet_ground("profile.xml");
        mkdir(path("locks").c_str(), 0700);
        write("phones.csv", "output,SipUser\nout/a.bin,4922100001\n");
    }

    // How this variant's programs name a user: the static ones have no name
    // service.
    std::string uid_text(uid_t uid) const {
        std::string text = "uid " + std::to_string(uid);
        if (GetParam().name == "static") return text;
        if (const passwd* pw = getpwuid(uid)) text += std::string(" (") + pw->pw_name + ")";
        return text;
    }
    // The command a refusal gives root to run the batch as that user.
    std::string sudo_text(uid_t uid) const {
        const passwd* pw = GetParam().name == "static" ? nullptr : getpwuid(uid);
        return "sudo -u " + (pw != nullptr ? std::string(pw->pw_name) : "'#" + std::to_string(uid) + "'");
    }
    // A directory made with exactly this mode, given to owner.
    void make_dir(const std::string& name, mode_t mode, uid_t owner = 0) const {
        ASSERT_EQ(mkdir(path(name).c_str(), mode), 0) << name;
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0) << name;
        ASSERT_EQ(chown(path(name).c_str(), owner, owner), 0) << name;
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

// Every directory on the lock directory's path is one that only the run's
// user and root can change (a sticky one keeps their entries): otherwise
// another user could rename the lock directory away during a run, and a
// second run would lock a fresh one and run beside the first. A refusal
// names the place, its owner and its mode, and tells root which user to run
// as; nothing is made, and the lock directory itself keeps its own rule.
TEST_P(LocksE2E, LockDirectoryPathKeptFromOthers) {
    if (geteuid() != 0) GTEST_SKIP() << "giving directories to other users takes root";
    make_dir("theirs", 0755, kOtherUser);
    make_dir("svc", 0755);
    make_dir("svc/locks", 0700, kNobody);
    make_dir("group", 0775);
    make_dir("open", 0777);
    make_dir("deep", 0755, kOtherUser);
    make_dir("deep/sub", 0755);
    make_dir("sticky", 01777);
    make_dir("sticky/theirs", 0700, kOtherUser);
    make_dir("sticky/mine", 0700);
    ASSERT_EQ(symlink("../out", path("sticky/planted").c_str()), 0);
    ASSERT_EQ(lchown(path("sticky/planted").c_str(), kOtherUser, kOtherUser), 0);
    const std::string root = uid_text(0);
    const struct {
        std::string lockdir;
        std::string err;  // "": the run goes on
    } cases[] = {
        {"theirs/locks", "'theirs', which holds 'theirs/locks', is owned by " + uid_text(kOtherUser) +
                             ", mode 0755; run the batch as that user (" + sudo_text(kOtherUser) + ")"},
        {path("theirs/locks"), "'" + path("theirs") + "', which holds '" + path("theirs/locks") + "', is owned by " +
                                   uid_text(kOtherUser) + ", mode 0755; run the batch as that user (" +
                                   sudo_text(kOtherUser) + ")"},
        {"deep/sub/locks", "'deep', which holds 'deep/sub', is owned by " + uid_text(kOtherUser) +
                               ", mode 0755; run the batch as that user (" + sudo_text(kOtherUser) + ")"},
        // A service user's lock directory, run by hand as root.
        {"svc/locks", "it belongs to user 65534, not to user 0; run the batch as that user (" + sudo_text(kNobody) +
                          ")"},
        {"sticky/theirs", "it belongs to user 4242, not to user 0; run the batch as that user (" +
                              sudo_text(kOtherUser) + ")"},
        {"group/locks", "'group', which holds 'group/locks', can be written by its group (mode 0775, owner " + root +
                            "; chmod g-w group takes that away)"},
        {"open/locks", "'open', which holds 'open/locks', can be written by others without the sticky bit (mode "
                       "0777, owner " + root + ")"},
        {"sticky/planted/locks", "'sticky/planted' is a symbolic link owned by " + uid_text(kOtherUser) +
                                     " in a directory others can write"},
        {"sticky/mine", ""},
        {"sticky/new", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lockdir);
        const bool existed = file_exists(path(c.lockdir));
        const RunResult r = batch_with_password({"profile.xml", "phones.csv", "-s", "-lockdir", c.lockdir});
        EXPECT_EQ(r.out, "");
        if (c.err.empty()) {
            EXPECT_EQ(r.exit_status, 0) << r.describe();
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(list_dir(path(c.lockdir)).size(), 1u) << "the lock file";
            unlink(path("out/a.bin").c_str());
            continue;
        }
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.err, "Lock directory '" + c.lockdir + "' is refused: " + c.err + "\n");
        EXPECT_FALSE(file_exists(path("out/a.bin")));
        EXPECT_EQ(file_exists(path(c.lockdir)), existed) << "nothing is made";
    }
}

// The same rule for an ordinary user: their own directories and root's are
// theirs to trust, another user's are not, and no command is suggested.
TEST_P(LocksE2E, LockDirectoryPathOfAnOrdinaryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "running the batch as another user takes root (setpriv)";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(path("out").c_str(), kOtherUser, kOtherUser), 0);
    make_dir("root", 0755);
    make_dir("root/locks", 0700, kOtherUser);
    make_dir("mine", 0755, kOtherUser);
    make_dir("nobodys", 0755, kNobody);
    make_dir("nobodys/locks", 0700, kOtherUser);
    make_dir("open", 0777);
    make_dir("open/locks", 0700, kOtherUser);
    const struct {
        std::string lockdir;
        std::string err;
    } cases[] = {
        {"root/locks", ""},
        {"mine/locks", ""},
        {"nobodys/locks", "'nobodys', which holds 'nobodys/locks', is owned by " + uid_text(kNobody) + ", mode 0755"},
        {"open/locks", "'open', which holds 'open/locks', can be written by others without the sticky bit (mode "
                       "0777, owner " + uid_text(0) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lockdir);
        std::string skip;
        const RunResult r =
            batch_as_user(kOtherUser, {"profile.xml", "phones.csv", "-s", "-noencrypt", "-lockdir", c.lockdir}, &skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        EXPECT_EQ(r.out, "");
        if (c.err.empty()) {
            EXPECT_EQ(r.exit_status, 0) << r.describe();
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(list_dir(path(c.lockdir)).size(), 1u) << "the lock file";
            unlink(path("out/a.bin").c_str());
            continue;
        }
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.err, "Lock directory '" + c.lockdir + "' is refused: " + c.err + "\n");
        EXPECT_FALSE(file_exists(path("out/a.bin")));
        EXPECT_TRUE(list_dir(path(c.lockdir)).empty());
    }
}

// The lock directory is never an output directory, by whatever path a row
// reaches it, nor -prune's: a profile there could take a lock file's place,
// and a run beside this one would then lock another file. Every row that
// writes there is named (ten, then a count), and nothing is written.
TEST_P(LocksE2E, LockDirectoryIsNoOutputDirectory) {
    ASSERT_EQ(symlink("locks", path("lk").c_str()), 0);
    write("mixed.csv", "output,SipUser\nout/a.bin,4922100001\nlocks/b.bin,4922100002\nlk/c.bin,4922100003\n");
    std::string many = "output,SipUser\n";
    std::string many_err;
    for (int i = 0; i < 11; ++i) {
        const std::string out = "locks/p" + std::to_string(i) + ".bin";
        many += out + "," + std::to_string(4922100010 + i) + "\n";
        if (i < 10)
            many_err += "Device table 'many.csv', line " + std::to_string(i + 2) + ": the output '" + out +
                        "' is in the lock directory 'locks', which holds locks, never profiles\n";
    }
    write("many.csv", many);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"profile.xml", "mixed.csv", "-s", "-lockdir", "locks"},
         "Device table 'mixed.csv', line 3: the output 'locks/b.bin' is in the lock directory 'locks', which holds "
         "locks, never profiles\n"
         "Device table 'mixed.csv', line 4: the output 'lk/c.bin' is in the lock directory 'locks', which holds "
         "locks, never profiles\n"},
        {{"profile.xml", "mixed.csv", "-s", "-lockdir", path("locks")},
         "Device table 'mixed.csv', line 3: the output 'locks/b.bin' is in the lock directory '" + path("locks") +
             "', which holds locks, never profiles\n"
             "Device table 'mixed.csv', line 4: the output 'lk/c.bin' is in the lock directory '" +
             path("locks") + "', which holds locks, never profiles\n"},
        {{"profile.xml", "many.csv", "-s", "-lockdir", "locks"},
         many_err + "Device table 'many.csv': 1 more of these, not shown\n"},
        {{"profile.xml", "phones.csv", "-s", "-lockdir", "locks", "-prune", "lk"},
         "-prune 'lk': the directory is the lock directory 'locks', which holds locks, never profiles\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const RunResult r = batch_with_password(c.args);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(list_dir(path("out")).empty()) << "nothing is written";
        EXPECT_TRUE(list_dir(path("locks")).empty()) << "nothing is written, nothing is locked";
    }
}

// A user other than root whose home is not theirs keeps the lock directory
// in their runtime directory (XDG_RUNTIME_DIR) when that is theirs with mode
// 0700, before /tmp; a home of theirs comes first still.
TEST_P(LocksE2E, RuntimeDirectoryStandsInForTmp) {
    if (geteuid() != 0) GTEST_SKIP() << "running the batch as another user takes root (setpriv)";
    const TMP_LOCK_DIR_TURN turn;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(path("out").c_str(), 0777), 0);
    make_dir("run", 0700, kTmpUser);
    make_dir("run-open", 0755, kTmpUser);
    make_dir("run-root", 0700);
    make_dir("home", 0755, kTmpUser);
    const struct {
        std::string home;
        std::string runtime;
        std::string lock_dir;  // where the run keeps its lock
    } cases[] = {
        {"/nonexistent", path("run"), path("run/velmora_profile_batch")},
        {"/nonexistent", path("run") + "/", path("run/velmora_profile_batch")},
        {"/nonexistent", path("run-open"), TMP_LOCK_DIR_TURN::path()},
        {"/nonexistent", path("run-root"), TMP_LOCK_DIR_TURN::path()},
        {"/nonexistent", "run", TMP_LOCK_DIR_TURN::path()},
        {path("home"), path("run"), path("home/.cache/velmora_profile_batch")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home + " " + c.runtime);
        RunOptions options = with_env({{"HOME", c.home}, {"XDG_RUNTIME_DIR", c.runtime}});
        std::string skip;
        const RunResult r = as_user(kTmpUser, GetParam().batch_path, {"profile.xml", "phones.csv", "-s", "-noencrypt"},
                                    &skip, "--clear-groups", options);
        if (!skip.empty()) GTEST_SKIP() << skip;
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        struct stat st {};
        ASSERT_EQ(lstat(c.lock_dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, kTmpUser);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(list_dir(c.lock_dir).size(), 1u) << "the lock file";
        for (const std::string& other : {path("run/velmora_profile_batch"), TMP_LOCK_DIR_TURN::path(),
                                         path("home/.cache/velmora_profile_batch")})
            if (other != c.lock_dir) {
                EXPECT_FALSE(file_exists(other)) << other;
            }
        for (const std::string& name : list_dir(c.lock_dir)) unlink((c.lock_dir + "/" + name).c_str());
        rmdir(c.lock_dir.c_str());
    }
}

// A key file or password file that another user owns, or whose name sits
// in a directory others can write (its own, or a link's on the way to it;
// a sticky one keeps root's entries), is read by no run as root: every
// program refuses it before it reads it, naming the owner.
TEST_P(LocksE2E, SecretFilesOthersCanChangeRefusedToRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to other users takes root";
    write_secret("password", std::string(kPasswordHex) + "\n");
    ASSERT_EQ(gen_with_password({"profile.xml", "profile.bin", "-s"}).exit_status, 0);
    const std::string key = make_key_file(kPasswordHex, kProfileKeyHex);
    make_dir("open", 0777);
    make_dir("group", 0775);
    make_dir("sticky", 01777);
    for (const char* name : {"theirs.key", "open/key", "group/key", "sticky/key", "sticky/theirs.key"})
        write_secret(name, key);
    for (const char* name : {"theirs.key", "sticky/theirs.key"}) ASSERT_EQ(chown(path(name).c_str(), kOtherUser, 0), 0);
    ASSERT_EQ(symlink("open/key", path("to-open").c_str()), 0);
    ASSERT_EQ(symlink("../key", path("open/planted").c_str()), 0);
    ASSERT_EQ(lchown(path("open/planted").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(symlink("../sticky", path("open/planted-dir").c_str()), 0);
    ASSERT_EQ(lchown(path("open/planted-dir").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(symlink("../key", path("sticky/planted").c_str()), 0);
    ASSERT_EQ(lchown(path("sticky/planted").c_str(), kOtherUser, kOtherUser), 0);
    write_secret("theirs.pw", std::string(kPasswordHex) + "\n");
    ASSERT_EQ(chown(path("theirs.pw").c_str(), kOtherUser, kOtherUser), 0);
    write_secret("open/pw", std::string(kPasswordHex) + "\n");
    // A secret as a container's mount has it: links through ..data in a
    // sticky directory of root's, to root's file.
    make_dir("mount", 01777);
    make_dir("mount/..2026", 0755);
    write_secret("mount/..2026/pw", std::string(kPasswordHex) + "\n");
    ASSERT_EQ(symlink("..2026", path("mount/..data").c_str()), 0);
    ASSERT_EQ(symlink("..data/pw", path("mount/pw").c_str()), 0);

    const std::string root = uid_text(0);
    const std::string key_end = "; as root, no key file that other users can change is read\n";
    const std::string pw_end = "; as root, no password file that other users can change is read\n";
    const std::string pw_refused = "The file named by VELMORA_KEYFILE_PASSWORD_FILE is refused: ";
    const struct {
        std::string key;
        std::string password;
        std::string err;  // "": read
    } cases[] = {
        {"key", "password", ""},
        {"sticky/key", "mount/pw", ""},
        {"theirs.key", "password",
         "Refused to read key file 'theirs.key': 'theirs.key' is owned by " + uid_text(kOtherUser) + ", mode 0600" +
             key_end},
        {"sticky/theirs.key", "password",
         "Refused to read key file 'sticky/theirs.key': 'sticky/theirs.key' is owned by " + uid_text(kOtherUser) +
             ", mode 0600" + key_end},
        {"open/key", "password",
         "Refused to read key file 'open/key': 'open', which holds 'open/key', can be written by others without the "
         "sticky bit (mode 0777, owner " + root + ")" + key_end},
        {"group/key", "password",
         "Refused to read key file 'group/key': 'group', which holds 'group/key', can be written by its group (mode "
         "0775, owner " + root + "; chmod g-w group takes that away)" + key_end},
        {"to-open", "password",
         "Refused to read key file 'to-open': 'open', which holds 'open/key', can be written by others without the "
         "sticky bit (mode 0777, owner " + root + ")" + key_end},
        {"open/planted", "password",
         "Refused to read key file 'open/planted': 'open', which holds 'open/planted', can be written by others "
         "without the sticky bit (mode 0777, owner " + root + ")" + key_end},
        {"sticky/planted", "password",
         "Refused to read key file 'sticky/planted': 'sticky/planted' is owned by " + uid_text(kOtherUser) +
             ", mode 0777" + key_end},
        {"open/planted-dir/key", "password",
         "Refused to read key file 'open/planted-dir/key': 'open/planted-dir' is a symbolic link owned by " +
             uid_text(kOtherUser) + " in a directory others can write" + key_end},
        {"key", "theirs.pw",
         pw_refused + "'" + path("theirs.pw") + "' is owned by " + uid_text(kOtherUser) + ", mode 0600" + pw_end},
        {"key", "open/pw",
         pw_refused + "'" + path("open") + "', which holds '" + path("open/pw") +
             "', can be written by others without the sticky bit (mode 0777, owner " + root + ")" + pw_end},
    };
    for (const auto& c : cases) {
        // A password refused ends the loading of the key, as any password
        // that cannot be read does (the key tool reads its password itself).
        const std::string key_not_loaded =
            c.err.rfind(pw_refused, 0) == 0 ? "Fatal Error: Could not load the secret key\n" : "";
        const struct {
            std::string program;
            std::vector<std::string> args;
            int refused_status;
            std::string err;
        } programs[] = {
            {GetParam().gen_path, {"profile.xml", "out/g.bin", "-s", "-key", c.key}, 1, c.err + key_not_loaded},
            {GetParam().dump_path, {"profile.bin", "-key", c.key}, 1, c.err + key_not_loaded},
            {GetParam().batch_path, {"profile.xml", "phones.csv", "-s", "-rewrite", "-lockdir", "locks", "-key", c.key},
             kBatchRefusedStatus, c.err + key_not_loaded},
            {GetParam().key_path, {"check", c.key}, 1, c.err},
        };
        for (const auto& program : programs) {
            SCOPED_TRACE(program.program + " " + c.key + " " + c.password);
            std::vector<std::string> argv = {program.program};
            argv.insert(argv.end(), program.args.begin(), program.args.end());
            RunOptions options = with_env(GetParam().env);
            options.env.push_back({"VELMORA_KEYFILE_PASSWORD_FILE", path(c.password)});
            options.unset_env = {"VELMORA_KEYFILE_PASSWORD"};
            options.cwd = dir.path();
            const RunResult r = run_program(argv, options);
            EXPECT_EQ(r.err, program.err);
            if (c.err.empty()) {
                EXPECT_EQ(r.exit_status, 0) << r.describe();
                continue;
            }
            EXPECT_EQ(r.exit_status, program.refused_status) << r.describe();
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(file_exists(path("out/a.bin")));
        }
        unlink(path("out/a.bin").c_str());
    }
}

// Any other user is warned of such a file, once per file in a run (after
// the warning of a mode that lets others at it), and the run goes on; a
// file of root's is trusted as the user's own.
TEST_P(LocksE2E, SecretFilesOthersCanChangeWarnAnOrdinaryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "running the programs as another user takes root (setpriv)";
    ASSERT_EQ(gen_with_password({"profile.xml", "profile.bin", "-s"}).exit_status, 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(path("out").c_str(), kOtherUser, kOtherUser), 0);
    make_dir("ulocks", 0700, kOtherUser);
    make_dir("open", 0777);
    const std::string key_file = make_key_file(kPasswordHex, kProfileKeyHex);
    const std::string password = std::string(kPasswordHex) + "\n";
    // Root's key file, which the user may read, and the user's own password
    // file: nothing to warn of.
    ASSERT_EQ(chmod(path("key").c_str(), 0644), 0);
    write_secret("mine.pw", password);
    ASSERT_EQ(chown(path("mine.pw").c_str(), kOtherUser, kOtherUser), 0);
    write("nobodys.key", key_file);
    ASSERT_EQ(chown(path("nobodys.key").c_str(), kNobody, kNobody), 0);
    write("open/key", key_file);
    write("nobodys.pw", password);
    ASSERT_EQ(chown(path("nobodys.pw").c_str(), kNobody, kNobody), 0);
    const std::string key_warning = "Warning: key file 'nobodys.key' can be changed by other users: 'nobodys.key' is "
                                    "owned by " + uid_text(kNobody) + ", mode 0644\n";
    const std::string pw_named =
        "Warning: the password file '" + path("nobodys.pw") + "' named by VELMORA_KEYFILE_PASSWORD_FILE can be ";
    const std::string pw_warnings = pw_named + "read or written by other users (mode 0644)\n" + pw_named +
                                    "changed by other users: '" + path("nobodys.pw") + "' is owned by " +
                                    uid_text(kNobody) + ", mode 0644\n";
    const struct {
        std::string key;
        std::string password;
        std::string err;
    } cases[] = {
        {"key", "mine.pw", ""},
        {"nobodys.key", "mine.pw", key_warning},
        {"open/key", "mine.pw",
         "Warning: key file 'open/key' can be changed by other users: 'open', which holds 'open/key', can be written "
         "by others without the sticky bit (mode 0777, owner " + uid_text(0) + ")\n"},
        {"key", "nobodys.pw", pw_warnings},
        {"nobodys.key", "nobodys.pw", key_warning + pw_warnings},
    };
    for (const auto& c : cases) {
        const struct {
            std::string program;
            std::vector<std::string> args;
        } programs[] = {
            {GetParam().gen_path, {"profile.xml", "out/g.bin", "-s", "-key", c.key}},
            {GetParam().dump_path, {"profile.bin", "-key", c.key}},
            {GetParam().batch_path, {"profile.xml", "phones.csv", "-s", "-rewrite", "-lockdir", "ulocks", "-key", c.key}},
            {GetParam().key_path, {"check", c.key}},
        };
        for (const auto& program : programs) {
            SCOPED_TRACE(program.program + " " + c.key + " " + c.password);
            RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", path(c.password)}});
            options.unset_env = {"VELMORA_KEYFILE_PASSWORD"};
            std::string skip;
            const RunResult r = as_user(kOtherUser, program.program, program.args, &skip, "--clear-groups", options);
            if (!skip.empty()) GTEST_SKIP() << skip;
            EXPECT_EQ(r.exit_status, 0) << r.describe();
            EXPECT_EQ(r.err, c.err);
        }
    }
    // One warning per file in a run: the key tool reading the same file for
    // both passwords warns of it once.
    const RunResult check = key({"check", "key"}, with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}}));
    ASSERT_EQ(check.exit_status, 0) << check.describe();
    const std::string kcv = check.out.substr(std::string("Key check value: ").size(), 6);
    RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD_FILE", path("nobodys.pw")},
                                   {"VELMORA_NEW_KEYFILE_PASSWORD_FILE", path("nobodys.pw")},
                                   {"VELMORA_KEY_CHECK_VALUE", kcv}});
    options.unset_env = {"VELMORA_KEYFILE_PASSWORD"};
    std::string skip;
    const RunResult rewrap =
        as_user(kOtherUser, GetParam().key_path, {"rewrap", "nobodys.key", "out/new.key"}, &skip, "--clear-groups",
                options);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(rewrap.exit_status, 0) << rewrap.describe();
    EXPECT_EQ(rewrap.err, key_warning + pw_warnings);
}

INSTANTIATE_TEST_SUITE_P(Variants, LocksE2E, testing::ValuesIn(variants()), variant_name);

}  // namespace
