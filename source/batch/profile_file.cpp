// The files of new profiles.

#include "profile_file.h"

#include <cstring>

void vLookAtTarget(int iDir, const char* pcName, bool* pbReplaces, mode_t* piMode, uid_t* piUid, gid_t* piGid,
                   struct stat* pstTarget) {
    struct stat st {};
    const bool bThere = fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!bThere) st = {};
    if (pstTarget != nullptr) *pstTarget = st;
    *pbReplaces = bThere && S_ISREG(st.st_mode);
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

int iReadPrefix(int iFd, off_t iSize, std::size_t uiWanted, std::vector<std::uint8_t>* pv, bool* pbWhole) {
    pv->resize(uiWanted);
    std::size_t uiGot = 0;
    *pbWhole = false;
    const std::uint64_t uiSize = iSize > 0 ? static_cast<std::uint64_t>(iSize) : 0;
    while (uiGot < uiWanted) {
        // A file read up to the size it had is taken to end there (a file
        // that grows meanwhile is another run's business, which the lock
        // keeps away): no further read to find its end.
        if (uiGot == uiSize) {
            *pbWhole = true;
            break;
        }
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
    if (!*pbWhole) *pbWhole = uiGot >= uiSize;
    return 0;
}

bool bFileHolds(int iDir, const char* pcName, const std::string& sBytes, const struct stat* pstSeen) {
    struct stat st {};
    if (pstSeen != nullptr)
        st = *pstSeen;
    else if (fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != sBytes.size()) return false;
    const int iFd = openat(iDir, pcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0) return false;
    // The file read is the one whose size was looked at; one byte more is
    // asked for, so that a file that has grown is seen to differ.
    std::vector<std::uint8_t> vHeld;
    bool bWhole = false;
    struct stat stOpened {};
    const bool bSame = fstat(iFd, &stOpened) == 0 && stOpened.st_dev == st.st_dev && stOpened.st_ino == st.st_ino &&
                       iReadPrefix(iFd, stOpened.st_size, sBytes.size() + 1, &vHeld, &bWhole) == 0 && bWhole &&
                       vHeld.size() == sBytes.size() &&
                       (sBytes.empty() || std::memcmp(vHeld.data(), sBytes.data(), sBytes.size()) == 0);
    close(iFd);
    return bSame;
}
