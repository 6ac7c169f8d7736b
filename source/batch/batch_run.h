// The state of one fleet run: what its command line asks (BATCH_OPTIONS,
// filled only by the reading of the command line) and what the run found
// (the table, the template's tree, the schema, the key schedule, the places
// of the outputs). The parent fills it while it reads the command line and
// makes its checks, before the first worker is forked; from then on it is
// only read, by the parent's loop and (in their copies made by the fork) by
// the workers, which get it as const BATCH_RUN&.
#ifndef VELMORA_BATCH_RUN_H
#define VELMORA_BATCH_RUN_H

#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <libxml/xmlstring.h>

#include "aes/aes.h"
#include "batch/device_table.h"
#include "batch/mem_stream.h"
#include "batch/template_scan.h"
#include "common/link_rule.h"
#include "common/owned.h"
#include "common/path_split.h"
#include "common/protected_files.h"
#include "common/secret_memory.h"
#include "common/unique_fd.h"
#include "crypto/key_check.h"
#include "xml/xml_owned.h"

constexpr const char* OUTPUT_COLUMN = "output";
// The column that names each row's template, unless -templatecolumn names
// another, or the command line's template has a parameter of this name.
constexpr const char* TEMPLATE_COLUMN = "template";

// How long -wait waits for another run's lock at most, in seconds, unless
// -waitlimit says.
constexpr unsigned long DEFAULT_WAIT_LIMIT = 600;

// For each column that names a parameter, where its value goes.
struct COLUMN_MAP {
    // The span of that parameter's value in the template, by column index
    // (unused for the output column).
    std::vector<VALUE_REPLACEMENT> vColumnSpans;
    std::vector<std::size_t> vParamColumns;  // the parameter columns, by position in the template
    // Where its value attribute is in the tree, by column index: the index
    // of the parameter among the elements inside Provider and the index of
    // the attribute among the parameter's.
    std::vector<std::size_t> vParamIndex;
    std::vector<std::size_t> vAttrIndex;
    // The columns that set parameters of other templates of the run and
    // none of this one: a row of this template must leave them empty.
    std::vector<std::size_t> vMissingColumns;
};

// One template of the run: the command line's (the first), or one that
// cells of the template column name, each file once (by device and inode)
// whatever the paths that name it. Rows refer to theirs by index.
struct RUN_TEMPLATE {
    std::string sName;             // its path as the command line or the first cell naming it gives it
    std::string sBytes;            // its bytes
    std::uint64_t uiDev = 0;       // the identity of the file it was read from
    std::uint64_t uiIno = 0;
    long iFirstLine = 0;           // the first table line naming it (0: the command line's)
    bool bInUse = false;           // a row of the table is made from it
    std::vector<std::string> vsParams;  // its parameters' names (the elements inside Provider)
    COLUMN_MAP stColumns;          // where each parameter column's value goes
    // Its tree, kept when a row's document can be made from a copy of it
    // (see bRowCopiesTemplate); empty otherwise.
    XmlDocPtr xTree;
    bool bTreeRows = false;
    // Its schema, compiled; or, where an earlier template names the same
    // schema file and compiled it, none: its rows are validated with that
    // template's (uiSchemaOf, an index in BATCH_RUN::vTemplates; its own
    // index otherwise).
    XmlSchemaPtr xSchema;
    std::size_t uiSchemaOf = 0;
};


// Where the rows' profiles go, as the outputs were when they were checked:
// each directory that receives profiles is opened once then, and every file
// of a row is made, looked at and renamed relative to that handle, never by
// its path again, so that a directory or link swapped on the way later
// changes nothing. The handles are closed when the object goes (in the
// parent; a worker leaves without closing them).
struct OUTPUT_PLACES {
    OUTPUT_PLACES() = default;
    OUTPUT_PLACES(const OUTPUT_PLACES&) = delete;
    OUTPUT_PLACES& operator=(const OUTPUT_PLACES&) = delete;
    ~OUTPUT_PLACES() { vClose(); }
    void vClose();

