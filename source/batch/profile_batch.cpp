// The fleet run of velmora_profile_batch: its command line and the run.
//
// The parent process reads the command line, the template and the device
// table, checks everything that can be checked before a file is written
// (columns, output paths, the schema, the key), and then forks worker
// processes. Each worker has the parsed table, the compiled schema and the
// profile key's encryption schedule already (copied by the fork), and runs
// the generator's own stages on the rows the parent hands it, one at a time:
// the substituted document is parsed, validated, converted into the worker's
// temporary stream, encrypted into a new file beside the target, and that
// file is renamed over the target only when it is complete. What a row
// prints on standard output and standard error is captured in the worker
// and sent to the parent with the row's result; the parent prints the rows
// in table order, each as one block.
//
// The pieces: the template and its columns (template_columns), the outputs
// (output_checks), the parent's loop (fleet, progress, signals), the workers
// (worker, row_document, profile_file, mem_stream, and conversion_column for
// the line that names the column of a failed conversion) and the messages
// between them (messages).

#include "batch/profile_batch.h"

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch/batch_run.h"
#include "batch/column_checks.h"
#include "batch/device_table.h"
#include "batch/directory_locks.h"
#include "crypto/key_file.h"
#include "common/secret_memory.h"
#include "batch/fleet.h"
#include "batch/input_file.h"
#include "crypto/key_check.h"
#include "common/option_words.h"
#include "common/shown_text.h"
#include "common/protected_files.h"
#include "crypto/password.h"
#include "batch/existing_profiles.h"
#include "batch/output_checks.h"
#include "batch/output_pattern.h"
#include "batch/orphans.h"
#include "xml/xml_owned.h"
#include "common/message_sink.h"
#include "batch/mem_stream.h"
#include "profile/validation.h"
#include "profile/protected_inputs.h"
#include "batch/report.h"
#include "batch/run_summary.h"
#include "batch/signals.h"
#include "common/std_streams.h"
#include "batch/template_columns.h"
#include "xml/entity_loader.h"
#include "xml/xml_guard.h"

namespace {

constexpr int MAX_JOBS = 1024;
// The longest -waitlimit, in seconds: a day.
constexpr unsigned long MAX_WAIT_LIMIT = 86400;

const char sUsageLine[] =
    "Usage: %s TemplateFile DeviceTable [-s] [-noencrypt] [-novalidation] [-key path/keyfile] [-j N] [-newkey] "
    "[-oldkey path/keyfile] [-oldnoencrypt] [-wait] [-waitlimit SECONDS] [-lockdir DIR] [-sync] [-sep C] [-required NAMES] "
    "[-unique NAMES] [-ignore NAMES] [-secret NAMES] [-rewrite] [-dryrun] [-report path/file] [-reportcolumns NAMES] [-summary path/file] "
    "[-metrics path/file] [-slice K/N] [-verbose] [-output PATTERN] [-outputroot DIR] [-prune DIR] [-diff] "
    "[-templatecolumn NAME] [-templatedir DIR]\n";
const char sUsageBody[] =
    "   -s = silent operation\n"
    "   -noencrypt = write the binary profiles unencrypted\n"
    "   -novalidation = skip the schema check\n"
    "   -key = the key file (default: key in the current directory)\n"
    "   -j = the number of phones worked on at once (default: the CPUs this process may use)\n"
    "   -newkey = the fleet moves to the key: replace existing encrypted profiles under another key (needs "
    "VELMORA_KEY_CHECK_VALUE)\n"
    "   -oldkey = the key file of the key the fleet moves from: replace existing profiles that read under it\n"
    "   -oldnoencrypt = the fleet moves from unencrypted profiles to the key: replace those\n"
    "   -wait = wait for another batch that writes to the same directories, rather than stop (at most 10 minutes)\n"
    "   -waitlimit = how many seconds -wait waits at most, from 1 to 86400 (implies -wait)\n"
    "   -lockdir = the directory of the lock files (default: the user's own, see the manual)\n"
    "   -sync = make each profile durable (fsync) before it counts as made\n"
    "   -sep = the table's separator: ',' or ';' or tab (default: recognised from its header)\n"
    "   -required = columns that every row must fill (NAMES: one column, or several separated by commas)\n"
    "   -unique = columns in which no two rows may hold the same value\n"
    "   -ignore = columns that are read and checked but put into no profile\n"
    "   -secret = columns or template parameters whose values are never printed (shown as <secret NAME>)\n"
    "   -rewrite = write every profile, even where its file holds it already (default: those left untouched)\n"
    "   -dryrun = make and check every profile, write none, and say what writing them would change\n"
    "   -report = write one line per row (line, output, outcome, message) to this file, in the table's CSV dialect\n"
    "   -reportcolumns = columns whose cells each line of the report holds too (such as the MAC address)\n"
    "   -summary = write what the run did (status, counts, times) as one JSON object to this file, on every run\n"
    "   -metrics = write the same figures to this file in the text format of a metrics collector's text files\n"
    "   -slice = make only the K-th of N equal slices of the rows (all of them are read and checked)\n"
    "   -verbose = print every row's messages (default: only those of rows that failed or warned)\n"
    "   -output = make each phone's output path from its cells, in place of the output column: {COLUMN} is the cell, "
    "{MAC_ADDRESS:hex}, {MAC_ADDRESS:HEX} and {MAC_ADDRESS:colons} the MAC address, {{ and }} braces\n"
    "   -outputroot = the directory every output must lie beneath (default: the directory the -output pattern "
    "begins with, else the current directory; / lets the outputs go anywhere)\n"
    "   -prune = move the profiles in the output directories that no row makes (orphans) into this directory\n"
    "   -diff = print the parameters that change in each new or changed profile, old -> new\n"
    "   -templatecolumn = the column whose cells name each phone's template (default: template, unless the template "
    "has a parameter of that name); an empty cell takes TemplateFile\n"
    "   -templatedir = the directory the templates of the template column lie beneath, which only root and the "
    "user may change (default: the directory of TemplateFile)\n";

// ---------------------------------------------------------------------------
// Command line

// The exit statuses besides 0, every row made, and 1, rows failed (the
// others were made) or a failure of the run itself once it has started; a
// run stopped by a signal ends with 128 + the signal's number (see fleet).
constexpr int REFUSED_STATUS = RUN_REFUSED_STATUS;  // refused: no profile and no report was written

// The run's message sink, which also keeps what the parent prints on
// standard error until the fleet starts: the reasons of a refused run, for
// its summary.
class RUN_SINK : public BATCH_SINK {
public:
    void vRecord(bool bRecording) { m_bRecording = bRecording; }
    const std::string& sRecorded() const { return m_sRecorded; }

protected:
    void vWrite(MESSAGE_STREAM eStream, const char* pcText, std::size_t uiLen) override {
        if (m_bRecording && eStream == MESSAGE_STREAM::ERR) m_sRecorded.append(pcText, uiLen);
        BATCH_SINK::vWrite(eStream, pcText, uiLen);
    }

private:
    bool m_bRecording = true;
    std::string m_sRecorded;
};

// EXIT_FAIL: the command line refused.
enum class CMDLINE { RUN, EXIT_OK, EXIT_FAIL };

void vPrintUsage(MESSAGE_SINK& sink, MESSAGE_STREAM eStream, const char* pcProgram) {
    sink.vPrint(eStream, sUsageLine, pcProgram);
    sink.vText(eStream, sUsageBody);
}

// The usage on a mistake: one line, and where the options are told.
void vPrintShortUsage(MESSAGE_SINK& sink, const char* pcProgram) {
    sink.vErr("Usage: %s TemplateFile DeviceTable [options]; -h for the options\n", pcProgram);
}

// The usage after a mistake, which is no reason of its own in the summary.
void vPrintUsageAfterMistake(RUN_SINK& sink, const char* pcProgram) {
    sink.vRecord(false);
    vPrintShortUsage(sink, pcProgram);
    sink.vRecord(true);
}

// Other programs' words for some of the options, offered when one is given.
const std::vector<std::pair<const char*, const char*>> vHabits = {
    {"n", "-dryrun"}, {"v", "-verbose"}, {"q", "-s"}, {"quiet", "-s"}, {"silent", "-s"}, {"jobs", "-j"},
};

// The path after "-report", "-summary" or "-metrics" in *ppcPath; false
// after the message when there is none.
bool bReadResultPath(MESSAGE_SINK& sink, const char* pcWord, const char* pcWhat, const char* pcNext,
                     const char** ppcPath) {
    if (pcNext == nullptr || *pcNext == '\0') sink.vErr("%s takes the path of the %s; none was given\n", pcWord, pcWhat);
    *ppcPath = pcNext;
    return pcNext != nullptr && *pcNext != '\0';
}

int iDefaultJobs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int iCount = CPU_COUNT(&set);
        if (iCount > 0) return iCount;
    }
    const long iOnline = sysconf(_SC_NPROCESSORS_ONLN);
    return iOnline > 0 ? static_cast<int>(iOnline) : 1;
}

