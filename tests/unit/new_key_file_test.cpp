// New files written complete or not at all, never over an existing one.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "key/new_key_file.h"
#include "run_program.h"

using namespace vtest;

namespace {

// The names in a directory, but for . and ..
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

}  // namespace

// Both ways of writing: an unnamed file linked in, and a temporary file
// beside the target (where unnamed files are not to be had).
class NewKeyFileTest : public testing::TestWithParam<bool> {
protected:
    TempDir dir;
    const BYTE bytes[5] = {1, 2, 3, 0, 255};
};

TEST_P(NewKeyFileTest, WritesANewFileOfMode0600) {
    const mode_t old_umask = umask(0277);  // would leave the owner read only
    const int err = iWriteNewFile((dir / "key").c_str(), bytes, sizeof bytes, GetParam());
    umask(old_umask);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(read_file(dir / "key"), std::string("\x01\x02\x03\x00\xff", 5));
    struct stat st;
    ASSERT_EQ(stat((dir / "key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"key"});
}

TEST_P(NewKeyFileTest, RefusalsLeaveNothing) {
    write_file(dir / "old", "old content");
    mkdir((dir / "sub").c_str(), 0755);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    const struct {
        std::string target;
        int err;
    } cases[] = {
        {dir / "old", EEXIST},
        {dir / "sub", EEXIST},
        {dir / "dangling", EEXIST},
        {dir / "missing/key", ENOENT},
        {dir / "old/key", ENOTDIR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iWriteNewFile(c.target.c_str(), bytes, sizeof bytes, GetParam()), c.err) << c.target;
    }
    EXPECT_EQ(read_file(dir / "old"), "old content");
    EXPECT_TRUE(entries(dir / "sub").empty());
    std::vector<std::string> names = entries(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "old", "sub"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, NewKeyFileTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& param_info) {
                             return std::string(param_info.param ? "unnamed" : "temporary");
                         });
