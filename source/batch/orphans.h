// The orphans of a fleet: files in the run's output directories that read
// as profiles under the run's key (in a move, under either key) and that no
// row of the table makes, as a phone removed from the table leaves its
// profile. They are listed, counted, and with -prune moved into a
// directory of the operator's, never deleted. Only the files of the run's
// user and root, and none larger than a profile of the run may be, are
// read: the others are counted as foreign and left alone. Temporary files
// that a stopped run left beside them are removed.
#ifndef VELMORA_BATCH_ORPHANS_H
#define VELMORA_BATCH_ORPHANS_H

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "batch/existing_profiles.h"

// The least size up to which a file is read as a possible orphan: 1 MiB,
// far beyond any profile (a profile holds a few hundred records and is a
// few KiB).
constexpr std::uint64_t MIN_ORPHAN_BOUND = std::uint64_t{1} << 20;

// The largest file read as a possible orphan: the larger of uiLargestOwn
// (the largest existing profile of the run's user or root that the check of
// the existing profiles read) and MIN_ORPHAN_BOUND, rounded up to whole
// cipher blocks when bBlocks (a form the run reads is encrypted).
std::uint64_t uiOrphanBound(std::uint64_t uiLargestOwn, bool bBlocks);

// How long before the run began a temporary file must have been changed
// last for it to count as left by a stopped run: 10 minutes, far beyond
// the time a row takes to write its file.
constexpr time_t LEFT_TEMP_AGE = 600;

// The number N of a numbered name of sBase, "sBase.~N~" (N a decimal number
// from 1, no leading zero, below 2^63), or 0 when sName is none.
std::uint64_t uiNameNumber(const std::string& sName, const std::string& sBase);

// The numbered name "sBase.~N~".
std::string sNumberedName(const std::string& sBase, std::uint64_t uiNumber);

// The process id in one of the batch's temporary names,
// ".NAME.velmora-PID-RANDOM" (PID a decimal number from 1, RANDOM 16
// lower-case hexadecimal digits), or 0 when pcName is none.
pid_t iTempNamePid(const char* pcName);

// What became of the process that made a temporary file last changed at
// tChanged (seconds since the epoch).
enum class MAKER_NOW {
    GONE,           // no process has its id now
    ANOTHER,        // a process of that id started after the file changed: the id is another's now
    MAYBE_RUNNING,  // a process of that id started before, or when it started cannot be told
};
MAKER_NOW eMakerNow(pid_t iPid, time_t tChanged);

// Whether the temporary file st (the run's user's, uiUser) counts as left
// by a stopped run that began at tRunStart: a regular file, uiUser's, last
// changed LEFT_TEMP_AGE seconds or more before tRunStart.
bool bMayBeLeftTemp(const struct stat& st, uid_t uiUser, time_t tRunStart);

// Whether the orphans are listed one by one (-verbose; a dry run or a real
// run with -prune lists its moves in any case, unless silent).
bool bListsOrphans(const BATCH_OPTIONS& stOptions);

// The words of -prune that cannot go together: a slice sees only its own
// rows (-prune with -slice). False after the message.
bool bCheckPruneWords(MESSAGE_SINK& sink, const BATCH_OPTIONS& stOptions);

// Opens the directory -prune names (when it does), walking its path under
// the link rule, into stRun.fdPruneDir, before the outputs are checked and
// locked (it is locked with them). The directory must be the run's user's
// or root's, and nobody else may write it (see trusted_places): the
// profiles moved there stay out of other users' hands. False after the
// message.
bool bOpenPruneDir(BATCH_RUN* pstRun);

// Looks at every file in the run's output directories (a whole-table run
// only; a slice looks at none): a regular file that no row makes (with
// -output: whose name the pattern could make), that is neither one of our
// temporary files, the report, nor a protected file, is an orphan when it
// is the run's user's or root's, at most uiBound bytes, and, opened without
// following a link, without blocking and without advancing its access
// time, read whole and decoded strictly the way stCheck asks (a reading by
// size alone does not count) (stRun.vOrphans, in the order of the
// directories and their names); another user's file, or a larger one, is
// never read (stRun.vForeign). Outside a dry run, our temporary files that
// a stopped run may have left (bMayBeLeftTemp) are noted
// (stRun.vLeftTemps). With -prune, an output directory that cannot be
// listed refuses the run, and so does a prune directory that is an output
// directory or on another file system than an orphan. False after the
// message.
bool bFindOrphans(BATCH_RUN* pstRun, const EXISTING_CHECK& stCheck, std::uint64_t uiBound);

// After the rows: lists the orphans (bListsOrphans) and, with -verbose, the
// foreign files; with -prune moves each orphan that is still the file that
// was read, the run's user's or root's, into the prune directory under its
// own name, or where the directory holds that name already under the next
// numbered name "NAME.~N~", never over a file there (a dry run says what it
// would move; a run stopped before its rows were all done moves nothing).
// Then removes the temporary files that stopped runs left, whose process is
// gone (eMakerNow), and with -verbose says so. *pvMessages: by orphan, the
// line that says why it stayed, empty otherwise. False when a move failed
// (after its line).
bool bSettleOrphans(const BATCH_RUN& stRun, bool bRowsDone, std::vector<std::string>* pvMessages);

#endif
