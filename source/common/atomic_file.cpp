// New files put in place only when complete.

#include "common/atomic_file.h"

#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>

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

std::string sNewFileError(int iErr, const std::string& sDir) {
    if (iErr == NO_FREE_TEMP_NAME) return "no free temporary name in " + sDir;
    return std::strerror(iErr);
}

int iRandomTempSuffix(std::string* psSuffix) {
    unsigned char aucRandom[8];
    std::size_t uiGot = 0;
    while (uiGot < sizeof aucRandom) {
        const ssize_t iGot = getrandom(aucRandom + uiGot, sizeof aucRandom - uiGot, 0);
        if (iGot < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        uiGot += static_cast<std::size_t>(iGot);
    }
    static const char acHex[] = "0123456789abcdef";
    psSuffix->clear();
    for (const unsigned char uc : aucRandom) {
        psSuffix->push_back(acHex[uc >> 4]);
        psSuffix->push_back(acHex[uc & 0x0F]);
    }
    return 0;
}

int iRenameWithoutReplacing(int iFromDir, const char* pcFrom, int iToDir, const char* pcTo) {
    if (renameat2(iFromDir, pcFrom, iToDir, pcTo, RENAME_NOREPLACE) == 0) return 0;
    // A file system without that rename: a link, which never replaces, and
    // the old name goes.
    if (errno != EINVAL) return errno;
    if (linkat(iFromDir, pcFrom, iToDir, pcTo, 0) != 0) return errno;
    unlinkat(iFromDir, pcFrom, 0);
    return 0;
}

bool bUnnamedFilesWork() {
    return access("/proc/self/fd", X_OK) == 0;
}

int iSyncDirectory(int iDir, const char* pcDir, bool bLenient) {
    if (iDir != AT_FDCWD && pcDir[0] == '.' && pcDir[1] == '\0') {
        if (fsync(iDir) == 0) return 0;
        if (errno != EBADF) return errno;
    }
    UNIQUE_FD fdDir(openat(iDir, pcDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir.bValid()) return errno;
    // Some file systems cannot sync a directory; the name is in place then.
    if (fsync(fdDir.get()) != 0 && !(bLenient && errno == EINVAL)) return errno;
    return bLenient ? fdDir.iClose() : 0;
}

ATOMIC_FILE::~ATOMIC_FILE() {
    m_fd.reset();
    if (!m_sTempPath.empty()) unlinkat(m_stPlace.iDir, m_sTempPath.c_str(), 0);
}

int ATOMIC_FILE::iCreate(const ATOMIC_PLACE& stPlace, bool bUnnamed, const FILE_MODE& stMode) {
    m_stPlace = stPlace;
    if (bUnnamed && m_stPolicy.bUnnamed) {
        m_fd.reset(openat(stPlace.iDir, stPlace.sDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, stMode.iMode));
        // A file system without unnamed files takes the other way.
        if (!m_fd.bValid() && m_stPolicy.bUnnamedErrorsCount && errno != EOPNOTSUPP && errno != EISDIR &&
            errno != EINVAL)
            return errno;
    }
    if (!m_fd.bValid()) {
        int iFd = -1;
        const int iErr = iMakeTempName(stPlace.sTempPrefix, stPlace.sName, m_stPolicy.bCutLongNames, m_pstTempNames,
                                       &m_sTempPath, [&stPlace, &stMode, &iFd](const char* pcTemp) {
                                           iFd = openat(stPlace.iDir, pcTemp,
                                                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW,
                                                        stMode.iMode);
                                           return iFd >= 0 ? 0 : -1;
                                       });
        if (iErr != 0) {
            m_sTempPath.clear();
            return iErr;
        }
        m_fd.reset(iFd);
    }
    return iApplyMode(stMode);
}

int ATOMIC_FILE::iApplyMode(const FILE_MODE& stMode) {
    const int iFd = m_fd.get();
    switch (stMode.eSource) {
    case MODE_SOURCE::UMASK:
        return 0;
    case MODE_SOURCE::FIXED:
        return fchmod(iFd, stMode.iMode) == 0 ? 0 : errno;
    case MODE_SOURCE::TARGET:
        // The owner and group where the process may set them: root sets
        // both; another process keeps the group where it is a member of it.
        if (fchown(iFd, stMode.iUid, stMode.iGid) != 0 && fchown(iFd, static_cast<uid_t>(-1), stMode.iGid) != 0) {
            // Neither is allowed: the file is the process's, as a new one would be.
        }
        // The umask applied at creation and a change of owner clears the
        // set-id bits; the target's own bits are restored.
        if ((stMode.iMode & (stMode.iUmask | 06000)) != 0 && fchmod(iFd, stMode.iMode) != 0) return errno;
        return 0;
    }
    return 0;
}

int ATOMIC_FILE::iCommit(ATOMIC_COMMIT eCommit) {
    if (m_stPolicy.bSyncFile && fsync(m_fd.get()) != 0) {
        const int iErr = errno;
        m_fd.reset();
        return iErr;
    }
    if (eCommit == ATOMIC_COMMIT::LINK) return iLinkIn();
    const int iErr = iPutInPlace(eCommit);
    return iErr == 0 && m_stPolicy.bSyncDir
               ? iSyncDirectory(m_stPlace.iDir, m_stPlace.sDir.c_str(), m_stPolicy.bLenientDirSync)
               : iErr;
}

int ATOMIC_FILE::iPutInPlace(ATOMIC_COMMIT eCommit) {
    const bool bMayReplace = eCommit == ATOMIC_COMMIT::REPLACE;
    const int iDir = m_stPlace.iDir;
    const char* pcTarget = m_stPlace.sTarget.c_str();
    const int iFd = m_fd.release();
    if (m_sTempPath.empty()) {
        const std::string sFd = "/proc/self/fd/" + std::to_string(iFd);
        int iErr = linkat(AT_FDCWD, sFd.c_str(), iDir, pcTarget, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        // The target has appeared in the meantime: replaced where that is
        // allowed.
        if (iErr == EEXIST && bMayReplace) {
            iErr = iMakeTempName(m_stPlace.sTempPrefix, m_stPlace.sName, m_stPolicy.bCutLongNames, m_pstTempNames,
                                 &m_sTempPath, [iDir, &sFd](const char* pcTemp) {
                                     return linkat(AT_FDCWD, sFd.c_str(), iDir, pcTemp, AT_SYMLINK_FOLLOW);
                                 });
            if (iErr != 0) m_sTempPath.clear();
        }
        if (close(iFd) != 0 && iErr == 0) iErr = errno;
        if (iErr != 0 || m_sTempPath.empty()) return iErr;
    } else if (close(iFd) != 0) {
        return errno;
    }
    const char* pcTemp = m_sTempPath.c_str();
    if (bMayReplace) {
        if (renameat(iDir, pcTemp, iDir, pcTarget) != 0) return errno;
    } else if (const int iErr = iRenameWithoutReplacing(iDir, pcTemp, iDir, pcTarget); iErr != 0) {
        return iErr;
    }
    m_sTempPath.clear();
    return 0;
}

int ATOMIC_FILE::iLinkIn() {
    const int iDir = m_stPlace.iDir;
    const char* pcTarget = m_stPlace.sTarget.c_str();
    // The link fails with EEXIST when the name exists: nothing is replaced.
    if (m_sTempPath.empty()) {
        const std::string sFd = "/proc/self/fd/" + std::to_string(m_fd.get());
        if (linkat(AT_FDCWD, sFd.c_str(), iDir, pcTarget, AT_SYMLINK_FOLLOW) != 0) return errno;
    } else if (linkat(iDir, m_sTempPath.c_str(), iDir, pcTarget, 0) != 0) {
        return errno;
    }
    int iErr = m_fd.iClose();
    if (iErr == 0 && m_stPolicy.bSyncDir)
        iErr = iSyncDirectory(iDir, m_stPlace.sDir.c_str(), m_stPolicy.bLenientDirSync);
    if (iErr != 0) unlinkat(iDir, pcTarget, 0);
    if (!m_sTempPath.empty()) {
        unlinkat(iDir, m_sTempPath.c_str(), 0);
        m_sTempPath.clear();
    }
    return iErr;
}
