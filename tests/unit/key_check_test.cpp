// Key check values, and new files written complete or not at all.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "key_check.h"
#include "key_tool.h"
#include "new_key_file.h"
#include "run_program.h"

using namespace vtest;

namespace {

KEY_CHECK_VALUE kcv_of(const std::string& key_hex) {
    const std::string key = from_hex(key_hex);
    KEY_CHECK_VALUE check;
    EXPECT_EQ(iKeyCheckValue(reinterpret_cast<const BYTE*>(key.data()), &check), 0);
    return check;
}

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

// FIPS-197 example keys; the zero block's encryptions were confirmed with
// `openssl enc -aes-128-ecb -nopad`: c6a13b37... and 7df76b0c...
TEST(KeyCheckValueTest, FipsKeys) {
    EXPECT_EQ(sFormatKeyCheckValue(kcv_of("000102030405060708090a0b0c0d0e0f")), "C6A13B");
    EXPECT_EQ(sFormatKeyCheckValue(kcv_of("2b7e151628aed2a6abf7158809cf4f3c")), "7DF76B");
}

TEST(KeyCheckValueTest, Parsing) {
    const struct {
        const char* text;
        bool good;
        std::string formatted;  // of the parsed value
    } cases[] = {
        {"C6A13B", true, "C6A13B"}, {"c6a13b", true, "C6A13B"}, {"c6A13b", true, "C6A13B"},
        {"000000", true, "000000"}, {"ffffff", true, "FFFFFF"}, {"", false, ""},
        {"C6A13", false, ""},       {"C6A13B0", false, ""},     {"C6A13G", false, ""},
        {" C6A13B", false, ""},     {"C6A13B\n", false, ""},    {"0xC6A1", false, ""},
    };
    for (const auto& c : cases) {
        KEY_CHECK_VALUE check;
        check.auc[0] = 0x55;
        EXPECT_EQ(bParseKeyCheckValue(c.text, &check), c.good) << '"' << c.text << '"';
        if (c.good) {
            EXPECT_EQ(sFormatKeyCheckValue(check), c.formatted) << c.text;
        } else {
            EXPECT_EQ(check.auc[0], 0x55) << "changed by a refused value: " << c.text;
        }
    }
    EXPECT_FALSE(bParseKeyCheckValue(nullptr, nullptr));
}

TEST(KeyCheckValueTest, Comparing) {
    KEY_CHECK_VALUE a, b;
    ASSERT_TRUE(bParseKeyCheckValue("c6a13b", &a));
    ASSERT_TRUE(bParseKeyCheckValue("C6A13B", &b));
    EXPECT_TRUE(bSameKeyCheckValue(a, b));
    ASSERT_TRUE(bParseKeyCheckValue("C6A13C", &b));
    EXPECT_FALSE(bSameKeyCheckValue(a, b));
}

TEST(KeyCheckValueTest, ExpectedValueSetting) {
    KEY_CHECK_VALUE check;
    unsetenv(KEY_CHECK_VALUE_ENV);
    EXPECT_EQ(iReadExpectedKeyCheckValue(&check), 0);
    setenv(KEY_CHECK_VALUE_ENV, "", 1);
    EXPECT_EQ(iReadExpectedKeyCheckValue(&check), 0);
    setenv(KEY_CHECK_VALUE_ENV, "7df76b", 1);
    EXPECT_EQ(iReadExpectedKeyCheckValue(&check), 1);
    EXPECT_EQ(sFormatKeyCheckValue(check), "7DF76B");
    setenv(KEY_CHECK_VALUE_ENV, "7df76", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(iReadExpectedKeyCheckValue(&check), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VELMORA_KEY_CHECK_VALUE is malformed: it must hold exactly 6 hexadecimal digits\n");
    unsetenv(KEY_CHECK_VALUE_ENV);
}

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
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "unnamed" : "temporary");
                         });

// Each command makes the process not dumpable before it reads a password or
// a key file, whether the run then succeeds or not.
TEST(KeyToolTest, CommandsMakeTheProcessNotDumpable) {
    TempDir dir;
    const std::vector<std::vector<std::string>> runs = {
        {"velmora_profile_key", "check", dir / "missing.key"},
        {"velmora_profile_key", "new", dir / "new.key"},
        {"velmora_profile_key", "rewrap", dir / "missing.key", dir / "other.key"},
    };
    for (const auto& run : runs) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int iNull = open("/dev/null", O_WRONLY);
            dup2(iNull, 1);
            dup2(iNull, 2);
            unsetenv("VELMORA_KEYFILE_PASSWORD");
            unsetenv("VELMORA_KEYFILE_PASSWORD_FILE");
            prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            std::vector<char*> argv;
            for (const std::string& word : run) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            const int iRes = iProfileKeyMain(static_cast<int>(run.size()), argv.data());
            _exit((iRes == 1 ? 0 : 1) | (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0 ? 2 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << run[1] << " did not fail without a password";
        EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << run[1] << ": the process is still dumpable";
    }
}