    // One handle per directory: opened for reading, which lets it be locked
    // and synced, or else (a directory that may be written and searched but
    // not read) O_PATH.
    std::vector<int> viDirFds;
    // The lock files' handles (see eLockOutputDirectories), held while the
    // run writes.
    std::vector<int> viLockFds;
    std::vector<std::uint32_t> vuiRowDir;      // for each row, its directory's handle in viDirFds
    // For each row, whether its output existed (as anything) when the
    // outputs were checked: a row whose output did not may only make a new
    // file, never replace what has appeared since.
    std::vector<bool> vbExisted;
    // For each row, whether its output was a regular file (or a link to one)
    // with something in it at the check: a profile to look at before it is
    // replaced.
    std::vector<bool> vbHeldSomething;
    // For each row, whether the name its profile takes was a symbolic link
    // that leads nowhere at the check (replaced, never written through): any
    // other link found there later fails the row.
    std::vector<bool> vbWasLink;
    // The file name in its directory of a row whose output is a symbolic link
    // that led to a file at the check: that file is written (as the
    // generator writes through a link). Every other row's file name is the
    // last part of its output path.
    std::unordered_map<std::size_t, std::string> mLinkTargets;
};

// The directory every output lies beneath (see output_root.h), resolved
// once for the run.
struct OUTPUT_ROOT {
    bool bOpened = false;      // bOpenOutputRoot has run
    std::string sShown;        // its text, as -outputroot gave it or the default made it
    ROOT_TEXTS stTexts;        // that text, its real path and the current directory's
    UNIQUE_FD fdRoot;          // its handle (O_PATH), as the walk under the link rule reached it
    // "/" (-outputroot /): every output is walked from the current
    // directory under the link rule alone.
    bool bEverywhere = false;
    // A default root that could not be reached (its handle is not valid):
    // what its walk came to, which each output's walk reports as its own.
    LINK_WALK eUnreached = LINK_WALK::FAILED;
    LINK_REFUSAL stUnreached;
    int iUnreachedErr = EBADF;
};

// The columns named on the command line, each name once, in the order
// given: "-required" (every row has a value), "-unique" (no two rows have
// the same value), "-ignore" (read and checked, never put into a
// document) and "-secret" (a column or a parameter of the template whose
// values are never printed).
struct COLUMN_RULES {
    std::vector<std::string> vRequired;
    std::vector<std::string> vUnique;
    std::vector<std::string> vIgnored;
    std::vector<std::string> vSecret{};
    std::vector<std::string> vReportColumns{};  // "-reportcolumns": cells each report line holds
};

// A name that -secret gives, as the run found it: a column of the table, a
// parameter of the template, or both.
struct SECRET_NAME {
    std::string sName;              // as given (the parameter's name in the tree)
    std::string sMarker;            // what is printed in place of a value: "<secret NAME>"
    bool bColumn = false;           // a column of the table: uiColumn
    std::size_t uiColumn = 0;
    bool bParameter = false;        // a parameter of the template (an element inside Provider)
};

// How a field of an output pattern (-output) writes its cell.
enum class PATTERN_FORM {
    LITERAL,        // no field: the part's text
    TEXT,           // {COLUMN}: the cell as it is
    MAC_HEX,        // {MAC_ADDRESS:hex}: 001ae84c027f
    MAC_HEX_UPPER,  // {MAC_ADDRESS:HEX}: 001AE84C027F
    MAC_COLONS,     // {MAC_ADDRESS:colons}: 00:1a:e8:4c:02:7f
};

// One part of an output pattern: literal text, or a column's cell in a form.
struct PATTERN_PART {
    PATTERN_FORM eForm = PATTERN_FORM::LITERAL;
    std::string sText;          // LITERAL: the text ({{ and }} as single braces)
    std::size_t uiColumn = 0;   // otherwise: the column
};

// A profile in an output directory that no row of the table makes.
struct ORPHAN {
    std::uint32_t uiDir = 0;  // its directory's handle in OUTPUT_PLACES::viDirFds
    std::string sName;        // its name there
    std::string sShown;       // its path as the messages and the report show it
    // Its identity when it was read, which it must still have when it is
    // moved.
    std::uint64_t uiDev = 0;
    std::uint64_t uiIno = 0;
};

