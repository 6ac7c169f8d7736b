// The checks of the outputs before anything is written.
#ifndef VELMORA_BATCH_OUTPUT_CHECKS_H
#define VELMORA_BATCH_OUTPUT_CHECKS_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "batch/batch_run.h"
#include "batch/output_places.h"  // the places the checks record
#include "common/types.h"

// Whether the UTF-8 text holds a control character: a byte below 0x20, DEL,
// or one of U+0080 to U+009F.
bool bHasControlCharacter(const std::string& s);

// Every output path: not empty, no control character, not twice in the
// table, not a file other than a regular one, and not one of the files the
// run reads (which it records among the protected files), in a directory where a file can
// be made. Opens each directory that receives profiles and records where
// each row's profile goes (stPlaces), and takes an advisory lock on each
// (flock, which another batch takes too; shared for a slice or a dry run,
// exclusive otherwise): when another run holds one that excludes this
// run's, the run is refused, or with bWaitForLocks waits for it and then
// checks the outputs again. False after the message.
bool bCheckOutputs(BATCH_RUN* pstRun);

#endif
