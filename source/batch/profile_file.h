// The files of new profiles: where a row's profile is written, and the new
// file beside the target that takes its place only when complete.
#ifndef VELMORA_BATCH_PROFILE_FILE_H
#define VELMORA_BATCH_PROFILE_FILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

// The path to write: the target of a symbolic link, as the generator writes
// through one; otherwise the path as given. *pbReplaces tells whether it is
// an existing regular file, whose permissions, owner and group are then in
// *piMode, *piUid and *piGid.
std::string sWritePath(const std::string& sOut, bool* pbReplaces, mode_t* piMode, uid_t* piUid, gid_t* piGid);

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

// A name of its own beside sTarget for a new profile's file, tried until one
// is free (fpMake returns EEXIST while it is taken). 0, or the error number.
template <class MAKE>
int iMakeTempName(const std::string& sTarget, TEMP_NAMES* pstNames, std::string* psPath, MAKE fpMake) {
    const std::string& sPid = pstNames->sPid;
    unsigned long& ulCounter = pstNames->ulCounter;
    const std::size_t uiSlash = sTarget.rfind('/');
    const std::string sDir = uiSlash == std::string::npos ? std::string() : sTarget.substr(0, uiSlash + 1);
    const std::string sName = sTarget.substr(uiSlash == std::string::npos ? 0 : uiSlash + 1);
    for (int iTry = 0; iTry < 100; ++iTry) {
        *psPath = sDir + sTempName(sName, sPid + "-" + std::to_string(ulCounter++));
        if (fpMake(psPath->c_str()) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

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
        if (!m_sTempPath.empty()) unlink(m_sTempPath.c_str());
    }

    // Makes the file, with the given permissions. False with errno.
    bool bCreate(const std::string& sTarget, bool bReplaces, mode_t iMode) {
        m_sTarget = sTarget;
        if (!bReplaces && m_bUnnamedFiles) {
            const std::size_t uiSlash = sTarget.rfind('/');
            const std::string sDir = uiSlash == std::string::npos ? "." : sTarget.substr(0, uiSlash + 1);
            m_iFd = open(sDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, iMode);
            if (m_iFd >= 0) return true;
        }
        const int iErr = iMakeTempName(sTarget, m_pstTempNames, &m_sTempPath, [this, iMode](const char* pcPath) {
            m_iFd = open(pcPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, iMode);
            return m_iFd >= 0 ? 0 : -1;
        });
        if (iErr != 0) m_sTempPath.clear();
        errno = iErr;
        return iErr == 0;
    }

    int iFd() const { return m_iFd; }

    // Closes the complete file and puts it in place of the target. 0, or
    // the error number.
    int iCommit() {
        const int iFd = m_iFd;
        m_iFd = -1;
        if (m_sTempPath.empty()) {
            const std::string sFd = "/proc/self/fd/" + std::to_string(iFd);
            int iErr = linkat(AT_FDCWD, sFd.c_str(), AT_FDCWD, m_sTarget.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
            // The target has appeared in the meantime: it is replaced.
            if (iErr == EEXIST) {
                iErr = iMakeTempName(m_sTarget, m_pstTempNames, &m_sTempPath, [&sFd](const char* pcPath) {
                    return linkat(AT_FDCWD, sFd.c_str(), AT_FDCWD, pcPath, AT_SYMLINK_FOLLOW);
                });
                if (iErr != 0) m_sTempPath.clear();
            }
            if (close(iFd) != 0 && iErr == 0) iErr = errno;
            if (iErr != 0 || m_sTempPath.empty()) return iErr;
        } else if (close(iFd) != 0) {
            return errno;
        }
        if (rename(m_sTempPath.c_str(), m_sTarget.c_str()) != 0) return errno;
        m_sTempPath.clear();
        return 0;
    }

private:
    std::string m_sTarget;
    std::string m_sTempPath;  // while a named file is not in place
    int m_iFd = -1;
    bool m_bUnnamedFiles;
    TEMP_NAMES* m_pstTempNames;
};

#endif
