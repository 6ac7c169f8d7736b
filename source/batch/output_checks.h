// The checks of the outputs before anything is written.
#ifndef VELMORA_BATCH_OUTPUT_CHECKS_H
#define VELMORA_BATCH_OUTPUT_CHECKS_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "batch/batch_run.h"
#include "common/types.h"

// Whether the UTF-8 text holds a control character: a byte below 0x20, DEL,
// or one of U+0080 to U+009F.
bool bHasControlCharacter(const std::string& s);

// Every output path: not empty, no control character, not twice in the
// table, not a file other than a regular one, and not one of the files the
// run reads (which it adds to the protected files), in a directory where a file can
// be made. Opens each directory that receives profiles and records where
// each row's profile goes (stPlaces), and takes an advisory lock on each
// (flock, which another batch takes too; shared for a slice or a dry run,
// exclusive otherwise): when another run holds one that excludes this
// run's, the run is refused, or with bWaitForLocks waits for it and then
// checks the outputs again. False after the message.
bool bCheckOutputs(BATCH_RUN* pstRun);

// The name of the row's file in its directory (stPlaces).
const char* pcOutputName(const BATCH_RUN& stRun, std::size_t uiRow);

// Whether the profile at the start of the uiLen bytes at pb reads as one:
// its first records decode (those that the bytes hold whole; at least one).
// bWhole: the bytes are all of the file, padding included when bPadded.
bool bFirstRecordsDecode(const BYTE* pb, std::size_t uiLen, bool bWhole, bool bPadded);

// Every output that existed at the check (stPlaces.vbExisted) as a
// non-empty regular file
// must read as a profile: its first records decode after decryption under
// pcxDecrypt, or as they are when pcxDecrypt is null (-noencrypt). Only a
// prefix of each file is read. False after one line that names the first
// that does not (or cannot be read) with its table line.
bool bCheckExistingProfiles(const BATCH_RUN& stRun, const aes_ctx* pcxDecrypt);

#endif
