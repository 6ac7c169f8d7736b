// What a forked process keeps open: the standard descriptors and those it
// is told to keep, nothing else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/descriptors.h"

namespace {

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Runs vCloseDescriptorsExcept(keep) in a child and checks there that the
// open descriptors up to 4096 are 0, 1, 2 and keep's: its exit status, 0
// when they are.
int status_of_child(const std::vector<int>& keep) {
    const pid_t pid = fork();
    if (pid == 0) {
        vCloseDescriptorsExcept(keep);
        int bad = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            const bool kept = fd <= 2 || std::find(keep.begin(), keep.end(), fd) != keep.end();
            if (is_open(fd) != kept) ++bad;
        }
        _exit(bad == 0 ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(CloseDescriptorsExcept, KeepsOnlyTheStandardOnesAndThoseNamed) {
    // Open descriptors of every kind the batch holds: files, directories,
    // a socket pair, and one high up, some without close-on-exec.
    std::vector<int> opened;
    opened.push_back(open("/dev/null", O_RDONLY));
    opened.push_back(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    opened.push_back(open("/", O_PATH | O_DIRECTORY));
    int pair[2];
    ASSERT_EQ(pipe(pair), 0);
    opened.push_back(pair[0]);
    opened.push_back(pair[1]);
    opened.push_back(fcntl(opened[0], F_DUPFD, 900));
    for (const int fd : opened) ASSERT_GE(fd, 3);

    const struct {
        const char* what;
        std::vector<int> keep;
    } cases[] = {
        {"nothing kept", {}},
        {"a channel and directories", {pair[1], opened[1], opened[2]}},
        {"the high one", {opened.back()}},
        {"a number not open", {1000}},
    };
    for (const auto& c : cases) {
        std::vector<int> keep;
        for (const int fd : c.keep)
            if (is_open(fd)) keep.push_back(fd);
        EXPECT_EQ(status_of_child(keep), 0) << c.what;
    }
    // The parent's own are untouched.
    for (const int fd : opened) {
        EXPECT_TRUE(is_open(fd));
        close(fd);
    }
}

}  // namespace
