// The outputs' places and the locks on their directories: the directory a
// path names, each row's file name there, two runs over one directory
// meeting at its lock, and where the locks are.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "batch/batch_run.h"
#include "batch/directory_locks.h"
#include "batch/output_places.h"
#include "common/path_split.h"
#include "run_program.h"

namespace {

// The directory an output path names, where its directory handle is opened.
TEST(OutputPlaces, DirectoryOfAPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"phone.prof", "."},      {"/phone.prof", "/"},         {"out/phone.prof", "out"},
        {"/a/b/phone.prof", "/a/b"}, {"out/", "out"},           {"./x", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(stSplitPath(c.first).sDir, c.second) << c.first;
}

// A run of one row whose output is in sDir, with that directory's handle
// open as the output check leaves it.
struct OneRowRun {
    BATCH_RUN run;
    // The lock files of the tests' runs, apart from any real run's.
    static const std::string& lock_dir() {
        static const vtest::TempDir dir;
        return dir.path();
    }
    OneRowRun(const std::string& sDir, bool bShared, bool bWait) {
        run.stOptions.pcLockDir = lock_dir().c_str();
        std::string text = "output\n" + sDir + "/phone.prof\n";
        std::string error;
        EXPECT_EQ(iParseDeviceTable(&text, &run.stRows, &error), 0) << error;
        run.stOptions.pcTableName = "fleet.csv";
        run.stOptions.bDryRun = bShared;
        run.stOptions.bWaitForLocks = bWait;
        run.stPlaces.viDirFds.push_back(open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        run.stPlaces.vuiRowDir.assign(1, 0);
    }
};

TEST(OutputPlaces, RowFileNameIsTheLastPartOrTheLinkTarget) {
    const vtest::TempDir dir;
    OneRowRun one(dir.path(), false, false);
    EXPECT_STREQ(pcOutputName(one.run, 0), "phone.prof");
    one.run.stPlaces.mLinkTargets.emplace(0, "real.prof");
    EXPECT_STREQ(pcOutputName(one.run, 0), "real.prof");
}

TEST(DirectoryLocks, ExclusiveExcludesEveryOtherRun) {
    const struct {
        bool bFirstShared, bSecondShared;
        DIR_LOCKS eSecond;
    } cases[] = {
        {true, true, DIR_LOCKS::HELD},
        {true, false, DIR_LOCKS::REFUSED},
        {false, true, DIR_LOCKS::REFUSED},
        {false, false, DIR_LOCKS::REFUSED},
    };
    for (const auto& c : cases) {
        const vtest::TempDir dir;
        OneRowRun first(dir.path(), c.bFirstShared, false);
        OneRowRun second(dir.path(), c.bSecondShared, false);
        ASSERT_EQ(eLockOutputDirectories(&first.run), DIR_LOCKS::HELD);
        testing::internal::CaptureStderr();
        EXPECT_EQ(eLockOutputDirectories(&second.run), c.eSecond);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.eSecond == DIR_LOCKS::REFUSED) {
            // The holder is alive (this process): it is named.
            EXPECT_EQ(err, "Device table 'fleet.csv', line 2: the directory of the output '" + dir.path() +
                               "/phone.prof' is being written by another velmora_profile_batch run (pid " +
                               std::to_string(getpid()) + "); -wait waits for it to end\n");
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(DirectoryLocks, WaitingHoldsNothingAndAsksForAnotherCheck) {
    const vtest::TempDir dir;
    OneRowRun first(dir.path(), false, false);
    OneRowRun second(dir.path(), false, true);
    ASSERT_EQ(eLockOutputDirectories(&first.run), DIR_LOCKS::HELD);
    DIR_LOCKS eSecond = DIR_LOCKS::HELD;
    std::thread waiter([&] { eSecond = eLockOutputDirectories(&second.run); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.run.stPlaces.vClose();  // the first run ends
    waiter.join();
    EXPECT_EQ(eSecond, DIR_LOCKS::WAITED);
    EXPECT_TRUE(second.run.stPlaces.viDirFds.empty());
    EXPECT_TRUE(second.run.stPlaces.viLockFds.empty());
}

// The wait has a limit: when it runs out, the run is refused.
TEST(DirectoryLocks, WaitingEndsAtItsLimit) {
    const vtest::TempDir dir;
    OneRowRun first(dir.path(), false, false);
    OneRowRun second(dir.path(), false, true);
    second.run.stOptions.ulWaitLimit = 1;
    ASSERT_EQ(eLockOutputDirectories(&first.run), DIR_LOCKS::HELD);
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(eLockOutputDirectories(&second.run), DIR_LOCKS::REFUSED);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(err, "Device table 'fleet.csv', line 2: the directory of the output '" + dir.path() +
                       "/phone.prof' is still being written by another velmora_profile_batch run after 1 seconds of "
                       "waiting (-waitlimit)\n");
}

// Whoever can read an output directory can flock it: that holds no run up,
// since the lock is a file of the run's own lock directory.
TEST(DirectoryLocks, LockOnTheDirectoryItselfHoldsNothingUp) {
    const vtest::TempDir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    OneRowRun run(dir.path(), false, false);
    EXPECT_EQ(eLockOutputDirectories(&run.run), DIR_LOCKS::HELD);
    EXPECT_EQ(run.run.stPlaces.viLockFds.size(), 1u);
    close(fd);
}

// A lock whose record names no live process (a run that ended without its
// lock being taken since, or a record that is not one) is refused in the
// neutral words.
TEST(DirectoryLocks, HolderNamedOnlyWhenAlive) {
    const vtest::TempDir dir;
    OneRowRun first(dir.path(), false, false);
    ASSERT_EQ(eLockOutputDirectories(&first.run), DIR_LOCKS::HELD);
    ASSERT_EQ(first.run.stPlaces.viLockFds.size(), 1u);
    const int lock = first.run.stPlaces.viLockFds[0];
    for (const std::string& record : {std::string("2147483646 1\n"), std::to_string(getpid()) + " 1\n",
                                     std::string("garbage\n"), std::string()}) {
        ASSERT_EQ(ftruncate(lock, 0), 0);
        ASSERT_EQ(pwrite(lock, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
        OneRowRun second(dir.path(), true, false);
        testing::internal::CaptureStderr();
        EXPECT_EQ(eLockOutputDirectories(&second.run), DIR_LOCKS::REFUSED);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Device table 'fleet.csv', line 2: the directory of the output '" + dir.path() +
                      "/phone.prof' is being written by another velmora_profile_batch run; -wait waits for it to "
                      "end\n")
            << record;
    }
    // The lock file is the user's alone, named by the directory's device
    // and inode.
    struct stat st {}, out {};
    ASSERT_EQ(fstat(lock, &st), 0);
    ASSERT_EQ(stat(dir.path().c_str(), &out), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string name = OneRowRun::lock_dir() + "/" + std::to_string(out.st_dev) + "-" +
                             std::to_string(out.st_ino) + ".lock";
    struct stat named {};
    ASSERT_EQ(stat(name.c_str(), &named), 0) << name;
    EXPECT_EQ(named.st_ino, st.st_ino);
}

TEST(LockDirectory, DefaultForEachUser) {
    const struct {
        uid_t uid;
        const char* home;
        bool theirs;
        const char* runtime;  // XDG_RUNTIME_DIR
        bool runtime_theirs;
        const char* expected;
    } cases[] = {
        {0, "/root", true, nullptr, false, "/run/velmora_profile_batch"},
        {0, nullptr, false, "/run/user/0", true, "/run/velmora_profile_batch"},
        {1000, "/home/u", true, nullptr, false, "/home/u/.cache/velmora_profile_batch"},
        {1000, "/home/u//", true, nullptr, false, "/home/u/.cache/velmora_profile_batch"},
        {1000, "/", true, nullptr, false, "/.cache/velmora_profile_batch"},
        // The home's cache comes before the runtime directory, which only
        // stands in for /tmp.
        {1000, "/home/u", true, "/run/user/1000", true, "/home/u/.cache/velmora_profile_batch"},
        {1000, "/home/u", false, "/run/user/1000", true, "/run/user/1000/velmora_profile_batch"},
        {1000, nullptr, false, "/run/user/1000/", true, "/run/user/1000/velmora_profile_batch"},
        // A home that is not theirs, none, or not an absolute path, and no
        // runtime directory of theirs: /tmp.
        {1000, "/home/u", false, nullptr, false, "/tmp/velmora_profile_batch-1000"},
        {1000, nullptr, false, "/run/user/1000", false, "/tmp/velmora_profile_batch-1000"},
        {1000, nullptr, false, "run/user/1000", true, "/tmp/velmora_profile_batch-1000"},
        {1000, "", true, "", true, "/tmp/velmora_profile_batch-1000"},
        {1000, "home/u", true, nullptr, false, "/tmp/velmora_profile_batch-1000"},
        {65534, "/nonexistent", false, nullptr, false, "/tmp/velmora_profile_batch-65534"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sDefaultLockDir(c.uid, c.home, c.theirs, c.runtime, c.runtime_theirs), c.expected)
            << c.uid << " " << (c.home != nullptr ? c.home : "(none)") << " "
            << (c.runtime != nullptr ? c.runtime : "(none)");
}

TEST(LockDirectory, OnlyTheUsersOwnPrivateDirectory) {
    const struct {
        mode_t mode;
        uid_t owner;
        const char* problem;
    } cases[] = {
        {S_IFDIR | 0700, 1000, ""},
        {S_IFDIR | 0755, 1000, ""},
        {S_IFDIR | 01700, 1000, ""},
        {S_IFDIR | 0770, 1000, "others may write to it (mode 0770)"},
        {S_IFDIR | 0702, 1000, "others may write to it (mode 0702)"},
        {S_IFDIR | 01777, 1000, "others may write to it (mode 1777)"},
        {S_IFDIR | 0700, 0, "it belongs to user 0, not to user 1000"},
        {S_IFDIR | 0700, 1001, "it belongs to user 1001, not to user 1000"},
        {S_IFLNK | 0777, 1000, "it is a symbolic link"},
        {S_IFREG | 0600, 1000, "it is not a directory"},
    };
    for (const auto& c : cases) {
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.owner;
        EXPECT_EQ(sLockDirProblem(st, 1000), c.problem) << std::oct << c.mode << " " << c.owner;
    }
}

// A lock directory that is not the user's own is refused and named, and the
// run locks nothing.
TEST(LockDirectory, SquattedOneRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    const vtest::TempDir dir, squatted;
    ASSERT_EQ(chown(squatted.path().c_str(), 65534, 65534), 0);
    OneRowRun run(dir.path(), false, false);
    run.run.stOptions.pcLockDir = squatted.path().c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(eLockOutputDirectories(&run.run), DIR_LOCKS::REFUSED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Lock directory '" + squatted.path() +
                  "' is refused: it belongs to user 65534, not to user 0; run the batch as that user (sudo -u "
                  "'#65534')\n");
    EXPECT_TRUE(run.run.stPlaces.viLockFds.empty());
}

}  // namespace
