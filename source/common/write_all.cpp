/*
 * Repeats write until the buffer is gone, advancing past what each call took and retrying
 * interrupted ones; an error may leave part already written.
 */
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

int iWriteAll(int iFd, const void* p, std::size_t uiLen) {
    const char* pc = static_cast<const char*>(p);
    while (uiLen > 0) {
        const ssize_t iDone = write(iFd, pc, uiLen);
        if (iDone < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (iDone == 0) return EIO;
        pc += iDone;
        uiLen -= static_cast<std::size_t>(iDone);
    }
    return 0;
}
