// The messages between the parent and its workers (see messages.h).

#include "batch/messages.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace {

// Writes the number's bytes as they lie in memory. A width other than 8 goes through a 32-bit copy
// first, so that its low half is what is written on either byte order; such a value must fit in 32
// bits.
void vAppendNumber(std::string* ps, std::uint64_t ui, std::size_t uiBytes) {
    if (uiBytes == 8) {
        ps->append(reinterpret_cast<const char*>(&ui), 8);
    } else {
        const std::uint32_t ui32 = static_cast<std::uint32_t>(ui);
        ps->append(reinterpret_cast<const char*>(&ui32), 4);
    }
}

// Copied with memcpy because pc may have any alignment: a chunk's length, for one, starts 1 byte
// into its header.
std::uint64_t uiGet64(const char* pc) {
    std::uint64_t ui = 0;
    std::memcpy(&ui, pc, sizeof ui);
    return ui;
}

std::uint32_t uiGet32(const char* pc) {
    std::uint32_t ui = 0;
    std::memcpy(&ui, pc, sizeof ui);
    return ui;
}

}  // namespace

void vAppendRunRequest(std::string* ps, const RUN_REQUEST& stRequest) {
    vAppendNumber(ps, stRequest.uiFirst, 8);
    vAppendNumber(ps, stRequest.uiCount, 8);
}

std::size_t uiDecodeRunRequest(const char* pc, std::size_t uiLen, RUN_REQUEST* pst) {
    if (uiLen < RUN_REQUEST_LEN) return 0;
    pst->uiFirst = uiGet64(pc);
    pst->uiCount = uiGet64(pc + 8);
    return RUN_REQUEST_LEN;
}

const char* pcOutcomeWord(ROW_OUTCOME e) {
    switch (e) {
        case ROW_OUTCOME::NEW: return "new";
        case ROW_OUTCOME::CHANGED: return "changed";
        case ROW_OUTCOME::UNCHANGED: return "unchanged";
        case ROW_OUTCOME::FAILED: return "failed";
        case ROW_OUTCOME::NOT_DONE: break;
    }
    // Reached by NOT_DONE and by a number outside the enumeration.
    return "not done";
}

void vAppendRowResult(std::string* ps, std::uint64_t uiRow, ROW_OUTCOME eOutcome, const std::string& sOutput) {
    vAppendNumber(ps, uiRow, 8);
    vAppendNumber(ps, static_cast<std::uint32_t>(eOutcome), 4);
    vAppendNumber(ps, sOutput.size(), 4);
    ps->append(sOutput);
}

std::size_t uiDecodeRowResult(const char* pc, std::size_t uiLen, ROW_RESULT_FRAME* pst) {
    if (uiLen < RESULT_HEADER_LEN) return 0;
    const std::uint32_t uiOutputLen = uiGet32(pc + 12);
    // The header check above keeps this subtraction from wrapping. With 20 bytes at hand and an
    // output length of 5, 4 < 5 and the caller has to come back with more bytes.
    if (uiLen - RESULT_HEADER_LEN < uiOutputLen) return 0;
    pst->uiRow = uiGet64(pc);
    // A number no worker sends is taken as a failure.
    const std::uint32_t uiOutcome = uiGet32(pc + 8);
    // UNCHANGED (3) is the highest number accepted, so NOT_DONE (4) also becomes FAILED.
    pst->eOutcome = uiOutcome <= static_cast<std::uint32_t>(ROW_OUTCOME::UNCHANGED) ? static_cast<ROW_OUTCOME>(uiOutcome)
                                                                                    : ROW_OUTCOME::FAILED;
    // Not a copy: the pointer holds only as long as the caller's buffer is neither changed nor
    // freed.
    pst->pcOutput = pc + RESULT_HEADER_LEN;
    pst->uiOutputLen = uiOutputLen;
    return RESULT_HEADER_LEN + uiOutputLen;
}

void vAppendOutputChunk(std::string* ps, int iStream, const char* pcText, std::size_t uiLen) {
    ps->push_back(static_cast<char>(iStream));
    vAppendNumber(ps, uiLen, 4);
    ps->append(pcText, uiLen);
}

void vExtendOutputChunk(std::string* ps, std::size_t uiAt, std::size_t uiMore) {
    // The length follows the stream byte, hence the 1. A chunk of 10 bytes extended by 4 is
    // rewritten in place as 14, and no later byte shifts.
    const std::uint32_t uiNew = static_cast<std::uint32_t>(uiGet32(ps->data() + uiAt + 1) + uiMore);
    std::memcpy(&(*ps)[uiAt + 1], &uiNew, sizeof uiNew);
}

std::size_t uiDecodeOutputChunk(const char* pc, std::size_t uiLen, OUTPUT_CHUNK* pst) {
    if (uiLen < CHUNK_HEADER_LEN) return 0;
    const std::uint32_t uiTextLen = uiGet32(pc + 1);
    if (uiLen - CHUNK_HEADER_LEN < uiTextLen) return 0;
    pst->iStream = pc[0] == 1 || pc[0] == DIFF_STREAM ? pc[0] : 2;
    pst->pcText = pc + CHUNK_HEADER_LEN;
    pst->uiLen = uiTextLen;
    return CHUNK_HEADER_LEN + uiTextLen;
}

bool bSendAll(int iFd, const char* pc, std::size_t uiLen) {
    while (uiLen > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
        // process.
        const ssize_t iSent = send(iFd, pc, uiLen, MSG_NOSIGNAL);
        if (iSent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // One send may take only part of the buffer, so the loop goes on from the first unsent
        // byte.
        pc += iSent;
        uiLen -= static_cast<std::size_t>(iSent);
    }
    return true;
}
