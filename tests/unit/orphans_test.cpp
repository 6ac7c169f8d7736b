// The pieces of the orphans' handling that are rules of their own: the
// size up to which a file is read as a possible orphan, the numbered names
// a move takes in the prune directory, our temporary names and whether the
// process that made one is gone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "batch/orphans.h"
#include "common/atomic_file.h"

namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

}  // namespace

// 1 MiB, or the largest profile of the run's user or root when that is
// larger, in whole cipher blocks where a form the run reads is encrypted.
TEST(OrphansTest, SizeBound) {
    const struct {
        std::uint64_t largest;
        bool blocks;
        std::uint64_t bound;
    } cases[] = {
        {0, true, MIB},          {700, true, MIB},           {MIB, true, MIB},
        {MIB + 1, true, MIB + 16}, {MIB + 1, false, MIB + 1}, {3 * MIB + 16, true, 3 * MIB + 16},
        {3 * MIB + 17, true, 3 * MIB + 32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uiOrphanBound(c.largest, c.blocks), c.bound) << c.largest << (c.blocks ? " in blocks" : "");
}

// "NAME.~N~" with N from 1 and no leading zero, as the prune directory's
// numbered names are read; anything else is no numbered name of NAME.
TEST(OrphansTest, NumberedNames) {
    const struct {
        const char* name;
        const char* base;
        std::uint64_t number;
    } cases[] = {
        {"p.bin.~1~", "p.bin", 1},
        {"p.bin.~12~", "p.bin", 12},
        {"p.bin.~999999999999999999~", "p.bin", 999999999999999999u},
        {"p.bin.~1~.~2~", "p.bin.~1~", 2},
        {"p.bin.~1~.~2~", "p.bin", 0},
        {"p.bin.~0~", "p.bin", 0},
        {"p.bin.~01~", "p.bin", 0},
        {"p.bin.~~", "p.bin", 0},
        {"p.bin.~1", "p.bin", 0},
        {"p.bin~1~", "p.bin", 0},
        {"p.bin.~-1~", "p.bin", 0},
        {"p.bin.~1a~", "p.bin", 0},
        {"p.bin.~1000000000000000000~", "p.bin", 0},  // 19 digits
        {"q.bin.~1~", "p.bin", 0},
        {"p.bin", "p.bin", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(uiNameNumber(c.name, c.base), c.number) << c.name << " of " << c.base;
    EXPECT_EQ(sNumberedName("p.bin", 7), "p.bin.~7~");
    EXPECT_EQ(uiNameNumber(sNumberedName("p.bin", 123), "p.bin"), 123u);
}

// Our temporary names, as the atomic writer makes them (cut to fit a file
// name too), give their process; other names give none.
TEST(OrphansTest, TemporaryNames) {
    const std::string random = "0123456789abcdef";
    const struct {
        std::string name;
        pid_t pid;
    } cases[] = {
        {".p.bin.velmora-123-" + random, 123},
        {sTempName("p.bin", "4242-" + random), 4242},
        {sTempName(std::string(300, 'x'), "77-" + random), 77},
        {".a.velmora-b.velmora-77-" + random, 77},
        {".p.bin.velmora-2147483647-" + random, 2147483647},
        {"p.bin.velmora-123-" + random, 0},
        {".p.bin.velmora-123-0123456789ABCDEF", 0},
        {".p.bin.velmora-123-0123456789abcde", 0},
        {".p.bin.velmora-123-0123456789abcdef0", 0},
        {".p.bin.velmora-0-" + random, 0},
        {".p.bin.velmora-0123-" + random, 0},
        {".p.bin.velmora-2147483648-" + random, 0},
        {".p.bin.velmora--" + random, 0},
        {".p.bin.velmora-" + random, 0},
        {".p.bin.velmora-12a-" + random, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(iTempNamePid(c.name.c_str()), c.pid) << c.name;
}

// A temporary file counts as left by a stopped run only when it is a
// regular file of the run's user, last changed ten minutes or more before
// the run began.
TEST(OrphansTest, LeftTemporaryFiles) {
    const time_t start = 1700000000;
    const auto file = [](mode_t type, uid_t owner, time_t changed) {
        struct stat st {};
        st.st_mode = type | 0600;
        st.st_uid = owner;
        st.st_mtim.tv_sec = changed;
        return st;
    };
    const struct {
        const char* what;
        struct stat st;
        bool left;
    } cases[] = {
        {"ten minutes old", file(S_IFREG, 1000, start - LEFT_TEMP_AGE), true},
        {"a day old", file(S_IFREG, 1000, start - 86400), true},
        {"a second short of ten minutes", file(S_IFREG, 1000, start - LEFT_TEMP_AGE + 1), false},
        {"changed after the run began", file(S_IFREG, 1000, start + 5), false},
        {"another user's", file(S_IFREG, 1001, start - 86400), false},
        {"root's, for another user's run", file(S_IFREG, 0, start - 86400), false},
        {"a directory", file(S_IFDIR, 1000, start - 86400), false},
        {"a link", file(S_IFLNK, 1000, start - 86400), false},
    };
    for (const auto& c : cases) EXPECT_EQ(bMayBeLeftTemp(c.st, 1000, start), c.left) << c.what;
}

// Whether the process that made a temporary file is gone: an ended process
// is, this one (which started after a file changed a day ago) is another
// by now, and one that started before the file changed may still be
// running (as may an id that cannot be one).
TEST(OrphansTest, MakerOfATemporaryFile) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const time_t now = time(nullptr);
    EXPECT_EQ(eMakerNow(child, now - 3600), MAKER_NOW::GONE);
    EXPECT_EQ(eMakerNow(getpid(), now - 86400), MAKER_NOW::ANOTHER);
    EXPECT_EQ(eMakerNow(getpid(), now + 60), MAKER_NOW::MAYBE_RUNNING);
    EXPECT_EQ(eMakerNow(0, now - 3600), MAKER_NOW::MAYBE_RUNNING);
    EXPECT_EQ(eMakerNow(-1, now - 3600), MAKER_NOW::MAYBE_RUNNING);
}
