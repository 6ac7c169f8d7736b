// The outputs' places and the locks on their directories: the directory a
// path names, each row's file name there, and two runs over one directory
// meeting at its lock.

#include <fcntl.h>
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
    OneRowRun(const std::string& sDir, bool bShared, bool bWait) {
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
            EXPECT_EQ(err, "Device table 'fleet.csv', line 2: the directory of the output '" + dir.path() +
                               "/phone.prof' is being written by another velmora_profile_batch run; -wait waits "
                               "for it to end\n");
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
}

}  // namespace