// The number after "-j" in *piJobs; false after the message when it is
// missing or not one from 1 to MAX_JOBS.
bool bReadJobs(MESSAGE_SINK& sink, const char* pcNumber, int* piJobs) {
    static const char sWhat[] = "-j takes the number of phones worked on at once, from 1 to";
    if (pcNumber == nullptr) {
        sink.vErr("%s %d; none was given\n", sWhat, MAX_JOBS);
        return false;
    }
    char* pcEnd = nullptr;
    errno = 0;
    const long iJobs = std::strtol(pcNumber, &pcEnd, 10);
    if (*pcNumber < '0' || *pcNumber > '9' || *pcEnd != '\0' || errno != 0 || iJobs < 1 || iJobs > MAX_JOBS) {
        sink.vErr("%s %d; not '%s'\n", sWhat, MAX_JOBS, pcNumber);
        return false;
    }
    *piJobs = static_cast<int>(iJobs);
    return true;
}

// The number of seconds after "-waitlimit" in *pulLimit; false after the
// message when it is missing or not one from 1 to MAX_WAIT_LIMIT.
bool bReadWaitLimit(MESSAGE_SINK& sink, const char* pcNumber, unsigned long* pulLimit) {
    static const char sWhat[] = "-waitlimit takes the number of seconds -wait waits at most, from 1 to";
    if (pcNumber == nullptr) {
        sink.vErr("%s %lu; none was given\n", sWhat, MAX_WAIT_LIMIT);
        return false;
    }
    char* pcEnd = nullptr;
    errno = 0;
    const unsigned long ulLimit = std::strtoul(pcNumber, &pcEnd, 10);
    if (*pcNumber < '0' || *pcNumber > '9' || *pcEnd != '\0' || errno != 0 || ulLimit < 1 || ulLimit > MAX_WAIT_LIMIT) {
        sink.vErr("%s %lu; not '%s'\n", sWhat, MAX_WAIT_LIMIT, sShownTableText(pcNumber, std::strlen(pcNumber)).c_str());
        return false;
    }
    *pulLimit = ulLimit;
    return true;
}

// The separator after "-sep" in *pcSeparator: ",", ";", "tab" (in any
// case) or a tab character; false after the message otherwise.
bool bReadSeparator(MESSAGE_SINK& sink, const char* pcValue, char* pcSeparator) {
    static const char sWhat[] = "-sep takes the separator of the table's cells: ',' or ';' or tab";
    if (pcValue == nullptr) {
        sink.vErr("%s; none was given\n", sWhat);
        return false;
    }
    if (std::strcmp(pcValue, ",") == 0 || std::strcmp(pcValue, ";") == 0 || std::strcmp(pcValue, "\t") == 0) {
        *pcSeparator = pcValue[0];
        return true;
    }
    if (strcasecmp(pcValue, "tab") == 0) {
        *pcSeparator = '\t';
        return true;
    }
    sink.vErr("%s; not '%s'\n", sWhat, sShownTableText(pcValue, std::strlen(pcValue)).c_str());
    return false;
}

// The column names after "-required", "-unique", "-ignore" or "-secret" added to
// *pvNames; false after the message when there are none or one is empty.
bool bReadColumnNames(MESSAGE_SINK& sink, const char* pcWord, const char* pcValue,
                      std::vector<std::string>* pvNames) {
    if (pcValue != nullptr && bAddColumnNames(pcValue, pvNames)) return true;
    sink.vErr("%s takes one column name or several separated by commas; ", pcWord);
    if (pcValue == nullptr)
        sink.vText(MESSAGE_STREAM::ERR, "none was given\n");
    else
        sink.vErr("not '%s'\n", sShownTableText(pcValue, std::strlen(pcValue)).c_str());
    return false;
}

// The slice after "-slice", "K/N" (1 <= K <= N <= MAX_SLICES), in
// *puiSlice and *puiSlices; false after the message otherwise.
constexpr unsigned long MAX_SLICES = 1000000;

