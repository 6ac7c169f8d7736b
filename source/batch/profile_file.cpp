// The files of new profiles.

#include "profile_file.h"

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
