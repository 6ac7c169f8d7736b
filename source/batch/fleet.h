// The parent's fleet loop: it starts the workers, hands them runs of rows,
// takes their results in and prints the rows in table order.
#ifndef VELMORA_BATCH_FLEET_H
#define VELMORA_BATCH_FLEET_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch/batch_run.h"
#include "batch/messages.h"

// What became of each row of the run's slice, for the report.
struct FLEET_OUTCOMES {
    std::vector<ROW_OUTCOME> veOutcomes;  // by row, from the slice's first row
    // A failed row's messages on standard error, by row: its lines joined
    // by the two characters "\n" (backslash, n), without the last line
    // feed.
    std::unordered_map<std::size_t, std::string> mMessages;
    // By orphan (BATCH_RUN::vOrphans): why it was left where it is, or empty.
    std::vector<std::string> vsOrphanMessages;
};

// Makes every row of the run's slice with forked workers and prints the
// results (and fills *pstOutcomes when it is not null):
// the run's exit status: 0 when every row made its profile, 128 + N when
// stop signal N left rows not done, 1 otherwise. *pstRun was filled before
// and is only read from here on, by the parent and (in their copies) the
// workers; the workers' processes release their copy before they end.
// bProgress: show the progress line. Returns in the parent only.
int iRunFleet(BATCH_RUN* pstRun, bool bProgress, FLEET_OUTCOMES* pstOutcomes);

#endif
