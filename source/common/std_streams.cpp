// The standard streams.

#include "common/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// F_GETFD only asks about a descriptor, so open streams stay as they are. With 0 and 2 open and 1
// closed, the loop opens /dev/null once, for writing, and it lands on 1.
bool bOpenClosedStdDescriptors() {
    for (int iFd = 0; iFd <= 2; ++iFd) {
        if (fcntl(iFd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is iFd itself: every lower one is open.
        const int iNull = open("/dev/null", iFd == 0 ? O_RDONLY : O_WRONLY);
        if (iNull != iFd) {
            if (iNull >= 0) close(iNull);
            return false;
        }
    }
    return true;
}

bool bFlushStdout(MESSAGE_SINK& sink, STDOUT_REASON eReason, bool bWritten, bool bFlush, std::FILE* fp) {
    if (eReason == STDOUT_REASON::FLUSH_ERROR) errno = 0;
    // The order of the tests keeps fflush from running after a failed write, which would disturb
    // the errno that LAST_ERROR reports.
    const bool bFlushFailed = bWritten && bFlush && std::fflush(fp) != 0;
    // Saved at once, since the calls below may change errno.
    const int iErr = errno;
    // ferror catches an earlier write that failed although this flush worked.
    if (bWritten && !bFlushFailed && !std::ferror(fp)) return true;
    if (eReason == STDOUT_REASON::LAST_ERROR) {
        sink.vErr("Couldn't write standard output: %s\n", std::strerror(iErr));
    } else if (bFlushFailed && iErr != 0) {
        sink.vErr("Couldn't write standard output: %s\n", std::strerror(iErr));
    } else {
        sink.vErr("Couldn't write standard output\n");
    }
    return false;
}