bool bReadSlice(MESSAGE_SINK& sink, const char* pcValue, std::size_t* puiSlice, std::size_t* puiSlices) {
    static const char sWhat[] = "-slice takes K/N, the K-th of N slices of the rows (1 <= K <= N <= 1000000)";
    if (pcValue == nullptr) {
        sink.vErr("%s; none was given\n", sWhat);
        return false;
    }
    const auto fnNumber = [](const char* pc, const char** ppcEnd, unsigned long* pul) {
        if (*pc < '0' || *pc > '9') return false;
        char* pcEnd = nullptr;
        errno = 0;
        *pul = std::strtoul(pc, &pcEnd, 10);
        *ppcEnd = pcEnd;
        return errno == 0 && *pul >= 1 && *pul <= MAX_SLICES;
    };
    unsigned long ulSlice = 0;
    unsigned long ulSlices = 0;
    const char* pcEnd = nullptr;
    if (!fnNumber(pcValue, &pcEnd, &ulSlice) || *pcEnd != '/' || !fnNumber(pcEnd + 1, &pcEnd, &ulSlices) ||
        *pcEnd != '\0' || ulSlice > ulSlices) {
        sink.vErr("%s; not '%s'\n", sWhat, sShownTableText(pcValue, std::strlen(pcValue)).c_str());
        return false;
    }
    *puiSlice = ulSlice;
    *puiSlices = ulSlices;
    return true;
}

// The option words follow the two paths. They are compared without regard
// to case, as the generator's, but read strictly: a word that is no option,
// a missing value and a bad number are refused with the short usage (and a
// word near an option with the option it likely meant), before
// anything is opened (the key file named by the last "-key" too).
// An option word that sets a flag.
OPTION_WORD stFlagOption(const char* pcWord, bool* pbFlag) {
    return {pcWord, [pbFlag](const char*) { *pbFlag = true; return true; }};
}

// An option word whose value is a path or a name that cannot be empty: the
// line that refuses it when it is missing or empty (pcMissing).
OPTION_WORD stValueOption(RUN_SINK& sink, const char* pcWord, const char* pcMissing, const char** ppcValue) {
    return {pcWord,
            [&sink, pcMissing, ppcValue](const char* pcNext) {
                if (pcNext == nullptr || *pcNext == '\0') sink.vText(MESSAGE_STREAM::ERR, pcMissing);
                *ppcValue = pcNext;
                return pcNext != nullptr && *pcNext != '\0';
            },
            true};
}

// An option word whose value is one column name or several.
OPTION_WORD stColumnsOption(RUN_SINK& sink, const char* pcWord, std::vector<std::string>* pvNames) {
    return {pcWord, [&sink, pcWord, pvNames](const char* pcValue) { return bReadColumnNames(sink, pcWord, pcValue, pvNames); },
            true};
}

// An option word that names one of the run's result files.
OPTION_WORD stResultOption(RUN_SINK& sink, const char* pcWord, const char* pcWhat, const char** ppcPath) {
    return {pcWord,
            [&sink, pcWord, pcWhat, ppcPath](const char* pcNext) {
                return bReadResultPath(sink, pcWord, pcWhat, pcNext, ppcPath);
            },
            true};
}

// The batch's option words, filling *pstRun in place (the key file's path
// into *ppcKeyName, kept apart until the whole line is read).
std::vector<OPTION_WORD> vBatchOptionWords(RUN_SINK& sink, BATCH_OPTIONS* pstRun, const char** ppcKeyName) {
    COLUMN_RULES& stRules = pstRun->stRules;
    return {
        stFlagOption("-s", &pstRun->bSilent),
        stFlagOption("-noencrypt", &pstRun->bDontEncryptOutputFile),
        stFlagOption("-novalidation", &pstRun->bDontValidate),
        {"-key",
         [ppcKeyName, &sink](const char* pcNext) {
             if (pcNext == nullptr) sink.vText(MESSAGE_STREAM::ERR, "-key takes the path of the key file; none was given\n");
             *ppcKeyName = pcNext;
             return pcNext != nullptr;
         },
         true},
        {"-j", [pstRun, &sink](const char* pcNumber) { return bReadJobs(sink, pcNumber, &pstRun->iJobs); }, true},
        stFlagOption("-newkey", &pstRun->bNewKey),
        {"-oldkey",
         [pstRun, &sink](const char* pcNext) {
             if (pcNext == nullptr) sink.vText(MESSAGE_STREAM::ERR, "-oldkey takes the path of the old key file; none was given\n");
             pstRun->pcOldKeyName = pcNext;
             return pcNext != nullptr;
         },
         true},
        stFlagOption("-oldnoencrypt", &pstRun->bOldNoEncrypt),
        stFlagOption("-wait", &pstRun->bWaitForLocks),
        {"-waitlimit",
         [pstRun, &sink](const char* pcNumber) {
             pstRun->bWaitForLocks = true;
             return bReadWaitLimit(sink, pcNumber, &pstRun->ulWaitLimit);
         },
         true},
        stValueOption(sink, "-lockdir", "-lockdir takes the path of the lock directory; none was given\n", &pstRun->pcLockDir),
        stFlagOption("-sync", &pstRun->bSync),
        {"-sep", [pstRun, &sink](const char* pcValue) { return bReadSeparator(sink, pcValue, &pstRun->cSeparator); }, true},
        stColumnsOption(sink, "-required", &stRules.vRequired),
        stColumnsOption(sink, "-unique", &stRules.vUnique),
        stColumnsOption(sink, "-ignore", &stRules.vIgnored),
        stColumnsOption(sink, "-secret", &stRules.vSecret),
        stFlagOption("-rewrite", &pstRun->bRewrite),
        stFlagOption("-dryrun", &pstRun->bDryRun),
        stFlagOption("-verbose", &pstRun->bVerbose),
        stFlagOption("-diff", &pstRun->bDiff),
        stResultOption(sink, "-report", "report file", &pstRun->pcReportName),
        stColumnsOption(sink, "-reportcolumns", &stRules.vReportColumns),
        stResultOption(sink, "-summary", "summary file", &pstRun->pcSummaryName),
        stResultOption(sink, "-metrics", "metrics file", &pstRun->pcMetricsName),
        stValueOption(sink, "-output", "-output takes the pattern of each phone's output path; none was given\n",
                      &pstRun->pcOutputPattern),
        stValueOption(sink, "-outputroot",
                      "-outputroot takes the directory every output must lie beneath; none was given\n",
                      &pstRun->pcOutputRoot),
        stValueOption(sink, "-prune", "-prune takes the directory the orphans are moved into; none was given\n",
                      &pstRun->pcPruneDir),
        {"-slice", [pstRun, &sink](const char* pcValue) { return bReadSlice(sink, pcValue, &pstRun->uiSlice, &pstRun->uiSlices); },
         true},
        stValueOption(sink, "-templatecolumn",
                      "-templatecolumn takes the name of the column of each phone's template; none was given\n",
                      &pstRun->pcTemplateColumn),
        stValueOption(sink, "-templatedir",
                      "-templatedir takes the directory of the templates the template column names; none was given\n",
                      &pstRun->pcTemplateDir),
    };
}

