// The profiles a run would replace, looked at before anything is written:
// a wrong key file or password replaces nothing.
#ifndef VELMORA_BATCH_EXISTING_PROFILES_H
#define VELMORA_BATCH_EXISTING_PROFILES_H

#include <cstddef>

#include "aes/aes.h"
#include "batch/batch_run.h"
#include "common/types.h"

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
