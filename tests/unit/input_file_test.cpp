// The batch's inputs read up to a limit.

#include "batch/input_file.h"

#include <gtest/gtest.h>

#include <string>

#include "run_program.h"

namespace {

// Runs eReadInputFile on a temporary file, an endless device and a path that does not exist, and
// checks the result together with what is left in the string or on standard error. A limit equal
// to the size still passes: ten bytes are OK at 10 and TOO_LARGE at 9.
TEST(InputFileTest, ReadsUpToTheLimitAndNoMore) {
    vtest::TempDir dir;
    const std::string path = dir / "in";
    vtest::write_file(path, "0123456789");
    struct Case {
        std::size_t limit;
        INPUT_READ result;
        std::string content;
    };
    const Case cases[] = {
        {10, INPUT_READ::OK, "0123456789"},
        {100, INPUT_READ::OK, "0123456789"},
        // Over the limit: the limit and one byte more, which tells so.
        {9, INPUT_READ::TOO_LARGE, "0123456789"},
        {4, INPUT_READ::TOO_LARGE, "01234"},
        {0, INPUT_READ::TOO_LARGE, "0"},
    };
    for (const Case& c : cases) {
        // Not empty at the start, so that text appended to the old content instead of replacing it
        // would show.
        std::string content = "earlier";
        EXPECT_EQ(eReadInputFile(stdSink(), path.c_str(), c.limit, &content), c.result) << c.limit;
        EXPECT_EQ(content, c.content) << c.limit;
    }
    // An empty file fits even a limit of 0.
    vtest::write_file(path, "");
    std::string content;
    EXPECT_EQ(eReadInputFile(stdSink(), path.c_str(), 0, &content), INPUT_READ::OK);
    EXPECT_EQ(content, "");
}

// An endless input ends at the limit.
TEST(InputFileTest, EndlessInputStopsAtTheLimit) {
    std::string content;
    EXPECT_EQ(eReadInputFile(stdSink(), "/dev/zero", 1 << 20, &content), INPUT_READ::TOO_LARGE);
    EXPECT_EQ(content.size(), (1u << 20) + 1);
    // Twice the limit: room for a string that grows by doubling, but not for more.
    EXPECT_LE(content.capacity(), (std::size_t(1) << 21));
}

TEST(InputFileTest, MissingFileSaysSo) {
    std::string content;
    testing::internal::CaptureStderr();
    EXPECT_EQ(eReadInputFile(stdSink(), "/nonexistent/in.csv", 10, &content), INPUT_READ::FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't open file '/nonexistent/in.csv'\n");
}

}  // namespace
