// A worker process.

#include "batch/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "batch/conversion_column.h"
#include "crypto/profile_cipher.h"
#include "batch/messages.h"
#include "batch/output_checks.h"
#include "profile/stage_settings.h"
#include "xml/xml_scope.h"
#include "profile/copy.h"
#include "profile/conversion.h"
#include "common/write_all.h"

namespace {

// What is at a row's target just before its profile is put in place.
enum class TARGET_NOW {
    FREE,     // the profile may be put in place
    MADE,     // the profile is there already: nothing is to be done
    REFUSED,  // the row fails (after the message); the file stays
};

// Looks at the target as it is now. Whatever is there must not be one of
// the files the run reads (say a link put there since the check, or the
// name of one of them); and where nothing was there at the check, what has
// appeared is left alone unless it is the very profile of this row (a row
// is made again when the worker that had it was lost after it made it).
TARGET_NOW eLookAgain(const BATCH_RUN& stRun, int iDir, const char* pcName, bool bExisted,
                      const std::string& sProfile, const char* pcOut) {
    struct stat st {};
    if (fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return TARGET_NOW::FREE;
    const FILE_ID* pstInput = pstInputAt(stRun, st);
    struct stat stLinked {};
    if (pstInput == nullptr && S_ISLNK(st.st_mode) && fstatat(iDir, pcName, &stLinked, 0) == 0)
        pstInput = pstInputAt(stRun, stLinked);
    if (pstInput != nullptr) {
        stRun.sink().vErr("Output file '%s' is now %s, which is not overwritten: the row is not made\n",
                         pcOut, pstInput->pcWhat);
        return TARGET_NOW::REFUSED;
    }
    if (bExisted) return TARGET_NOW::FREE;
    if (bFileHolds(iDir, pcName, sProfile)) return TARGET_NOW::MADE;
    stRun.sink().vErr("Output file '%s' has appeared since the outputs were checked, and is not this run's: it is "
                     "left as it is and the row is not made\n",
                     pcOut);
    return TARGET_NOW::REFUSED;
}

}  // namespace

// Makes the row's profile. The messages are the generator's, in its order.
ROW_OUTCOME eRunRow(const BATCH_RUN& stRun, std::size_t uiRow, WORKER_STATE* pstState) {
    const char* pcOut = stRun.stRows.pcCell(uiRow, stRun.uiOutputColumn);
    // The file is made in the directory that was checked, by its handle.
    const int iDir = stRun.stPlaces.viDirFds[stRun.stPlaces.vuiRowDir[uiRow]];
    const char* pcName = pcOutputName(stRun, uiRow);
    const bool bExisted = stRun.stPlaces.vbExisted[uiRow];
    const ROW_OUTCOME eWritten = bExisted ? ROW_OUTCOME::CHANGED : ROW_OUTCOME::NEW;
    bool bReplaces = false;
    mode_t iMode = 0666;
    uid_t iUid = 0;
    gid_t iGid = 0;
    // A target that may hold the row's profile already is opened now, and
    // read only once the profile is made, when the sizes agree.
    const bool bMayBeSame = bExisted && !stRun.stOptions.bRewrite;
    TARGET_VIEW stTarget;
    if (bMayBeSame) {
        if (bOpenTarget(iDir, pcName, &stTarget)) {
            bReplaces = S_ISREG(stTarget.st.st_mode);
            iMode = bReplaces ? (stTarget.st.st_mode & 07777) : 0666;
            iUid = stTarget.st.st_uid;
            iGid = stTarget.st.st_gid;
        }
    } else if (bExisted) {
        vLookAtTarget(iDir, pcName, &bReplaces, &iMode, &iUid, &iGid);
    }

    // The new profile goes to a file of its own beside the target, with the
    // permissions, owner and group of the file it replaces (a new one's:
    // 0666 less the umask, and the process's). Like the generator, a row
    // that is sure to write fails before anything else when its file cannot
    // be made; a row whose target may already hold its profile (or a dry
    // run) makes its profile first and a file only when it is to be written.
    const bool bCompares = stRun.stOptions.bDryRun || (bExisted && !stRun.stOptions.bRewrite);
    NEW_PROFILE_FILE stFile(pstState->bUnnamedFiles, &pstState->stTempNames);
    const auto fnMakeFile = [&]() {
        if (!stFile.bCreate(iDir, pcName, bReplaces, iMode)) {
            stRun.sink().vErr("Couldn't open file '%s'\n", pcOut);
            return false;
        }
        // The owner and group where the process may set them: root sets
        // both; another process keeps the group where it is a member of it.
        const int iFd = stFile.iFd();
        if (bReplaces && fchown(iFd, iUid, iGid) != 0 && fchown(iFd, static_cast<uid_t>(-1), iGid) != 0) {
            // Neither is allowed: the file is the process's, as a new one would be.
        }
        // The umask applied at creation and a change of owner clears the
        // set-id bits; a replaced file's own bits are restored.
        if (bReplaces && (iMode & (stRun.iUmask | 06000)) != 0 && fchmod(iFd, iMode) != 0) {
            stRun.sink().vErr("Couldn't open file '%s'\n", pcOut);
            return false;
        }
        return true;
    };
    if (!bCompares && !fnMakeFile()) return ROW_OUTCOME::FAILED;

    struct ROW_TREE_GUARD {
        ROW_TREE* pstTree;
        ~ROW_TREE_GUARD() { vRowTreeDone(pstTree); }
    } const stTreeDone{&pstState->stRowTree};
    XmlDocPtr xParsed;
    xmlDoc* xDoc = xRowDocument(stRun, uiRow, pstState->stSettings, &pstState->stRowTree, &pstState->sRowDoc, &xParsed);
    if (xDoc == nullptr) return ROW_OUTCOME::FAILED;
    STAGE_SETTINGS& stSettings = pstState->stSettings;
    MESSAGE_SINK& sink = stRun.sink();
    if (!bResetMemStream(sink, &stSettings.fpTmp, &pstState->stTmpData)) return ROW_OUTCOME::FAILED;
    std::FILE* const fpTmp = stSettings.fpTmp.get();
    CONVERSION_FAILURE stFailure;
    if (iConvertDoc(stSettings, sink, xDoc, &stFailure) != 0) {
        // The conversion's message names no column: a line that does.
        vExplainConversionFailure(stRun, uiRow, stFailure);
        return ROW_OUTCOME::FAILED;
    }

    // The profile is made in memory and then written with one call.
    if (!bResetMemStream(sink, &stSettings.fpOut, &pstState->stProfileData)) return ROW_OUTCOME::FAILED;
    if (stSettings.bDontEncryptOutputFile) {
        if (iCopyFile(fpTmp, stSettings.fpOut.get()) != 0) {
            const int iErr = errno;
            vReportCopyFailure(sink, fpTmp, "temp file", std::string("file '") + pcOut + "'", iErr);
            return ROW_OUTCOME::FAILED;
        }
    } else {
        const long iPaddedLen = iPadForEncryption(sink, fpTmp);
        if (iPaddedLen < 0) return ROW_OUTCOME::FAILED;
        if (iEncryptPadded(sink, fpTmp, iPaddedLen, stSettings.fpOut.get(), &stRun.cx) != 0)
            return ROW_OUTCOME::FAILED;
    }
    int iErr = std::fflush(stSettings.fpOut.get()) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (iErr != 0) {
        stRun.sink().vErr("Couldn't write file '%s': %s\n", pcOut, std::strerror(iErr));
        return ROW_OUTCOME::FAILED;
    }
    const std::string& sProfile = pstState->stProfileData.sData;
    if (bCompares) {
        // A target that holds the profile already is not touched.
        const bool bSame = bMayBeSame && bTargetHolds(stTarget, sProfile);
        const ROW_OUTCOME eOutcome = bSame ? ROW_OUTCOME::UNCHANGED : eWritten;
        if (stRun.stOptions.bDryRun) {
            if (!stSettings.bSilent) {
                if (bSame)
                    stRun.sink().vOut("Output file '%s' is unchanged.\n", pcOut);
                else
                    stRun.sink().vOut("Output file '%s' would be %s.\n", pcOut, pcOutcomeWord(eOutcome));
            }
            return eOutcome;
        }
        if (bSame) {
            if (!stSettings.bSilent) stRun.sink().vOut("Output file '%s' is unchanged.\n", pcOut);
            return eOutcome;
        }
        if (!fnMakeFile()) return ROW_OUTCOME::FAILED;
    }
    iErr = iWriteAll(stFile.iFd(), sProfile.data(), sProfile.size());
    if (iErr == 0) {
        const TARGET_NOW eNow = eLookAgain(stRun, iDir, pcName, bExisted, sProfile, pcOut);
        if (eNow == TARGET_NOW::REFUSED) return ROW_OUTCOME::FAILED;
        if (eNow == TARGET_NOW::MADE) {
            if (!stSettings.bSilent) stRun.sink().vOut("Output file '%s' was successfully generated.\n", pcOut);
            return eWritten;
        }
        iErr = stFile.iCommit(bExisted, stRun.stOptions.bSync);
        // Something appeared at a new profile's name at the last moment.
        if (iErr == EEXIST && !bExisted) {
            const TARGET_NOW eLate = eLookAgain(stRun, iDir, pcName, bExisted, sProfile, pcOut);
            if (eLate == TARGET_NOW::REFUSED) return ROW_OUTCOME::FAILED;
            if (eLate == TARGET_NOW::MADE) iErr = 0;
        }
    }
    if (iErr != 0) {
        stRun.sink().vErr("Couldn't write file '%s': %s\n", pcOut, std::strerror(iErr));
        return ROW_OUTCOME::FAILED;
    }
    if (!stSettings.bSilent) stRun.sink().vOut("Output file '%s' was successfully generated.\n", pcOut);
    return eWritten;
}

// The worker's loop: rows until the parent closes the channel or goes away.
// Returns the worker's exit status.
int iWorkerMain(const BATCH_RUN& stRun, int iChannel) {
    signal(SIGPIPE, SIG_IGN);

    // Every message of the rows, the XML library's reports included, goes to
    // the row's buffer.
    std::string sCaptured;
    stRun.pstSink->vCaptureInto(&sCaptured);
    const XML_SCOPE stScope(stRun.sink());

    int iStatus = 0;
    {
        WORKER_STATE stState;
        stState.bUnnamedFiles = bUnnamedFilesWork();
        stState.stTempNames.sPid = std::to_string(getpid());
        stState.stSettings.bSilent = stRun.stOptions.bSilent;
        stState.stSettings.bDontEncryptOutputFile = stRun.stOptions.bDontEncryptOutputFile;
        stState.stSettings.bDontValidate = stRun.stOptions.bDontValidate;
        std::string sResults;  // the results of the rows done, not yet sent
        for (;;) {
            char acRequest[RUN_REQUEST_LEN];
            const ssize_t iGot = recv(iChannel, acRequest, sizeof acRequest, MSG_WAITALL);
            if (iGot < 0 && errno == EINTR) continue;
            RUN_REQUEST stRequest;
            if (iGot < 0 || uiDecodeRunRequest(acRequest, static_cast<std::size_t>(iGot), &stRequest) == 0)
                break;  // the parent is done, or gone
            if (stRequest.uiFirst >= stRun.stRows.uiCount() ||
                stRequest.uiCount > stRun.stRows.uiCount() - stRequest.uiFirst) {
                iStatus = 2;
                break;
            }
            sResults.clear();
            for (std::uint64_t uiRow = stRequest.uiFirst; uiRow < stRequest.uiFirst + stRequest.uiCount; ++uiRow) {
                sCaptured.clear();
                ROW_OUTCOME eOutcome = ROW_OUTCOME::FAILED;
                try {
                    eOutcome = eRunRow(stRun, static_cast<std::size_t>(uiRow), &stState);
                } catch (const std::bad_alloc&) {
                    stRun.sink().vText(MESSAGE_STREAM::ERR, "Fatal error: out of memory\n");
                }
                vAppendRowResult(&sResults, uiRow, eOutcome, sCaptured);
            }
            if (!bSendAll(iChannel, sResults.data(), sResults.size())) break;
        }
    }
    stRun.pstSink->vCaptureInto(nullptr);
    return iStatus;
}
