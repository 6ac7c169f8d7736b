// The files of new profiles.

#include "profile_file.h"

#include <climits>
#include <cstdlib>

std::string sWritePath(const std::string& sOut, bool* pbReplaces, mode_t* piMode, uid_t* piUid, gid_t* piGid) {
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
    *piUid = st.st_uid;
    *piGid = st.st_gid;
    return sTarget;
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

bool bUnnamedFilesWork() {
    return access("/proc/self/fd", X_OK) == 0;
}
