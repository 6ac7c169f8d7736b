// A new file that takes its target's name only once it is complete: written
// to a file without a name (O_TMPFILE) or to a temporary name of its own
// beside the target, and then linked or renamed in. Its callers differ in
// how the file is named, made, put in place and made durable; each says so
// in an ATOMIC_POLICY.
#ifndef VELMORA_COMMON_ATOMIC_FILE_H
#define VELMORA_COMMON_ATOMIC_FILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "common/unique_fd.h"

// The temporary names one process gives: ".<name>.velmora-<pid>-<random>",
// the random part 16 hexadecimal digits from the kernel's generator, so that
// no other user can foresee a name and take it first.
struct TEMP_NAMES {
    std::string sPid;  // the process's id, as text
};

// What iMakeTempName returns when every name it tried was taken: no error
// number, so that it is never taken for the target's existing.
constexpr int NO_FREE_TEMP_NAME = -1;

// How many names iMakeTempName tries.
constexpr int TEMP_NAME_TRIES = 100;

// The text of an error number from the making of a new file in the
// directory sDir: strerror's, or "no free temporary name in <sDir>".
std::string sNewFileError(int iErr, const std::string& sDir);

// The random part of a temporary name: 16 hexadecimal digits from the
// kernel's generator. 0, or the error number.
int iRandomTempSuffix(std::string* psSuffix);

// The longest file name (one component of a path) that file systems take.
constexpr std::size_t MAX_FILE_NAME = 255;

// The temporary file name for the target's file name sName:
// ".<sName>.velmora-<sSuffix>", with sName cut (at a character's start) so
// that the whole is at most MAX_FILE_NAME bytes: any name a file may have
// can be replaced.
std::string sTempName(const std::string& sName, const std::string& sSuffix);

