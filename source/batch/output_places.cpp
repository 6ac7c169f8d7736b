// Where the rows' profiles go.

#include "batch/output_places.h"
#include "common/path_split.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A handle of the directory iJudged is: for reading where that is allowed
// (it can then be locked and synced), else O_PATH. -1 with errno.
int iOpenDirectory(int iJudged) {
    // Opening "." from the handle reaches the directory already judged, even if its path has since
    // come to name another.
    const int iFd = openat(iJudged, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    // Only a refused read permission leads to O_PATH; other errors, such as EMFILE, go back to
    // iOpenPlace, which may raise the limit and retry.
    if (iFd >= 0 || errno != EACCES) return iFd;
    return openat(iJudged, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool bRaiseOpenFileLimit() {
    struct rlimit stLimit {};
    // False also when the soft limit is already at the hard one, so the caller does not retry for
    // nothing.
    if (getrlimit(RLIMIT_NOFILE, &stLimit) != 0 || stLimit.rlim_cur >= stLimit.rlim_max) return false;
    stLimit.rlim_cur = stLimit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &stLimit) == 0;
}

std::string sResolvedOutput(const std::string& sPath, bool bIsLink,
                            std::unordered_map<std::string, std::string>* pmDirs) {
    char acReal[PATH_MAX];
    // A link whose target does not exist fails here and is then resolved like a plain file, by its
    // directory and its own name.
    if (bIsLink && realpath(sPath.c_str(), acReal) != nullptr) return acReal;
    const PATH_PARTS stParts = stSplitPath(sPath);
    const std::string& sDir = stParts.sDir;
    const std::string& sName = stParts.sName;
    auto it = pmDirs->find(sDir);
    if (it == pmDirs->end()) {
        std::string sResolved;
        if (realpath(sDir.c_str(), acReal) != nullptr) {
            sResolved = acReal;
        } else if (sDir[0] == '/') {
            sResolved = sDir;
        } else {
            char acCwd[PATH_MAX];
            sResolved = std::string(getcwd(acCwd, sizeof acCwd) != nullptr ? acCwd : ".") + "/" + sDir;
        }
        // Fallback results are cached too, so a directory that could not be resolved is not tried
        // again with the same map.
        it = pmDirs->emplace(sDir, sResolved).first;
    }
    return it->second + "/" + sName;
}

int iOpenPlace(int iJudged, std::unordered_map<std::string, std::uint32_t>* pmDirs, OUTPUT_PLACES* pstPlaces,
               std::uint32_t* puiDir) {
    struct stat stDir {};
    if (fstat(iJudged, &stDir) != 0) return errno;
    // Device and inode identify the directory, so "www" and "./www" share one handle.
    const std::string sKey = std::to_string(stDir.st_dev) + ":" + std::to_string(stDir.st_ino);
    auto it = pmDirs->find(sKey);
    if (it == pmDirs->end()) {
        int iFd = iOpenDirectory(iJudged);
        if (iFd < 0 && errno == EMFILE && bRaiseOpenFileLimit()) iFd = iOpenDirectory(iJudged);
        if (iFd < 0) return errno;
        // The handle stays open in viDirFds after the return; rows refer to it by index, which
        // stays right when the vector grows.
        pstPlaces->viDirFds.push_back(iFd);
        it = pmDirs->emplace(sKey, static_cast<std::uint32_t>(pstPlaces->viDirFds.size() - 1)).first;
    }
    *puiDir = it->second;
    return 0;
}

bool bOpenPlace(MESSAGE_SINK& sink, const std::string& sOut, const std::string& sWritten, int iJudged,
                std::size_t uiRow, std::unordered_map<std::string, std::uint32_t>* pmDirs, OUTPUT_PLACES* pstPlaces,
                const char* pcTable, long iLine) {
    // Used only in the messages; the directory opened is the one iJudged stands for.
    const std::string sDir = stSplitPath(sWritten).sDir;
    // vuiRowDir must already have an entry for uiRow. On failure that entry is left as it was.
    const int iErr = iOpenPlace(iJudged, pmDirs, pstPlaces, &pstPlaces->vuiRowDir[uiRow]);
    if (iErr == EMFILE || iErr == ENFILE) {
        sink.vErr("Device table '%s', line %ld: the output directory '%s' of '%s' cannot be opened: %s (the run "
                  "holds every output directory open: %zu so far; raise the limit with ulimit -n)\n",
                  pcTable, iLine, sDir.c_str(), sOut.c_str(), std::strerror(iErr), pstPlaces->viDirFds.size());
    } else if (iErr != 0) {
        sink.vErr("Device table '%s', line %ld: the output directory '%s' of '%s' cannot be opened: %s\n", pcTable,
                  iLine, sDir.c_str(), sOut.c_str(), std::strerror(iErr));
    }
    return iErr == 0;
}

const char* pcOutputName(const BATCH_RUN& stRun, std::size_t uiRow) {
    const auto it = stRun.stPlaces.mLinkTargets.find(uiRow);
    // A row listed in mLinkTargets takes its file name from there instead of from its own path.
    // The pointer is into the map's string, so it lasts only as long as that entry is unchanged.
    if (it != stRun.stPlaces.mLinkTargets.end()) return it->second.c_str();
    const char* pcOut = pcRowOutput(stRun, uiRow);
    return pcFinalName(pcOut);
}
