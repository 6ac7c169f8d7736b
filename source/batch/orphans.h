// The orphans of a fleet: files in the run's output directories that read
// as profiles under the run's key (in a move, under either key) and that no
// row of the table makes, as a phone removed from the table leaves its
// profile. They are listed, counted, and with -prune moved into a
// directory of the operator's, never deleted.
#ifndef VELMORA_BATCH_ORPHANS_H
#define VELMORA_BATCH_ORPHANS_H

#include <cstddef>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "batch/existing_profiles.h"

// Whether the orphans are listed one by one (-verbose; a dry run or a real
// run with -prune lists its moves in any case, unless silent).
bool bListsOrphans(const BATCH_OPTIONS& stOptions);

// The words of -prune that cannot go together: a slice sees only its own
// rows (-prune with -slice). False after the message.
bool bCheckPruneWords(MESSAGE_SINK& sink, const BATCH_OPTIONS& stOptions);

// Opens the directory -prune names (when it does), walking its path under
// the link rule, into stRun.fdPruneDir, before the outputs are checked and
// locked (it is locked with them). False after the message.
bool bOpenPruneDir(BATCH_RUN* pstRun);

// Looks at every file in the run's output directories (a whole-table run
// only; a slice looks at none): a regular file that no row makes (with
// -output: whose name the pattern could make), that is neither one of our
// temporary files, the report, nor a protected file, opened without
// following a link, without blocking and without advancing its access
// time, read whole and decoded strictly the way stCheck asks (a reading by
// size alone does not count), is an orphan (stRun.vOrphans, in the order
// of the directories and their names). With -prune, an output directory
// that cannot be listed refuses the run, and so does a prune directory that
// is an output directory or on another file system than an orphan. False
// after the message.
bool bFindOrphans(BATCH_RUN* pstRun, const EXISTING_CHECK& stCheck);

// After the rows: lists the orphans (bListsOrphans), and with -prune moves
// each into the prune directory under its own name, never over a file
// there (a dry run says what it would move; a run stopped before its rows
// were all done moves nothing). *pvMessages: by orphan, the line that says
// why it stayed, empty otherwise. False when a move failed (after its
// line).
bool bSettleOrphans(const BATCH_RUN& stRun, bool bRowsDone, std::vector<std::string>* pvMessages);

#endif
