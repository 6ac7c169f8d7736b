// The standard streams.

#include "common/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

bool bFlushStdout() {
    errno = 0;
    const bool bFlushFailed = std::fflush(stdout) != 0;
    const int iErr = bFlushFailed ? errno : 0;
    if (!bFlushFailed && !std::ferror(stdout)) return true;
    if (iErr != 0) {
        std::fprintf(stderr, "Couldn't write standard output: %s\n", std::strerror(iErr));
    } else {
        std::fputs("Couldn't write standard output\n", stderr);
    }
    return false;
}