// After a word was refused, the rest of the line is read too, without a
// word more, so that the summary and the metrics of the refused run are
// known wherever they stand: the same words, each taking its value as
// before.
void vReadResultPathsAfterMistake(int argc, char* argv[], const std::vector<OPTION_WORD>& vOptions,
                                  BATCH_OPTIONS* pstRun) {
    std::vector<OPTION_WORD> vPaths;
    for (const OPTION_WORD& stOption : vOptions) {
        OPTION_WORD stQuiet = stOption;
        if (std::strcmp(stOption.pcWord, "-summary") == 0)
            stQuiet.fnAction = [pstRun](const char* pcNext) {
                if (pcNext != nullptr && *pcNext != '\0') pstRun->pcSummaryName = pcNext;
                return true;
            };
        else if (std::strcmp(stOption.pcWord, "-metrics") == 0)
            stQuiet.fnAction = [pstRun](const char* pcNext) {
                if (pcNext != nullptr && *pcNext != '\0') pstRun->pcMetricsName = pcNext;
                return true;
            };
        else
            stQuiet.fnAction = [](const char*) { return true; };
        vPaths.push_back(std::move(stQuiet));
    }
    bReadOptionWords(argc, argv, 3, vPaths, [](const char*) { return true; });
}

CMDLINE eReadCommandLine(RUN_SINK& sink, int argc, char* argv[], BATCH_OPTIONS* pstOptions) {
    const char* pcProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "velmora_profile_batch";
    // As for the dump, only the first argument is looked at: after the
    // template's path every word is a path or an option word, as always.
    if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        vPrintUsage(sink, MESSAGE_STREAM::OUT, pcProgram);
        return CMDLINE::EXIT_OK;  // whether it arrived is checked at the end
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        sink.vOut("velmora_profile_batch %s\n", VELMORA_PROJECT_VERSION);
        return CMDLINE::EXIT_OK;  // whether it arrived is checked at the end
    }
    if (argc <= 2) {
        vPrintUsageAfterMistake(sink, pcProgram);
        return CMDLINE::EXIT_FAIL;
    }
    BATCH_OPTIONS* pstRun = pstOptions;  // the option words fill it in place
    pstRun->pcTemplateName = argv[1];
    pstRun->pcTableName = argv[2];
    const char* pcKeyName = nullptr;
    const std::vector<OPTION_WORD> vOptions = vBatchOptionWords(sink, pstRun, &pcKeyName);
    // A suggestion is only printed: the run is refused all the same.
    const auto fnUnknown = [&sink, &vOptions](const char* pcWord) {
        const std::string sMeant = sOptionSuggestion(pcWord, vOptions, vHabits);
        if (sMeant.empty())
            sink.vErr("Unknown option '%s'\n", pcWord);
        else
            sink.vErr("Unknown option '%s'; did you mean %s?\n", pcWord, sMeant.c_str());
        return false;
    };
    bool bAllRead = bReadOptionWords(argc, argv, 3, vOptions, fnUnknown);
    if (!bAllRead) vReadResultPathsAfterMistake(argc, argv, vOptions, pstRun);
    if (bAllRead && !pstRun->stRules.vReportColumns.empty() && pstRun->pcReportName == nullptr) {
        sink.vText(MESSAGE_STREAM::ERR, "-reportcolumns adds cells to the lines of the report: it needs -report\n");
        bAllRead = false;
    }
    if (!bAllRead) {
        vPrintUsageAfterMistake(sink, pcProgram);
        return CMDLINE::EXIT_FAIL;
    }
    if (pcKeyName != nullptr) {
        pstRun->pcKeyName = pcKeyName;
        pstRun->bKeyGiven = true;
    }
    if (pstRun->iJobs == 0) pstRun->iJobs = iDefaultJobs();
    pstRun->iArgc = argc;
    pstRun->ppcArgv = argv;
    return CMDLINE::RUN;
}

bool bIsSetting(const char* pcName) {
    const char* pcValue = std::getenv(pcName);
    return pcValue != nullptr && *pcValue != '\0';
}

// The words that move a fleet to a new key, as they go together: "-oldkey"
// or "-oldnoencrypt" names what the fleet is now, and a move to a key needs
// the new key's check value, so that a wrong key file or password cannot
// move the fleet to a key no phone has. False after the message, before
// anything is read.
bool bCheckMoveWords(MESSAGE_SINK& sink, const BATCH_OPTIONS& stOptions) {
    const bool bExpected = bIsSetting(KEY_CHECK_VALUE_ENV);
    if (stOptions.pcOldKeyName != nullptr && stOptions.bOldNoEncrypt) {
        sink.vErr("-oldkey and -oldnoencrypt both say what the fleet is now: give one of them\n");
        return false;
    }
    if (stOptions.bOldNoEncrypt && stOptions.bDontEncryptOutputFile) {
        sink.vErr("-oldnoencrypt says that the fleet is unencrypted, and -noencrypt keeps it so: there is no move\n");
        return false;
    }
    const bool bMoveWord = stOptions.pcOldKeyName != nullptr || stOptions.bOldNoEncrypt;
    if (stOptions.bNewKey && !bMoveWord && (stOptions.bDontEncryptOutputFile || !bExpected)) {
        if (stOptions.bDontEncryptOutputFile)
            sink.vErr("-newkey with -noencrypt needs -oldkey, the key file of the encrypted profiles that become "
                      "unencrypted\n");
        else
            sink.vErr("-newkey needs -oldkey, the key file of the fleet's old key, or %s, the check value of the new "
                      "key: without either, a wrong key file or key-file password would replace the fleet with "
                      "profiles no phone reads\n",
                      KEY_CHECK_VALUE_ENV);
        return false;
    }
    if (bMoveWord && !stOptions.bDontEncryptOutputFile && !bExpected) {
        sink.vErr("A move to a new key (%s) needs %s, the check value of the new key: without it, a wrong key file "
                  "or key-file password would move the fleet to a key no phone has\n",
                  stOptions.bOldNoEncrypt ? "-oldnoencrypt" : "-oldkey", KEY_CHECK_VALUE_ENV);
        return false;
    }
    return true;
}

// The run's own command line with "-oldkey OLDKEYFILE" added: the command
// that finishes a move to the run's key (or to unencrypted profiles) that
// was stopped.
std::string sFinishingCommand(const BATCH_RUN& stRun) {
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    std::string sCommand;
    if (!stOptions.bDontEncryptOutputFile)
        sCommand = std::string(KEY_CHECK_VALUE_ENV) + "=" + sFormatKeyCheckValue(stRun.stKeyCheck) + " ";
    for (int i = 0; i < stOptions.iArgc; ++i) {
        if (i > 0) sCommand += ' ';
        sCommand += sShellWord(stOptions.ppcArgv[i]);
    }
    return sCommand + " -oldkey OLDKEYFILE";
}

