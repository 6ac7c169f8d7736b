// The comparison that leaves a target holding its profile untouched.

#include "batch/profile_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "run_program.h"

namespace {

// Only a regular file of the same size and the very bytes holds a profile;
// a link is not followed (the file a row writes through a link is compared
// by its own name).
TEST(FileHoldsTest, SizeThenBytes) {
    const vtest::TempDir dir;
    const std::string profile = std::string("\x01\x02profile\0bytes", 15) + std::string(70000, 'p');
    vtest::write_file(dir / "same", profile);
    vtest::write_file(dir / "longer", profile + "x");
    vtest::write_file(dir / "shorter", profile.substr(1));
    std::string last_differs = profile;
    last_differs.back() = 'q';
    vtest::write_file(dir / "last-differs", last_differs);
    vtest::write_file(dir / "empty", "");
    ASSERT_EQ(symlink("same", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    struct Case {
        const char* name;
        const std::string& bytes;
        bool holds;
    };
    const std::string nothing;
    const Case cases[] = {
        {"same", profile, true},          {"longer", profile, false}, {"shorter", profile, false},
        {"last-differs", profile, false}, {"empty", nothing, true},    {"empty", profile, false},
        {"link", profile, false},         {"dir", nothing, false},    {"missing", nothing, false},
    };
    for (const Case& c : cases) EXPECT_EQ(bFileHolds(dir_fd, c.name, c.bytes), c.holds) << c.name;
    close(dir_fd);
}

// The file that replaces a target takes its owner, group, mode and set-id
// bits only from a target of the run's user, root or the directory's owner;
// another user's gives a file of the run's, its permission bits less set-id
// bits and group and other write.
TEST(ReplacingModeTest, ByTheTargetsOwner) {
    const uid_t user = 1000, dir_owner = 1001, other = 1002;
    struct Case {
        const char* what;
        bool replaces;
        uid_t uid;
        mode_t mode;
        MODE_SOURCE source;
        mode_t want_mode;
    };
    const Case cases[] = {
        {"nothing replaced", false, other, 04777, MODE_SOURCE::UMASK, 0666},
        {"the user's", true, user, 04775, MODE_SOURCE::TARGET, 04775},
        {"root's", true, 0, 02755, MODE_SOURCE::TARGET, 02755},
        {"the directory owner's", true, dir_owner, 06664, MODE_SOURCE::TARGET, 06664},
        {"another user's, set-id and group write", true, other, 06775, MODE_SOURCE::FIXED, 0755},
        {"another user's, others may write", true, other, 0666, MODE_SOURCE::FIXED, 0644},
        {"another user's, private", true, other, 0600, MODE_SOURCE::FIXED, 0600},
        {"another user's, sticky", true, other, 01644, MODE_SOURCE::FIXED, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FILE_MODE mode = stReplacingMode(c.replaces, c.mode, c.uid, 33, dir_owner, user, 022);
        EXPECT_EQ(static_cast<int>(mode.eSource), static_cast<int>(c.source));
        EXPECT_EQ(mode.iMode, c.want_mode);
        EXPECT_EQ(mode.iUmask, 022u);
        if (c.source == MODE_SOURCE::TARGET) {
            EXPECT_EQ(mode.iUid, c.uid);
            EXPECT_EQ(mode.iGid, 33u);
        }
    }
}

}  // namespace
