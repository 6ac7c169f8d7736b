// The list of the run's secret files: a file is one of them by its device
// and inode, whatever path or link leads to it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "run_program.h"
#include "common/secret_files.h"

namespace {

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

class SecretFiles : public testing::Test {
protected:
    vtest::TempDir dir;
    void SetUp() override {
        for (const char* name : {"key", "password", "other", "a", "b", "c", "d", "e"})
            vtest::write_file(dir / name, name);
        ASSERT_EQ(link((dir / "key").c_str(), (dir / "hard link to key").c_str()), 0);
        ASSERT_EQ(symlink("password", (dir / "link to password").c_str()), 0);
        vClearSecretFiles();
        vAddSecretFile(stat_of(dir / "key"), SECRET_KEY_FILE);
        vAddSecretFile(stat_of(dir / "password"), SECRET_PASSWORD_FILE);
    }
    void TearDown() override { vClearSecretFiles(); }
};

TEST_F(SecretFiles, KnowsTheFilesByDeviceAndInode) {
    const struct {
        const char* path;
        const char* kind;  // null: not a secret
    } cases[] = {
        {"key", SECRET_KEY_FILE},
        {"hard link to key", SECRET_KEY_FILE},
        {"password", SECRET_PASSWORD_FILE},
        {"link to password", SECRET_PASSWORD_FILE},  // stat follows the link
        {"other", nullptr},
        {".", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pcSecretFileKind(stat_of(dir / c.path)), c.kind);
    }
    EXPECT_STREQ(SECRET_KEY_FILE, "the key file");
    EXPECT_STREQ(SECRET_PASSWORD_FILE, "the key-file password file");
}

// A new run starts from an empty list; the list holds at most four files,
// and a fifth is not added.
TEST_F(SecretFiles, ClearedForEachRunAndBounded) {
    vClearSecretFiles();
    EXPECT_EQ(pcSecretFileKind(stat_of(dir / "key")), nullptr);
    for (const char* name : {"a", "b", "c", "d", "e"}) vAddSecretFile(stat_of(dir / name), name);
    for (const char* name : {"a", "b", "c", "d"}) EXPECT_STREQ(pcSecretFileKind(stat_of(dir / name)), name);
    EXPECT_EQ(pcSecretFileKind(stat_of(dir / "e")), nullptr);
}

}  // namespace