// ---------------------------------------------------------------------------
// The run

// The decryption schedule of the run's key, for the check of the existing
// profiles in the parent; wiped when it goes.
struct DECRYPTION {
    aes_ctx cx{};
    WipeOnExit wipe{&cx, sizeof cx};
};

// The profile key, loaded once for the whole fleet, as its encryption
// schedule (and its decryption schedule into *pstDecryption), checked
// against VELMORA_KEY_CHECK_VALUE when that is set. False after the
// generator's message.
bool bLoadRunKey(BATCH_RUN* pstRun, DECRYPTION* pstDecryption) {
    KEY_REQUEST stRequest;
    stRequest.pcKeyName = pstRun->stOptions.pcKeyName;
    stRequest.pcxEncrypt = &pstRun->cx;
    stRequest.pcxDecrypt = &pstDecryption->cx;
    stRequest.pstCheck = &pstRun->stKeyCheck;
    return bLoadProgramKey(pstRun->sink(), pstRun->fpKey.get(), stRequest, &pstRun->bHaveKey);
}

// The old key of a move (-oldkey) as its decryption schedule, under the old
// key-file password (or the run's own), and how the messages name it.
// False after the message.
bool bLoadOldKey(BATCH_RUN* pstRun, DECRYPTION* pstDecryption, std::string* psHow) {
    KEY_CHECK_VALUE stCheck;
    if (!bLoadKeySchedules(pstRun->sink(), pstRun->fpOldKey.get(), nullptr, &pstDecryption->cx, &stCheck,
                           stOldKeyFilePasswordSetting())) {
        pstRun->sink().vErr("The old key of key file '%s' (-oldkey) could not be loaded\n",
                            pstRun->stOptions.pcOldKeyName);
        return false;
    }
    *psHow = std::string("under the key of key file '") + pstRun->stOptions.pcOldKeyName + "' (check value " +
             sFormatKeyCheckValue(stCheck) + ")";
    pstRun->fpOldKey.reset();
    return true;
}

// The old key file of a move and the old password file are secrets as the
// run's own are: never read by the XML library, never an output.
void vProtectOldKeyFiles(const BATCH_RUN& stRun) {
    struct stat st {};
    if (stRun.fpOldKey && fstat(fileno(stRun.fpOldKey.get()), &st) == 0)
        vAddProtectedFile(st, PROTECTED_KIND::SECRET, SECRET_KEY_FILE);
    const char* pcPasswordFile = std::getenv(OLD_KEYFILE_PASSWORD_FILE_ENV);
    if (pcPasswordFile != nullptr && *pcPasswordFile != '\0' && stat(pcPasswordFile, &st) == 0)
        vAddProtectedFile(st, PROTECTED_KIND::SECRET, SECRET_PASSWORD_FILE);
}

// What the check of the existing profiles asks: the run's own key (or
// unencrypted profiles), and in a move what the fleet was.
void vDescribeCheck(const BATCH_RUN& stRun, const DECRYPTION& stDecryption, const DECRYPTION& stOldDecryption,
                    EXISTING_CHECK* pstCheck) {
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    if (stOptions.bDontEncryptOutputFile) {
        pstCheck->stNew.sHow = "as unencrypted profiles";
    } else {
        pstCheck->stNew.pcx = &stDecryption.cx;
        pstCheck->stNew.sHow = std::string("under the key of key file '") + stOptions.pcKeyName + "' (check value " +
                               sFormatKeyCheckValue(stRun.stKeyCheck) + ")";
    }
    pstCheck->bMove = stOptions.bNewKey || stOptions.pcOldKeyName != nullptr || stOptions.bOldNoEncrypt;
    if (stOptions.pcOldKeyName != nullptr) {
        pstCheck->stOld.pcx = &stOldDecryption.cx;
    } else if (stOptions.bOldNoEncrypt) {
        pstCheck->stOld.sHow = "as unencrypted profiles";
    } else if (stOptions.bNewKey) {
        pstCheck->stOld.bBlocksOnly = true;
        pstCheck->stOld.sHow = "as whole 16-byte blocks (encrypted under another key)";
    }
    if (!pstCheck->bMove) pstCheck->sFinishingCommand = sFinishingCommand(stRun);
}

