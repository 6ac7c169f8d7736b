// The one check that standard output arrived, and the line it prints when
// it did not, for each way its callers name the reason.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "run_program.h"
#include "common/std_streams.h"

namespace {

// What a call writes to standard error.
template <class F>
std::string stderr_of(F f) {
    vtest::TempDir dir;
    const std::string path = dir / "stderr";
    std::fflush(stderr);
    const int saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return vtest::read_file(path);
}

// A stream on /dev/full, whose writes fail with ENOSPC.
std::FILE* full_stream(bool unbuffered) {
    std::FILE* fp = std::fopen("/dev/full", "w");
    EXPECT_NE(fp, nullptr);
    if (unbuffered) setvbuf(fp, nullptr, _IONBF, 0);
    return fp;
}

TEST(FlushStdout, TheLineForEachFailure) {
    struct Case {
        const char* what;
        STDOUT_REASON reason;
        bool unbuffered;  // the write fails at once, the flush finds nothing left
        bool written;
        int errno_before;
        const char* line;
    };
    const Case cases[] = {
        {"flush fails", STDOUT_REASON::FLUSH_ERROR, false, true, 0,
         "Couldn't write standard output: No space left on device\n"},
        {"earlier write failed", STDOUT_REASON::FLUSH_ERROR, true, true, EPIPE, "Couldn't write standard output\n"},
        {"flush fails, last error", STDOUT_REASON::LAST_ERROR, false, true, 0,
         "Couldn't write standard output: No space left on device\n"},
        {"earlier write failed, last error", STDOUT_REASON::LAST_ERROR, true, true, EPIPE,
         "Couldn't write standard output: Broken pipe\n"},
        {"caller's write failed", STDOUT_REASON::LAST_ERROR, false, false, EIO,
         "Couldn't write standard output: Input/output error\n"},
    };
    for (const Case& c : cases) {
        std::FILE* fp = full_stream(c.unbuffered);
        std::fputs("x", fp);
        bool ok = true;
        const std::string line = stderr_of([&] {
            errno = c.errno_before;
            ok = bFlushStdout(stdSink(), c.reason, c.written, true, fp);
        });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(line, c.line) << c.what;
        std::clearerr(fp);
        std::fclose(fp);
    }
}

TEST(FlushStdout, WhatArrivedIsQuiet) {
    vtest::TempDir dir;
    std::FILE* fp = std::fopen((dir / "out").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fputs("line\n", fp);
    for (const STDOUT_REASON reason : {STDOUT_REASON::FLUSH_ERROR, STDOUT_REASON::LAST_ERROR}) {
        bool ok = false;
        EXPECT_EQ(stderr_of([&] { ok = bFlushStdout(stdSink(), reason, true, true, fp); }), "");
        EXPECT_TRUE(ok);
    }
    std::fclose(fp);
    EXPECT_EQ(vtest::read_file(dir / "out"), "line\n");
}

// Without the flush, what is still buffered is not looked at: only an error
// already seen counts.
TEST(FlushStdout, WithoutFlushOnlyAnEarlierErrorCounts) {
    std::FILE* fp = full_stream(false);
    std::fputs("x", fp);
    bool ok = false;
    EXPECT_EQ(stderr_of([&] { ok = bFlushStdout(stdSink(), STDOUT_REASON::LAST_ERROR, true, false, fp); }), "");
    EXPECT_TRUE(ok);
    std::fclose(fp);
}

}  // namespace
