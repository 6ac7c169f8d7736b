// The files of new profiles.

#include "profile_file.h"

#include <climits>
#include <cstdlib>

std::string sWritePath(const std::string& sOut, bool* pbReplaces, mode_t* piMode) {
    struct stat st {};
    std::string sTarget = sOut;
    bool bExists = lstat(sOut.c_str(), &st) == 0;
    if (bExists && S_ISLNK(st.st_mode)) {
        char acReal[PATH_MAX];
        if (realpath(sOut.c_str(), acReal) != nullptr) sTarget = acReal;
        bExists = stat(sTarget.c_str(), &st) == 0;
    }
    *pbReplaces = bExists && S_ISREG(st.st_mode);
    *piMode = *pbReplaces ? (st.st_mode & 07777) : 0666;
    return sTarget;
}

bool bUnnamedFilesWork() {
    return access("/proc/self/fd", X_OK) == 0;
}

int iWriteAll(int iFd, const char* pc, std::size_t uiLen) {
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
