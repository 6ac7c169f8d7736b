// The files of new profiles.

#include "profile_file.h"

#include <cstring>

void vLookAtTarget(int iDir, const char* pcName, bool* pbReplaces, mode_t* piMode, uid_t* piUid, gid_t* piGid) {
    struct stat st {};
    *pbReplaces = fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    *piMode = *pbReplaces ? (st.st_mode & 07777) : 0666;
    *piUid = st.st_uid;
    *piGid = st.st_gid;
}

std::string sTempName(const std::string& sName, const std::string& sSuffix) {
    const std::string sTail = ".velmora-" + sSuffix;
    std::size_t uiKeep = sName.size();
    if (1 + uiKeep + sTail.size() > MAX_FILE_NAME) {
        uiKeep = MAX_FILE_NAME > 1 + sTail.size() ? MAX_FILE_NAME - 1 - sTail.size() : 0;
        // Not inside a UTF-8 sequence: its continuation bytes are 10xxxxxx.
        while (uiKeep > 0 && (static_cast<unsigned char>(sName[uiKeep]) & 0xC0) == 0x80) --uiKeep;
    }
    return "." + sName.substr(0, uiKeep) + sTail;
}

int iSyncDirectory(int iDir) {
    if (fsync(iDir) == 0) return 0;
    if (errno != EBADF) return errno;
    const int iFd = openat(iDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFd < 0) return errno;
    const int iErr = fsync(iFd) == 0 ? 0 : errno;
    close(iFd);
    return iErr;
}

bool bUnnamedFilesWork() {
    return access("/proc/self/fd", X_OK) == 0;
}

int iReadPrefix(int iFd, std::size_t uiWanted, std::vector<std::uint8_t>* pv, bool* pbWhole) {
    pv->resize(uiWanted);
    std::size_t uiGot = 0;
    *pbWhole = false;
    while (uiGot < uiWanted) {
        const ssize_t iGot = pread(iFd, pv->data() + uiGot, uiWanted - uiGot, static_cast<off_t>(uiGot));
        if (iGot < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (iGot == 0) {
            *pbWhole = true;
            break;
        }
        uiGot += static_cast<std::size_t>(iGot);
    }
    pv->resize(uiGot);
    // A prefix that fills the buffer may still be the whole file.
    if (!*pbWhole) {
        std::uint8_t b = 0;
        ssize_t iMore = 0;
        do {
            iMore = pread(iFd, &b, 1, static_cast<off_t>(uiGot));
        } while (iMore < 0 && errno == EINTR);
        if (iMore < 0) return errno;
        *pbWhole = iMore == 0;
    }
    return 0;
}

bool bFileHolds(int iDir, const char* pcName, const std::string& sBytes) {
    struct stat st {};
    if (fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != sBytes.size())
        return false;
    const int iFd = openat(iDir, pcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0) return false;
    std::vector<std::uint8_t> vHeld;
    bool bWhole = false;
    // The file read is the one whose size was looked at, and it is read to
    // its end.
    struct stat stOpened {};
    const bool bSame = fstat(iFd, &stOpened) == 0 && stOpened.st_dev == st.st_dev && stOpened.st_ino == st.st_ino &&
                       iReadPrefix(iFd, sBytes.size(), &vHeld, &bWhole) == 0 && bWhole &&
                       vHeld.size() == sBytes.size() &&
                       (sBytes.empty() || std::memcmp(vHeld.data(), sBytes.data(), sBytes.size()) == 0);
    close(iFd);
    return bSame;
}