// A file in an output directory that no row makes and that could be an
// orphan but is not looked at: another user's, or larger than any profile
// of the run may be. Never read, never moved.
struct FOREIGN_FILE {
    std::string sShown;           // its path as the messages show it
    bool bOthers = false;         // owned by a user other than the run's and root (else: too large)
    uid_t uiOwner = 0;
    std::uint64_t uiSize = 0;
};

// A temporary file of the batch's (".NAME.velmora-PID-RANDOM") in an
// output directory that a run which was stopped may have left: the run's
// user's, last changed well before this run began. Removed after the rows
// when its process is gone (see bSettleOrphans).
struct LEFT_TEMP {
    std::uint32_t uiDir = 0;
    std::string sName;
    std::string sShown;
    pid_t iPid = 0;
};

// What the check of the existing profiles learnt of a row's target that
// reads the run's own way, so that a worker can tell whether it holds the
// row's new bytes without reading it again: its size, a digest of its bytes
// (vProfileDigest) and its identity when it was read. uiIno 0: nothing is
// known, and the worker reads the target.
struct KNOWN_PROFILE {
    std::uint64_t uiDev = 0;
    std::uint64_t uiIno = 0;
    std::uint64_t uiSize = 0;
    std::int64_t iMtimeNs = 0;
    std::int64_t iCtimeNs = 0;
    std::uint8_t aucDigest[16] = {};
};

// What the command line asks.
struct BATCH_OPTIONS {
    const char* pcTemplateName = nullptr;
    const char* pcTableName = nullptr;
    // "-templatecolumn NAME": the column that names each row's template;
    // null: the column "template", when the command line's template has no
    // parameter of that name.
    const char* pcTemplateColumn = nullptr;
    // "-templatedir DIR": the directory the templates the template column
    // names lie beneath; null: the directory of the command line's template.
    const char* pcTemplateDir = nullptr;
    const char* pcKeyName = "key";  // the key file's name in messages
    bool bKeyGiven = false;         // "-key" named it (otherwise the default key file)
    int iJobs = 0;
    // "-newkey": the fleet moves to the run's key; with neither "-oldkey" nor
    // "-oldnoencrypt", an existing file is replaced when it reads under the
    // run's key or is whole 16-byte blocks (an encrypted profile under
    // another key), and only when VELMORA_KEY_CHECK_VALUE names the new key.
    bool bNewKey = false;
    // "-oldkey": the key file of the key the fleet moves away from; null:
    // none given.
    const char* pcOldKeyName = nullptr;
    // "-oldnoencrypt": the fleet moves from unencrypted profiles to the
    // run's key.
    bool bOldNoEncrypt = false;
    // The command line as given, for the command that finishes a stopped
    // move.
    int iArgc = 0;
    char** ppcArgv = nullptr;
    // "-wait": wait for another batch's lock on an output directory rather
    // than refuse the run.
    bool bWaitForLocks = false;
    // "-waitlimit SECONDS": how long -wait waits at most.
    unsigned long ulWaitLimit = DEFAULT_WAIT_LIMIT;
    // "-lockdir DIR": where the lock files are (otherwise the user's own
    // lock directory, see sDefaultLockDir).
    const char* pcLockDir = nullptr;
    // "-sync": each profile and its directory entry are made durable
    // (fsync) before the row counts as made.
    bool bSync = false;
    // "-rewrite": every existing target is replaced, even by the very bytes
    // it holds; otherwise a target that holds its row's profile is left
    // untouched.
    bool bRewrite = false;
    // "-dryrun": every row's profile is made and compared with its target,
    // and none is written.
    bool bDryRun = false;
    // "-verbose": every row's messages are printed, not only those of rows
    // that failed or warned (and, in a dry run, would change).
    bool bVerbose = false;
    // "-diff": each row that is new or changed prints the parameters whose
    // values change (see row_diff), -s or not.
    bool bDiff = false;
    const char* pcReportName = nullptr;  // "-report": the report's path
    const char* pcSummaryName = nullptr;  // "-summary": the summary's path (see run_summary.h)
    const char* pcMetricsName = nullptr;  // "-metrics": the metrics' path
    // "-output PATTERN": each row's output path made from its cells, in
    // place of an output column; null: the output column.
    const char* pcOutputPattern = nullptr;
    // "-outputroot DIR": the directory every output must lie beneath;
    // null: the fixed directory an -output pattern begins with, or the
    // current directory (see output_root.h).
    const char* pcOutputRoot = nullptr;
    // "-prune DIR": the orphans (profiles in the output directories that
    // no row makes) are moved into DIR; null: they are only listed.
    const char* pcPruneDir = nullptr;
    // "-slice K/N": only the K-th of N slices of the rows is made; 0 of 0:
    // every row. The rows made are uiFirstRow to uiEndRow (not included).
    std::size_t uiSlice = 0;
    std::size_t uiSlices = 0;
    COLUMN_RULES stRules;
    char cSeparator = 0;           // "-sep": the table's separator; 0 to recognise it
    bool bSilent = false;                 // "-s": no success lines, no progress line, no summary of a full success
    bool bDontEncryptOutputFile = false;  // "-noencrypt": the binary profiles unencrypted
    bool bDontValidate = false;           // "-novalidation": no schema check
};

