// The standard streams: their descriptors made sure of before anything is
// opened, and standard output checked before a program ends.
#ifndef VELMORA_STD_STREAMS_H
#define VELMORA_STD_STREAMS_H

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (for
// reading on 0, for writing on 1 and 2), so that no file the program opens
// later takes the number of a standard stream: the library's messages for
// standard error would otherwise be written into it. False when one could
// not be opened (the program should then end at once, without a message:
// there may be nowhere to write one).
bool bOpenClosedStdDescriptors();

// Flushes standard output and tells whether everything written to it
// arrived; false after the line "Couldn't write standard output: <reason>"
// on standard error (without the reason when the failure was earlier and
// its error number is gone).
bool bFlushStdout();

#endif
