// The files of new profiles: where a row's profile is written, and the new
// file beside the target that takes its place only when complete.
#ifndef VELMORA_BATCH_PROFILE_FILE_H
#define VELMORA_BATCH_PROFILE_FILE_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"

// What is at sName in the directory iDir now (not following a link):
// *pbReplaces tells whether it is a regular file, whose permissions, owner
// and group are then in *piMode, *piUid and *piGid.
void vLookAtTarget(int iDir, const char* pcName, bool* pbReplaces, mode_t* piMode, uid_t* piUid, gid_t* piGid);

// The temporary names one process gives: ".<name>.velmora-<pid>-<counter>",
// with <name> cut short where the whole would be longer than a file name may
// be (see sTempName).
struct TEMP_NAMES {
    std::string sPid;           // the process's id, as text
    unsigned long ulCounter = 0;
};

// The longest file name (one component of a path) that file systems take.
constexpr std::size_t MAX_FILE_NAME = 255;

// The temporary file name for the target's file name sName:
// ".<sName>.velmora-<sSuffix>", with sName cut (at a character's start) so
// that the whole is at most MAX_FILE_NAME bytes: any name a file may have
// can be replaced.
std::string sTempName(const std::string& sName, const std::string& sSuffix);

// A name of its own beside the file named sName (in the same directory) for
// a new profile's file, tried until one is free (fpMake returns EEXIST while it is taken). 0, or the error number.
template <class MAKE>
int iMakeTempName(const std::string& sName, TEMP_NAMES* pstNames, std::string* psPath, MAKE fpMake) {
    const std::string& sPid = pstNames->sPid;
    unsigned long& ulCounter = pstNames->ulCounter;
    for (int iTry = 0; iTry < 100; ++iTry) {
        *psPath = sTempName(sName, sPid + "-" + std::to_string(ulCounter++));
        if (fpMake(psPath->c_str()) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Reads the first uiWanted bytes of the regular file iFd into *pv (fewer at
// its end); *pbWhole tells that the file ended before uiWanted bytes (a
// file of exactly uiWanted bytes is not known to be whole). 0, or the error
// number.
int iReadPrefix(int iFd, std::size_t uiWanted, std::vector<std::uint8_t>* pv, bool* pbWhole);

// A row's existing target as the worker finds it: opened for reading when
// it is a file that can be (a link is not followed), else only looked at.
struct TARGET_VIEW {
    UNIQUE_FD fd;        // open for reading, or none
    struct stat st {};   // what is there (st_ino 0: nothing)
};

// Opens or looks at pcName in the directory iDir: whether anything is there.
bool bOpenTarget(int iDir, const char* pcName, TARGET_VIEW* pstView);

// Whether the target is a regular file that holds exactly sBytes: its size
// is looked at first, and only a file of that size is read.
bool bTargetHolds(const TARGET_VIEW& stView, const std::string& sBytes);

// The same for the file pcName in the directory iDir.
bool bFileHolds(int iDir, const char* pcName, const std::string& sBytes);

// Makes the entries of the directory iDir durable (fsync), through a handle
// for reading when iDir is not one. 0, or the error number.
int iSyncDirectory(int iDir);

// Whether files can be made without a name and linked in when complete
// (which takes /proc/self/fd); decided once per worker.
bool bUnnamedFilesWork();

// The file of a new profile, beside its target, until it is complete. A
// profile that replaces a file is written under a temporary name of its own
// (created exclusively) and renamed over the target. A profile for a path
// that does not exist yet is written to a file without a name (O_TMPFILE)
// and linked in under the target's name once complete: no temporary name
// ever appears, and nothing is left behind even if the worker is killed.
// Where the file system cannot do that, it takes the first way too.
// Everything is done relative to the handle of the target's directory.
class NEW_PROFILE_FILE {
public:
    // bUnnamedFiles: files can be made without a name (see
    // bUnnamedFilesWork); pstTempNames: the worker's temporary names.
    NEW_PROFILE_FILE(bool bUnnamedFiles, TEMP_NAMES* pstTempNames)
        : m_bUnnamedFiles(bUnnamedFiles), m_pstTempNames(pstTempNames) {}
    NEW_PROFILE_FILE(const NEW_PROFILE_FILE&) = delete;
    NEW_PROFILE_FILE& operator=(const NEW_PROFILE_FILE&) = delete;
    ~NEW_PROFILE_FILE() {
        if (m_iFd >= 0) close(m_iFd);
        if (!m_sTempName.empty()) unlinkat(m_iDir, m_sTempName.c_str(), 0);
    }

    // Makes the file for pcName in the directory iDir, with the given
    // permissions. False with errno.
    bool bCreate(int iDir, const char* pcName, bool bReplaces, mode_t iMode) {
        m_iDir = iDir;
        m_sName = pcName;
        if (!bReplaces && m_bUnnamedFiles) {
            m_iFd = openat(iDir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, iMode);
            if (m_iFd >= 0) return true;
        }
        const int iErr = iMakeTempName(m_sName, m_pstTempNames, &m_sTempName, [this, iMode](const char* pcTemp) {
            m_iFd = openat(m_iDir, pcTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, iMode);
            return m_iFd >= 0 ? 0 : -1;
        });
        if (iErr != 0) m_sTempName.clear();
        errno = iErr;
        return iErr == 0;
    }

    int iFd() const { return m_iFd; }

    // Closes the complete file and puts it in place of the target. With
    // bMayReplace false, nothing that is at the target's name is replaced:
    // EEXIST then, and the file is left out. With bSync, the file's content
    // is made durable before it is put in place, and its directory entry
    // after. 0, or the error number.
    int iCommit(bool bMayReplace, bool bSync) {
        const int iFd = m_iFd;
        m_iFd = -1;
        if (bSync && fsync(iFd) != 0) {
            const int iErr = errno;
            close(iFd);
            return iErr;
        }
        const int iErr = iPutInPlace(iFd, bMayReplace);
        return iErr == 0 && bSync ? iSyncDirectory(m_iDir) : iErr;
    }

private:
    int iPutInPlace(int iFd, bool bMayReplace) {
        if (m_sTempName.empty()) {
            const std::string sFd = "/proc/self/fd/" + std::to_string(iFd);
            int iErr = linkat(AT_FDCWD, sFd.c_str(), m_iDir, m_sName.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
            // The target has appeared in the meantime: replaced where that
            // is allowed.
            if (iErr == EEXIST && bMayReplace) {
                iErr = iMakeTempName(m_sName, m_pstTempNames, &m_sTempName, [this, &sFd](const char* pcTemp) {
                    return linkat(AT_FDCWD, sFd.c_str(), m_iDir, pcTemp, AT_SYMLINK_FOLLOW);
                });
                if (iErr != 0) m_sTempName.clear();
            }
            if (close(iFd) != 0 && iErr == 0) iErr = errno;
            if (iErr != 0 || m_sTempName.empty()) return iErr;
        } else if (close(iFd) != 0) {
            return errno;
        }
        if (bMayReplace) {
            if (renameat(m_iDir, m_sTempName.c_str(), m_iDir, m_sName.c_str()) != 0) return errno;
        } else if (renameat2(m_iDir, m_sTempName.c_str(), m_iDir, m_sName.c_str(), RENAME_NOREPLACE) != 0) {
            // A file system without that rename: a link, which never
            // replaces, and the temporary name goes.
            if (errno != EINVAL) return errno;
            if (linkat(m_iDir, m_sTempName.c_str(), m_iDir, m_sName.c_str(), 0) != 0) return errno;
            unlinkat(m_iDir, m_sTempName.c_str(), 0);
        }
        m_sTempName.clear();
        return 0;
    }

    int m_iDir = AT_FDCWD;
    std::string m_sName;      // the target's name in m_iDir
    std::string m_sTempName;  // while a named file is not in place
    int m_iFd = -1;
    bool m_bUnnamedFiles;
    TEMP_NAMES* m_pstTempNames;
};

#endif
