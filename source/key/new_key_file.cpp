// New files written complete before they get their name.

#include "key/new_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/atomic_file.h"
#include "common/path_split.h"
#include "common/write_all.h"

namespace {

constexpr mode_t NEW_FILE_MODE = 0600;

}  // namespace

int iWriteNewFile(const char* pcPath, const BYTE* pb, std::size_t uiLen, bool bUnnamed) {
    ATOMIC_PLACE stPlace;
    stPlace.sTarget = pcPath;
    PATH_PARTS stParts = stSplitPath(stPlace.sTarget);
    stPlace.sDir = stParts.sDir;
    stPlace.sName = stParts.sName;
    stPlace.sTempPrefix = (stPlace.sDir == "/" ? "" : stPlace.sDir) + "/";
    // Linking an unnamed file in takes /proc/self/fd. The temporary name is
    // never cut; a file system without unnamed files takes the named way,
    // any other failure to make one is the result. The file is synced, linked
    // in (which never replaces) and its directory synced, which some file
    // systems cannot do.
    ATOMIC_POLICY stPolicy;
    stPolicy.bUnnamed = bUnnamed && bUnnamedFilesWork();
    stPolicy.bUnnamedErrorsCount = true;
    stPolicy.bCutLongNames = false;
    stPolicy.bSyncFile = true;
    stPolicy.bSyncDir = true;
    stPolicy.bLenientDirSync = true;
    TEMP_NAMES stNames;
    stNames.sPid = std::to_string(getpid());
    ATOMIC_FILE stFile(stPolicy, &stNames);
    // Exactly 0600, whatever the umask.
    int iErr = stFile.iCreate(stPlace, true, FILE_MODE{MODE_SOURCE::FIXED, NEW_FILE_MODE, 0, 0, 0});
    if (iErr == 0) iErr = iWriteAll(stFile.iFd(), pb, uiLen);
    if (iErr == 0) iErr = stFile.iCommit(ATOMIC_COMMIT::LINK);
    return iErr;
}
