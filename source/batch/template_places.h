// Where the templates that the device table's cells name may be. The table
// is data that more people edit than the operator who runs the batch, so its
// cells only name things beneath a place the command line names: the
// template directory (-templatedir, by default the directory of the command
// line's template). That directory is trusted only when nobody but the run's
// user and root can change it, nor anything on the way to it. A cell is a
// path from the current directory, as an output's is; it is made relative to
// the template directory by its text and walked from the directory's handle
// under the link rule, never leaving it (as openat2's RESOLVE_BENEATH), every
// place on the way held to the trusted users too. Its template is opened
// without blocking and without following a link put at its name since, and
// read only when it is a regular file.
#ifndef VELMORA_BATCH_TEMPLATE_PLACES_H
#define VELMORA_BATCH_TEMPLATE_PLACES_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "common/link_rule.h"
#include "common/path_split.h"
#include "common/unique_fd.h"

// The template directory, resolved once.
struct TEMPLATE_ROOT {
    std::string sGiven;     // as -templatedir gives it, or the command line template's directory
    bool bDefault = false;  // not given: the command line template's directory
    ROOT_TEXTS stTexts;     // its texts, against which a cell's text is judged
    UNIQUE_FD fdDir;        // its handle (O_PATH), where each cell's walk starts
    std::string sShown;     // how a walk from it shows it ("" for ".")
};

// A file the run writes besides the profiles (its report, summary and
// metrics), which no cell may name, by its identity when the run starts (the
// name's own and, for a link, its target's).
struct RESULT_FILE_ID {
    dev_t dev;
    ino_t ino;
    const char* pcWhat;  // "the report file"
};
using RESULT_FILE_IDS = std::vector<RESULT_FILE_ID>;

// The report's, the summary's and the metrics' files as they are now, those
// the command line asks for and that exist.
RESULT_FILE_IDS vstResultFileIds(const BATCH_OPTIONS& stOptions);

// The template directory of a run whose table has a template column: the
// directory -templatedir names, or else the directory of the command line's
// template (which must then be a file, not a pipe), resolved under the link
// rule from the current directory, and held to the trusted users: the
// directory itself, and every directory from "/" down to it as the holder of
// the next (its real path walked from "/"). False after one line that says
// why: "Template directory 'tpl' is refused, as others can change it: 'tpl'
// can be written by its group (mode 0775, ...)".
bool bOpenTemplateRoot(const BATCH_RUN& stRun, TEMPLATE_ROOT* pstRoot);

// What became of a cell's look.
enum class CELL_PLACE {
    FOUND,    // *pstPlace holds where its template is (nothing may be there)
    MISSING,  // the walk failed (a directory on the way is missing, ...): *piErr
    REFUSED,  // after the message
};

// Where the template the cell sCell (first on table line iLine) names is:
// refused, with a line "Device table 'T', line N: ..." that says why, when
// the cell holds a control character, does not begin with the template
// directory by its text, leads out of it (by "..", or by a link), meets a
// link the rule does not follow or a place others can change, or names one
// of vResults.
CELL_PLACE eReachTemplateCell(const BATCH_RUN& stRun, const TEMPLATE_ROOT& stRoot, const RESULT_FILE_IDS& vResults,
                              const std::string& sCell, long iLine, RULED_PLACE* pstPlace, int* piErr);

// Opens the template at stPlace for reading (O_RDONLY | O_NONBLOCK |
// O_NOFOLLOW | O_NOCTTY | O_CLOEXEC), only when it is a regular file: looked
// at before it is opened, so that a FIFO or a device is never opened, and
// what was opened looked at again. False after the message: "Template 'X'
// (line N) is refused: it is a FIFO", or "Couldn't open file 'X'".
bool bOpenTemplateAt(const BATCH_RUN& stRun, const RULED_PLACE& stPlace, const std::string& sCell, long iLine,
                     UNIQUE_FD* pFd);

// What a file of mode iMode is, as a refusal says it: "a FIFO", "a
// directory", "a character device", ...
const char* pcFileKind(mode_t iMode);

#endif
