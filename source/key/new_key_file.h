// A new file, made complete or not at all and never over an existing one:
// how velmora_profile_key writes key files.
#ifndef VELMORA_NEW_KEY_FILE_H
#define VELMORA_NEW_KEY_FILE_H

#include <cstddef>

#include "common/types.h"

// Writes the uiLen bytes at pb to a new file at pcPath with mode 0600. The
// bytes go to a file without a name (O_TMPFILE, when bUnnamed and the file
// system can) or else to a temporary file beside the target, created
// exclusively; that file is written, synced and then linked in under the
// target's name, which fails when the name exists (as anything). Nothing is
// left behind on failure. 0, the error number (EEXIST when the target
// exists), or NO_FREE_TEMP_NAME (see iMakeTempName).
int iWriteNewFile(const char* pcPath, const BYTE* pb, std::size_t uiLen, bool bUnnamed = true);

#endif
