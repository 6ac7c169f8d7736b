// The checks of the outputs before anything is written.

#include "batch/output_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/column_checks.h"
#include "batch/directory_locks.h"
#include "batch/output_root.h"
#include "batch/row_slices.h"
#include "profile/stage_settings.h"
#include "crypto/password.h"
#include "common/protected_files.h"
#include "common/path_split.h"
#include "common/shown_text.h"
#include "common/link_rule.h"

namespace {

// Whether a new file can be made in the directory sDir: 0, or the error
// number. The directory must be writable and searchable by this process
// (its effective ids, as the kernel will judge); the answer for each
// directory is kept in pmDirErrors.
int iMakeFileErrorIn(const std::string& sDir, std::unordered_map<std::string, int>* pmDirErrors) {
    auto it = pmDirErrors->find(sDir);
    if (it == pmDirErrors->end()) {
        // The slash makes a file that is no directory fail as such.
        const int iErr = faccessat(AT_FDCWD, (sDir + "/").c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
        it = pmDirErrors->emplace(sDir, iErr).first;
    }
    return it->second;
}

// Whether a new file can be made in the directory of sWritten, what is
// written for sOut (the target of a link that leads somewhere, else the path
// itself; see iMakeFileErrorIn). False after the message.
bool bCanMakeFileBeside(MESSAGE_SINK& sink, const std::string& sOut, const std::string& sWritten, bool bTargetExists,
                        std::unordered_map<std::string, int>* pmDirErrors, const char* pcTable, long iLine) {
    const std::string sDir = stSplitPath(sWritten).sDir;
    const int iErr = iMakeFileErrorIn(sDir, pmDirErrors);
    if (iErr == 0) return true;
    if (bTargetExists && faccessat(AT_FDCWD, sWritten.c_str(), W_OK, AT_EACCESS) == 0) {
        sink.vErr(
                     "Device table '%s', line %ld: the output '%s' is writable but its directory '%s' is not, so no "
                     "new file can be made beside it: %s\n",
                     pcTable, iLine, sOut.c_str(), sDir.c_str(), std::strerror(iErr));
    } else {
        // A directory that is not there yet is made by the user, not here.
        const std::string sRemedy = iErr == ENOENT ? " (mkdir -p " + sShellWord(sDir) + " makes it)" : "";
        sink.vErr("Device table '%s', line %ld: the output directory '%s' of '%s' cannot be written: %s%s\n",
                  pcTable, iLine, sDir.c_str(), sOut.c_str(), std::strerror(iErr), sRemedy.c_str());
    }
    return false;
}

}  // namespace

bool bHasControlCharacter(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F in UTF-8 (the table is UTF-8): CSI and the rest.
        if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) return true;
    }
    return false;
}

