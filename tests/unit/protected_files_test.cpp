// The list of the run's protected files: a file is one of them by its
// device and inode, whatever path or link leads to it; the secrets are told
// apart from the run's inputs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "run_program.h"
#include "common/protected_files.h"

namespace {

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

class ProtectedFiles : public testing::Test {
protected:
    vtest::TempDir dir;
    void SetUp() override {
        for (const char* name : {"key", "password", "template", "table", "other"})
            vtest::write_file(dir / name, name);
        for (int i = 0; i < 9; ++i) vtest::write_file(dir / std::to_string(i), "n");
        ASSERT_EQ(link((dir / "key").c_str(), (dir / "hard link to key").c_str()), 0);
        ASSERT_EQ(symlink("password", (dir / "link to password").c_str()), 0);
        vClearProtectedFiles();
        vAddProtectedFile(stat_of(dir / "key"), PROTECTED_KIND::SECRET, SECRET_KEY_FILE);
        vAddProtectedFile(stat_of(dir / "password"), PROTECTED_KIND::SECRET, SECRET_PASSWORD_FILE);
        vAddProtectedFile(stat_of(dir / "template"), PROTECTED_KIND::RUN_INPUT, "the template");
        vAddProtectedFile(stat_of(dir / "table"), PROTECTED_KIND::RUN_INPUT, "the device table");
    }
    void TearDown() override { vClearProtectedFiles(); }
};

TEST_F(ProtectedFiles, KnowsTheFilesByDeviceAndInode) {
    const struct {
        const char* path;
        const char* secret;  // null: not a secret
        const char* any;     // null: not protected at all
    } cases[] = {
        {"key", SECRET_KEY_FILE, SECRET_KEY_FILE},
        {"hard link to key", SECRET_KEY_FILE, SECRET_KEY_FILE},
        {"password", SECRET_PASSWORD_FILE, SECRET_PASSWORD_FILE},
        {"link to password", SECRET_PASSWORD_FILE, SECRET_PASSWORD_FILE},  // stat follows the link
        {"template", nullptr, "the template"},
        {"table", nullptr, "the device table"},
        {"other", nullptr, nullptr},
        {".", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const struct stat st = stat_of(dir / c.path);
        EXPECT_EQ(pcSecretFileKind(st), c.secret);
        const PROTECTED_FILE* found = pstProtectedFileAt(st);
        EXPECT_EQ(found != nullptr ? found->pcWhat : nullptr, c.any);
    }
    EXPECT_STREQ(SECRET_KEY_FILE, "the key file");
    EXPECT_STREQ(SECRET_PASSWORD_FILE, "the key-file password file");
}

// A file that is both an input and a secret is named as the input; of two
// entries of one kind, the first added.
TEST_F(ProtectedFiles, InputsAnswerBeforeSecrets) {
    vAddProtectedFile(stat_of(dir / "key"), PROTECTED_KIND::RUN_INPUT, "the template");
    vAddProtectedFile(stat_of(dir / "table"), PROTECTED_KIND::RUN_INPUT, "again");
    EXPECT_STREQ(pstProtectedFileAt(stat_of(dir / "key"))->pcWhat, "the template");
    EXPECT_EQ(pstProtectedFileAt(stat_of(dir / "key"))->eKind, PROTECTED_KIND::RUN_INPUT);
    EXPECT_STREQ(pcSecretFileKind(stat_of(dir / "key")), SECRET_KEY_FILE);
    EXPECT_STREQ(pstProtectedFileAt(stat_of(dir / "table"))->pcWhat, "the device table");
}

// The inputs are looked up again when a fleet's outputs are checked again:
// the secrets stay.
TEST_F(ProtectedFiles, ClearingTheInputsKeepsTheSecrets) {
    vClearRunInputs();
    EXPECT_EQ(pstProtectedFileAt(stat_of(dir / "template")), nullptr);
    EXPECT_EQ(pstProtectedFileAt(stat_of(dir / "table")), nullptr);
    EXPECT_STREQ(pcSecretFileKind(stat_of(dir / "key")), SECRET_KEY_FILE);
    EXPECT_STREQ(pcSecretFileKind(stat_of(dir / "password")), SECRET_PASSWORD_FILE);
}

// A new run starts from an empty list; the list holds every file added (a
// schema may include many), the ninth as the first.
TEST_F(ProtectedFiles, ClearedForEachRunAndUnbounded) {
    vClearProtectedFiles();
    EXPECT_EQ(pcSecretFileKind(stat_of(dir / "key")), nullptr);
    EXPECT_EQ(pstProtectedFileAt(stat_of(dir / "template")), nullptr);
    static const char* const names[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8"};
    for (const char* name : names) vAddProtectedFile(stat_of(dir / name), PROTECTED_KIND::SECRET, name);
    for (const char* name : names) EXPECT_STREQ(pcSecretFileKind(stat_of(dir / name)), name);
}

}  // namespace
