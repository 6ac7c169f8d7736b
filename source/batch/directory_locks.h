// The advisory locks on the directories that receive profiles, which keep
// two runs of one user from writing the same outputs at once. Each is a
// lock file in a directory that only that user can write, never the output
// directory itself: nobody else can hold it.
#ifndef VELMORA_BATCH_DIRECTORY_LOCKS_H
#define VELMORA_BATCH_DIRECTORY_LOCKS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "batch/batch_run.h"

// What the locking of the output directories came to.
enum class DIR_LOCKS {
    HELD,     // every directory is
    REFUSED,  // after the message: another run holds one (and -wait's time
              // ran out), or one cannot be locked
    WAITED,   // (-wait) another run's lock was waited for, with every handle
              // closed: the outputs are to be checked again
};

// The lock directory of the user iUid when -lockdir names none: root's is
// ROOT_LOCK_DIR; another user's is in the cache of their home (pcHome, the
// HOME setting, an absolute path of a directory that bHomeIsTheirs: it is
// owned by iUid), or else in their runtime directory (pcRuntimeDir, the
// XDG_RUNTIME_DIR setting, an absolute path of a directory that
// bRuntimeIsTheirs: owned by iUid, mode 0700), or else
// "/tmp/velmora_profile_batch-<uid>".
constexpr const char* ROOT_LOCK_DIR = "/run/velmora_profile_batch";
std::string sDefaultLockDir(uid_t iUid, const char* pcHome, bool bHomeIsTheirs, const char* pcRuntimeDir,
                            bool bRuntimeIsTheirs);

// Why a lock directory that lstat shows as st may not be used by the user
// iUid ("" when it may): it must be a directory (not a link to one), owned
// by that user, that neither the group nor others may write.
std::string sLockDirProblem(const struct stat& st, uid_t iUid);

// The run's first look at its lock directory (-lockdir's, or the user's
// own), before anything is made and before any cell of the table is read:
// its path walked from directory handles as the link rule walks, every
// directory on the way one that only the run's user and root can change (a
// sticky one keeps their entries), and the lock directory itself, where it
// is, as sLockDirProblem wants it. A refusal names the place and its owner,
// and to a run as root over a place of another user's the command that runs
// the batch as that user ("sudo -u NAME", or "sudo -u '#UID'" where no name
// is known). Where it is, its device and inode are kept (pstRun->
// bLockDirSeen): no output directory, nor -prune's, may be it. A directory
// that is not there yet is left to the locking, which makes it. False after
// the message.
bool bLookAtLockDir(BATCH_RUN* pstRun);

// Takes an advisory lock (flock, which another batch takes too; shared for
// a slice or a dry run, exclusive otherwise) on each directory of stPlaces,
// in the order of their device and inode: on a lock file named by them in
// the run's lock directory (-lockdir, or the user's own, checked as
// bLookAtLockDir checks it and made when missing), which holds the process
// id and start time of the run that took it first. A run whose output
// directories (or -prune's directory) include the lock directory is refused
// first, every row that writes there named. When another
// run holds one that excludes this run's, the run is refused with a message
// that names that run when it is known to be alive, or with bWaitForLocks
// the lock is waited for holding nothing, for at most ulWaitLimit seconds.
DIR_LOCKS eLockOutputDirectories(BATCH_RUN* pstRun);

#endif
