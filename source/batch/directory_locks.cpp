// The advisory locks on the output directories.

#include "batch/directory_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

DIR_LOCKS eLockOutputDirectories(BATCH_RUN* pstRun) {
    const BATCH_RUN& stRun = *pstRun;
    // In one order, by device and inode, so that runs over overlapping sets
    // of directories meet at the same one first.
    struct DIR_LOCK {
        dev_t dev;
        ino_t ino;
        std::size_t uiDir;
    };
    std::vector<DIR_LOCK> vDirs;
    const std::vector<int>& viDirFds = stRun.stPlaces.viDirFds;
    for (std::size_t ui = 0; ui < viDirFds.size(); ++ui) {
        struct stat st {};
        if (fstat(viDirFds[ui], &st) == 0) vDirs.push_back(DIR_LOCK{st.st_dev, st.st_ino, ui});
    }
    std::sort(vDirs.begin(), vDirs.end(), [](const DIR_LOCK& a, const DIR_LOCK& b) {
        return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
    });
    // The slices of a table make rows of their own, checked against the
    // whole table alike, and a dry run writes nothing: they share the
    // directories with each other, never with a run that writes them all.
    const int iLockKind = stRun.stOptions.uiSlices > 0 || stRun.stOptions.bDryRun ? LOCK_SH : LOCK_EX;
    for (const DIR_LOCK& stDir : vDirs) {
        const int iFd = viDirFds[stDir.uiDir];
        // A directory opened without the right to read it has no lock.
        if (flock(iFd, iLockKind | LOCK_NB) == 0 || errno == EBADF) continue;
        const int iErr = errno;
        if (iErr == EWOULDBLOCK && stRun.stOptions.bWaitForLocks) {
            // Waited for holding nothing, and then everything is looked at
            // again: the other run has changed the outputs.
            const int iWait = openat(iFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            pstRun->stPlaces.vClose();
            if (iWait >= 0) {
                while (flock(iWait, iLockKind) != 0 && errno == EINTR) {
                }
                close(iWait);
            }
            return DIR_LOCKS::WAITED;
        }
        // The first row that writes there names it.
        std::size_t uiRow = 0;
        while (uiRow < stRun.stPlaces.vuiRowDir.size() && stRun.stPlaces.vuiRowDir[uiRow] != stDir.uiDir) ++uiRow;
        const std::string sOut(stRun.stRows.pcCell(uiRow, stRun.uiOutputColumn),
                               stRun.stRows.uiCellLen(uiRow, stRun.uiOutputColumn));
        if (iErr == EWOULDBLOCK) {
            pstRun->sink().vErr(
                         "Device table '%s', line %ld: the directory of the output '%s' is being written by another "
                         "velmora_profile_batch run; -wait waits for it to end\n",
                         stRun.stOptions.pcTableName, stRun.stRows.vLines[uiRow], sOut.c_str());
        } else {
            pstRun->sink().vErr("Device table '%s', line %ld: the directory of the output '%s' cannot be locked: %s\n",
                         stRun.stOptions.pcTableName, stRun.stRows.vLines[uiRow], sOut.c_str(), std::strerror(iErr));
        }
        return DIR_LOCKS::REFUSED;
    }
    return DIR_LOCKS::HELD;
}
