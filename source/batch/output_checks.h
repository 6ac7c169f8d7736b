// The checks of the outputs before anything is written.
#ifndef VELMORA_BATCH_OUTPUT_CHECKS_H
#define VELMORA_BATCH_OUTPUT_CHECKS_H

#include <string>

#include "batch_run.h"

bool bHasControlCharacter(const std::string& s);

// Every output path: not empty, no control character, not twice in the
// table, not a file other than a regular one, and not one of the files the
// run reads. Records for each row whether its path existed
// (vbOutputExisted). False after the message.
bool bCheckOutputs(BATCH_RUN* pstRun);

#endif
