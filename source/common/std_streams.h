// The standard streams: their descriptors made sure of before anything is
// opened, and standard output checked before a program ends.
#ifndef VELMORA_STD_STREAMS_H
#define VELMORA_STD_STREAMS_H

#include "common/message_sink.h"

#include <cstdio>

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (for
// reading on 0, for writing on 1 and 2), so that no file the program opens
// later takes the number of a standard stream: the library's messages for
// standard error would otherwise be written into it. False when one could
// not be opened (the program should then end at once, without a message:
// there may be nowhere to write one).
bool bOpenClosedStdDescriptors();

// Which error number the line about a failed standard output names.
enum class STDOUT_REASON {
    // The flush's own: none (the line then ends after "output") when the
    // flush worked and only an earlier write had failed.
    FLUSH_ERROR,
    // errno as the last call that set it left it (the failed write's when
    // bWritten is false).
    LAST_ERROR,
};

// Tells whether everything written to standard output arrived: bWritten is
// false when the caller's own write to it just failed; with bFlush it is
// flushed first (not when the write failed). False after the line
// "Couldn't write standard output: <reason>" on the sink's standard error. fp is the
// stream that stands for standard output (stdout, or a file that takes its
// place).
bool bFlushStdout(MESSAGE_SINK& sink, STDOUT_REASON eReason = STDOUT_REASON::FLUSH_ERROR, bool bWritten = true, bool bFlush = true,
                  std::FILE* fp = stdout);

#endif
