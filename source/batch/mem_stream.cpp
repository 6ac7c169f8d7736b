// A worker's streams in memory.

#include "batch/mem_stream.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

ssize_t iMemRead(void* pCookie, char* pcBuf, std::size_t uiSize) {
    MEM_STREAM* pst = static_cast<MEM_STREAM*>(pCookie);
    const std::size_t uiLeft = pst->uiPos < pst->sData.size() ? pst->sData.size() - pst->uiPos : 0;
    const std::size_t uiLen = std::min(uiSize, uiLeft);
    std::memcpy(pcBuf, pst->sData.data() + pst->uiPos, uiLen);
    pst->uiPos += uiLen;
    return static_cast<ssize_t>(uiLen);
}

ssize_t iMemWrite(void* pCookie, const char* pcBuf, std::size_t uiSize) {
    MEM_STREAM* pst = static_cast<MEM_STREAM*>(pCookie);
    try {
        if (pst->sData.size() < pst->uiPos) pst->sData.resize(pst->uiPos, '\0');
        const std::size_t uiOver = std::min(uiSize, pst->sData.size() - pst->uiPos);
        pst->sData.replace(pst->uiPos, uiOver, pcBuf, uiSize);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    pst->uiPos += uiSize;
    return static_cast<ssize_t>(uiSize);
}

int iMemSeek(void* pCookie, off64_t* piOffset, int iWhence) {
    MEM_STREAM* pst = static_cast<MEM_STREAM*>(pCookie);
    const off64_t iBase = iWhence == SEEK_SET ? 0
                          : iWhence == SEEK_CUR ? static_cast<off64_t>(pst->uiPos)
                                                : static_cast<off64_t>(pst->sData.size());
    const off64_t iNew = iBase + *piOffset;
    if (iNew < 0) {
        errno = EINVAL;
        return -1;
    }
    pst->uiPos = static_cast<std::size_t>(iNew);
    *piOffset = iNew;
    return 0;
}


}  // namespace

bool bResetMemStream(FilePtr* pfp, MEM_STREAM* pstData) {
    if (!*pfp) {
        const cookie_io_functions_t stFuncs{iMemRead, iMemWrite, iMemSeek, nullptr};
        pfp->reset(fopencookie(pstData, "w+", stFuncs));
        if (!*pfp) {
            std::fputs("Couldn't open temp file\n", stderr);
            return false;
        }
    }
    std::fflush(pfp->get());
    pstData->sData.clear();
    pstData->uiPos = 0;
    std::clearerr(pfp->get());
    std::fseek(pfp->get(), 0, SEEK_SET);
    return true;
}
