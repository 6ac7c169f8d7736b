// A worker's streams in memory: a stream that can be written, told,
// positioned and read like the temporary file of a single run, emptied for
// each row without a system call.
#ifndef VELMORA_BATCH_MEM_STREAM_H
#define VELMORA_BATCH_MEM_STREAM_H

#include <cstddef>
#include <string>

#include "common/owned.h"

struct MEM_STREAM {
    std::string sData;
    std::size_t uiPos = 0;
};

// Makes *pfp an empty stream over pstData, opening it the first time.
// False after the message.
bool bResetMemStream(FilePtr* pfp, MEM_STREAM* pstData);

#endif
