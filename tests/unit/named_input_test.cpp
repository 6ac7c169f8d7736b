// The checks of a named input, without the words of its refusal: the
// system trees by path, the system file systems by descriptor, the secrets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "run_program.h"
#include "common/named_input.h"
#include "common/protected_files.h"
#include "common/unique_fd.h"

namespace {

// Exercises the checks at three levels: a path resolved through the file system, a path judged by
// its text, and a descriptor already open. The first two tests need no shared state. The last one
// fills the process-wide list of protected files, so it clears that list before and after use.
TEST(NamedInput, SystemTreesByTheirRealPath) {
    vtest::TempDir dir;
    vtest::write_file(dir / "plain", "x");
    ASSERT_EQ(symlink("/proc/self/status", (dir / "link to proc").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "link to dev").c_str()), 0);
    const struct {
        std::string path;
        bool system;
    } cases[] = {
        {"/proc/self/status", true},
        {"/sys/kernel", true},
        {"/dev/null", true},
        {"/proc/../proc/self/environ", true},
        {dir / "link to proc", true},
        {dir / "link to dev", true},
        {dir / "plain", false},
        {dir / "missing", false},  // nothing to resolve: the open decides
        {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bIsInSystemTree(c.path.c_str()), c.system) << c.path;
}

// The match on resolved paths: whole first components only.
TEST(NamedInput, SystemPathsByWholeComponents) {
    // "/procdata/x.xsd" begins with the letters of "/proc" but its first component is longer, so
    // it is no system path; "/srv/proc/x" has the component in second place, and "proc/x" is
    // relative.
    const struct {
        const char* path;
        bool system;
    } cases[] = {
        {"/proc", true},         {"/proc/self/environ", true}, {"/sys", true},        {"/sys/kernel/x", true},
        {"/dev", true},          {"/dev/shm/x.xsd", true},     {"/procdata/x.xsd", false}, {"/system/x", false},
        {"/devices/x", false},   {"/prox/x", false},           {"/srv/proc/x", false}, {"/home/dev", false},
        {"/", false},            {"proc/x", false},            {"/pro", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bIsSystemPath(c.path), c.system) << c.path;
}

TEST(NamedInput, EachInputCheckedOnceOpen) {
    vtest::TempDir dir;
    vtest::write_file(dir / "key", "secret");
    vtest::write_file(dir / "plain", "x");
    // The key is registered by its stat result, not by its path, so the file must exist before
    // this call.
    struct stat st {};
    ASSERT_EQ(stat((dir / "key").c_str(), &st), 0);
    // Entries left by an earlier test in the same process could otherwise change the results.
    vClearProtectedFiles();
    vAddProtectedFile(st, PROTECTED_KIND::SECRET, SECRET_KEY_FILE);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const UNIQUE_FD read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    // The descriptors are opened while the table is built. The pipe row uses dup so that its
    // descriptor and read_end have separate owners.
    const struct {
        const char* what;
        int fd;
        NAMED_INPUT expected;
    } cases[] = {
        {"the key file", open((dir / "key").c_str(), O_RDONLY | O_CLOEXEC), NAMED_INPUT::SECRET},
        {"a plain file", open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC), NAMED_INPUT::READABLE},
        {"/proc", open("/proc/self/status", O_RDONLY | O_CLOEXEC), NAMED_INPUT::SYSTEM_FS},
        {"/sys", open("/sys/kernel", O_RDONLY | O_DIRECTORY | O_CLOEXEC), NAMED_INPUT::SYSTEM_FS},
        {"a pipe", dup(read_end.get()), NAMED_INPUT::READABLE},
    };
    for (const auto& c : cases) {
        const UNIQUE_FD fd(c.fd);
        // A failed open leaves -1 in the row; stopping here keeps that from showing up as a wrong
        // classification.
        ASSERT_TRUE(fd.bValid()) << c.what;
        EXPECT_EQ(eCheckNamedInput(fd.get()), c.expected) << c.what;
        // Must be true for the key file alone: a file of a system file system is refused for
        // another reason and is not a secret.
        EXPECT_EQ(bIsSecretFile(fd.get()), c.expected == NAMED_INPUT::SECRET) << c.what;
    }
    vClearProtectedFiles();
}

}  // namespace
