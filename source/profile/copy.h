// The plain copy that stands in for the conversion or the encryption when
// these are switched off, and the closing of an output.
#ifndef VELMORA_PROFILE_COPY_H
#define VELMORA_PROFILE_COPY_H

#include <cstdio>
#include <string>

#include "common/message_sink.h"

// Copies fpIn from its start to fpOut from its start and flushes fpOut.
// 0 on success, -1 on a read or write error (no message of its own).
int iCopyFile(std::FILE* fpIn, std::FILE* fpOut);

// One line for a failed copy from fpFrom: "Couldn't read <sFrom>: <reason>"
// when fpFrom reports the error, "Couldn't write <sTo>: <reason>" otherwise.
void vReportCopyFailure(MESSAGE_SINK& sink, std::FILE* fpFrom, const std::string& sFrom, const std::string& sTo,
                        int iErr);

// Flushes and closes fp: 0 when every byte reached the file, otherwise the
// error number of what failed. fp is closed either way.
int iFlushAndClose(std::FILE* fp);

#endif