namespace {

enum class CHECKED { OK, REFUSED, AGAIN };

// Records the files the run reads among the protected files, which no
// output may be.
void vRecordInputs(BATCH_RUN* pstRun) {
    const BATCH_RUN& stRun = *pstRun;
    // The run's inputs join the protected files, which hold its secrets
    // already (the key file given, else the default one, and the password
    // file), whether the run encrypts or not.
    vClearRunInputs();
    for (const PROTECTED_FILE& stFile : stRun.vReadFiles) {
        struct stat st {};
        st.st_dev = stFile.dev;
        st.st_ino = stFile.ino;
        vAddProtectedFile(st, PROTECTED_KIND::RUN_INPUT, stFile.pcWhat);
    }
}

// What the check of the outputs keeps from one row to the next. Outputs
// are compared by a hash of their resolved path, and the paths of equal
// hashes then in full, so that only the table grows with the fleet.
struct OUTPUT_SCAN {
    std::unordered_map<std::string, std::string> mDirs;
    std::unordered_map<std::string, int> mDirErrors;
    std::unordered_map<std::string, std::uint32_t> mPlaces;
    // The directories reached so far by the text before an output's last
    // slash ("" for none), and each one's handle in viDirFds: a row whose
    // output names one of them looks only at its own name, from that handle.
    std::unordered_map<std::string, std::uint32_t> mWalkedDirs;
    std::vector<std::pair<std::size_t, std::size_t>> vHashes;  // (hash, row)
    // The longest file name each directory of viDirFds takes (by index).
    std::unordered_map<std::uint32_t, long> mNameMax;
};

// The longest file name the directory uiDir of the places takes: its file
// system's (fpathconf), asked once per directory; NAME_MAX where it does not
// say.
long iNameMaxOf(const OUTPUT_PLACES& stPlaces, std::uint32_t uiDir, OUTPUT_SCAN* pstScan) {
    auto it = pstScan->mNameMax.find(uiDir);
    if (it == pstScan->mNameMax.end()) {
        const long iMax = fpathconf(stPlaces.viDirFds[uiDir], _PC_NAME_MAX);
        it = pstScan->mNameMax.emplace(uiDir, iMax > 0 ? iMax : static_cast<long>(NAME_MAX)).first;
    }
    return it->second;
}

// The text of sOut before its last name ("" for a name alone) and that
// name.
std::pair<std::string, const char*> prDirTextAndName(const std::string& sOut) {
    const std::size_t uiSlash = sOut.rfind('/');
    if (uiSlash == std::string::npos) return {std::string(), sOut.c_str()};
    return {sOut.substr(0, uiSlash + 1), sOut.c_str() + uiSlash + 1};
}

// An output that exists (st, not following a link but the one the row's
// output is) may be replaced: a regular file, none of the run's inputs.
// Records whether it holds something. False after the message.
bool bMayReplaceExisting(const BATCH_RUN& stRun, std::size_t uiRow, const std::string& sOut, const struct stat& st,
                         OUTPUT_PLACES* pstPlaces) {
    const char* pcTable = stRun.stOptions.pcTableName;
    const long iLine = stRun.stRows.vLines[uiRow];
    // A device, a pipe or a directory would be replaced by a file, not
    // written into.
    if (!S_ISREG(st.st_mode)) {
        stRun.sink().vErr("Device table '%s', line %ld: the output '%s' is not a regular file\n", pcTable, iLine,
                          sOut.c_str());
        return false;
    }
    if (const PROTECTED_FILE* pstInput = pstProtectedFileAt(st)) {
        stRun.sink().vErr("Device table '%s', line %ld: the output '%s' is %s, which is not overwritten\n", pcTable,
                          iLine, sOut.c_str(), pstInput->pcWhat);
        return false;
    }
    pstPlaces->vbHeldSomething[uiRow] = st.st_size > 0;
    return true;
}

enum class QUICK { DONE, FAILED, WALK };

// The row's output when its directory was reached already by the same text
// and its name is no link there, which is what a fleet's rows are: the name
// looked at from the directory's handle, and the same checks and records as
// bCheckOutputRow below, without walking the path again. WALK: anything
// else, which the walk judges (a link, a name that is "." or "..", an error).
QUICK eCheckKnownDirectory(const BATCH_RUN& stRun, std::size_t uiRow, const std::string& sOut,
                           OUTPUT_PLACES* pstPlaces, OUTPUT_SCAN* pstScan) {
    OUTPUT_PLACES& stPlaces = *pstPlaces;
    const std::pair<std::string, const char*> prParts = prDirTextAndName(sOut);
    const char* pcName = prParts.second;
    if (pcName[0] == '\0' || std::strcmp(pcName, ".") == 0 || std::strcmp(pcName, "..") == 0) return QUICK::WALK;
    const auto it = pstScan->mWalkedDirs.find(prParts.first);
    if (it == pstScan->mWalkedDirs.end()) return QUICK::WALK;
    struct stat st {};
    const bool bExists = fstatat(stPlaces.viDirFds[it->second], pcName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (bExists ? S_ISLNK(st.st_mode) : errno != ENOENT) return QUICK::WALK;
    const char* pcTable = stRun.stOptions.pcTableName;
    const long iLine = stRun.stRows.vLines[uiRow];
    stPlaces.vbExisted[uiRow] = bExists;
    if (bExists && !bMayReplaceExisting(stRun, uiRow, sOut, st, pstPlaces)) return QUICK::FAILED;
    // The directory's answer is known already: it took a row before.
    if (!bCanMakeFileBeside(stRun.sink(), sOut, sOut, bExists, &pstScan->mDirErrors, pcTable, iLine))
        return QUICK::FAILED;
    stPlaces.vuiRowDir[uiRow] = it->second;
    pstScan->vHashes.emplace_back(std::hash<std::string>()(sResolvedOutput(sOut, false, &pstScan->mDirs)), uiRow);
    return QUICK::DONE;
}

// Checks the row's output path, opens its place and records the hash of
// its resolved path. False after the message.
bool bCheckOutputRow(const BATCH_RUN& stRun, std::size_t uiRow, OUTPUT_PLACES* pstPlaces, OUTPUT_SCAN* pstScan) {
    OUTPUT_PLACES& stPlaces = *pstPlaces;
    const DEVICE_TABLE& stRows = stRun.stRows;
    const char* pcTable = stRun.stOptions.pcTableName;
    struct stat st {};
    const long iLine = stRows.vLines[uiRow];
    const std::string sOut(pcRowOutput(stRun, uiRow), uiRowOutputLen(stRun, uiRow));
    if (sOut.empty()) {
        stRun.sink().vErr("Device table '%s', line %ld: the output path is empty\n", pcTable, iLine);
        return false;
    }
    if (bHasControlCharacter(sOut)) {
        stRun.sink().vErr("Device table '%s', line %ld: the output path holds a control character\n", pcTable,
                     iLine);
        return false;
    }
    if (sOut.size() >= PATH_MAX) {
        stRun.sink().vErr("Device table '%s', line %ld: the output path is %zu bytes long, longer than a path may be "
                          "(%d bytes)\n",
                          pcTable, iLine, sOut.size(), PATH_MAX - 1);
        return false;
    }
    switch (eCheckKnownDirectory(stRun, uiRow, sOut, pstPlaces, pstScan)) {
    case QUICK::DONE: return true;
    case QUICK::FAILED: return false;
    case QUICK::WALK: break;
    }
    // Where the profile goes: the path walked from the output root's
    // handle, beneath it, each link on the way followed only under the link
    // rule. A path that leaves the root, or a link the rule does not follow,
    // refuses the run.
    RULED_PLACE stPlace;
    LINK_REFUSAL stRefusal;
    int iWalkErr = 0;
    const OUTPUT_ROOT& stRoot = stRun.stOutputRoot;
    LINK_WALK eWalk = eWalkToOutput(stRoot, sOut, true, &stPlace, &stRefusal, &iWalkErr);
    if (eWalk == LINK_WALK::FAILED && iWalkErr == EMFILE && bRaiseOpenFileLimit())
        eWalk = eWalkToOutput(stRoot, sOut, true, &stPlace, &stRefusal, &iWalkErr);
    if (eWalk == LINK_WALK::OUTSIDE) {
        stRun.sink().vErr("Device table '%s', line %ld: the output '%s' %s\n", pcTable, iLine, sOut.c_str(),
                          sOutsideRootText(stRoot, stRefusal).c_str());
        return false;
    }
    if (eWalk == LINK_WALK::REFUSED) {
        stRun.sink().vErr("Device table '%s', line %ld: the output '%s' is refused: %s\n", pcTable, iLine,
                          sOut.c_str(), sLinkRefusal(stRefusal).c_str());
        return false;
    }
    // What is there, as the walk found it: a link that leads to a file
    // (the file is looked at), a link that leads nowhere, or the name
    // itself.
    const bool bWalked = eWalk == LINK_WALK::DONE;
    const bool bIsLink = bWalked && (stPlace.bFollowedLink || stPlace.bDanglingLink);
    const bool bTargetExists =
        bWalked && !stPlace.bDanglingLink &&
        fstatat(stPlace.fdDir.get(), stPlace.sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    stPlaces.vbExisted[uiRow] = bIsLink || bTargetExists;
    if (bTargetExists && !bMayReplaceExisting(stRun, uiRow, sOut, st, pstPlaces)) return false;
    // What is written: the file a link leads to, else the path itself
    // (a link to nowhere is replaced).
    std::string sWritten = sOut;
    char acReal[PATH_MAX];
    const bool bLinkResolved = eWalk == LINK_WALK::DONE && stPlace.bFollowedLink;
    if (bLinkResolved) {
        // The link's target by its text, for messages and comparisons; the
        // file is made by the handle the walk reached.
        if (realpath(sOut.c_str(), acReal) != nullptr) sWritten = acReal;
        stPlaces.mLinkTargets.emplace(uiRow, stPlace.sName);
    }
    stPlaces.vbWasLink[uiRow] = eWalk == LINK_WALK::DONE && stPlace.bDanglingLink;
    if (!bCanMakeFileBeside(stRun.sink(), sOut, sWritten, bTargetExists, &pstScan->mDirErrors, pcTable, iLine)) return false;
    if (eWalk == LINK_WALK::FAILED) {
        const bool bLimit = iWalkErr == EMFILE || iWalkErr == ENFILE;
        stRun.sink().vErr("Device table '%s', line %ld: the output directory '%s' of '%s' cannot be opened: %s%s\n",
                          pcTable, iLine, stSplitPath(sWritten).sDir.c_str(), sOut.c_str(), std::strerror(iWalkErr),
                          bLimit ? " (the run holds every output directory open; raise the limit with ulimit -n)" : "");
        return false;
    }
    if (!bOpenPlace(stRun.sink(), sOut, sWritten, stPlace.fdDir.get(), uiRow, &pstScan->mPlaces, &stPlaces, pcTable,
                    iLine))
        return false;
    const long iNameMax = iNameMaxOf(stPlaces, stPlaces.vuiRowDir[uiRow], pstScan);
    if (stPlace.sName.size() > static_cast<std::size_t>(iNameMax)) {
        stRun.sink().vErr("Device table '%s', line %ld: the output '%s' ends in a name of %zu bytes, longer than the "
                          "%ld that its directory '%s' takes\n",
                          pcTable, iLine, sOut.c_str(), stPlace.sName.size(), iNameMax,
                          stSplitPath(sWritten).sDir.c_str());
        return false;
    }
    // A name that is no link: the rows after it in the same directory need
    // not walk it again.
    if (!bIsLink && !stPlace.bFollowedLink && !stPlace.bDanglingLink)
        pstScan->mWalkedDirs.emplace(prDirTextAndName(sOut).first, stPlaces.vuiRowDir[uiRow]);
    // A link's real path is what sResolvedOutput would find again.
    const std::string sResolved = bLinkResolved ? sWritten : sResolvedOutput(sOut, bIsLink, &pstScan->mDirs);
    pstScan->vHashes.emplace_back(std::hash<std::string>()(sResolved), uiRow);
    return true;
}

// What the look at an ordinary row's name found.
enum ORDINARY_LOOK : std::uint8_t {
    LOOK_UNUSUAL,   // anything the row-by-row check is to judge
    LOOK_ABSENT,    // nothing is there
    LOOK_EMPTY,     // an empty regular file, none the run reads
    LOOK_HOLDS,     // a regular file with something in it, none the run reads
};

// The check of the outputs of a fleet whose every output is ordinary, which
// is what fleets are: its path neither empty nor with a control character,
// its last part a name (not "." or ".."), its directory reached under the
// link rule and one where files can be made, and at its name nothing, or a
// regular file that is none of the run's inputs. The directories are walked
// one after another, once for each distinct text, and the names looked at
// by a thread per job. True when every output is ordinary, with the places
// recorded as bCheckOutputRow records them; false, with nothing said, when
// one is not (the rows are then checked one by one, which says what is
// wrong with them; *pstScan and the places are left to be reset).
bool bCheckOrdinaryOutputs(BATCH_RUN* pstRun, OUTPUT_SCAN* pstScan) {
    const BATCH_RUN& stRun = *pstRun;
    OUTPUT_PLACES& stPlaces = pstRun->stPlaces;
    const std::size_t uiRows = stRun.stRows.uiCount();
    for (std::size_t uiRow = 0; uiRow < uiRows; ++uiRow) {
        const std::string sOut(pcRowOutput(stRun, uiRow), uiRowOutputLen(stRun, uiRow));
        const std::pair<std::string, const char*> prParts = prDirTextAndName(sOut);
        const char* pcName = prParts.second;
        if (sOut.empty() || bHasControlCharacter(sOut) || sOut.size() >= PATH_MAX || pcName[0] == '\0' ||
            std::strcmp(pcName, ".") == 0 || std::strcmp(pcName, "..") == 0)
            return false;
        auto it = pstScan->mWalkedDirs.find(prParts.first);
        if (it == pstScan->mWalkedDirs.end()) {
            // The directory as the row's own walk would reach it, beneath
            // the output root: its text with "." for the last part.
            RULED_PLACE stPlace;
            LINK_REFUSAL stRefusal;
            int iErr = 0;
            if (eWalkToOutput(stRun.stOutputRoot, prParts.first + ".", false, &stPlace, &stRefusal, &iErr) !=
                LINK_WALK::DONE)
                return false;
            if (iMakeFileErrorIn(stSplitPath(sOut).sDir, &pstScan->mDirErrors) != 0) return false;
            std::uint32_t uiDir = 0;
            if (iOpenPlace(stPlace.fdDir.get(), &pstScan->mPlaces, &stPlaces, &uiDir) != 0) return false;
            it = pstScan->mWalkedDirs.emplace(prParts.first, uiDir).first;
        }
        stPlaces.vuiRowDir[uiRow] = it->second;
    }
    // The names, each looked at once (a name longer than its directory
    // takes is unusual: ENAMETOOLONG).
    std::vector<std::uint8_t> vLooks(uiRows, LOOK_UNUSUAL);
    const std::size_t uiSlices = uiRowSlices(uiRows, stRun.stOptions.iJobs);
    std::vector<std::uint8_t> vUnusual(uiSlices, 0);
    vForRowSlices(uiRows, uiSlices, [&](std::size_t uiFirst, std::size_t uiEnd, std::size_t uiSlice) {
        for (std::size_t uiRow = uiFirst; uiRow < uiEnd && vUnusual[uiSlice] == 0; ++uiRow) {
            struct stat st {};
            const int iDir = stPlaces.viDirFds[stPlaces.vuiRowDir[uiRow]];
            if (fstatat(iDir, pcOutputName(stRun, uiRow), &st, AT_SYMLINK_NOFOLLOW) != 0)
                vLooks[uiRow] = errno == ENOENT ? LOOK_ABSENT : LOOK_UNUSUAL;
            else if (S_ISREG(st.st_mode) && pstProtectedFileAt(st) == nullptr)
                vLooks[uiRow] = st.st_size > 0 ? LOOK_HOLDS : LOOK_EMPTY;
            if (vLooks[uiRow] == LOOK_UNUSUAL) vUnusual[uiSlice] = 1;
        }
    });
    if (std::find(vUnusual.begin(), vUnusual.end(), 1) != vUnusual.end()) return false;
    for (std::size_t uiRow = 0; uiRow < uiRows; ++uiRow) {
        stPlaces.vbExisted[uiRow] = vLooks[uiRow] != LOOK_ABSENT;
        stPlaces.vbHeldSomething[uiRow] = vLooks[uiRow] == LOOK_HOLDS;
        const std::string sOut(pcRowOutput(stRun, uiRow), uiRowOutputLen(stRun, uiRow));
        pstScan->vHashes.emplace_back(std::hash<std::string>()(sResolvedOutput(sOut, false, &pstScan->mDirs)),
                                      uiRow);
    }
    return true;
}

// No two rows' outputs are the same file: false after the message that
// names the first row (in table order) whose output an earlier row has.
bool bNoOutputTwice(const BATCH_RUN& stRun, OUTPUT_SCAN* pstScan) {
    const DEVICE_TABLE& stRows = stRun.stRows;
    std::vector<std::pair<std::size_t, std::size_t>>& vHashes = pstScan->vHashes;
    std::sort(vHashes.begin(), vHashes.end());
    std::size_t uiFirstDup = stRows.uiCount(), uiEarlier = 0;
    auto sResolvedRow = [&](std::size_t uiRow) {
        const std::string sOut(pcRowOutput(stRun, uiRow), uiRowOutputLen(stRun, uiRow));
        struct stat stOut {};
        return sResolvedOutput(sOut, lstat(sOut.c_str(), &stOut) == 0 && S_ISLNK(stOut.st_mode), &pstScan->mDirs);
    };
    for (std::size_t i = 1; i < vHashes.size(); ++i) {
        if (vHashes[i - 1].first != vHashes[i].first || vHashes[i].second >= uiFirstDup) continue;
        const std::string sPath = sResolvedRow(vHashes[i].second);
        // The nearest earlier row with the same path (distinct paths share
        // a hash only by chance).
        for (std::size_t j = i; j-- > 0 && vHashes[j].first == vHashes[i].first;) {
            if (sResolvedRow(vHashes[j].second) == sPath) {
                uiFirstDup = vHashes[i].second;
                uiEarlier = vHashes[j].second;
                break;
            }
        }
    }
    if (uiFirstDup < stRows.uiCount()) {
        stRun.sink().vErr("Device table '%s', line %ld: the output '%s' is the same file as on line %ld\n",
                     stRun.stOptions.pcTableName, stRows.vLines[uiFirstDup], pcRowOutput(stRun, uiFirstDup),
                     stRows.vLines[uiEarlier]);
        return false;
    }
    return true;
}

// The places of no row recorded.
void vResetPlaces(BATCH_RUN* pstRun) {
    OUTPUT_PLACES& stPlaces = pstRun->stPlaces;
    const std::size_t uiRows = pstRun->stRows.uiCount();
    stPlaces.vClose();
    stPlaces.vbExisted.assign(uiRows, false);
    stPlaces.vbHeldSomething.assign(uiRows, false);
    stPlaces.vbWasLink.assign(uiRows, false);
    stPlaces.vuiRowDir.assign(uiRows, 0);
}

CHECKED eCheckOutputsOnce(BATCH_RUN* pstRun) {
    const BATCH_RUN& stRun = *pstRun;
    OUTPUT_PLACES& stPlaces = pstRun->stPlaces;
    vResetPlaces(pstRun);
    vRecordInputs(pstRun);
    OUTPUT_SCAN stScan;
    stScan.vHashes.reserve(stRun.stRows.uiCount());
    PHASE_PROBLEMS stProblems(stRun);
    if (!bCheckOrdinaryOutputs(pstRun, &stScan)) {
        // Every row's output is checked, so that one run names all that is
        // to fix; the directories are locked only when all of them can be
        // made.
        vResetPlaces(pstRun);
        stScan = OUTPUT_SCAN();
        stScan.vHashes.reserve(stRun.stRows.uiCount());
        for (std::size_t uiRow = 0; uiRow < stRun.stRows.uiCount(); ++uiRow) {
            stProblems.vBeforeCheck();
            stProblems.vAfterCheck(bCheckOutputRow(stRun, uiRow, &stPlaces, &stScan));
        }
    }
    stProblems.vBeforeCheck();
    stProblems.vAfterCheck(bNoOutputTwice(stRun, &stScan));
    if (!stProblems.bEnd()) return CHECKED::REFUSED;
    switch (eLockOutputDirectories(pstRun)) {
    case DIR_LOCKS::HELD: return CHECKED::OK;
    case DIR_LOCKS::WAITED: return CHECKED::AGAIN;
    case DIR_LOCKS::REFUSED: break;
    }
    return CHECKED::REFUSED;
}

}  // namespace

bool bCheckOutputs(BATCH_RUN* pstRun) {
    if (!bOpenOutputRoot(pstRun)) return false;
    CHECKED eChecked;
    while ((eChecked = eCheckOutputsOnce(pstRun)) == CHECKED::AGAIN) {
    }
    return eChecked == CHECKED::OK;
}

