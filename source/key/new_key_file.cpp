// New files written complete before they get their name.

#include "key/new_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/path_split.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace {

constexpr mode_t NEW_FILE_MODE = 0600;

// Removes a named file when it goes, unless released.
class UNLINK_GUARD {
public:
    UNLINK_GUARD() = default;
    UNLINK_GUARD(const UNLINK_GUARD&) = delete;
    UNLINK_GUARD& operator=(const UNLINK_GUARD&) = delete;
    ~UNLINK_GUARD() {
        if (!m_sPath.empty()) unlink(m_sPath.c_str());
    }
    void vSet(const std::string& sPath) { m_sPath = sPath; }
    void vRelease() { m_sPath.clear(); }

private:
    std::string m_sPath;
};

// Makes the new name itself durable.
int iSyncDirectory(const std::string& sDir) {
    const int iFd = open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFd < 0) return errno;
    UNIQUE_FD closeDir(iFd);
    // Some file systems cannot sync a directory; the name is in place then.
    if (fsync(iFd) != 0 && errno != EINVAL) return errno;
    return closeDir.iClose();
}

// A temporary file beside the target, created exclusively: its descriptor,
// or -1 with errno.
int iCreateTempFile(const std::string& sTarget, const std::string& sDir, std::string* psTemp) {
    const std::string sName = stSplitPath(sTarget).sName;
    const std::string sPrefix = (sDir == "/" ? "" : sDir) + "/." + sName + ".velmora-" + std::to_string(getpid()) + "-";
    for (int iTry = 0; iTry < 100; ++iTry) {
        *psTemp = sPrefix + std::to_string(iTry);
        const int iFd =
            open(psTemp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, NEW_FILE_MODE);
        if (iFd >= 0 || errno != EEXIST) return iFd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int iWriteNewFile(const char* pcPath, const BYTE* pb, std::size_t uiLen, bool bUnnamed) {
    const std::string sTarget = pcPath;
    const std::string sDir = stSplitPath(sTarget).sDir;
    // Linking an unnamed file in takes /proc/self/fd.
    int iFd = -1;
    if (bUnnamed && access("/proc/self/fd", X_OK) == 0) {
        iFd = open(sDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, NEW_FILE_MODE);
        // A file system without unnamed files takes the other way.
        if (iFd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    std::string sTemp;
    UNLINK_GUARD removeTemp;
    if (iFd < 0) {
        iFd = iCreateTempFile(sTarget, sDir, &sTemp);
        if (iFd < 0) return errno;
        removeTemp.vSet(sTemp);
    }
    UNIQUE_FD closeFile(iFd);

    // Exactly 0600, whatever the umask.
    if (fchmod(iFd, NEW_FILE_MODE) != 0) return errno;
    int iErr = iWriteAll(iFd, pb, uiLen);
    if (iErr == 0 && fsync(iFd) != 0) iErr = errno;
    if (iErr != 0) return iErr;

    // The link fails with EEXIST when the name exists: nothing is replaced.
    if (sTemp.empty()) {
        const std::string sFd = "/proc/self/fd/" + std::to_string(iFd);
        if (linkat(AT_FDCWD, sFd.c_str(), AT_FDCWD, sTarget.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    } else if (link(sTemp.c_str(), sTarget.c_str()) != 0) {
        return errno;
    }
    iErr = closeFile.iClose();
    if (iErr == 0) iErr = iSyncDirectory(sDir);
    if (iErr != 0) {
        unlink(sTarget.c_str());
        return iErr;
    }
    return 0;
}
