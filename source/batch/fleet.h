// The parent's fleet loop: it starts the workers, hands them runs of rows,
// takes their results in and prints the rows in table order.
#ifndef VELMORA_BATCH_FLEET_H
#define VELMORA_BATCH_FLEET_H

#include "batch_run.h"

// Makes every row of the run with forked workers and prints the results:
// the run's exit status: 0 when every row made its profile, 128 + N when
// stop signal N left rows not done, 1 otherwise. *pstRun was filled before
// and is only read from here on, by the parent and (in their copies) the
// workers; the workers' processes release their copy before they end.
// bProgress: show the progress line. Returns in the parent only.
int iRunFleet(BATCH_RUN* pstRun, bool bProgress);

#endif
