// A worker process: it makes the rows the parent hands it and sends their
// results back.
#ifndef VELMORA_BATCH_WORKER_H
#define VELMORA_BATCH_WORKER_H

#include <cstddef>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "batch/mem_stream.h"
#include "batch/messages.h"
#include "common/owned.h"
#include "batch/profile_file.h"
#include "batch/row_document.h"
#include "profile/stage_settings.h"

// Everything a worker keeps from one row to the next. Its streams are
// closed before the buffers under them go.
struct WORKER_STATE {
    std::string sRowDoc;          // the substituted document's text, reused per row
    MEM_STREAM stTmpData;         // the bytes of the temporary stream
    MEM_STREAM stProfileData;     // the row's profile, before it is written
    // What the stages do (the run's switches) and where they write: fpTmp,
    // the temporary stream over stTmpData (the conversion's output), and
    // fpOut, the stream of stProfileData.
    STAGE_SETTINGS stSettings;
    bool bUnnamedFiles = false;   // see bUnnamedFilesWork
    std::vector<ROW_TREE> vRowTrees;  // the worker's copy of each template's tree, by template
    TEMP_NAMES stTempNames;       // the temporary names it gives
    std::vector<SECRET_ELEMENT> vRowSecrets;  // the row's secret elements (vRowSecretElements)
    std::string sDiff;            // -diff: the row's lines (sProfileDiff), empty when it has none
};

// Makes the row's profile, or (a dry run) only tells what writing it would
// do: its outcome, never NOT_DONE. The messages are the generator's, in its
// order; a target left as it is says "Output file '<path>' is unchanged.",
// and a dry run "Output file '<path>' would be new." (or changed). With
// -diff, a new or changed row's diff lines are left in pstState->sDiff.
ROW_OUTCOME eRunRow(const BATCH_RUN& stRun, std::size_t uiRow, WORKER_STATE* pstState);

// The worker's loop over the channel iChannel: rows until the parent closes
// the channel or goes away. What a row prints is captured (the run's sink
// pointed at the row's buffer) and sent with its result. stRun is the
// parent's, as it was at the fork, and only read. Returns the worker's exit
// status.
int iWorkerMain(const BATCH_RUN& stRun, int iChannel);

#endif
