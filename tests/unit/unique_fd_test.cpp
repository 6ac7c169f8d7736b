// The owned descriptor: closed exactly once, by whoever holds it last.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "common/unique_fd.h"

namespace {

// Checks who closes a file descriptor as UNIQUE_FD is destroyed, released, reset and moved. The
// tests note the raw number, act on the owner, then ask the kernel through fcntl whether that
// number is still open. Numbers are reused once closed, so nothing may open a file between the
// close and the check.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

int open_null() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, ClosesWhenItGoes) {
    int fd = -1;
    {
        const UNIQUE_FD owned(open_null());
        fd = owned.get();
        EXPECT_TRUE(owned.bValid());
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFd, ReleaseGivesItUpOpen) {
    int fd = -1;
    {
        UNIQUE_FD owned(open_null());
        fd = owned.release();
        EXPECT_EQ(owned.get(), -1);
        EXPECT_FALSE(owned.bValid());
    }
    EXPECT_TRUE(is_open(fd));
    close(fd);
}

TEST(UniqueFd, ResetClosesTheOldOne) {
    UNIQUE_FD owned(open_null());
    const int first = owned.get();
    // Opened while first is still held, so the two numbers differ. Opened after the close, it
    // could get first's number back and the check below would find it open.
    const int second = open_null();
    owned.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(owned.get(), second);
    owned.reset();
    EXPECT_FALSE(is_open(second));
    EXPECT_EQ(owned.get(), -1);
}

TEST(UniqueFd, MovedOwnershipClosesOnce) {
    UNIQUE_FD a(open_null());
    const int fd = a.get();
    UNIQUE_FD b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), fd);
    UNIQUE_FD c(open_null());
    const int other = c.get();
    c = std::move(b);
    EXPECT_FALSE(is_open(other));  // what c held before is closed
    EXPECT_EQ(c.get(), fd);
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(c.iClose(), 0);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(c.iClose(), 0);  // nothing left to close
}

}  // namespace
