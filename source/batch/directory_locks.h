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
// owned by iUid), or else "/tmp/velmora_profile_batch-<uid>".
constexpr const char* ROOT_LOCK_DIR = "/run/velmora_profile_batch";
std::string sDefaultLockDir(uid_t iUid, const char* pcHome, bool bHomeIsTheirs);

// Why a lock directory that lstat shows as st may not be used by the user
// iUid ("" when it may): it must be a directory (not a link to one), owned
// by that user, that neither the group nor others may write.
std::string sLockDirProblem(const struct stat& st, uid_t iUid);

// Takes an advisory lock (flock, which another batch takes too; shared for
// a slice or a dry run, exclusive otherwise) on each directory of stPlaces,
// in the order of their device and inode: on a lock file named by them in
// the run's lock directory (-lockdir, or the user's own), which holds the
// process id and start time of the run that took it first. When another
// run holds one that excludes this run's, the run is refused with a message
// that names that run when it is known to be alive, or with bWaitForLocks
// the lock is waited for holding nothing, for at most ulWaitLimit seconds.
DIR_LOCKS eLockOutputDirectories(BATCH_RUN* pstRun);

#endif