// A name of its own for the file named sName, tried until one is free
// (fpMake returns 0 when it made the name, else -1 with errno; EEXIST while
// the name is taken): sPrefix, then ".<sName>.velmora-<pid>-<random>",
// with sName cut as sTempName does when bCut. 0, the error number, or
// NO_FREE_TEMP_NAME after TEMP_NAME_TRIES names that were all taken.
template <class MAKE>
int iMakeTempName(const std::string& sPrefix, const std::string& sName, bool bCut, const TEMP_NAMES* pstNames,
                  std::string* psPath, MAKE fpMake) {
    for (int iTry = 0; iTry < TEMP_NAME_TRIES; ++iTry) {
        std::string sRandom;
        const int iErr = iRandomTempSuffix(&sRandom);
        if (iErr != 0) return iErr;
        const std::string sSuffix = pstNames->sPid + "-" + sRandom;
        *psPath = sPrefix + (bCut ? sTempName(sName, sSuffix) : "." + sName + ".velmora-" + sSuffix);
        if (fpMake(psPath->c_str()) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return NO_FREE_TEMP_NAME;
}

// Renames pcFrom in the directory iFromDir to pcTo in the directory iToDir
// without replacing anything at pcTo (renameat2 with RENAME_NOREPLACE; on a
// file system without that rename, a link under the new name, which never
// replaces either, and then the old name removed). 0, or the error number
// (EEXIST: something is at pcTo).
int iRenameWithoutReplacing(int iFromDir, const char* pcFrom, int iToDir, const char* pcTo);

// Whether files can be made without a name and linked in when complete
// (which takes /proc/self/fd).
bool bUnnamedFilesWork();

// Makes the entries of the directory pcDir (relative to iDir) durable. With
// pcDir ".", iDir itself is synced, through a handle for reading when it is
// not one. With bLenient, a directory that cannot be synced (EINVAL) counts
// as synced and the handle's close is checked. 0, or the error number.
int iSyncDirectory(int iDir, const char* pcDir = ".", bool bLenient = false);

// Where the new file goes. Every name is relative to iDir.
struct ATOMIC_PLACE {
    int iDir = AT_FDCWD;
    std::string sDir = ".";  // the target's directory (where an unnamed file is made)
    std::string sTarget;     // the target's path
    std::string sName;       // the target's final name, of which the temporary name is made
    std::string sTempPrefix; // put before the temporary name ("" when iDir is the directory)
};

// How the new file is named, made and made durable.
struct ATOMIC_POLICY {
    // A file without a name first (the caller has found that it can be
    // linked in, bUnnamedFilesWork); else a temporary name.
    bool bUnnamed = false;
    // When the unnamed file cannot be made, only a file system without them
    // (EOPNOTSUPP, EISDIR, EINVAL) takes the named way: any other error is
    // the result. Without it, every failure takes the named way.
    bool bUnnamedErrorsCount = false;
    // Temporary names cut to fit MAX_FILE_NAME (see sTempName).
    bool bCutLongNames = true;
    // The file's bytes made durable before it takes the target's name, and
    // the directory's entry after.
    bool bSyncFile = false;
    bool bSyncDir = false;
    // The directory synced as iSyncDirectory's bLenient does.
    bool bLenientDirSync = false;
};

// Where the new file's permissions (and owner) come from.
enum class MODE_SOURCE {
    UMASK,   // iMode less the umask, as a new file gets them
    FIXED,   // exactly iMode, whatever the umask
    TARGET,  // the replaced target's: iMode, iUid and iGid, as far as the process may set them
};

struct FILE_MODE {
    MODE_SOURCE eSource = MODE_SOURCE::UMASK;
    mode_t iMode = 0666;
    uid_t iUid = 0;     // MODE_SOURCE::TARGET
    gid_t iGid = 0;     // MODE_SOURCE::TARGET
    mode_t iUmask = 0;  // MODE_SOURCE::TARGET: the process's, which creation applied
};

// How the complete file takes the target's name.
enum class ATOMIC_COMMIT {
    // Renamed over whatever is there (an unnamed file is linked in, and
    // through a temporary name when the target has appeared meanwhile).
    REPLACE,
    // Renamed in without replacing (renameat2 RENAME_NOREPLACE, or a link
    // where the file system has no such rename): EEXIST when something is
    // there.
    NO_REPLACE,
    // Linked in (EEXIST when something is there), then closed and the
    // directory synced; a failure there takes the new name away again. The
    // temporary name goes last.
    LINK,
};

class ATOMIC_FILE {
public:
    explicit ATOMIC_FILE(const ATOMIC_POLICY& stPolicy, TEMP_NAMES* pstTempNames)
        : m_stPolicy(stPolicy), m_pstTempNames(pstTempNames) {}
    ATOMIC_FILE(const ATOMIC_FILE&) = delete;
    ATOMIC_FILE& operator=(const ATOMIC_FILE&) = delete;
    // An uncommitted file goes: its descriptor is closed and its temporary
    // name removed.
    ~ATOMIC_FILE();

    // Makes the file for the target, unnamed when bUnnamed (and the policy
    // allows) or else under a temporary name, with the given mode. 0, or the
    // error number (nothing is left behind then).
    int iCreate(const ATOMIC_PLACE& stPlace, bool bUnnamed, const FILE_MODE& stMode);

    int iFd() const { return m_fd.get(); }
    // The temporary name while one is in use ("" for an unnamed file).
    const std::string& sTempPath() const { return m_sTempPath; }

    // Puts the complete file in place as eCommit says, with the policy's
    // syncs. The descriptor is closed either way. 0, or the error number.
    int iCommit(ATOMIC_COMMIT eCommit);

private:
    int iApplyMode(const FILE_MODE& stMode);
    int iPutInPlace(ATOMIC_COMMIT eCommit);
    int iLinkIn();

    ATOMIC_POLICY m_stPolicy;
    TEMP_NAMES* m_pstTempNames;
    ATOMIC_PLACE m_stPlace;
    std::string m_sTempPath;  // while a named file is not in place
    UNIQUE_FD m_fd;
};

#endif