// A random key for the digests of the existing profiles, as its schedule
// in *pcx: false when the system gives no random bytes (the workers then
// read the targets to compare).
bool bMakeDigestKey(aes_ctx* pcx) {
    unsigned char aucKey[16];
    const WipeOnExit wipe(aucKey, sizeof aucKey);
    std::size_t uiGot = 0;
    while (uiGot < sizeof aucKey) {
        const ssize_t iGot = getrandom(aucKey + uiGot, sizeof aucKey - uiGot, 0);
        if (iGot < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        uiGot += static_cast<std::size_t>(iGot);
    }
    return aes_enc_key(aucKey, sizeof aucKey, pcx) == aes_good;
}

// The template and the table, read up to their limits (an endless input is
// refused, not read on), and the rows this run makes: all, or its slice
// (every row is still read and checked, so that every slice of a table
// refuses alike). False after the message.
bool bReadRunInputs(MESSAGE_SINK& sink, BATCH_RUN* pstRun) {
    BATCH_RUN& stRun = *pstRun;
    struct stat stTemplate {};
    stRun.vTemplates.clear();
    stRun.vTemplates.emplace_back();
    RUN_TEMPLATE& stFirst = stRun.vTemplates.front();
    stFirst.sName = stRun.stOptions.pcTemplateName;
    const INPUT_READ eTemplate =
        eReadInputFile(sink, stRun.stOptions.pcTemplateName, MAX_TEMPLATE_BYTES, &stFirst.sBytes, &stTemplate);
    if (eTemplate == INPUT_READ::TOO_LARGE) {
        sink.vErr("Template '%s' is larger than %zu MiB, far beyond any profile document: it is not read\n",
                  stRun.stOptions.pcTemplateName, MAX_TEMPLATE_BYTES >> 20);
        return false;
    }
    if (eTemplate != INPUT_READ::OK) return false;
    stFirst.uiDev = stTemplate.st_dev;
    stFirst.uiIno = stTemplate.st_ino;
    stRun.bTemplateFromPipe = !S_ISREG(stTemplate.st_mode);
    // A table over its limit is refused by the reader of its text.
    std::string sTableText;
    struct stat stTable {};
    if (eReadInputFile(sink, stRun.stOptions.pcTableName, MAX_TABLE_BYTES, &sTableText, &stTable) == INPUT_READ::FAILED)
        return false;
    stRun.vReadFiles.push_back(PROTECTED_FILE{stTemplate.st_dev, stTemplate.st_ino, "the template", PROTECTED_KIND::RUN_INPUT});
    stRun.vReadFiles.push_back(PROTECTED_FILE{stTable.st_dev, stTable.st_ino, "the device table", PROTECTED_KIND::RUN_INPUT});
    std::string sError;
    const int iParsed = iParseDeviceTable(&sTableText, &stRun.stRows, &sError, stRun.stOptions.cSeparator);
    if (iParsed != 0) {
        sink.vErr("Device table '%s', %s\n", stRun.stOptions.pcTableName, sError.c_str());
        // Spreadsheets on Windows save their CSV text in Windows-1252.
        if (iParsed == NOT_UTF8_TABLE)
            sink.vErr("(saved in Windows-1252, as spreadsheets often do? %s makes a UTF-8 copy)\n",
                      sConvertingCommand("CP1252", "UTF-8", stRun.stOptions.pcTableName, "-utf8").c_str());
        return false;
    }
    const std::size_t uiRows = stRun.stRows.uiCount();
    const std::size_t uiSlices = stRun.stOptions.uiSlices;
    stRun.uiEndRow = uiRows;
    if (uiSlices > 0) {
        const unsigned long long ulSlice = stRun.stOptions.uiSlice;
        stRun.uiFirstRow = static_cast<std::size_t>((ulSlice - 1) * uiRows / uiSlices);
        stRun.uiEndRow = static_cast<std::size_t>(ulSlice * uiRows / uiSlices);
    }
    return true;
}

// The templates' schemas compiled, each template's on its own (a template
// of the table's whose schema does not compile is a problem of its phase,
// all of them named in one run), once for the templates that name the same
// schema file, whose rows are validated with the one compiled schema; what
// the compiles read joins *pvSchemaFiles. False after the messages.
bool bCompileSchemas(BATCH_RUN* pstRun, LOADED_FILES* pvSchemaFiles) {
    BATCH_RUN& stRun = *pstRun;
    MESSAGE_SINK& sink = stRun.sink();
    // Each schema file compiled so far, and the template that holds it.
    std::unordered_map<std::string, std::size_t> mCompiled;
    RUN_TEMPLATE& stFirst = stRun.vTemplates.front();
    if (stFirst.bInUse) {
        if (iCompileDocSchema(sink, stFirst.xTree.get(), &stFirst.xSchema, pvSchemaFiles) != 0) return false;
        mCompiled.emplace(sDocSchemaFile(stFirst.xTree.get()), 0);
    }
    PHASE_PROBLEMS stProblems(stRun);
    for (std::size_t uiT = 1; uiT < stRun.vTemplates.size(); ++uiT) {
        RUN_TEMPLATE& stTemplate = stRun.vTemplates[uiT];
        const std::string sSchemaFile = sDocSchemaFile(stTemplate.xTree.get());
        const auto itSame = mCompiled.find(sSchemaFile);
        if (itSame != mCompiled.end()) {
            stTemplate.uiSchemaOf = itSame->second;
            continue;
        }
        stTemplate.uiSchemaOf = uiT;
        stProblems.vBeforeCheck();
        LOADED_FILES vFiles;
        const bool bGood = iCompileDocSchema(sink, stTemplate.xTree.get(), &stTemplate.xSchema, &vFiles) == 0;
        if (!bGood)
            sink.vErr("Device table '%s', line %ld: the schema of the template '%s' could not be compiled\n",
                      stRun.stOptions.pcTableName, stTemplate.iFirstLine, stTemplate.sName.c_str());
        else
            mCompiled.emplace(sSchemaFile, uiT);
        stProblems.vAfterCheck(bGood);
        pvSchemaFiles->insert(pvSchemaFiles->end(), vFiles.begin(), vFiles.end());
    }
    return stProblems.bEnd();
}

// The templates' parameters mapped to the table's columns, the columns'
// rules checked and the schemas compiled; each template's tree kept for
// the workers where they can set each row's values in it. What the
// templates' parses and the schema compiles read joins the run's read
// files. False after the message.
bool bPrepareTemplate(MESSAGE_SINK& sink, BATCH_RUN* pstRun) {
    BATCH_RUN& stRun = *pstRun;
    LOADED_FILES vTemplateFiles, vSchemaFiles;
    {
        XML_SCOPE stScope(sink);
        stScope.pvLoadedFiles = &vTemplateFiles;
        if (!bMapTemplateColumns(&stRun)) return false;
    }
    if (!bCheckColumnRules(stRun, vsHeaderCells(stRun.stRows))) return false;
    if (!stRun.stOptions.bDontValidate && !bCompileSchemas(&stRun, &vSchemaFiles)) return false;
    for (const LOADED_FILE& stFile : vSchemaFiles) {
        const char* pcWhat = &stFile == &vSchemaFiles.front() ? "the schema" : "a file the schema reads";
        stRun.vReadFiles.push_back(PROTECTED_FILE{stFile.dev, stFile.ino, pcWhat, PROTECTED_KIND::RUN_INPUT});
    }
    for (const LOADED_FILE& stFile : vTemplateFiles)
        stRun.vReadFiles.push_back(
            PROTECTED_FILE{stFile.dev, stFile.ino, "a file the template reads", PROTECTED_KIND::RUN_INPUT});
    // VELMORA_BATCH_ROWS=parse: every row's document is parsed from its
    // text (for comparing the two ways).
    const char* pcRows = std::getenv("VELMORA_BATCH_ROWS");
    const bool bParseRows = pcRows != nullptr && std::strcmp(pcRows, "parse") == 0;
    for (RUN_TEMPLATE& stTemplate : stRun.vTemplates)
        if (!stTemplate.bTreeRows || bParseRows || !stTemplate.bInUse) stTemplate.xTree.reset();
    return true;
}

// The summary and the metrics of a run, as asked: made (after the checks
// of their paths) before the workers start, written at the end, and on a
// refusal made and written then.
struct RESULT_FILES {
    REPORT_FILE stSummary{"Summary file", "summary file", false};
    REPORT_FILE stMetrics{"Metrics file", "metrics file", true};
    RUN_RESULTS stResults;
    timespec tsMonotonicStart{};
};

// Makes the summary and metrics files asked for (those not made yet).
// False after the message.
bool bOpenResultFiles(const BATCH_RUN& stRun, RESULT_FILES* pstFiles) {
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    if (stOptions.pcSummaryName != nullptr && !pstFiles->stSummary.bIsOpen() &&
        !pstFiles->stSummary.bOpen(stRun, stOptions.pcSummaryName))
        return false;
    if (stOptions.pcMetricsName != nullptr && !pstFiles->stMetrics.bIsOpen() &&
        !pstFiles->stMetrics.bOpen(stRun, stOptions.pcMetricsName))
        return false;
    return true;
}

// Writes the summary and the metrics of the run that ended with iStatus:
// iStatus, or 1 when one of them could not be written (a refusal stays 2).
int iWriteResultFiles(const BATCH_RUN& stRun, RESULT_FILES* pstFiles, int iStatus) {
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    RUN_RESULTS& stResults = pstFiles->stResults;
    stResults.iStatus = iStatus;
    clock_gettime(CLOCK_REALTIME, &stResults.tsEnd);
    timespec tsNow{};
    clock_gettime(CLOCK_MONOTONIC, &tsNow);
    stResults.dDuration = static_cast<double>(tsNow.tv_sec - pstFiles->tsMonotonicStart.tv_sec) +
                          static_cast<double>(tsNow.tv_nsec - pstFiles->tsMonotonicStart.tv_nsec) / 1e9;
    bool bWritten = true;
    if (stOptions.pcSummaryName != nullptr && pstFiles->stSummary.bIsOpen())
        bWritten = pstFiles->stSummary.bWriteText(stRun, sSummaryJson(stRun, stResults)) && bWritten;
    if (stOptions.pcMetricsName != nullptr && pstFiles->stMetrics.bIsOpen())
        bWritten = pstFiles->stMetrics.bWriteText(stRun, sMetricsText(stRun, stResults)) && bWritten;
    return bWritten || iStatus != 0 ? iStatus : 1;
}

// A refused run: its summary and metrics, when asked, tell why (what it
// printed on standard error); the status stays that of a refusal.
int iRefused(RUN_SINK& sink, const BATCH_RUN& stRun, RESULT_FILES* pstFiles) {
    sink.vRecord(false);
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    if (stOptions.pcSummaryName == nullptr && stOptions.pcMetricsName == nullptr) return REFUSED_STATUS;
    pstFiles->stResults.vsReasons = vsReasonLines(sink.sRecorded());
    // The run's inputs are never overwritten, even where the run was refused
    // before the outputs' checks listed them.
    vClearRunInputs();
    struct stat st {};
    if (stat(stOptions.pcTemplateName, &st) == 0) vAddProtectedFile(st, PROTECTED_KIND::RUN_INPUT, "the template");
    for (std::size_t uiT = 1; uiT < stRun.vTemplates.size(); ++uiT) {
        st.st_dev = static_cast<dev_t>(stRun.vTemplates[uiT].uiDev);
        st.st_ino = static_cast<ino_t>(stRun.vTemplates[uiT].uiIno);
        vAddProtectedFile(st, PROTECTED_KIND::RUN_INPUT, "a template");
    }
    if (stat(stOptions.pcTableName, &st) == 0) vAddProtectedFile(st, PROTECTED_KIND::RUN_INPUT, "the device table");
    // Each that can be made is written.
    if (stOptions.pcSummaryName != nullptr && !pstFiles->stSummary.bIsOpen())
        pstFiles->stSummary.bOpen(stRun, stOptions.pcSummaryName);
    if (stOptions.pcMetricsName != nullptr && !pstFiles->stMetrics.bIsOpen())
        pstFiles->stMetrics.bOpen(stRun, stOptions.pcMetricsName);
    iWriteResultFiles(stRun, pstFiles, REFUSED_STATUS);
    return REFUSED_STATUS;
}

// The existing profiles checked under the run's keys, what the check read
// of each kept for its worker, and the orphans found; false after the
// messages of a refusal.
bool bCheckWhatExists(BATCH_RUN* pstRun, const DECRYPTION& stDecryption, const DECRYPTION& stOldDecryption,
                      EXISTING_CHECK* pstCheck) {
    // An existing profile that does not read under the run's key tells of a
    // wrong key file or password: the fleet is not replaced. In a move, one
    // that reads neither under the old key nor under the new one is no
    // profile of the fleet.
    vDescribeCheck(*pstRun, stDecryption, stOldDecryption, pstCheck);
    // What the check reads of each existing profile is kept for its worker:
    // a target that holds the row's profile is then not read again.
    std::vector<KNOWN_PROFILE> vKnown;
    if (!pstRun->stOptions.bRewrite && bMakeDigestKey(&pstRun->cxDigest)) {
        pstCheck->pvKnown = &vKnown;
        pstCheck->pcxDigest = &pstRun->cxDigest;
    }
    // A key that VELMORA_KEY_CHECK_VALUE named is confirmed: another user's
    // file that does not read under it fails only its own row.
    pstCheck->bKeyChecked =
        !pstRun->stOptions.bDontEncryptOutputFile && pstRun->bHaveKey && bIsSetting(KEY_CHECK_VALUE_ENV);
    EXISTING_FOUND stFound;
    if (!bCheckExistingProfiles(*pstRun, *pstCheck, &stFound)) return false;
    pstRun->vKnown = std::move(vKnown);
    pstRun->mForeignOutputs = std::move(stFound.mForeignOutputs);
    // -diff: the workers decode existing profiles the ways the check read
    // them.
    if (pstRun->stOptions.bDiff) {
        pstRun->bDiffDecrypts = pstCheck->stNew.pcx != nullptr;
        if (pstRun->bDiffDecrypts) pstRun->cxDiff = *pstCheck->stNew.pcx;
        pstRun->bDiffOldDecrypts = pstCheck->bMove && pstCheck->stOld.pcx != nullptr;
        if (pstRun->bDiffOldDecrypts) pstRun->cxDiffOld = *pstCheck->stOld.pcx;
    }
    // The profiles that no row makes, read under the same keys, up to the
    // size a profile of the run may have (whole blocks where a form it reads
    // is encrypted).
    const bool bBlocks = pstCheck->stNew.pcx != nullptr ||
                         (pstCheck->bMove && (pstCheck->stOld.pcx != nullptr || pstCheck->stOld.bBlocksOnly));
    return bFindOrphans(pstRun, *pstCheck, uiOrphanBound(stFound.uiLargestOwn, bBlocks));
}

// Runs the fleet once everything is checked and the result files are open,
// then writes the report, the summary and the metrics: the exit status.
int iRunAndReport(BATCH_RUN* pstRun, REPORT_FILE& stReport, RESULT_FILES* pstFiles) {
    pstRun->iUmask = umask(0);
    umask(pstRun->iUmask);

    // Stop signals are taken only where the parent waits for results, so a
    // signal never cuts into the printing of a row.
    vSetStopHandlers();
    sigset_t setOld;
    vBlockStopSignals(&setOld);

    // What the checks freed goes back to the system before the workers
    // start, rather than being copied into each of them.
    malloc_trim(0);
    const BATCH_OPTIONS& stOptions = pstRun->stOptions;
    const bool bProgress = !stOptions.bSilent && isatty(STDERR_FILENO) == 1;
    const bool bOutcomesKept =
        stOptions.pcReportName != nullptr || stOptions.pcSummaryName != nullptr || stOptions.pcMetricsName != nullptr;
    FLEET_OUTCOMES stOutcomes;
    int iRes = iRunFleet(pstRun, bProgress, bOutcomesKept ? &stOutcomes : nullptr);
    sigprocmask(SIG_SETMASK, &setOld, nullptr);
    // The report tells of every row, those a stop left not done too; a run
    // whose report was not written did not do all it was asked.
    if (stOptions.pcReportName != nullptr && !stReport.bWrite(*pstRun, stOutcomes) && iRes == 0) iRes = 1;
    vCountOutcomes(*pstRun, stOutcomes, &pstFiles->stResults);
    pstFiles->stResults.uiOrphans = pstRun->vOrphans.size();
    pstFiles->stResults.uiForeign = pstRun->vForeign.size();
    return iWriteResultFiles(*pstRun, pstFiles, iRes);
}

int iBatch(RUN_SINK& sink, int argc, char* argv[]) {
    BATCH_RUN stRun;
    stRun.pstSink = &sink;
    RESULT_FILES stFiles;
    clock_gettime(CLOCK_REALTIME, &stFiles.stResults.tsStart);
    stRun.tsStart = stFiles.stResults.tsStart;
    clock_gettime(CLOCK_MONOTONIC, &stFiles.tsMonotonicStart);
    const XML_SCOPE stScope(sink);
    // The key schedule is wiped when the run ends in the parent (a worker
    // wipes it in vReleaseRun).
    const WipeOnExit wipeKey(&stRun.cx, sizeof stRun.cx);
    const WipeOnExit wipeDiffKey(&stRun.cxDiff, sizeof stRun.cxDiff);
    const WipeOnExit wipeDiffOldKey(&stRun.cxDiffOld, sizeof stRun.cxDiffOld);
    const CMDLINE eCmd = eReadCommandLine(sink, argc, argv, &stRun.stOptions);
    if (eCmd == CMDLINE::EXIT_OK) return 0;
    if (eCmd != CMDLINE::RUN) return iRefused(sink, stRun, &stFiles);
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    if (!bCheckMoveWords(sink, stOptions) || !bCheckPruneWords(sink, stOptions)) return iRefused(sink, stRun, &stFiles);
    // The key file named by the last "-key" is opened once every word is
    // read, and so is the old key file of a move.
    if (stOptions.bKeyGiven && !(stRun.fpKey = fpOpenKeyFile(sink, stOptions.pcKeyName)))
        return iRefused(sink, stRun, &stFiles);
    if (stOptions.pcOldKeyName != nullptr && !(stRun.fpOldKey = fpOpenKeyFile(sink, stOptions.pcOldKeyName)))
        return iRefused(sink, stRun, &stFiles);
    // The XML library never reads the key file or the password file, as in
    // the generator (a schema or an entity could name them), whether the
    // run encrypts or not: the default key file too.
    vProtectSecretFiles(stRun.fpKey.get(), !stRun.fpKey ? "key" : nullptr);
    vProtectOldKeyFiles(stRun);
    // The lock directory, which the command line names, is looked at before
    // any cell of the table is read.
    if (!bLookAtLockDir(&stRun)) return iRefused(sink, stRun, &stFiles);

    if (!bReadRunInputs(sink, &stRun)) {
        // A table read in part holds no rows to compare with.
        stRun.stRows = DEVICE_TABLE();
        return iRefused(sink, stRun, &stFiles);
    }
    if (!bPrepareTemplate(sink, &stRun) || !bMakePatternOutputs(&stRun)) return iRefused(sink, stRun, &stFiles);
    DECRYPTION stDecryption;
    if (!stOptions.bDontEncryptOutputFile && !bLoadRunKey(&stRun, &stDecryption)) return iRefused(sink, stRun, &stFiles);
    DECRYPTION stOldDecryption;
    EXISTING_CHECK stCheck;
    if (stOptions.pcOldKeyName != nullptr && !bLoadOldKey(&stRun, &stOldDecryption, &stCheck.stOld.sHow))
        return iRefused(sink, stRun, &stFiles);
    if (!bOpenPruneDir(&stRun) || !bCheckOutputs(&stRun)) return iRefused(sink, stRun, &stFiles);
    if (!bCheckWhatExists(&stRun, stDecryption, stOldDecryption, &stCheck)) return iRefused(sink, stRun, &stFiles);
    vWipe(&stDecryption.cx, sizeof stDecryption.cx);
    vWipe(&stOldDecryption.cx, sizeof stOldDecryption.cx);
    // The key schedule is loaded: the key file is closed, and no worker
    // inherits it.
    stRun.fpKey.reset();
    // The report's file is made now, and the summary's and the metrics':
    // a run that could not report is not started.
    REPORT_FILE stReport;
    if (stRun.stOptions.pcReportName != nullptr && !stReport.bOpen(stRun, stRun.stOptions.pcReportName))
        return iRefused(sink, stRun, &stFiles);
    if (!bOpenResultFiles(stRun, &stFiles) || !stFiles.stSummary.bApartFrom(stRun, stReport) ||
        !stFiles.stMetrics.bApartFrom(stRun, stReport) || !stFiles.stMetrics.bApartFrom(stRun, stFiles.stSummary))
        return iRefused(sink, stRun, &stFiles);
    sink.vRecord(false);
    if (pfAfterOutputChecks != nullptr) pfAfterOutputChecks();

    return iRunAndReport(&stRun, stReport, &stFiles);
}

}  // namespace

void (*pfAfterOutputChecks)() = nullptr;

int iProfileBatchMain(int argc, char* argv[]) {
    vRestrictXmlToLocalFiles();
    // Every file the XML library reads for the run (schemas, includes,
    // DTDs, entities, of every template and row) is bounded as the
    // templates the table names are.
    vSetLoadLimit(MAX_BATCH_LOADED_BYTES);
    // The run's messages: the standard streams (a worker points its copy at
    // its capture).
    RUN_SINK sink;
    int iRes = 1;
    try {
        iRes = iBatch(sink, argc, argv);
    } catch (const std::bad_alloc&) {
        sink.vText(MESSAGE_STREAM::ERR, "Fatal error: out of memory\n");
        iRes = 1;
    }
    // What the rows and the summary printed must have arrived: a run whose
    // report was lost did not do what it says (a status that tells of a
    // failure already stays).
    if (!bFlushStdout(sink) && iRes == 0) iRes = 1;
    return iRes;
}
