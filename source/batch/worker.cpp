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

#include <libxml/xmlerror.h>

#include "batch/conversion_column.h"
#include "crypto/profile_cipher.h"
#include "batch/messages.h"
#include "batch/output_checks.h"
#include "profile/stage_settings.h"
#include "profile/copy.h"
#include "profile/conversion.h"
#include "common/protected_files.h"
#include "common/write_all.h"

namespace {

// In a worker, stdout and stderr are streams that append to one buffer, as
// output chunks tagged with their stream (1 or 2), in the order written.
// They are unbuffered, so that the order of the two streams' lines is kept.
struct CAPTURE {
    std::string* psBuf;
    char cStream;
    std::size_t* puiLastChunk;  // where the newest chunk's header starts, or npos
};

ssize_t iCaptureWrite(void* pCookie, const char* pcBuf, std::size_t uiSize) {
    CAPTURE* pst = static_cast<CAPTURE*>(pCookie);
    std::string* ps = pst->psBuf;
    try {
        const std::size_t uiLast = *pst->puiLastChunk;
        if (uiLast != std::string::npos && (*ps)[uiLast] == pst->cStream) {
            vExtendOutputChunk(ps, uiLast, uiSize);
            ps->append(pcBuf, uiSize);
        } else {
            *pst->puiLastChunk = ps->size();
            vAppendOutputChunk(ps, pst->cStream, pcBuf, uiSize);
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return static_cast<ssize_t>(uiSize);
}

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
TARGET_NOW eLookAgain(const BATCH_RUN& /*stRun*/, int iDir, const char* pcName, bool bExisted,
                      const std::string& sProfile, const char* pcOut) {
    struct stat st {};
    if (fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return TARGET_NOW::FREE;
    const PROTECTED_FILE* pstInput = pstProtectedFileAt(st);
    struct stat stLinked {};
    if (pstInput == nullptr && S_ISLNK(st.st_mode) && fstatat(iDir, pcName, &stLinked, 0) == 0)
        pstInput = pstProtectedFileAt(stLinked);
    if (pstInput != nullptr) {
        std::fprintf(stderr, "Output file '%s' is now %s, which is not overwritten: the row is not made\n",
                         pcOut, pstInput->pcWhat);
        return TARGET_NOW::REFUSED;
    }
    if (bExisted) return TARGET_NOW::FREE;
    if (bFileHolds(iDir, pcName, sProfile)) return TARGET_NOW::MADE;
    std::fprintf(stderr,
                     "Output file '%s' has appeared since the outputs were checked, and is not this run's: it is "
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
    const bool bMayBeSame = bExisted && !stRun.bRewrite;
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
    const bool bCompares = stRun.bDryRun || (bExisted && !stRun.bRewrite);
    NEW_PROFILE_FILE stFile(pstState->bUnnamedFiles, &pstState->stTempNames, stRun.bSync);
    const auto fnMakeFile = [&]() {
        const FILE_MODE stMode{bReplaces ? MODE_SOURCE::TARGET : MODE_SOURCE::UMASK, iMode, iUid, iGid, stRun.iUmask};
        if (!stFile.bCreate(iDir, pcName, bReplaces, stMode)) {
            std::fprintf(stderr, "Couldn't open file '%s'\n", pcOut);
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
    xmlDoc* xDoc = xRowDocument(stRun, uiRow, &pstState->stRowTree, &pstState->sRowDoc, &xParsed);
    if (xDoc == nullptr) return ROW_OUTCOME::FAILED;
    if (!bResetMemStream(&pstState->fpTmp, &pstState->stTmpData)) return ROW_OUTCOME::FAILED;
    std::FILE* const fpTmp = pstState->fpTmp.get();
    if (iConvertDocTo(xDoc, fpTmp) != 0) {
        // The conversion's message names no column: a line that does.
        if (pstState->psCaptured != nullptr) vExplainConversionFailure(stRun, uiRow, xDoc, *pstState->psCaptured);
        return ROW_OUTCOME::FAILED;
    }

    // The profile is made in memory and then written with one call.
    if (!bResetMemStream(&pstState->fpRowProfile, &pstState->stProfileData)) return ROW_OUTCOME::FAILED;
    if (bDontEncryptOutputFile) {
        if (iCopyFile(fpTmp, pstState->fpRowProfile.get()) != 0) {
            const int iErr = errno;
            vReportCopyFailure(fpTmp, "temp file", std::string("file '") + pcOut + "'", iErr);
            return ROW_OUTCOME::FAILED;
        }
    } else {
        const long iPaddedLen = iPadForEncryption(fpTmp);
        if (iPaddedLen < 0) return ROW_OUTCOME::FAILED;
        if (iEncryptPadded(fpTmp, iPaddedLen, pstState->fpRowProfile.get(), &stRun.cx) != 0)
            return ROW_OUTCOME::FAILED;
    }
    int iErr = std::fflush(pstState->fpRowProfile.get()) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (iErr != 0) {
        std::fprintf(stderr, "Couldn't write file '%s': %s\n", pcOut, std::strerror(iErr));
        return ROW_OUTCOME::FAILED;
    }
    const std::string& sProfile = pstState->stProfileData.sData;
    if (bCompares) {
        // A target that holds the profile already is not touched.
        const bool bSame = bMayBeSame && bTargetHolds(stTarget, sProfile);
        const ROW_OUTCOME eOutcome = bSame ? ROW_OUTCOME::UNCHANGED : eWritten;
        if (stRun.bDryRun) {
            if (!bSilent) {
                if (bSame)
                    std::printf("Output file '%s' is unchanged.\n", pcOut);
                else
                    std::printf("Output file '%s' would be %s.\n", pcOut, pcOutcomeWord(eOutcome));
            }
            return eOutcome;
        }
        if (bSame) {
            if (!bSilent) std::printf("Output file '%s' is unchanged.\n", pcOut);
            return eOutcome;
        }
        if (!fnMakeFile()) return ROW_OUTCOME::FAILED;
    }
    iErr = iWriteAll(stFile.iFd(), sProfile.data(), sProfile.size());
    if (iErr == 0) {
        const TARGET_NOW eNow = eLookAgain(stRun, iDir, pcName, bExisted, sProfile, pcOut);
        if (eNow == TARGET_NOW::REFUSED) return ROW_OUTCOME::FAILED;
        if (eNow == TARGET_NOW::MADE) {
            if (!bSilent) std::printf("Output file '%s' was successfully generated.\n", pcOut);
            return eWritten;
        }
        iErr = stFile.iCommit(bExisted);
        // Something appeared at a new profile's name at the last moment.
        if (iErr == EEXIST && !bExisted) {
            const TARGET_NOW eLate = eLookAgain(stRun, iDir, pcName, bExisted, sProfile, pcOut);
            if (eLate == TARGET_NOW::REFUSED) return ROW_OUTCOME::FAILED;
            if (eLate == TARGET_NOW::MADE) iErr = 0;
        }
    }
    if (iErr != 0) {
        std::fprintf(stderr, "Couldn't write file '%s': %s\n", pcOut, std::strerror(iErr));
        return ROW_OUTCOME::FAILED;
    }
    if (!bSilent) std::printf("Output file '%s' was successfully generated.\n", pcOut);
    return eWritten;
}

// The worker's loop: rows until the parent closes the channel or goes away.
// Returns the worker's exit status.
int iWorkerMain(const BATCH_RUN& stRun, int iChannel) {
    signal(SIGPIPE, SIG_IGN);

    std::string sCaptured;
    std::size_t uiLastChunk = std::string::npos;
    CAPTURE stOut{&sCaptured, 1, &uiLastChunk};
    CAPTURE stErr{&sCaptured, 2, &uiLastChunk};
    const cookie_io_functions_t stFuncs{nullptr, iCaptureWrite, nullptr, nullptr};
    std::FILE* fpCapOut = fopencookie(&stOut, "w", stFuncs);
    std::FILE* fpCapErr = fopencookie(&stErr, "w", stFuncs);
    if (fpCapOut == nullptr || fpCapErr == nullptr) {
        if (fpCapOut != nullptr) std::fclose(fpCapOut);
        if (fpCapErr != nullptr) std::fclose(fpCapErr);
        return 2;
    }
    setvbuf(fpCapOut, nullptr, _IONBF, 0);
    setvbuf(fpCapErr, nullptr, _IONBF, 0);
    std::FILE* const fpRealOut = stdout;
    std::FILE* const fpRealErr = stderr;
    stdout = fpCapOut;
    stderr = fpCapErr;
    // The XML library's own reports go to the stream that stderr is now.
    if (xmlGenericErrorContext == nullptr || xmlGenericErrorContext == fpRealErr)
        xmlSetGenericErrorFunc(stderr, xmlGenericError);

    int iStatus = 0;
    {
        WORKER_STATE stState;
        stState.bUnnamedFiles = bUnnamedFilesWork();
        stState.stTempNames.sPid = std::to_string(getpid());
        stState.psCaptured = &sCaptured;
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
                uiLastChunk = std::string::npos;
                ROW_OUTCOME eOutcome = ROW_OUTCOME::FAILED;
                try {
                    eOutcome = eRunRow(stRun, static_cast<std::size_t>(uiRow), &stState);
                } catch (const std::bad_alloc&) {
                    std::fputs("Fatal error: out of memory\n", stderr);
                }
                vAppendRowResult(&sResults, uiRow, eOutcome, sCaptured);
            }
            if (!bSendAll(iChannel, sResults.data(), sResults.size())) break;
        }
    }
    stdout = fpRealOut;
    stderr = fpRealErr;
    if (xmlGenericErrorContext == fpCapErr) xmlSetGenericErrorFunc(stderr, xmlGenericError);
    std::fclose(fpCapOut);
    std::fclose(fpCapErr);
    return iStatus;
}
