// The orphans of a fleet: listed, counted and moved by -prune.

#include "batch/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "batch/output_pattern.h"
#include "batch/output_places.h"
#include "batch/profile_file.h"
#include "common/link_rule.h"
#include "common/path_split.h"
#include "common/protected_files.h"
#include "crypto/key_sizes.h"

namespace {

// The largest file looked at: far beyond any profile (a record is at most
// MAX_RECORD_LEN bytes, and a profile holds a few hundred).
constexpr std::size_t MAX_ORPHAN_BYTES = 16u << 20;

struct DirCloser {
    void operator()(DIR* pDir) const { closedir(pDir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Whether the whole file's bytes read as a profile the way stHow says:
// decrypted under its key (whole blocks) or as they are, every record
// decoded to the end. A reading by size alone says nothing here.
bool bWholeFileReads(const std::vector<BYTE>& vBytes, const PROFILE_READING& stHow) {
    if (stHow.bBlocksOnly) return false;
    if (stHow.pcx == nullptr) return eFirstRecordsDecode(vBytes.data(), vBytes.size(), true, false) == PREFIX_DECODES::YES;
    if (vBytes.empty() || vBytes.size() % AES_BLOCK_LEN != 0) return false;
    std::vector<BYTE> vPlain(vBytes.size());
    for (std::size_t ui = 0; ui < vBytes.size(); ui += AES_BLOCK_LEN)
        if (aes_dec_blk(vBytes.data() + ui, vPlain.data() + ui, stHow.pcx) != aes_good) return false;
    return eFirstRecordsDecode(vPlain.data(), vPlain.size(), true, true) == PREFIX_DECODES::YES;
}

// Whether pcName in the directory iDir is a regular file that reads as a
// profile (stCheck), opened without following a link, without blocking and
// without advancing its access time. *pst: what it is.
bool bIsProfileFile(int iDir, const char* pcName, const EXISTING_CHECK& stCheck, struct stat* pst) {
    const UNIQUE_FD fd(iOpenToRead(iDir, pcName));
    if (!fd.bValid() || fstat(fd.get(), pst) != 0 || !S_ISREG(pst->st_mode)) return false;
    if (pst->st_size <= 0 || static_cast<std::uint64_t>(pst->st_size) > MAX_ORPHAN_BYTES) return false;
    if (pstProtectedFileAt(*pst) != nullptr) return false;
    std::vector<BYTE> vBytes;
    bool bWhole = false;
    if (iReadPrefix(fd.get(), MAX_ORPHAN_BYTES + 1, &vBytes, &bWhole) != 0 || !bWhole) return false;
    if (bWholeFileReads(vBytes, stCheck.stNew)) return true;
    return stCheck.bMove && bWholeFileReads(vBytes, stCheck.stOld);
}

// Whether the name is one of our temporary files (".<name>.velmora-...").
bool bTempName(const char* pcName) {
    return pcName[0] == '.' && std::strstr(pcName, ".velmora-") != nullptr;
}

// The path of each output directory as the messages show it: the directory
// of its first row's output (of the file a link leads to, for a link).
std::vector<std::string> vsDirPaths(const BATCH_RUN& stRun) {
    const OUTPUT_PLACES& stPlaces = stRun.stPlaces;
    std::vector<std::string> vsPaths(stPlaces.viDirFds.size());
    std::vector<bool> vbDone(stPlaces.viDirFds.size(), false);
    for (std::size_t uiRow = 0; uiRow < stPlaces.vuiRowDir.size(); ++uiRow) {
        const std::uint32_t uiDir = stPlaces.vuiRowDir[uiRow];
        if (vbDone[uiDir]) continue;
        vbDone[uiDir] = true;
        std::string sOut = pcRowOutput(stRun, uiRow);
        char acReal[PATH_MAX];
        if (stPlaces.mLinkTargets.count(uiRow) != 0 && realpath(sOut.c_str(), acReal) != nullptr) sOut = acReal;
        vsPaths[uiDir] = sOut.find('/') == std::string::npos ? "" : stSplitPath(sOut).sDir;
    }
    return vsPaths;
}

std::string sInDir(const std::string& sDir, const std::string& sName) {
    if (sDir.empty()) return sName;
    return sDir.back() == '/' ? sDir + sName : sDir + "/" + sName;
}

std::string sShown(const std::string& s) {
    return sShownTableText(s.data(), s.size());
}

}  // namespace

bool bListsOrphans(const BATCH_OPTIONS& stOptions) {
    return stOptions.bVerbose || stOptions.bDiff;
}

bool bCheckPruneWords(MESSAGE_SINK& sink, const BATCH_OPTIONS& stOptions) {
    if (stOptions.pcPruneDir != nullptr && stOptions.uiSlices > 0) {
        sink.vErr("-prune moves the profiles that no row of the whole table makes, and a slice (-slice) makes only "
                  "its own rows: give one of them\n");
        return false;
    }
    return true;
}

bool bOpenPruneDir(BATCH_RUN* pstRun) {
    const char* pcDir = pstRun->stOptions.pcPruneDir;
    if (pcDir == nullptr) return true;
    MESSAGE_SINK& sink = pstRun->sink();
    const std::string sDir = sShown(pcDir);
    RULED_PLACE stPlace;
    LINK_REFUSAL stRefusal;
    int iErr = 0;
    const LINK_WALK eWalk = eResolveUnderLinkRule(pcDir, true, &stPlace, &stRefusal, &iErr);
    if (eWalk == LINK_WALK::REFUSED) {
        sink.vErr("-prune '%s' is refused: %s\n", sDir.c_str(), sLinkRefusal(stRefusal).c_str());
        return false;
    }
    if (eWalk == LINK_WALK::DONE) {
        const char* pcName = stPlace.sName.empty() ? "." : stPlace.sName.c_str();
        pstRun->fdPruneDir.reset(openat(stPlace.fdDir.get(), pcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!pstRun->fdPruneDir.bValid()) iErr = errno;
    }
    if (!pstRun->fdPruneDir.bValid()) {
        sink.vErr("-prune '%s': the directory cannot be opened: %s\n", sDir.c_str(), std::strerror(iErr));
        return false;
    }
    if (faccessat(pstRun->fdPruneDir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        sink.vErr("-prune '%s': the directory cannot be written: %s\n", sDir.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool bFindOrphans(BATCH_RUN* pstRun, const EXISTING_CHECK& stCheck) {
    BATCH_RUN& stRun = *pstRun;
    stRun.vOrphans.clear();
    if (stRun.stOptions.uiSlices > 0) return true;
    MESSAGE_SINK& sink = stRun.sink();
    const OUTPUT_PLACES& stPlaces = stRun.stPlaces;
    const bool bPrune = stRun.fdPruneDir.bValid();
    struct stat stPrune {};
    if (bPrune && fstat(stRun.fdPruneDir.get(), &stPrune) != 0) stPrune = {};
    // What the rows make, by directory.
    std::vector<std::unordered_set<std::string>> vMade(stPlaces.viDirFds.size());
    for (std::size_t uiRow = 0; uiRow < stPlaces.vuiRowDir.size(); ++uiRow)
        vMade[stPlaces.vuiRowDir[uiRow]].insert(pcOutputName(stRun, uiRow));
    // The report, which may be in an output directory.
    struct stat stReport {};
    const bool bReport =
        stRun.stOptions.pcReportName != nullptr && stat(stRun.stOptions.pcReportName, &stReport) == 0;
    const std::vector<std::string> vsDirs = vsDirPaths(stRun);
    for (std::size_t uiDir = 0; uiDir < stPlaces.viDirFds.size(); ++uiDir) {
        const std::string sDirShown = sShown(vsDirs[uiDir].empty() ? "." : vsDirs[uiDir]);
        struct stat stDir {};
        if (fstat(stPlaces.viDirFds[uiDir], &stDir) == 0 && bPrune && stDir.st_dev == stPrune.st_dev &&
            stDir.st_ino == stPrune.st_ino) {
            sink.vErr("-prune '%s' is an output directory of this run ('%s'): the orphans are moved out of them\n",
                      sShown(stRun.stOptions.pcPruneDir).c_str(), sDirShown.c_str());
            return false;
        }
        DirPtr pDir;
        const int iFd = openat(stPlaces.viDirFds[uiDir], ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (iFd >= 0) {
            pDir.reset(fdopendir(iFd));
            if (!pDir) close(iFd);
        }
        if (!pDir) {
            // Without -prune a directory that may not be read has no orphans
            // to speak of, as before.
            if (!bPrune) continue;
            sink.vErr("-prune: the output directory '%s' cannot be listed for orphans: %s\n", sDirShown.c_str(),
                      std::strerror(errno));
            return false;
        }
        std::vector<std::string> vsNames;
        while (const dirent* pEntry = readdir(pDir.get())) {
            const char* pcName = pEntry->d_name;
            if (std::strcmp(pcName, ".") == 0 || std::strcmp(pcName, "..") == 0) continue;
            if (pEntry->d_type != DT_REG && pEntry->d_type != DT_UNKNOWN) continue;
            if (bTempName(pcName) || vMade[uiDir].count(pcName) != 0) continue;
            if (!stRun.vPattern.empty() && !bPatternCouldName(stRun.vPattern, pcName)) continue;
            vsNames.emplace_back(pcName);
        }
        std::sort(vsNames.begin(), vsNames.end());
        for (const std::string& sName : vsNames) {
            struct stat st {};
            if (!bIsProfileFile(stPlaces.viDirFds[uiDir], sName.c_str(), stCheck, &st)) continue;
            if (bReport && st.st_dev == stReport.st_dev && st.st_ino == stReport.st_ino) continue;
            ORPHAN stOrphan;
            stOrphan.uiDir = static_cast<std::uint32_t>(uiDir);
            stOrphan.sName = sName;
            stOrphan.sShown = sShown(sInDir(vsDirs[uiDir], sName));
            if (bPrune && st.st_dev != stPrune.st_dev) {
                sink.vErr("-prune '%s' is on another file system than the orphan '%s', and a move never copies\n",
                          sShown(stRun.stOptions.pcPruneDir).c_str(), stOrphan.sShown.c_str());
                return false;
            }
            stRun.vOrphans.push_back(std::move(stOrphan));
        }
    }
    return true;
}

bool bSettleOrphans(const BATCH_RUN& stRun, bool bRowsDone, std::vector<std::string>* pvMessages) {
    MESSAGE_SINK& sink = stRun.sink();
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    pvMessages->assign(stRun.vOrphans.size(), std::string());
    const bool bPrune = stRun.fdPruneDir.bValid();
    bool bAllMoved = true;
    for (std::size_t ui = 0; ui < stRun.vOrphans.size(); ++ui) {
        const ORPHAN& stOrphan = stRun.vOrphans[ui];
        if (!bPrune) {
            if (bListsOrphans(stOptions))
                sink.vOut("Orphan '%s': a profile that no row makes\n", stOrphan.sShown.c_str());
            continue;
        }
        const std::string sTarget = sShown(sInDir(stOptions.pcPruneDir, stOrphan.sName));
        if (stOptions.bDryRun || !bRowsDone) {
            if (!stOptions.bSilent && (stOptions.bDryRun || bListsOrphans(stOptions)))
                sink.vOut("Orphan '%s': %s to '%s'\n", stOrphan.sShown.c_str(),
                          stOptions.bDryRun ? "would be moved" : "not moved (the run was stopped)", sTarget.c_str());
            continue;
        }
        const int iDir = stRun.stPlaces.viDirFds[stOrphan.uiDir];
        if (syscall(SYS_renameat2, iDir, stOrphan.sName.c_str(), stRun.fdPruneDir.get(), stOrphan.sName.c_str(),
                    RENAME_NOREPLACE) == 0) {
            if (!stOptions.bSilent) sink.vOut("Orphan '%s': moved to '%s'\n", stOrphan.sShown.c_str(), sTarget.c_str());
            continue;
        }
        const int iErr = errno;
        bAllMoved = false;
        std::string sWhy = iErr == EEXIST ? "'" + sTarget + "' exists already, and is not replaced"
                                          : std::string("it could not be moved to '") + sTarget + "': " +
                                                std::strerror(iErr);
        (*pvMessages)[ui] = "left where it is: " + sWhy;
        sink.vErr("Orphan '%s': left where it is: %s\n", stOrphan.sShown.c_str(), sWhy.c_str());
    }
    return bAllMoved;
}