struct BATCH_RUN {
    // Where the run's messages go: the standard streams in the parent, the
    // row's capture in a worker, which points it there (the sink is the
    // process's own after the fork). Null: the standard streams.
    BATCH_SINK* pstSink = nullptr;
    MESSAGE_SINK& sink() const { return pstSink != nullptr ? *pstSink : stdSink(); }
    BATCH_OPTIONS stOptions;       // what the command line asks
    FilePtr fpKey;                 // the key file "-key" names, opened once the command line is read
    FilePtr fpOldKey;              // the key file "-oldkey" names, opened then too
    // The rows made: uiFirstRow to uiEndRow (not included), all or a slice.
    std::size_t uiFirstRow = 0;
    std::size_t uiEndRow = 0;
    // The templates: the command line's first, then those the template
    // column names, in the order of their first rows.
    std::vector<RUN_TEMPLATE> vTemplates;
    // The command line's template was read from something other than a
    // regular file (a pipe, /dev/stdin on a terminal): it has no directory
    // for the template column's templates to lie beneath.
    bool bTemplateFromPipe = false;
    // The template column (NO_TEMPLATE_COLUMN: none, every row is made from
    // the first template) and, when there is one, each row's template by
    // index.
    std::size_t uiTemplateColumn = static_cast<std::size_t>(-1);
    std::vector<std::uint16_t> vuiRowTemplate;
    // The files the run read, which no output may be: the template and the
    // table (by the descriptors they were read from), and the files the
    // template's parse and the schema compile opened (the schema, what it
    // includes, imports or redefines, DTDs, entities).
    std::vector<PROTECTED_FILE> vReadFiles;
    // The device table, header and phones: their cells in a few large
    // blocks of memory (see DEVICE_TABLE). The workers only read them, and
    // nothing else lives in those pages, so the table is not copied into
    // each worker as the allocator's bookkeeping in the workers touches the
    // heap around it.
    DEVICE_TABLE stRows;
    // The output column; NO_OUTPUT_COLUMN with -output, whose pattern
    // (vPattern) made each row's path into sMadeOutputs (a zero byte after
    // each, uiMadeStarts by row). Read them through pcRowOutput.
    std::size_t uiOutputColumn = 0;
    std::vector<PATTERN_PART> vPattern;
    std::string sMadeOutputs;
    std::vector<std::size_t> vuiMadeStarts;
    // By column: not put into the documents (-ignore, or no name at the
    // header's end).
    std::vector<bool> vbIgnoredColumns;
    // The columns -reportcolumns names, in the order given.
    std::vector<std::size_t> vuiReportColumns;
    // The names -secret gives, resolved; by column, whether -secret names it.
    std::vector<SECRET_NAME> vSecrets;
    std::vector<bool> vbSecretColumns;
    aes_ctx cx{};                  // the profile key's encryption schedule
    KEY_CHECK_VALUE stKeyCheck;    // its check value
    bool bHaveKey = false;
    // With -diff, the decryption schedules the workers read existing
    // profiles with: the run's key (bDiffDecrypts), and in a move the old
    // key (bDiffOldDecrypts, -oldkey) or unencrypted profiles
    // (-oldnoencrypt). Wiped with cx.
    aes_ctx cxDiff{};
    bool bDiffDecrypts = false;
    aes_ctx cxDiffOld{};
    bool bDiffOldDecrypts = false;
    OUTPUT_ROOT stOutputRoot;      // what every output lies beneath (bOpenOutputRoot)
    OUTPUT_PLACES stPlaces;        // where the profiles go (bCheckOutputs)
    // The orphans of a whole-table run (bFindOrphans), and the directory
    // -prune moves them into (bOpenPruneDir), locked as an output directory.
    std::vector<ORPHAN> vOrphans;
    UNIQUE_FD fdPruneDir;
    // The identity of the run's lock directory (-lockdir's, or the user's
    // own) where its first look found it, before anything was made
    // (bLookAtLockDir). No output directory may be it.
    bool bLockDirSeen = false;
    std::uint64_t uiLockDirDev = 0;
    std::uint64_t uiLockDirIno = 0;
    // The files found beside the orphans that are not looked at, and the
    // temporary files that stopped runs may have left there.
    std::vector<FOREIGN_FILE> vForeign;
    std::vector<LEFT_TEMP> vLeftTemps;
    // The rows whose existing file is another user's and does not read,
    // where the key is confirmed otherwise (see bCheckExistingProfiles),
    // with the line each fails with; the file is left as it is.
    std::unordered_map<std::size_t, std::string> mForeignOutputs;
    // When the run began, by the wall clock.
    timespec tsStart{};
    // By row, what the check learnt of its existing profile (empty: nothing;
    // see KNOWN_PROFILE), and the schedule of the digest's key, a random key
    // of the run's own.
    std::vector<KNOWN_PROFILE> vKnown;
    aes_ctx cxDigest{};
    mode_t iUmask = 022;           // the process's umask
};

