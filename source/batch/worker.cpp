// A worker process.

#include "worker.h"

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

#include "conversion_column.h"
#include "encryption.h"
#include "messages.h"
#include "profile_gen.h"
#include "write_all.h"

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

}  // namespace

// Makes the row's profile. The messages are the generator's, in its order.
bool bRunRow(const BATCH_RUN& stRun, std::size_t uiRow, WORKER_STATE* pstState) {
    const char* pcOut = stRun.stRows.pcCell(uiRow, stRun.uiOutputColumn);
    bool bReplaces = false;
    mode_t iMode = 0666;
    uid_t iUid = 0;
    gid_t iGid = 0;
    const std::string sTarget =
        stRun.vbOutputExisted[uiRow] ? sWritePath(pcOut, &bReplaces, &iMode, &iUid, &iGid) : std::string(pcOut);

    // The new profile goes to a file of its own beside the target, with the
    // permissions, owner and group of the file it replaces (a new one's:
    // 0666 less the umask, and the process's). Like the generator, the row
    // fails before anything else when its file cannot be made.
    NEW_PROFILE_FILE stFile(pstState->bUnnamedFiles, &pstState->stTempNames);
    if (!stFile.bCreate(sTarget, bReplaces, iMode)) {
        std::fprintf(stderr, "Couldn't open file '%s'\n", pcOut);
        return false;
    }
    // The owner and group where the process may set them: root sets both;
    // another process keeps the group where it is a member of it.
    const int iFd = stFile.iFd();
    if (bReplaces && fchown(iFd, iUid, iGid) != 0 && fchown(iFd, static_cast<uid_t>(-1), iGid) != 0) {
        // Neither is allowed: the file is the process's, as a new one would be.
    }
    // The umask applied at creation and a change of owner clears the set-id
    // bits; a replaced file's own bits are restored.
    if (bReplaces && (iMode & (stRun.iUmask | 06000)) != 0 && fchmod(iFd, iMode) != 0) {
        std::fprintf(stderr, "Couldn't open file '%s'\n", pcOut);
        return false;
    }

    struct ROW_TREE_GUARD {
        ROW_TREE* pstTree;
        ~ROW_TREE_GUARD() { vRowTreeDone(pstTree); }
    } const stTreeDone{&pstState->stRowTree};
    XmlDocPtr xParsed;
    xmlDoc* xDoc = xRowDocument(stRun, uiRow, &pstState->stRowTree, &pstState->sRowDoc, &xParsed);
    if (xDoc == nullptr) return false;
    if (!bResetMemStream(&pstState->fpTmp, &pstState->stTmpData)) return false;
    std::FILE* const fpTmp = pstState->fpTmp.get();
    if (iConvertDocTo(xDoc, fpTmp) != 0) {
        // The conversion's message names no column: a line that does.
        if (pstState->psCaptured != nullptr) vExplainConversionFailure(stRun, uiRow, xDoc, *pstState->psCaptured);
        return false;
    }

    // The profile is made in memory and then written with one call.
    if (!bResetMemStream(&pstState->fpRowProfile, &pstState->stProfileData)) return false;
    if (bDontEncryptOutputFile) {
        if (iCopyFile(fpTmp, pstState->fpRowProfile.get()) != 0) {
            const int iErr = errno;
            vReportCopyFailure(fpTmp, "temp file", std::string("file '") + pcOut + "'", iErr);
            return false;
        }
    } else {
        const long iPaddedLen = iPadForEncryption(fpTmp);
        if (iPaddedLen < 0) return false;
        if (iEncryptPadded(fpTmp, iPaddedLen, pstState->fpRowProfile.get(), &stRun.cx) != 0) return false;
    }
    int iErr = std::fflush(pstState->fpRowProfile.get()) != 0 ? (errno != 0 ? errno : EIO) : 0;
    const std::string& sProfile = pstState->stProfileData.sData;
    if (iErr == 0) iErr = iWriteAll(stFile.iFd(), sProfile.data(), sProfile.size());
    if (iErr == 0) iErr = stFile.iCommit();
    if (iErr != 0) {
        std::fprintf(stderr, "Couldn't write file '%s': %s\n", pcOut, std::strerror(iErr));
        return false;
    }
    if (!bSilent) std::printf("Output file '%s' was successfully generated.\n", pcOut);
    return true;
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
                bool bMade = false;
                try {
                    bMade = bRunRow(stRun, static_cast<std::size_t>(uiRow), &stState);
                } catch (const std::bad_alloc&) {
                    std::fputs("Fatal error: out of memory\n", stderr);
                }
                vAppendRowResult(&sResults, uiRow, bMade, sCaptured);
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
