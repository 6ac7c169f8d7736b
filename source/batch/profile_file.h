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

#include "common/atomic_file.h"
#include "common/unique_fd.h"

// What is at sName in the directory iDir now (not following a link):
// *pbReplaces tells whether it is a regular file, whose permissions, owner
// and group are then in *piMode, *piUid and *piGid.
void vLookAtTarget(int iDir, const char* pcName, bool* pbReplaces, mode_t* piMode, uid_t* piUid, gid_t* piGid);

// The mode (and owner) of the file that replaces a regular file of mode
// iMode, owner iUid and group iGid, in a directory owned by uiDirOwner, for
// a run whose effective user is uiUser and umask iUmask: a target of that
// user's, root's or the directory's owner's gives its owner, group, mode and
// set-id bits as far as the process may set them; any other target's file
// is made as a new one (the run's owner, the group a new file gets there)
// with the old permission bits less the set-id bits and group and other
// write. Without bReplaces, a new file's mode.
FILE_MODE stReplacingMode(bool bReplaces, mode_t iMode, uid_t iUid, gid_t iGid, uid_t uiDirOwner, uid_t uiUser,
                          mode_t iUmask);

// Reads the first uiWanted bytes of the regular file iFd into *pv (fewer at
// its end); *pbWhole tells that the file ended before uiWanted bytes (a
// file of exactly uiWanted bytes is not known to be whole). 0, or the error
// number.
int iReadPrefix(int iFd, std::size_t uiWanted, std::vector<std::uint8_t>* pv, bool* pbWhole);

// Opens pcName in the directory iDir for reading: without following a link
// (a link there is refused with ELOOP), without blocking, and without
// advancing the file's access time where the process may ask that (only
// the file's owner, or a process that may act as owner, may: for any other
// file the open is made again without it). The descriptor, or -1 with errno.
int iOpenToRead(int iDir, const char* pcName);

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
    NEW_PROFILE_FILE(bool bUnnamedFiles, TEMP_NAMES* pstTempNames, bool bSync)
        : m_stFile(stPolicy(bUnnamedFiles, bSync), pstTempNames) {}

    // Makes the file for pcName in the directory iDir, with the mode (and
    // owner) stMode gives. False with errno.
    bool bCreate(int iDir, const char* pcName, bool bReplaces, const FILE_MODE& stMode) {
        ATOMIC_PLACE stPlace;
        stPlace.iDir = iDir;
        stPlace.sTarget = pcName;
        stPlace.sName = pcName;
        errno = m_stFile.iCreate(stPlace, !bReplaces, stMode);
        return errno == 0;
    }

    int iFd() const { return m_stFile.iFd(); }

    // Closes the complete file and puts it in place of the target. With
    // bMayReplace false, nothing that is at the target's name is replaced:
    // EEXIST then, and the file is left out. With the run's sync, the file's
    // content is made durable before it is put in place, and its directory
    // entry after. 0, or the error number.
    int iCommit(bool bMayReplace) {
        return m_stFile.iCommit(bMayReplace ? ATOMIC_COMMIT::REPLACE : ATOMIC_COMMIT::NO_REPLACE);
    }

private:
    static ATOMIC_POLICY stPolicy(bool bUnnamedFiles, bool bSync) {
        ATOMIC_POLICY stPolicy;
        stPolicy.bUnnamed = bUnnamedFiles;
        stPolicy.bSyncFile = bSync;
        stPolicy.bSyncDir = bSync;
        return stPolicy;
    }

    ATOMIC_FILE m_stFile;
};

#endif
