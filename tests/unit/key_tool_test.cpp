// velmora_profile_key's run in-process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "key/key_tool.h"
#include "run_program.h"

using namespace vtest;

// Each command makes the process not dumpable before it reads a password or
// a key file, whether the run then succeeds or not.
TEST(KeyToolTest, CommandsMakeTheProcessNotDumpable) {
    TempDir dir;
    const std::vector<std::vector<std::string>> runs = {
        {"velmora_profile_key", "check", dir / "missing.key"},
        {"velmora_profile_key", "new", dir / "new.key"},
        {"velmora_profile_key", "rewrap", dir / "missing.key", dir / "other.key"},
        {"velmora_profile_key", "password", dir / "nodir/password"},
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
        EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << run[1] << " did not fail (without a password, or a directory)";
        EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << run[1] << ": the process is still dumpable";
    }
}

// A new password file holds what the password settings read: 32
// hexadecimal digits and one line feed, lower case as openssl rand -hex
// writes them; nothing is left of a run that failed.
TEST(KeyToolTest, PasswordFileHoldsAPassword) {
    TempDir dir;
    const std::string file = dir / "password";
    std::vector<std::string> run = {"velmora_profile_key", "password", file};
    std::vector<char*> argv;
    for (std::string& word : run) argv.push_back(word.data());
    argv.push_back(nullptr);
    ASSERT_EQ(iProfileKeyMain(static_cast<int>(run.size()), argv.data()), 0);
    const std::string text = read_file(file);
    ASSERT_EQ(text.size(), 33u);
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')) << text;
    EXPECT_EQ(text[32], '\n');

    // Never over the file it made.
    testing::internal::CaptureStderr();
    EXPECT_EQ(iProfileKeyMain(static_cast<int>(run.size()), argv.data()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Password file '" + file + "' exists already: a new password never replaces a file\n");
    EXPECT_EQ(read_file(file), text);
}
