// The advisory locks on the directories that receive profiles, which keep
// two runs from writing the same outputs at once.
#ifndef VELMORA_BATCH_DIRECTORY_LOCKS_H
#define VELMORA_BATCH_DIRECTORY_LOCKS_H

#include "batch/batch_run.h"

// What the locking of the output directories came to.
enum class DIR_LOCKS {
    HELD,     // every directory that can be locked is
    REFUSED,  // after the message: another run holds one, or one cannot be locked
    WAITED,   // (-wait) another run's lock was waited for, with every handle
              // closed: the outputs are to be checked again
};

// Takes an advisory lock on each directory of stPlaces (flock, which
// another batch takes too; shared for a slice or a dry run, exclusive
// otherwise), in the order of their device and inode. A directory opened
// without the right to read it has no lock. When another run holds one
// that excludes this run's, the run is refused, or with bWaitForLocks the
// lock is waited for holding nothing.
DIR_LOCKS eLockOutputDirectories(BATCH_RUN* pstRun);

#endif
