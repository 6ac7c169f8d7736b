// The encryption stage in-process: failures of the streams it reads and
// writes, which the command line cannot easily provoke, the key's size, and
// the process that holds the key kept out of core dumps.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "crypto/key_file.h"
#include "crypto/profile_cipher.h"
#include "run_program.h"
#include "stage_support.h"
#include "common/message_sink.h"

using vtest::TempDir;
using vtest::kPasswordHex;
using vtest::open_file;

namespace {

class EncryptionTest : public testing::Test {
protected:
    TempDir dir;
    void SetUp() override { setenv("VELMORA_KEYFILE_PASSWORD", kPasswordHex, 1); }
    void TearDown() override { unsetenv("VELMORA_KEYFILE_PASSWORD"); }
};

}  // namespace

TEST_F(EncryptionTest, EncryptionFailures) {
    vtest::write_file(dir / "key", std::string(128, 'k'));
    FilePtr key = open_file(dir / "key", "rb");

    // The intermediate result cannot take its padding.
    vtest::write_file(dir / "readonly", "12345");
    FilePtr readonly = open_file(dir / "readonly", "rb");
    std::fseek(readonly.get(), 0, SEEK_END);
    FilePtr out = open_file(dir / "out", "wb");
    testing::internal::CaptureStderr();
    EXPECT_EQ(iEncrypt(stdSink(), readonly.get(), out.get(), key.get()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Fatal Error while trying to prepare file for encryption\n");

    // The output refuses the blocks.
    std::rewind(key.get());
    FilePtr tmp(std::tmpfile());
    const std::string data(200000, 'd');
    std::fwrite(data.data(), 1, data.size(), tmp.get());
    FilePtr full = open_file("/dev/full", "wb");
    testing::internal::CaptureStderr();
    EXPECT_EQ(iEncrypt(stdSink(), tmp.get(), full.get(), key.get()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fatal Error while encrypting file\n");
}

// Only whole blocks are encrypted: a length that is not a whole number of
// blocks (a caller that skipped the padding) fails instead of writing a
// plain tail.
TEST_F(EncryptionTest, EncryptPaddedTakesOnlyWholeBlocks) {
    const BYTE aucKey[16] = {1, 2, 3};
    aes_ctx cx;
    ASSERT_EQ(aes_enc_key(aucKey, 16, &cx), aes_good);
    FilePtr tmp(std::tmpfile());
    std::fwrite("0123456789abcdefABCD", 1, 20, tmp.get());
    for (long iLen : {20L, 15L, -16L}) {
        FilePtr out(std::tmpfile());
        testing::internal::CaptureStderr();
        EXPECT_EQ(iEncryptPadded(stdSink(), tmp.get(), iLen, out.get(), &cx), -1) << iLen;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fatal Error while encrypting file\n");
        EXPECT_EQ(std::ftell(out.get()), 0) << iLen;
    }
    FilePtr out(std::tmpfile());
    EXPECT_EQ(iEncryptPadded(stdSink(), tmp.get(), 16, out.get(), &cx), 0);
    EXPECT_EQ(std::ftell(out.get()), 16);
}

TEST_F(EncryptionTest, LoadKeyAcceptsOnlyA16ByteKey) {
    vtest::write_file(dir / "key", std::string(128, 'k'));
    BYTE aucKey[32];
    for (int size : {0, 15, 24, 32}) {
        FilePtr key = open_file(dir / "key", "rb");
        EXPECT_EQ(iLoadKey(stdSink(), key.get(), aucKey, size), -1) << size;
    }
    FilePtr key = open_file(dir / "key", "rb");
    EXPECT_EQ(iLoadKey(stdSink(), key.get(), aucKey, 16), 0);
}

// Secrets stay out of core dumps: by the time the password or the key file is
// read, the process is marked not dumpable, whether the key then loads or
// not. Checked in a child process, since the mark is for life.
TEST_F(EncryptionTest, LoadingAKeyMakesTheProcessNotDumpable) {
    vtest::write_file(dir / "key", std::string(128, 'k'));
    const struct {
        const char* what;
        bool bPasswordSet;
        int iResult;
    } cases[] = {{"key loaded", true, 0}, {"password not set", false, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!c.bPasswordSet) unsetenv("VELMORA_KEYFILE_PASSWORD");
            if (!std::freopen("/dev/null", "w", stderr)) _exit(8);
            prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            FILE* fp = std::fopen((dir / "key").c_str(), "rb");
            BYTE aucKey[16];
            const int iRes = fp ? iLoadKey(stdSink(), fp, aucKey, 16) : -2;
            const int iFailures = (iRes != c.iResult ? 1 : 0) | (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0 ? 2 : 0);
            _exit(iFailures);
        }
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(iStatus)) << iStatus;
        EXPECT_EQ(WEXITSTATUS(iStatus) & 1, 0) << "iLoadKey gave an unexpected result";
        EXPECT_EQ(WEXITSTATUS(iStatus) & 2, 0) << "the process is still dumpable";
        EXPECT_EQ(WEXITSTATUS(iStatus) & ~3, 0) << "the child could not run the test";
    }
}
