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

}  // namespace
