// Copies and closes.

#include "profile/copy.h"

#include <cerrno>
#include <cstring>

#include "common/types.h"

// Copies one stream to another in 64 KiB blocks and closes outputs so that late write errors still
// surface; a failed copy is blamed on its source only when that stream's error flag is set.
void vReportCopyFailure(MESSAGE_SINK& sink, std::FILE* fpFrom, const std::string& sFrom, const std::string& sTo,
                        int iErr) {
    const bool bRead = std::ferror(fpFrom) != 0;
    sink.vErr("Couldn't %s %s: %s\n", bRead ? "read" : "write", (bRead ? sFrom : sTo).c_str(), std::strerror(iErr));
}

int iFlushAndClose(std::FILE* fp) {
    int iErr = 0;
    if (std::fflush(fp) != 0 || std::ferror(fp)) iErr = errno != 0 ? errno : EIO;
    // fclose runs even after a failed flush, and its error counts only when no earlier one was
    // found.
    if (std::fclose(fp) != 0 && iErr == 0) iErr = errno;
    return iErr;
}

int iCopyFile(std::FILE* fpIn, std::FILE* fpOut) {
    std::fseek(fpIn, 0, SEEK_SET);
    std::fseek(fpOut, 0, SEEK_SET);
    BYTE aucBuf[64 * 1024];
    while (!std::feof(fpIn)) {
        const std::size_t uiRead = std::fread(aucBuf, 1, sizeof aucBuf, fpIn);
        if (std::ferror(fpIn)) return -1;
        if (uiRead > 0 && std::fwrite(aucBuf, 1, uiRead, fpOut) != uiRead) return -1;
        if (std::ferror(fpOut)) return -1;
        if (uiRead < sizeof aucBuf) break;  // end of file
    }
    if (std::fflush(fpOut) != 0) return -1;
    return 0;
}
