// The stages of a run, driven in-process: failures of the streams they
// write, which the command line cannot easily provoke, and whole runs one
// after another in one process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gen/generator.h"
#include "profile/stage_settings.h"
#include "profile/copy.h"
#include "profile/conversion.h"
#include "run_program.h"
#include "stage_support.h"

using vtest::TempDir;
using vtest::kPasswordHex;
using vtest::open_file;

namespace {

int run_main(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return iProfileGenMain(static_cast<int>(args.size()), argv.data(), VERSION_SHARED);
}

class StagesTest : public testing::Test {
protected:
    TempDir dir;
    void SetUp() override { setenv("VELMORA_KEYFILE_PASSWORD", kPasswordHex, 1); }
    void TearDown() override {
        unsetenv("VELMORA_KEYFILE_PASSWORD");
        fpTmp.reset();
    }
};

}  // namespace

TEST_F(StagesTest, ConversionReportsATempFileThatCannotBeWritten) {
    vtest::write_file(dir / "in.xml",
                      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                      "<ProviderFrame><Provider><P class=\"boolean\" value=\"1\"/></Provider></ProviderFrame>\n");
    fpTmp = open_file("/dev/full", "w+b");
    testing::internal::CaptureStderr();
    FilePtr in = open_file(dir / "in.xml", "r");
    EXPECT_EQ(iParseDoc(in.get(), (dir / "in.xml").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't write temp file: No space left on device\n");
}

TEST_F(StagesTest, CopyFailsOnReadOrWriteErrors) {
    vtest::write_file(dir / "src", std::string(100000, 'x'));
    FilePtr src = open_file(dir / "src", "rb");
    FilePtr full = open_file("/dev/full", "wb");
    EXPECT_EQ(iCopyFile(src.get(), full.get()), -1);
    EXPECT_TRUE(std::ferror(full.get()));

    // Small enough to stay in the stream's buffer: the final flush fails.
    vtest::write_file(dir / "small", "abc");
    FilePtr small = open_file(dir / "small", "rb");
    FilePtr full2 = open_file("/dev/full", "wb");
    EXPECT_EQ(iCopyFile(small.get(), full2.get()), -1);

    FilePtr directory = open_file(dir.path(), "r");
    FilePtr dest = open_file(dir / "dest", "wb");
    EXPECT_EQ(iCopyFile(directory.get(), dest.get()), -1);
    EXPECT_TRUE(std::ferror(directory.get()));
}

// The copy starts both streams from their beginning and leaves the
// destination after the copied bytes.
TEST_F(StagesTest, CopyRewindsAndLeavesDestinationAtItsEnd) {
    vtest::write_file(dir / "src", "0123456789");
    FilePtr src = open_file(dir / "src", "rb");
    std::fseek(src.get(), 4, SEEK_SET);
    FilePtr tmp(std::tmpfile());
    std::fputs("previous content that is longer", tmp.get());
    ASSERT_EQ(iCopyFile(src.get(), tmp.get()), 0);
    EXPECT_EQ(std::ftell(tmp.get()), 10);
}

// Runs in one process do not inherit each other's settings or streams.
TEST_F(StagesTest, RunsInOneProcessAreIndependent) {
    const std::string in = dir / "in.xml";
    vtest::write_file(in, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                          "<ProviderFrame><Provider><P class=\"boolean\" value=\"0\"/></Provider></ProviderFrame>\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_main({"gen", in, dir / "a.bin", "-s", "-novalidation", "-noencrypt"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(vtest::to_hex(vtest::read_file(dir / "a.bin")), "01 07 02 02 50 00 03 01 00");

    // Neither silence nor skipped validation carries over: this run validates
    // and fails for want of a schema, and says so.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_main({"gen", in, dir / "b.bin", "-noencrypt"}), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't open XML Schema file '(null)'\n");
    EXPECT_FALSE(fpOut);
    EXPECT_FALSE(fpTmp);
    EXPECT_FALSE(fpKey);
}
