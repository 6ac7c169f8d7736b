// The files of new profiles.

#include "batch/profile_file.h"

#include <cstring>

void vLookAtTarget(int iDir, const char* pcName, bool* pbReplaces, mode_t* piMode, uid_t* piUid, gid_t* piGid) {
    struct stat st {};
    *pbReplaces = fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    *piMode = *pbReplaces ? (st.st_mode & 07777) : 0666;
    *piUid = st.st_uid;
    *piGid = st.st_gid;
}

FILE_MODE stReplacingMode(bool bReplaces, mode_t iMode, uid_t iUid, gid_t iGid, uid_t uiDirOwner, uid_t uiUser,
                          mode_t iUmask) {
    if (!bReplaces) return FILE_MODE{MODE_SOURCE::UMASK, 0666, 0, 0, iUmask};
    if (iUid == uiUser || iUid == 0 || iUid == uiDirOwner)
        return FILE_MODE{MODE_SOURCE::TARGET, iMode, iUid, iGid, iUmask};
    // Someone else's file: nothing of it that would give that user (or the
    // file's group) more than a new file of the run's gives them.
    return FILE_MODE{MODE_SOURCE::FIXED, static_cast<mode_t>(iMode & 0755), 0, 0, iUmask};
}

int iReadPrefix(int iFd, std::size_t uiWanted, std::vector<std::uint8_t>* pv, bool* pbWhole) {
    pv->resize(uiWanted);
    std::size_t uiGot = 0;
    *pbWhole = false;
    while (uiGot < uiWanted) {
        const std::size_t uiAsked = uiWanted - uiGot;
        const ssize_t iGot = pread(iFd, pv->data() + uiGot, uiAsked, static_cast<off_t>(uiGot));
        if (iGot < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        uiGot += static_cast<std::size_t>(iGot);
        // A regular file gives fewer bytes than asked for only at its end:
        // no further read is needed to find it.
        if (static_cast<std::size_t>(iGot) < uiAsked) {
            *pbWhole = true;
            break;
        }
    }
    pv->resize(uiGot);
    return 0;
}

int iOpenToRead(int iDir, const char* pcName) {
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int iFd = openat(iDir, pcName, FLAGS | O_NOATIME);
    if (iFd >= 0 || errno != EPERM) return iFd;
    return openat(iDir, pcName, FLAGS);
}

bool bOpenTarget(int iDir, const char* pcName, TARGET_VIEW* pstView) {
    pstView->fd.reset(iOpenToRead(iDir, pcName));
    if (pstView->fd.bValid() && fstat(pstView->fd.get(), &pstView->st) == 0) return true;
    pstView->fd.reset();
    // Not opened (a link, nothing there, no right to read): looked at only.
    if (fstatat(iDir, pcName, &pstView->st, AT_SYMLINK_NOFOLLOW) != 0) pstView->st = {};
    return pstView->st.st_ino != 0;
}

bool bTargetHolds(const TARGET_VIEW& stView, const std::string& sBytes) {
    if (!stView.fd.bValid() || !S_ISREG(stView.st.st_mode) || static_cast<std::uint64_t>(stView.st.st_size) != sBytes.size())
        return false;
    // One byte more is asked for, so that a file that has grown since is
    // seen to differ.
    std::vector<std::uint8_t> vHeld;
    bool bWhole = false;
    return iReadPrefix(stView.fd.get(), sBytes.size() + 1, &vHeld, &bWhole) == 0 && bWhole &&
           vHeld.size() == sBytes.size() &&
           (sBytes.empty() || std::memcmp(vHeld.data(), sBytes.data(), sBytes.size()) == 0);
}

bool bFileHolds(int iDir, const char* pcName, const std::string& sBytes) {
    TARGET_VIEW stView;
    return bOpenTarget(iDir, pcName, &stView) && bTargetHolds(stView, sBytes);
}
