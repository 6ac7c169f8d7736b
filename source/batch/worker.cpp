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

#include "batch/column_checks.h"
#include "batch/conversion_column.h"
#include "batch/existing_profiles.h"
#include "crypto/profile_cipher.h"
#include "batch/messages.h"
#include "batch/output_checks.h"
#include "batch/output_places.h"
#include "batch/row_diff.h"
#include "profile/stage_settings.h"
#include "xml/xml_scope.h"
#include "profile/copy.h"
#include "profile/conversion.h"
#include "common/atomic_file.h"
#include "common/path_split.h"
#include "common/protected_files.h"
#include "common/shown_text.h"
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
TARGET_NOW eLookAgain(const BATCH_RUN& stRun, int iDir, const char* pcName, bool bExisted, bool bWasLink,
                      const std::string& sProfile, const char* pcOut) {
    struct stat st {};
    if (fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return TARGET_NOW::FREE;
    const PROTECTED_FILE* pstInput = pstProtectedFileAt(st);
    struct stat stLinked {};
    if (pstInput == nullptr && S_ISLNK(st.st_mode) && fstatat(iDir, pcName, &stLinked, 0) == 0)
        pstInput = pstProtectedFileAt(stLinked);
    if (pstInput != nullptr) {
        stRun.sink().vErr("Output file '%s' is now %s, which is not overwritten: the row is not made\n",
                         pcOut, pstInput->pcWhat);
        return TARGET_NOW::REFUSED;
    }
    // A link that the check did not judge: the row is not made.
    if (bExisted && S_ISLNK(st.st_mode) && !bWasLink) {
        stRun.sink().vErr("Output file '%s' has become a symbolic link since the outputs were checked: it is left as "
                          "it is and the row is not made\n",
                          pcOut);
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

namespace {

// A row's target as it was looked at before its profile was made: where the
// profile goes, and the permissions, owner and group a file that replaces
// it takes.
struct ROW_TARGET {
    const char* pcOut = nullptr;   // the output as the table names it, for messages
    int iDir = -1;                 // the handle of the directory that was checked
    const char* pcName = nullptr;  // the file's name in it
    bool bExisted = false;         // something was there when the outputs were checked
    bool bWasLink = false;         // a link to nothing was there then
    // A target that may hold the row's profile already: opened in stView,
    // and read only once the profile is made, when the sizes agree; or,
    // where the check read it (pstKnown), only looked at once the profile
    // is made, and while it has not moved since, compared by its size and
    // digest.
    bool bMayBeSame = false;
    const KNOWN_PROFILE* pstKnown = nullptr;
    // The profile is made before its file, which is made only when it is to
    // be written (a dry run, or a target that may hold it already).
    bool bCompares = false;
    bool bReplaces = false;        // a regular file is replaced
    mode_t iMode = 0666;
    uid_t iUid = 0;
    gid_t iGid = 0;
    TARGET_VIEW stView;
    // -diff: the existing file, opened before the profile takes its place
    // where stView has not opened it, so that what it held can be read
    // after.
    UNIQUE_FD fdDiff;

    ROW_OUTCOME eWritten() const { return bExisted ? ROW_OUTCOME::CHANGED : ROW_OUTCOME::NEW; }
};

// What a file that replaces the target takes from the target as it was
// seen (stSeen): whether it replaces a regular file, and that file's
// permissions, owner and group.
void vTakeTargetMode(const struct stat& stSeen, ROW_TARGET* pstTarget) {
    pstTarget->bReplaces = S_ISREG(stSeen.st_mode);
    pstTarget->iMode = pstTarget->bReplaces ? (stSeen.st_mode & 07777) : 0666;
    pstTarget->iUid = stSeen.st_uid;
    pstTarget->iGid = stSeen.st_gid;
}

// Opens a target that may hold the row's profile already, and takes its
// permissions, owner and group for a file that replaces it.
void vOpenRowTarget(ROW_TARGET* pstTarget) {
    if (bOpenTarget(pstTarget->iDir, pstTarget->pcName, &pstTarget->stView))
        vTakeTargetMode(pstTarget->stView.st, pstTarget);
}

// Looks at the row's target before anything is made: a target that may
// hold the profile already is opened (or, where the check read it, left
// for later), any other existing one only looked at.
void vLookAtRowTarget(const BATCH_RUN& stRun, std::size_t uiRow, ROW_TARGET* pstTarget) {
    ROW_TARGET& st = *pstTarget;
    st.pcOut = pcRowOutput(stRun, uiRow);
    // The file is made in the directory that was checked, by its handle.
    st.iDir = stRun.stPlaces.viDirFds[stRun.stPlaces.vuiRowDir[uiRow]];
    st.pcName = pcOutputName(stRun, uiRow);
    st.bExisted = stRun.stPlaces.vbExisted[uiRow];
    st.bWasLink = stRun.stPlaces.vbWasLink[uiRow];
    st.bMayBeSame = st.bExisted && !stRun.stOptions.bRewrite;
    st.bCompares = stRun.stOptions.bDryRun || (st.bExisted && !stRun.stOptions.bRewrite);
    if (st.bMayBeSame && uiRow < stRun.vKnown.size() && stRun.vKnown[uiRow].uiIno != 0) {
        // A target the check read is looked at once its profile is made
        // (bKnownTargetHolds), which is all a target that holds it needs.
        st.pstKnown = &stRun.vKnown[uiRow];
    } else if (st.bMayBeSame) {
        vOpenRowTarget(&st);
    } else if (st.bExisted) {
        vLookAtTarget(st.iDir, st.pcName, &st.bReplaces, &st.iMode, &st.iUid, &st.iGid);
    }
    // A row that does not compare replaces its target: what -diff reads of
    // it is opened now (a comparing row opens it once it is found to change).
    if (stRun.stOptions.bDiff && st.bExisted && !st.bCompares) st.fdDiff.reset(iOpenToRead(st.iDir, st.pcName));
}

// Whether the target the check read (stTarget.pstKnown) holds sProfile:
// while it is the same file, unchanged, when it is looked at now, the sizes
// and digests tell; a target that has moved since is opened and read. The
// look gives the permissions, owner and group of a file that replaces it.
bool bKnownTargetHolds(const BATCH_RUN& stRun, ROW_TARGET* pstTarget, const std::string& sProfile) {
    ROW_TARGET& stTarget = *pstTarget;
    const KNOWN_PROFILE& stKnown = *stTarget.pstKnown;
    struct stat stNow {};
    if (fstatat(stTarget.iDir, stTarget.pcName, &stNow, AT_SYMLINK_NOFOLLOW) != 0 || !bSameIdentity(stKnown, stNow)) {
        vOpenRowTarget(&stTarget);
        return bTargetHolds(stTarget.stView, sProfile);
    }
    vTakeTargetMode(stNow, &stTarget);
    if (stKnown.uiSize != sProfile.size()) return false;
    BYTE aucDigest[16];
    vProfileDigest(stRun.cxDigest, reinterpret_cast<const BYTE*>(sProfile.data()), sProfile.size(), aucDigest);
    return std::memcmp(aucDigest, stKnown.aucDigest, sizeof aucDigest) == 0;
}

// Existing profiles larger than this are not read for -diff.
constexpr off_t MAX_DIFF_READ = 64 << 20;

// The records of the profile the target held before the row, read under
// the run's key, or in a move also as the fleet was. False when it cannot
// be read or does not read as a profile.
bool bOldRecords(const BATCH_RUN& stRun, const ROW_TARGET& stTarget, std::vector<DECODED_RECORD>* pvRecords) {
    const int iFd = stTarget.stView.fd.bValid() ? stTarget.stView.fd.get() : stTarget.fdDiff.get();
    struct stat st {};
    if (iFd < 0 || fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_DIFF_READ) return false;
    std::vector<BYTE> vBytes;
    bool bWhole = false;
    if (iReadPrefix(iFd, static_cast<std::size_t>(st.st_size) + 1, &vBytes, &bWhole) != 0 || !bWhole) return false;
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    if (bDecodeWholeProfile(vBytes.data(), vBytes.size(), stRun.bDiffDecrypts ? &stRun.cxDiff : nullptr, pvRecords))
        return true;
    if (stRun.bDiffOldDecrypts) return bDecodeWholeProfile(vBytes.data(), vBytes.size(), &stRun.cxDiffOld, pvRecords);
    return stOptions.bOldNoEncrypt && bDecodeWholeProfile(vBytes.data(), vBytes.size(), nullptr, pvRecords);
}

// The -diff lines of a row whose profile is new or changed: its new
// profile's records against those its target held. An existing file that
// does not read says so, and every record counts as added.
std::string sRowDiff(const BATCH_RUN& stRun, const ROW_TARGET& stTarget, const std::string& sProfile) {
    std::vector<DECODED_RECORD> vNew;
    if (!bDecodeWholeProfile(reinterpret_cast<const BYTE*>(sProfile.data()), sProfile.size(),
                             stRun.bDiffDecrypts ? &stRun.cxDiff : nullptr, &vNew))
        return "? the new profile does not decode: nothing to compare\n";
    std::vector<DECODED_RECORD> vOld;
    if (!stTarget.bExisted) return sProfileDiff(nullptr, vNew, stRun.vSecrets);
    if (bOldRecords(stRun, stTarget, &vOld)) return sProfileDiff(&vOld, vNew, stRun.vSecrets);
    return "? the existing file does not read as a profile under the run's keys: every record of the new one follows\n" +
           sProfileDiff(nullptr, vNew, stRun.vSecrets);
}

// The new profile's file, beside the target, with the permissions, owner
// and group of the file it replaces where that file is the run's user's,
// root's or its directory's owner's (see stReplacingMode; a new one's: 0666
// less the umask, and the process's). False after the message.
bool bMakeRowFile(const BATCH_RUN& stRun, const ROW_TARGET& stTarget, NEW_PROFILE_FILE* pstFile) {
    struct stat stDir {};
    const uid_t uiDirOwner = fstat(stTarget.iDir, &stDir) == 0 ? stDir.st_uid : 0;
    const FILE_MODE stMode = stReplacingMode(stTarget.bReplaces, stTarget.iMode, stTarget.iUid, stTarget.iGid,
                                             uiDirOwner, geteuid(), stRun.iUmask);
    if (!pstFile->bCreate(stTarget.iDir, stTarget.pcName, stTarget.bReplaces, stMode)) {
        stRun.sink().vErr("Couldn't open file '%s'\n", stTarget.pcOut);
        return false;
    }
    return true;
}

// Makes the row's profile in memory (pstState->stProfileData): its
// document, validated, converted, and padded and encrypted unless
// -noencrypt. False after the generator's messages.
bool bMakeRowProfile(const BATCH_RUN& stRun, std::size_t uiRow, const char* pcOut, WORKER_STATE* pstState) {
    if (pstState->vRowTrees.size() < stRun.vTemplates.size()) pstState->vRowTrees.resize(stRun.vTemplates.size());
    ROW_TREE* const pstTree = &pstState->vRowTrees[uiRowTemplate(stRun, uiRow)];
    struct ROW_TREE_GUARD {
        ROW_TREE* pstTree;
        ~ROW_TREE_GUARD() { vRowTreeDone(pstTree); }
    } const stTreeDone{pstTree};
    XmlDocPtr xParsed;
    STAGE_SETTINGS& stSettings = pstState->stSettings;
    MESSAGE_SINK& sink = stRun.sink();
    // The library's reports about the row's secret values show their
    // markers instead (and a parse quotes no line of the document).
    vRowSecretElements(stRun, uiRow, &pstState->vRowSecrets);
    XML_SCOPE stRowScope(sink);
    if (!pstState->vRowSecrets.empty()) stRowScope.pvSecrets = &pstState->vRowSecrets;
    xmlDoc* xDoc = xRowDocument(stRun, uiRow, stSettings, pstTree, &pstState->sRowDoc, &xParsed);
    if (xDoc == nullptr) return false;
    if (!bResetMemStream(sink, &stSettings.fpTmp, &pstState->stTmpData)) return false;
    std::FILE* const fpTmp = stSettings.fpTmp.get();
    CONVERSION_FAILURE stFailure;
    if (iConvertDoc(stSettings, sink, xDoc, &stFailure) != 0) {
        // The conversion's message names no column: a line that does.
        vExplainConversionFailure(stRun, uiRow, stFailure);
        return false;
    }

    // The profile is made in memory and then written with one call.
    if (!bResetMemStream(sink, &stSettings.fpOut, &pstState->stProfileData)) return false;
    if (stSettings.bDontEncryptOutputFile) {
        if (iCopyFile(fpTmp, stSettings.fpOut.get()) != 0) {
            const int iErr = errno;
            vReportCopyFailure(sink, fpTmp, "temp file", "file " + sQuotedText(pcOut), iErr);
            return false;
        }
    } else {
        const long iPaddedLen = iPadForEncryption(sink, fpTmp);
        if (iPaddedLen < 0) return false;
        if (iEncryptPadded(sink, fpTmp, iPaddedLen, stSettings.fpOut.get(), &stRun.cx) != 0) return false;
    }
    const int iErr = std::fflush(stSettings.fpOut.get()) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (iErr != 0) {
        sink.vErr("Couldn't write file '%s': %s\n", pcOut, std::strerror(iErr));
        return false;
    }
    return true;
}

// Where the row compares its profile with the target first: a target that
// holds it already is left untouched, and a dry run only tells. True when
// the row is done, with its outcome in *peOutcome; false when the profile
// is to be written, in a file made now (*pstFile).
bool bRowDoneByComparing(const BATCH_RUN& stRun, ROW_TARGET& stTarget, const std::string& sProfile,
                         NEW_PROFILE_FILE* pstFile, ROW_OUTCOME* peOutcome) {
    const bool bSame = stTarget.pstKnown != nullptr ? bKnownTargetHolds(stRun, &stTarget, sProfile)
                                                    : stTarget.bMayBeSame && bTargetHolds(stTarget.stView, sProfile);
    // -diff reads what a changed target holds: opened before it is replaced.
    if (!bSame && stRun.stOptions.bDiff && stTarget.bExisted && !stTarget.stView.fd.bValid())
        stTarget.fdDiff.reset(iOpenToRead(stTarget.iDir, stTarget.pcName));
    *peOutcome = bSame ? ROW_OUTCOME::UNCHANGED : stTarget.eWritten();
    const bool bSilent = stRun.stOptions.bSilent;
    if (stRun.stOptions.bDryRun) {
        if (!bSilent) {
            if (bSame)
                stRun.sink().vOut("Output file '%s' is unchanged.\n", stTarget.pcOut);
            else
                stRun.sink().vOut("Output file '%s' would be %s.\n", stTarget.pcOut, pcOutcomeWord(*peOutcome));
        }
        return true;
    }
    if (bSame) {
        if (!bSilent) stRun.sink().vOut("Output file '%s' is unchanged.\n", stTarget.pcOut);
        return true;
    }
    if (!bMakeRowFile(stRun, stTarget, pstFile)) {
        *peOutcome = ROW_OUTCOME::FAILED;
        return true;
    }
    return false;
}

// Places the row's profile sProfile: compared with the target where the
// row compares, then written to its new file (*pstFile, made already unless
// the row compares), which takes the target's place after a last look at
// what is there now.
ROW_OUTCOME ePlaceRowProfile(const BATCH_RUN& stRun, ROW_TARGET& stTarget, const std::string& sProfile,
                             NEW_PROFILE_FILE* pstFile) {
    ROW_OUTCOME eCompared = ROW_OUTCOME::FAILED;
    if (stTarget.bCompares && bRowDoneByComparing(stRun, stTarget, sProfile, pstFile, &eCompared)) return eCompared;
    const char* pcOut = stTarget.pcOut;
    int iErr = iWriteAll(pstFile->iFd(), sProfile.data(), sProfile.size());
    if (iErr == 0) {
        const TARGET_NOW eNow = eLookAgain(stRun, stTarget.iDir, stTarget.pcName, stTarget.bExisted, stTarget.bWasLink, sProfile, pcOut);
        if (eNow == TARGET_NOW::REFUSED) return ROW_OUTCOME::FAILED;
        if (eNow == TARGET_NOW::MADE) {
            if (!stRun.stOptions.bSilent) stRun.sink().vOut("Output file '%s' was successfully generated.\n", pcOut);
            return stTarget.eWritten();
        }
        iErr = pstFile->iCommit(stTarget.bExisted);
        // Something appeared at a new profile's name at the last moment.
        if (iErr == EEXIST && !stTarget.bExisted) {
            const TARGET_NOW eLate =
                eLookAgain(stRun, stTarget.iDir, stTarget.pcName, stTarget.bExisted, stTarget.bWasLink, sProfile, pcOut);
            if (eLate == TARGET_NOW::REFUSED) return ROW_OUTCOME::FAILED;
            if (eLate == TARGET_NOW::MADE) iErr = 0;
        }
    }
    if (iErr != 0) {
        stRun.sink().vErr("Couldn't write file '%s': %s\n", pcOut, sNewFileError(iErr, stSplitPath(pcOut).sDir).c_str());
        return ROW_OUTCOME::FAILED;
    }
    if (!stRun.stOptions.bSilent) stRun.sink().vOut("Output file '%s' was successfully generated.\n", pcOut);
    return stTarget.eWritten();
}

}  // namespace

// Makes the row's profile, then places its file. Like the generator, a row
// that is sure to write fails before anything else when its file cannot be
// made; a row whose target may already hold its profile (or a dry run)
// makes its profile first and a file only when it is to be written. The
// messages are the generator's, in its order.
ROW_OUTCOME eRunRow(const BATCH_RUN& stRun, std::size_t uiRow, WORKER_STATE* pstState) {
    pstState->sDiff.clear();
    // Another user's file at the output, which does not read under a key
    // that is confirmed otherwise, is left as it is.
    if (!stRun.mForeignOutputs.empty()) {
        const auto itForeign = stRun.mForeignOutputs.find(uiRow);
        if (itForeign != stRun.mForeignOutputs.end()) {
            stRun.sink().vErr("%s", itForeign->second.c_str());
            return ROW_OUTCOME::FAILED;
        }
    }
    if (!bRowFitsTemplate(stRun, uiRow)) return ROW_OUTCOME::FAILED;
    ROW_TARGET stTarget;
    vLookAtRowTarget(stRun, uiRow, &stTarget);
    NEW_PROFILE_FILE stFile(pstState->bUnnamedFiles, &pstState->stTempNames, stRun.stOptions.bSync);
    if (!stTarget.bCompares && !bMakeRowFile(stRun, stTarget, &stFile)) return ROW_OUTCOME::FAILED;
    if (!bMakeRowProfile(stRun, uiRow, stTarget.pcOut, pstState)) {
        vHintMacForm(stRun, uiRow);
        return ROW_OUTCOME::FAILED;
    }
    const ROW_OUTCOME eOutcome = ePlaceRowProfile(stRun, stTarget, pstState->stProfileData.sData, &stFile);
    // The row's outcome stands whatever becomes of its diff.
    if (stRun.stOptions.bDiff && (eOutcome == ROW_OUTCOME::NEW || eOutcome == ROW_OUTCOME::CHANGED)) {
        try {
            pstState->sDiff = sRowDiff(stRun, stTarget, pstState->stProfileData.sData);
        } catch (const std::bad_alloc&) {
            pstState->sDiff = "? out of memory while comparing: the changes are not shown\n";
        }
    }
    return eOutcome;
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
                if (!stState.sDiff.empty())
                    vAppendOutputChunk(&sCaptured, DIFF_STREAM, stState.sDiff.data(), stState.sDiff.size());
                vAppendRowResult(&sResults, uiRow, eOutcome, sCaptured);
            }
            if (!bSendAll(iChannel, sResults.data(), sResults.size())) break;
        }
    }
    stRun.pstSink->vCaptureInto(nullptr);
    return iStatus;
}
