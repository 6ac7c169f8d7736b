// What a fleet run did, for monitoring: the summary (-summary, one JSON
// object) and the metrics (-metrics, the text format of a metrics
// collector's text files). Both are written on every run, a refused one
// too, whole and renamed in (see REPORT_FILE), so that the file a monitor
// reads always tells of the newest run.
//
// The summary, on one line:
//
//     {"status":0,"refused":false,"reasons":[],"counts":{"new":1,"changed":0,
//      "unchanged":2,"failed":0,"not_done":0,"orphan":0,"foreign":0},
//      "start":"2026-01-02T03:04:05Z",
//      "end":"...","duration_seconds":0.25,"table":"fleet.csv",
//      "templates":["profile.xml"],"key_check_value":"1A2B3C","slice":"2/4",
//      "dry_run":false}
//
// templates: every template rows are made from (those the template column
// names, and the command line's when a row takes it). When there are
// several, "per_template" follows: each template's name with its rows'
// counts, {"desk.xml":{"new":1,"changed":0,"unchanged":0,"failed":0,
// "not_done":0},...}, in the order of "templates".
//
// counts: the rows by outcome, then "orphan", the profiles in the output
// directories that no row makes, and "foreign", the files beside them that
// were not looked at (both 0 in a slice; see orphans.h).
//
// reasons: what a refused run printed on standard error, a line each (the
// usage left out); key_check_value: null when the run wrote unencrypted
// profiles or the key was not loaded; slice: null without -slice. Every
// text is shown as the messages show it (control characters and bytes
// that are no UTF-8 as \xhh) and then escaped as JSON strings are.
//
// The metrics: gauges named velmora_batch_*, each with HELP and TYPE, the
// labels table and slice on each (so that the slices of one table write
// one file each), the rows by the label outcome, the times as seconds
// since the epoch.
#ifndef VELMORA_BATCH_RUN_SUMMARY_H
#define VELMORA_BATCH_RUN_SUMMARY_H

#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "batch/fleet.h"

// Rows by outcome (a row a stop left not done counted apart from the
// failed ones).
struct ROW_COUNTS {
    std::size_t uiNew = 0;
    std::size_t uiChanged = 0;
    std::size_t uiUnchanged = 0;
    std::size_t uiFailed = 0;
    std::size_t uiNotDone = 0;

    void vAdd(ROW_OUTCOME e);
};

struct RUN_RESULTS {
    int iStatus = 0;
    std::vector<std::string> vsReasons;  // a refused run's: each line it printed on standard error
    ROW_COUNTS stRows;  // the rows by outcome (all 0 when the run was refused)
    std::size_t uiOrphans = 0;  // profiles that no row makes (a whole-table run only)
    std::size_t uiForeign = 0;  // files beside them not looked at: others', or too large (see orphans.h)
    // By template (BATCH_RUN::vTemplates), counted only when rows are made
    // from several.
    std::vector<ROW_COUNTS> vByTemplate;
    timespec tsStart{};  // the wall clock at the start and at the end
    timespec tsEnd{};
    double dDuration = 0;  // seconds, by the monotonic clock
};

// The run's status is refused (2).
constexpr int RUN_REFUSED_STATUS = 2;

// The counts of *pstResults from the outcomes of the rows of the run's
// slice, by template too when rows are made from several.
void vCountOutcomes(const BATCH_RUN& stRun, const FLEET_OUTCOMES& stOutcomes, RUN_RESULTS* pstResults);

// The lines of what was printed on standard error (without their line
// feeds; empty lines left out).
std::vector<std::string> vsReasonLines(const std::string& sPrinted);

// The time as RFC 3339 in UTC, to the second: "2026-01-02T03:04:05Z".
std::string sRfc3339(const timespec& ts);

// The summary, one line with its line feed.
std::string sSummaryJson(const BATCH_RUN& stRun, const RUN_RESULTS& stResults);

// The metrics.
std::string sMetricsText(const BATCH_RUN& stRun, const RUN_RESULTS& stResults);

#endif
