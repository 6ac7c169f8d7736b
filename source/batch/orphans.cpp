// The orphans of a fleet: listed, counted and moved by -prune; the foreign
// files beside them counted; the temporary files of stopped runs removed.

#include "batch/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "batch/output_pattern.h"
#include "batch/output_places.h"
#include "batch/profile_file.h"
#include "common/atomic_file.h"
#include "common/link_rule.h"
#include "common/path_split.h"
#include "common/protected_files.h"
#include "common/trusted_places.h"
#include "crypto/key_sizes.h"

namespace {

struct DirCloser {
    void operator()(DIR* pDir) const { closedir(pDir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The directory iDir listed from a handle of its own (the run's handle
// keeps its place); null with errno when it cannot be.
DirPtr pOpenListing(int iDir) {
    DirPtr pDir;
    const int iFd = openat(iDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFd >= 0) {
        pDir.reset(fdopendir(iFd));
        if (!pDir) {
            const int iErr = errno;
            close(iFd);
            errno = iErr;
        }
    }
    return pDir;
}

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

// Whether pcName in the directory iDir, looked at as stSeen (a regular file
// of the run's user or root, of at most uiBound bytes), reads as a profile
// (stCheck): opened without following a link, without blocking and without
// advancing its access time, it must still be that file, and at most
// uiBound bytes are read.
bool bIsProfileFile(int iDir, const char* pcName, const struct stat& stSeen, const EXISTING_CHECK& stCheck,
                    std::uint64_t uiBound) {
    const UNIQUE_FD fd(iOpenToRead(iDir, pcName));
    struct stat st {};
    if (!fd.bValid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_dev != stSeen.st_dev || st.st_ino != stSeen.st_ino) return false;
    if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > uiBound) return false;
    std::vector<BYTE> vBytes;
    bool bWhole = false;
    if (iReadPrefix(fd.get(), static_cast<std::size_t>(st.st_size) + 1, &vBytes, &bWhole) != 0 || !bWhole) return false;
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

// A decimal number of at most 18 digits, from 1, without a leading zero:
// its value, or 0.
std::uint64_t uiDecimal(const char* pc, std::size_t uiLen) {
    if (uiLen == 0 || uiLen > 18 || pc[0] == '0') return 0;
    std::uint64_t ui = 0;
    for (std::size_t uiAt = 0; uiAt < uiLen; ++uiAt) {
        if (pc[uiAt] < '0' || pc[uiAt] > '9') return 0;
        ui = ui * 10 + static_cast<std::uint64_t>(pc[uiAt] - '0');
    }
    return ui;
}

// The text of a file of the proc file system (at most 1 MiB: /proc/stat
// of a machine with many processors and interrupts is tens of KiB), or ""
// when it cannot be read.
std::string sProcText(const char* pcPath) {
    constexpr std::size_t MAX_PROC_TEXT = 1 << 20;
    const UNIQUE_FD fd(open(pcPath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.bValid()) return "";
    std::string s;
    char ac[4096];
    while (s.size() < MAX_PROC_TEXT) {
        const ssize_t iGot = read(fd.get(), ac, sizeof ac);
        if (iGot < 0 && errno == EINTR) continue;
        if (iGot <= 0) break;
        s.append(ac, static_cast<std::size_t>(iGot));
    }
    return s;
}

// When the process iPid started, in seconds since the epoch (the system's
// boot time and the process's start after it, in clock ticks); false when
// it cannot be told.
bool bProcessStart(pid_t iPid, time_t* ptStart) {
    const std::string sStat = sProcText(("/proc/" + std::to_string(iPid) + "/stat").c_str());
    // The name in parentheses may hold anything: the fields follow the last
    // ')', the state being the third field and the start time the 22nd.
    const std::size_t uiClose = sStat.rfind(')');
    if (uiClose == std::string::npos) return false;
    const char* pc = sStat.c_str() + uiClose + 1;
    for (int iField = 3; iField < 22; ++iField) {
        while (*pc == ' ') ++pc;
        while (*pc != ' ' && *pc != '\0') ++pc;
    }
    while (*pc == ' ') ++pc;
    char* pcEnd = nullptr;
    errno = 0;
    const unsigned long long ullTicks = std::strtoull(pc, &pcEnd, 10);
    if (pcEnd == pc || errno != 0) return false;
    const std::string sSystem = sProcText("/proc/stat");
    const std::size_t uiBoot = sSystem.find("\nbtime ");
    if (uiBoot == std::string::npos) return false;
    const long long llBoot = std::strtoll(sSystem.c_str() + uiBoot + 7, nullptr, 10);
    const long iTicks = sysconf(_SC_CLK_TCK);
    if (llBoot <= 0 || iTicks <= 0) return false;
    *ptStart = static_cast<time_t>(llBoot + static_cast<long long>(ullTicks / static_cast<unsigned long long>(iTicks)));
    return true;
}

// The slack of the comparison of a process's start with a file's change:
// the boot time is told in whole seconds, and the clock may have been
// set a little since.
constexpr time_t START_SLACK = 2;

// Why the prune directory may not take the orphans, after what
// sUntrustedText says.
const char* pcPruneTrust(OTHERS_MAY eWhy) {
    if (eWhy == OTHERS_MAY::OWN_IT)
        return ", and the orphans are moved only into a directory of the run's user or root (run the batch as its "
               "owner, or give the directory to the run's user)";
    return ", and the orphans are moved only into a directory that nobody but the run's user and root can change";
}

}  // namespace

std::uint64_t uiOrphanBound(std::uint64_t uiLargestOwn, bool bBlocks) {
    std::uint64_t uiBound = std::max(uiLargestOwn, MIN_ORPHAN_BOUND);
    if (bBlocks && uiBound % AES_BLOCK_LEN != 0) uiBound += AES_BLOCK_LEN - uiBound % AES_BLOCK_LEN;
    return uiBound;
}

std::uint64_t uiNameNumber(const std::string& sName, const std::string& sBase) {
    if (sName.size() < sBase.size() + 4 || sName.compare(0, sBase.size(), sBase) != 0) return 0;
    const char* pc = sName.c_str() + sBase.size();
    const std::size_t uiLen = sName.size() - sBase.size();
    if (std::strncmp(pc, ".~", 2) != 0 || pc[uiLen - 1] != '~') return 0;
    return uiDecimal(pc + 2, uiLen - 3);
}

std::string sNumberedName(const std::string& sBase, std::uint64_t uiNumber) {
    return sBase + ".~" + std::to_string(uiNumber) + "~";
}

pid_t iTempNamePid(const char* pcName) {
    static const char sMark[] = ".velmora-";
    constexpr std::size_t RANDOM_LEN = 16;
    if (pcName[0] != '.') return 0;
    // The last mark: the name before it may hold one too.
    const char* pcMark = nullptr;
    for (const char* pc = std::strstr(pcName + 1, sMark); pc != nullptr; pc = std::strstr(pc + 1, sMark)) pcMark = pc;
    if (pcMark == nullptr) return 0;
    const char* pcPid = pcMark + sizeof sMark - 1;
    const char* pcDash = std::strchr(pcPid, '-');
    if (pcDash == nullptr || std::strlen(pcDash + 1) != RANDOM_LEN) return 0;
    for (const char* pc = pcDash + 1; *pc != '\0'; ++pc)
        if (!((*pc >= '0' && *pc <= '9') || (*pc >= 'a' && *pc <= 'f'))) return 0;
    const std::uint64_t uiPid = uiDecimal(pcPid, static_cast<std::size_t>(pcDash - pcPid));
    return uiPid > 0 && uiPid <= static_cast<std::uint64_t>(INT_MAX) ? static_cast<pid_t>(uiPid) : 0;
}

MAKER_NOW eMakerNow(pid_t iPid, time_t tChanged) {
    if (iPid <= 0) return MAKER_NOW::MAYBE_RUNNING;
    if (kill(iPid, 0) != 0 && errno == ESRCH) return MAKER_NOW::GONE;
    time_t tStart = 0;
    if (!bProcessStart(iPid, &tStart)) return MAKER_NOW::MAYBE_RUNNING;
    return tStart > tChanged + START_SLACK ? MAKER_NOW::ANOTHER : MAKER_NOW::MAYBE_RUNNING;
}

bool bMayBeLeftTemp(const struct stat& st, uid_t uiUser, time_t tRunStart) {
    return S_ISREG(st.st_mode) && st.st_uid == uiUser && st.st_mtim.tv_sec <= tRunStart - LEFT_TEMP_AGE;
}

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
    struct stat st {};
    if (eWalk == LINK_WALK::DONE) {
        const char* pcName = stPlace.sName.empty() ? "." : stPlace.sName.c_str();
        pstRun->fdPruneDir.reset(openat(stPlace.fdDir.get(), pcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!pstRun->fdPruneDir.bValid()) {
            iErr = errno;
            // Another user's directory that the run may not open is
            // refused for whose it is.
            if (fstatat(stPlace.fdDir.get(), pcName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
                eOthersMayChange(st, geteuid()) == OTHERS_MAY::NOTHING)
                st = {};
        } else if (fstat(pstRun->fdPruneDir.get(), &st) != 0) {
            iErr = errno;
            pstRun->fdPruneDir.reset();
        }
    }
    if (!pstRun->fdPruneDir.bValid() && st.st_ino == 0) {
        sink.vErr("-prune '%s': the directory cannot be opened: %s\n", sDir.c_str(), std::strerror(iErr));
        return false;
    }
    // The profiles moved there must stay out of other users' hands: the
    // directory is the run's user's or root's, and nobody else may write it.
    const OTHERS_MAY eOthers = eOthersMayChange(st, geteuid());
    if (eOthers != OTHERS_MAY::NOTHING) {
        UNTRUSTED_PLACE stUntrusted;
        vDescribeUntrusted(pcDir, st, eOthers, "", &stUntrusted);
        sink.vErr("-prune '%s' is refused: %s%s\n", sDir.c_str(), sUntrustedText(stUntrusted).c_str(),
                  pcPruneTrust(eOthers));
        pstRun->fdPruneDir.reset();
        return false;
    }
    if (faccessat(pstRun->fdPruneDir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        sink.vErr("-prune '%s': the directory cannot be written: %s\n", sDir.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool bFindOrphans(BATCH_RUN* pstRun, const EXISTING_CHECK& stCheck, std::uint64_t uiBound) {
    BATCH_RUN& stRun = *pstRun;
    stRun.vOrphans.clear();
    stRun.vForeign.clear();
    stRun.vLeftTemps.clear();
    if (stRun.stOptions.uiSlices > 0) return true;
    MESSAGE_SINK& sink = stRun.sink();
    const OUTPUT_PLACES& stPlaces = stRun.stPlaces;
    const bool bPrune = stRun.fdPruneDir.bValid();
    const uid_t uiUser = geteuid();
    // Temporary files are removed only by a run that holds its directories
    // alone: a whole-table run that writes.
    const bool bCleans = !stRun.stOptions.bDryRun;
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
        const int iDir = stPlaces.viDirFds[uiDir];
        const std::string sDirShown = sShown(vsDirs[uiDir].empty() ? "." : vsDirs[uiDir]);
        struct stat stDir {};
        if (fstat(iDir, &stDir) == 0 && bPrune && stDir.st_dev == stPrune.st_dev && stDir.st_ino == stPrune.st_ino) {
            sink.vErr("-prune '%s' is an output directory of this run ('%s'): the orphans are moved out of them\n",
                      sShown(stRun.stOptions.pcPruneDir).c_str(), sDirShown.c_str());
            return false;
        }
        const DirPtr pDir = pOpenListing(iDir);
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
            if (bTempName(pcName)) {
                struct stat st {};
                if (bCleans && iTempNamePid(pcName) != 0 && fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    bMayBeLeftTemp(st, uiUser, stRun.tsStart.tv_sec))
                    stRun.vLeftTemps.push_back(LEFT_TEMP{static_cast<std::uint32_t>(uiDir), pcName,
                                                         sShown(sInDir(vsDirs[uiDir], pcName)), iTempNamePid(pcName)});
                continue;
            }
            if (vMade[uiDir].count(pcName) != 0) continue;
            if (!stRun.vPattern.empty() && !bPatternCouldName(stRun.vPattern, pcName)) continue;
            vsNames.emplace_back(pcName);
        }
        std::sort(vsNames.begin(), vsNames.end());
        for (const std::string& sName : vsNames) {
            // Looked at before anything is opened: another user's file, or
            // one larger than a profile of the run may be, is never read.
            struct stat st {};
            if (fstatat(iDir, sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            if (pstProtectedFileAt(st) != nullptr) continue;
            if (bReport && st.st_dev == stReport.st_dev && st.st_ino == stReport.st_ino) continue;
            const bool bOthers = !bTrustedOwner(st.st_uid, uiUser);
            if (bOthers || static_cast<std::uint64_t>(st.st_size) > uiBound) {
                stRun.vForeign.push_back(FOREIGN_FILE{sShown(sInDir(vsDirs[uiDir], sName)), bOthers, st.st_uid,
                                                      static_cast<std::uint64_t>(st.st_size)});
                continue;
            }
            if (!bIsProfileFile(iDir, sName.c_str(), st, stCheck, uiBound)) continue;
            ORPHAN stOrphan;
            stOrphan.uiDir = static_cast<std::uint32_t>(uiDir);
            stOrphan.sName = sName;
            stOrphan.sShown = sShown(sInDir(vsDirs[uiDir], sName));
            stOrphan.uiDev = st.st_dev;
            stOrphan.uiIno = st.st_ino;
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

namespace {

// The names in the prune directory that the orphans' moves need to know:
// which of the orphans' own names are taken, and the highest number of
// each one's numbered names ("NAME.~N~"), from one look at the directory.
struct PRUNE_NAMES {
    std::unordered_set<std::string> setTaken;
    std::unordered_map<std::string, std::uint64_t> mHighest;
};

PRUNE_NAMES stPruneNames(const BATCH_RUN& stRun) {
    PRUNE_NAMES stNames;
    std::unordered_set<std::string> setOrphans;
    for (const ORPHAN& stOrphan : stRun.vOrphans) setOrphans.insert(stOrphan.sName);
    const DirPtr pDir = pOpenListing(stRun.fdPruneDir.get());
    if (!pDir) return stNames;
    while (const dirent* pEntry = readdir(pDir.get())) {
        const std::string sName = pEntry->d_name;
        if (setOrphans.count(sName) != 0) stNames.setTaken.insert(sName);
        // "BASE.~N~": the base is the name before its last ".~".
        const std::size_t uiMark = sName.size() > 2 && sName.back() == '~' ? sName.rfind(".~") : std::string::npos;
        if (uiMark == std::string::npos || uiMark == 0) continue;
        const std::string sBase = sName.substr(0, uiMark);
        if (setOrphans.count(sBase) == 0) continue;
        const std::uint64_t uiNumber = uiNameNumber(sName, sBase);
        std::uint64_t& uiHighest = stNames.mHighest[sBase];
        uiHighest = std::max(uiHighest, uiNumber);
    }
    return stNames;
}

// How many numbered names a move tries when the one it meant is taken.
constexpr int NUMBERED_NAME_TRIES = 100;

// The highest number a numbered name is given.
constexpr std::uint64_t MAX_NAME_NUMBER = (std::uint64_t{1} << 62);

// Whether pcName in the directory iDir is the file stOrphan was read as,
// still the run's user's or root's.
bool bStillTheOrphan(int iDir, const char* pcName, const ORPHAN& stOrphan, uid_t uiUser) {
    struct stat st {};
    return fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == stOrphan.uiDev && st.st_ino == stOrphan.uiIno && bTrustedOwner(st.st_uid, uiUser);
}

// Moves the orphan into the prune directory under sTarget, never over a
// file there: 0, or the error number (EEXIST: the name is taken; ESTALE:
// what was moved was no longer the orphan, and went back). A file that
// took the orphan's name since it was read is moved back at once.
int iMoveOrphan(const BATCH_RUN& stRun, const ORPHAN& stOrphan, const std::string& sTarget, uid_t uiUser) {
    const int iDir = stRun.stPlaces.viDirFds[stOrphan.uiDir];
    const int iPrune = stRun.fdPruneDir.get();
    if (!bStillTheOrphan(iDir, stOrphan.sName.c_str(), stOrphan, uiUser)) return ESTALE;
    const int iErr = iRenameWithoutReplacing(iDir, stOrphan.sName.c_str(), iPrune, sTarget.c_str());
    if (iErr != 0) return iErr;
    // The name could have been given to another file between the look and
    // the move: what arrived is looked at in the prune directory, which
    // nobody else can change, and another file goes back where it was.
    if (bStillTheOrphan(iPrune, sTarget.c_str(), stOrphan, uiUser)) return 0;
    if (iRenameWithoutReplacing(iPrune, sTarget.c_str(), iDir, stOrphan.sName.c_str()) != 0) return EXDEV;
    return ESTALE;
}

}  // namespace

bool bSettleOrphans(const BATCH_RUN& stRun, bool bRowsDone, std::vector<std::string>* pvMessages) {
    MESSAGE_SINK& sink = stRun.sink();
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    pvMessages->assign(stRun.vOrphans.size(), std::string());
    const bool bPrune = stRun.fdPruneDir.bValid();
    const uid_t uiUser = geteuid();
    PRUNE_NAMES stNames;
    if (bPrune && !stRun.vOrphans.empty()) stNames = stPruneNames(stRun);
    bool bAllMoved = true;
    for (std::size_t ui = 0; ui < stRun.vOrphans.size(); ++ui) {
        const ORPHAN& stOrphan = stRun.vOrphans[ui];
        if (!bPrune) {
            if (bListsOrphans(stOptions))
                sink.vOut("Orphan '%s': a profile that no row makes\n", stOrphan.sShown.c_str());
            continue;
        }
        // Its own name, or where the directory holds that already, the next
        // numbered one.
        std::string sName = stOrphan.sName;
        std::uint64_t& uiHighest = stNames.mHighest[stOrphan.sName];
        if (stNames.setTaken.count(sName) != 0) sName = sNumberedName(stOrphan.sName, ++uiHighest);
        stNames.setTaken.insert(stOrphan.sName);
        if (stOptions.bDryRun || !bRowsDone) {
            if (!stOptions.bSilent && (stOptions.bDryRun || bListsOrphans(stOptions)))
                sink.vOut("Orphan '%s': %s to '%s'\n", stOrphan.sShown.c_str(),
                          stOptions.bDryRun ? "would be moved" : "not moved (the run was stopped)",
                          sShown(sInDir(stOptions.pcPruneDir, sName)).c_str());
            continue;
        }
        int iErr = ENAMETOOLONG;
        for (int iTry = 0; iTry < NUMBERED_NAME_TRIES && sName.size() <= MAX_FILE_NAME; ++iTry) {
            iErr = iMoveOrphan(stRun, stOrphan, sName, uiUser);
            if (iErr != EEXIST) break;
            if (uiHighest >= MAX_NAME_NUMBER) break;
            sName = sNumberedName(stOrphan.sName, ++uiHighest);
            iErr = ENAMETOOLONG;
        }
        if (iErr == 0) {
            if (!stOptions.bSilent)
                sink.vOut("Orphan '%s': moved to '%s'\n", stOrphan.sShown.c_str(),
                          sShown(sInDir(stOptions.pcPruneDir, sName)).c_str());
            continue;
        }
        bAllMoved = false;
        const std::string sTarget = sShown(sInDir(stOptions.pcPruneDir, stOrphan.sName));
        std::string sWhy;
        if (iErr == ENAMETOOLONG && sName.size() > MAX_FILE_NAME)
            sWhy = "'" + sTarget + "' exists already, and the numbered name '" + sShown(sName) +
                   "' is longer than a file name may be";
        else if (iErr == ESTALE)
            sWhy = "it is no longer the file that was read as a profile";
        else if (iErr == EXDEV)
            sWhy = "another file took its name while it was moved, and could not be moved back from '" +
                   sShown(sInDir(stOptions.pcPruneDir, sName)) + "'";
        else if (iErr == EEXIST)
            sWhy = "'" + sShown(sInDir(stOptions.pcPruneDir, sName)) + "' exists already, and is not replaced";
        else
            sWhy = "it could not be moved to '" + sShown(sInDir(stOptions.pcPruneDir, sName)) + "': " +
                   std::strerror(iErr);
        (*pvMessages)[ui] = "left where it is: " + sWhy;
        sink.vErr("Orphan '%s': left where it is: %s\n", stOrphan.sShown.c_str(), sWhy.c_str());
    }
    if (stOptions.bVerbose) {
        for (const FOREIGN_FILE& stForeign : stRun.vForeign) {
            if (stForeign.bOthers)
                sink.vOut("Foreign file '%s': owned by %s, neither the run's user nor root: not read, not moved\n",
                          stForeign.sShown.c_str(), sUidText(stForeign.uiOwner).c_str());
            else
                sink.vOut("Foreign file '%s': %llu bytes, more than a profile of this run may have: not read, not "
                          "moved\n",
                          stForeign.sShown.c_str(), static_cast<unsigned long long>(stForeign.uiSize));
        }
    }
    // The temporary files that stopped runs left, once the rows are done:
    // each still what was seen, and its process gone.
    if (!bRowsDone || stOptions.bDryRun) return bAllMoved;
    for (const LEFT_TEMP& stTemp : stRun.vLeftTemps) {
        const int iDir = stRun.stPlaces.viDirFds[stTemp.uiDir];
        struct stat st {};
        if (fstatat(iDir, stTemp.sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !bMayBeLeftTemp(st, uiUser, stRun.tsStart.tv_sec) ||
            eMakerNow(stTemp.iPid, st.st_mtim.tv_sec) == MAKER_NOW::MAYBE_RUNNING)
            continue;
        if (unlinkat(iDir, stTemp.sName.c_str(), 0) != 0) {
            const int iErr = errno;
            if (iErr != ENOENT)
                sink.vErr("Temporary file '%s' of a stopped run (process %d): not removed: %s\n", stTemp.sShown.c_str(),
                          static_cast<int>(stTemp.iPid), std::strerror(iErr));
            continue;
        }
        if (stOptions.bVerbose)
            sink.vOut("Temporary file '%s' of a stopped run (process %d): removed\n", stTemp.sShown.c_str(),
                      static_cast<int>(stTemp.iPid));
    }
    return bAllMoved;
}
