// A worker's streams in memory.

#include "batch/mem_stream.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "batch/messages.h"

namespace {

// Reads from uiPos and advances it. At or past the end, which a seek may reach, it returns 0,
// which stdio takes as end of file.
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
        // A seek past the end leaves a gap, filled with zero bytes here so that the text lands at
        // uiPos.
        if (pst->sData.size() < pst->uiPos) pst->sData.resize(pst->uiPos, '\0');
        // Only the bytes that overlap are replaced; the rest lengthens the string. With 10 bytes
        // held, 5 written at position 8 replace 2 and leave 13.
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
    // Only a position before the start is refused; one past the end changes no data until a write.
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

// The first call opens the stream and later ones empty it for reuse. The stream keeps the pointer
// pstData, so that object must stay in place as long as the stream is open.
bool bResetMemStream(MESSAGE_SINK& sink, FilePtr* pfp, MEM_STREAM* pstData) {
    if (!*pfp) {
        const cookie_io_functions_t stFuncs{iMemRead, iMemWrite, iMemSeek, nullptr};
        pfp->reset(fopencookie(pstData, "w+", stFuncs));
        if (!*pfp) {
            sink.vErr("Couldn't open temp file\n");
            return false;
        }
    }
    // Flushed before the clearing: text still in the stdio buffer would otherwise turn up in the
    // next contents.
    std::fflush(pfp->get());
    pstData->sData.clear();
    pstData->uiPos = 0;
    std::clearerr(pfp->get());
    std::fseek(pfp->get(), 0, SEEK_SET);
    return true;
}

void BATCH_SINK::vFlush(MESSAGE_STREAM eStream) {
    if (m_psCaptured == nullptr) MESSAGE_SINK::vFlush(eStream);
}

void BATCH_SINK::vWrite(MESSAGE_STREAM eStream, const char* pcText, std::size_t uiLen) {
    if (m_psCaptured == nullptr) {
        MESSAGE_SINK::vWrite(eStream, pcText, uiLen);
        return;
    }
    std::string* ps = m_psCaptured;
    const char cStream = static_cast<char>(eStream);
    // Text written to the stream of the newest chunk extends it (a buffer
    // emptied since has no newest chunk).
    // Out of memory, the text is lost, as a failed write to a stream is.
    try {
        if (m_uiLastChunk < ps->size() && (*ps)[m_uiLastChunk] == cStream) {
            // Room is made first, since this may throw: once the chunk is extended by uiLen, the
            // append must not fail, or its length and text would disagree.
            ps->reserve(ps->size() + uiLen);
            vExtendOutputChunk(ps, m_uiLastChunk, uiLen);
            ps->append(pcText, uiLen);
        } else {
            // The new chunk will start at the present end; the offset is kept only once the append
            // has succeeded.
            const std::size_t uiAt = ps->size();
            vAppendOutputChunk(ps, static_cast<int>(eStream), pcText, uiLen);
            m_uiLastChunk = uiAt;
        }
    } catch (const std::bad_alloc&) {
    }
}