constexpr std::size_t NO_OUTPUT_COLUMN = static_cast<std::size_t>(-1);
constexpr std::size_t NO_TEMPLATE_COLUMN = static_cast<std::size_t>(-1);

// The most templates a run reads: each row keeps its template's index in
// 16 bits.
constexpr std::size_t MAX_TEMPLATES = 65535;

// The template a row is made from, and its index.
inline std::size_t uiRowTemplate(const BATCH_RUN& stRun, std::size_t uiRow) {
    return uiRow < stRun.vuiRowTemplate.size() ? stRun.vuiRowTemplate[uiRow] : 0;
}
inline const RUN_TEMPLATE& stRowTemplate(const BATCH_RUN& stRun, std::size_t uiRow) {
    return stRun.vTemplates[uiRowTemplate(stRun, uiRow)];
}

// How many templates rows are made from.
std::size_t uiTemplatesInUse(const BATCH_RUN& stRun);

// A row's output path: its output cell, or the path the pattern made; and
// its length in bytes.
inline const char* pcRowOutput(const BATCH_RUN& stRun, std::size_t uiRow) {
    if (stRun.uiOutputColumn != NO_OUTPUT_COLUMN) return stRun.stRows.pcCell(uiRow, stRun.uiOutputColumn);
    return stRun.sMadeOutputs.data() + stRun.vuiMadeStarts[uiRow];
}
inline std::size_t uiRowOutputLen(const BATCH_RUN& stRun, std::size_t uiRow) {
    if (stRun.uiOutputColumn != NO_OUTPUT_COLUMN) return stRun.stRows.uiCellLen(uiRow, stRun.uiOutputColumn);
    const std::size_t uiEnd =
        uiRow + 1 < stRun.vuiMadeStarts.size() ? stRun.vuiMadeStarts[uiRow + 1] : stRun.sMadeOutputs.size();
    return uiEnd - stRun.vuiMadeStarts[uiRow] - 1;
}

// Releases what the run holds, the key schedule wiped.
void vReleaseRun(BATCH_RUN* pstRun);

inline const xmlChar* xName(const char* pc) {
    return reinterpret_cast<const xmlChar*>(pc);
}

inline const char* pcName(const xmlChar* x) {
    return reinterpret_cast<const char*>(x);
}

#endif
