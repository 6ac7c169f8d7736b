// A worker's streams in memory: a stream that can be written, told,
// positioned and read like the temporary file of a single run, emptied for
// each row without a system call; and the sink of the run's messages, which
// a worker points at its capture.
#ifndef VELMORA_BATCH_MEM_STREAM_H
#define VELMORA_BATCH_MEM_STREAM_H

#include <cstddef>
#include <string>

#include "common/message_sink.h"
#include "common/owned.h"

struct MEM_STREAM {
    std::string sData;
    std::size_t uiPos = 0;
};

// Makes *pfp an empty stream over pstData, opening it the first time.
// False after the message.
bool bResetMemStream(MESSAGE_SINK& sink, FilePtr* pfp, MEM_STREAM* pstData);

// The sink of a fleet run's messages: the standard streams, or, pointed at
// a capture, a buffer of output chunks (batch/messages.h), each tagged by its
// stream, in the order written (one chunk for the text written to one
// stream in a row).
class BATCH_SINK : public MESSAGE_SINK {
public:
    // Every message from now on is appended to *psCaptured (null: written to
    // the standard streams again). The buffer may be emptied between
    // messages.
    void vCaptureInto(std::string* psCaptured) {
        m_psCaptured = psCaptured;
        m_uiLastChunk = std::string::npos;
    }
    void vFlush(MESSAGE_STREAM eStream) override;

protected:
    void vWrite(MESSAGE_STREAM eStream, const char* pcText, std::size_t uiLen) override;

private:
    std::string* m_psCaptured = nullptr;
    std::size_t m_uiLastChunk = std::string::npos;  // where the newest chunk's header starts
};

#endif
