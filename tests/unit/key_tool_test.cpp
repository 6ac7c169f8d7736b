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
