// What a fleet run did, for monitoring (see run_summary.h).

#include "batch/run_summary.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/shown_text.h"
#include "crypto/key_check.h"

namespace {

// The text as the messages show it (control characters and bytes that are
// no UTF-8 as \xhh), then escaped for a JSON string, in double quotes.
std::string sJsonString(const char* pc, std::size_t uiLen) {
    std::string sShown;
    // The shown form is made first and escaped for JSON afterwards. The backslash of an \xhh is
    // therefore doubled below: a byte 0x01 becomes \x01, then \\x01 in the file, and a JSON reader
    // gets back the same \x01 that the messages show.
    vAppendShownText(&sShown, pc, uiLen, SHOWN_BREAKS::ESCAPED);
    std::string s = "\"";
    for (const char c : sShown) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass the test for < 0x20. As unsigned they are 0x80 and up, and reach the string
        // unchanged.
        const auto uc = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += c;
        } else if (uc < 0x20 || uc == 0x7F) {
            // (The shown text holds none; kept for whatever it may hold.)
            char ac[8];
            std::snprintf(ac, sizeof ac, "\\u%04x", uc);
            s += ac;
        } else {
            s += c;
        }
    }
    return s + "\"";
}

// Goes by size and not by a terminator, so a zero byte inside the string does not cut it short.
std::string sJsonString(const std::string& s) {
    return sJsonString(s.data(), s.size());
}

// pc must not be null, as strlen reads it, and the text ends at the first zero byte.
std::string sJsonString(const char* pc) {
    return sJsonString(pc, std::strlen(pc));
}

// Empty for a run without slices. The metrics write that as slice="", while sSummaryJson tests
// uiSlices itself and writes null.
std::string sSliceText(const BATCH_OPTIONS& stOptions) {
    if (stOptions.uiSlices == 0) return "";
    return std::to_string(stOptions.uiSlice) + "/" + std::to_string(stOptions.uiSlices);
}

// Three decimals, so 0.25 becomes 0.250. The result goes into the JSON as a bare number, without
// quotes.
std::string sSeconds(double d) {
    char ac[64];
    std::snprintf(ac, sizeof ac, "%.3f", d);
    return ac;
}

// A label's value: shown as the messages show it, with the backslash, the
// double quote and the line feed escaped as the text format asks.
std::string sLabelValue(const char* pc) {
    std::string sShown;
    vAppendShownText(&sShown, pc, std::strlen(pc), SHOWN_BREAKS::ESCAPED);
    std::string s;
    for (const char c : sShown) {
        // A backslash that the shown form brought in is doubled here too. The line feed must not
        // reach the s += c below: a raw one would end the sample's line in the middle of its
        // label.
        if (c == '\\' || c == '"') s += '\\';
        if (c == '\n') {
            s += "\\n";
            continue;
        }
        s += c;
    }
    return s;
}

}  // namespace

// There is no default case, so a value outside these five is counted nowhere. A new outcome needs
// a case here, a member in sCountsJson and an entry in sMetricsText's aCounts.
void ROW_COUNTS::vAdd(ROW_OUTCOME e) {
    switch (e) {
        case ROW_OUTCOME::NEW: ++uiNew; break;
        case ROW_OUTCOME::CHANGED: ++uiChanged; break;
        case ROW_OUTCOME::UNCHANGED: ++uiUnchanged; break;
        case ROW_OUTCOME::FAILED: ++uiFailed; break;
        case ROW_OUTCOME::NOT_DONE: ++uiNotDone; break;
    }
}

// Adds to stRows without clearing it, so a second call on the same results would count the rows
// twice.
void vCountOutcomes(const BATCH_RUN& stRun, const FLEET_OUTCOMES& stOutcomes, RUN_RESULTS* pstResults) {
    const bool bByTemplate = uiTemplatesInUse(stRun) > 1;
    // One entry for each template of the run, in use or not, so that the index from uiRowTemplate
    // fits without translation. The outcomes count from the slice's first row, that index from the
    // table's: with uiFirstRow 100, outcome 3 belongs to row 103.
    if (bByTemplate) pstResults->vByTemplate.assign(stRun.vTemplates.size(), ROW_COUNTS());
    for (std::size_t ui = 0; ui < stOutcomes.veOutcomes.size(); ++ui) {
        pstResults->stRows.vAdd(stOutcomes.veOutcomes[ui]);
        if (bByTemplate)
            pstResults->vByTemplate[uiRowTemplate(stRun, stRun.uiFirstRow + ui)].vAdd(stOutcomes.veOutcomes[ui]);
    }
}

std::vector<std::string> vsReasonLines(const std::string& sPrinted) {
    std::vector<std::string> vs;
    std::size_t uiAt = 0;
    while (uiAt < sPrinted.size()) {
        std::size_t uiEnd = sPrinted.find('\n', uiAt);
        // A last line without a line feed counts as well; it ends where the text ends.
        if (uiEnd == std::string::npos) uiEnd = sPrinted.size();
        if (uiEnd > uiAt) vs.emplace_back(sPrinted, uiAt, uiEnd - uiAt);
        // Steps over the line feed. For "a\n\nb" the starts are 0, 2 and 3: the empty line at 2 is
        // dropped, and after "b" uiAt is 5, past the size of 4, which ends the loop.
        uiAt = uiEnd + 1;
    }
    return vs;
}

std::string sRfc3339(const timespec& ts) {
    struct tm stTm {};
    const time_t t = ts.tv_sec;
    // Converts to UTC, which the literal Z in the format promises. The nanoseconds are dropped,
    // not rounded.
    gmtime_r(&t, &stTm);
    char ac[64];
    std::strftime(ac, sizeof ac, "%Y-%m-%dT%H:%M:%SZ", &stTm);
    return ac;
}

namespace {

// The counts' members of a JSON object: "new":N,...,"not_done":N.
std::string sCountsJson(const ROW_COUNTS& stCounts) {
    // Written without braces, so that sSummaryJson can add orphan and foreign to the same object,
    // while sTemplatesJson closes it at once.
    return "\"new\":" + std::to_string(stCounts.uiNew) + ",\"changed\":" + std::to_string(stCounts.uiChanged) +
           ",\"unchanged\":" + std::to_string(stCounts.uiUnchanged) + ",\"failed\":" +
           std::to_string(stCounts.uiFailed) + ",\"not_done\":" + std::to_string(stCounts.uiNotDone);
}

// The rest of "templates" after its "[": the templates rows are made from
// (the command line's alone before its table was read), and with several
// the counts of each ("per_template").
std::string sTemplatesJson(const BATCH_RUN& stRun, const RUN_RESULTS& stResults) {
    if (uiTemplatesInUse(stRun) == 0) return sJsonString(stRun.stOptions.pcTemplateName) + "]";
    std::string s;
    for (const RUN_TEMPLATE& stTemplate : stRun.vTemplates) {
        if (!stTemplate.bInUse) continue;
        if (!s.empty()) s += ',';
        s += sJsonString(stTemplate.sName.c_str());
    }
    // Closes the array that sSummaryJson opened, which makes per_template a member beside
    // templates and not an element of it.
    s += "]";
    if (uiTemplatesInUse(stRun) < 2) return s;
    s += ",\"per_template\":{";
    bool bFirst = true;
    for (std::size_t uiT = 0; uiT < stRun.vTemplates.size(); ++uiT) {
        if (!stRun.vTemplates[uiT].bInUse) continue;
        // vByTemplate stays empty when the outcomes were never counted; each template is then
        // listed with zeros.
        const ROW_COUNTS stCounts = uiT < stResults.vByTemplate.size() ? stResults.vByTemplate[uiT] : ROW_COUNTS();
        s += bFirst ? "" : ",";
        bFirst = false;
        s += sJsonString(stRun.vTemplates[uiT].sName.c_str()) + ":{" + sCountsJson(stCounts) + "}";
    }
    return s + "}";
}

}  // namespace

std::string sSummaryJson(const BATCH_RUN& stRun, const RUN_RESULTS& stResults) {
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    std::string s = "{\"status\":" + std::to_string(stResults.iStatus);
    s += ",\"refused\":";
    // Derived from the status alone, here and in the metrics, so the two reports cannot disagree.
    s += stResults.iStatus == RUN_REFUSED_STATUS ? "true" : "false";
    s += ",\"reasons\":[";
    for (std::size_t ui = 0; ui < stResults.vsReasons.size(); ++ui) {
        if (ui > 0) s += ',';
        s += sJsonString(stResults.vsReasons[ui]);
    }
    s += "],\"counts\":{" + sCountsJson(stResults.stRows);
    s += ",\"orphan\":" + std::to_string(stResults.uiOrphans);
    s += ",\"foreign\":" + std::to_string(stResults.uiForeign);
    s += "},\"start\":\"" + sRfc3339(stResults.tsStart) + "\"";
    s += ",\"end\":\"" + sRfc3339(stResults.tsEnd) + "\"";
    // Measured by another clock than start and end, so it can differ from their difference when
    // the wall clock is set during the run.
    s += ",\"duration_seconds\":" + sSeconds(stResults.dDuration);
    s += ",\"table\":" + sJsonString(stOptions.pcTableName);
    s += ",\"templates\":[" + sTemplatesJson(stRun, stResults);
    s += ",\"key_check_value\":";
    // A loaded key is not enough: a run that writes its profiles unencrypted reports null.
    s += stRun.bHaveKey && !stOptions.bDontEncryptOutputFile ? "\"" + sFormatKeyCheckValue(stRun.stKeyCheck) + "\""
                                                             : std::string("null");
    s += ",\"slice\":";
    s += stOptions.uiSlices > 0 ? "\"" + sSliceText(stOptions) + "\"" : std::string("null");
    s += ",\"dry_run\":";
    s += stOptions.bDryRun ? "true" : "false";
    return s + "}\n";
}

std::string sMetricsText(const BATCH_RUN& stRun, const RUN_RESULTS& stResults) {
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    const std::string sLabels =
        "table=\"" + sLabelValue(stOptions.pcTableName) + "\",slice=\"" + sLabelValue(sSliceText(stOptions).c_str()) + "\"";
    std::string s;
    // Called once for each metric, before its samples. The format wants one HELP and TYPE per name
    // with its samples together, so rows gets one header for its seven samples.
    const auto fnGauge = [&s](const char* pcName, const char* pcHelp) {
        s.append("# HELP velmora_batch_").append(pcName).append(" ").append(pcHelp).append("\n");
        s.append("# TYPE velmora_batch_").append(pcName).append(" gauge\n");
    };
    // sMore is finished label text that brings its own leading comma, since sLabels ends without
    // one: {table="fleet.csv",slice="2/4",outcome="new"}.
    const auto fnSample = [&s, &sLabels](const char* pcName, const std::string& sMore, const std::string& sValue) {
        s.append("velmora_batch_").append(pcName).append("{").append(sLabels).append(sMore).append("} ");
        s.append(sValue).append("\n");
    };
    fnGauge("status", "The exit status of the last run: 0 every row made, 1 rows failed, 2 refused, 128+N stopped by "
                      "signal N.");
    fnSample("status", "", std::to_string(stResults.iStatus));
    fnGauge("refused", "Whether the last run was refused before it wrote anything (1) or not (0).");
    fnSample("refused", "", stResults.iStatus == RUN_REFUSED_STATUS ? "1" : "0");
    fnGauge("rows", "The rows of the last run by outcome.");
    const ROW_COUNTS& stRows = stResults.stRows;
    // Named as in the summary's counts. Zero counts are written too, so no outcome's series drops
    // out between runs.
    const std::pair<const char*, std::size_t> aCounts[] = {{"new", stRows.uiNew},
                                                           {"changed", stRows.uiChanged},
                                                           {"unchanged", stRows.uiUnchanged},
                                                           {"failed", stRows.uiFailed},
                                                           {"not_done", stRows.uiNotDone},
                                                           {"orphan", stResults.uiOrphans},
                                                           {"foreign", stResults.uiForeign}};
    for (const auto& stCount : aCounts)
        fnSample("rows", std::string(",outcome=\"") + stCount.first + "\"", std::to_string(stCount.second));
    fnGauge("start_time_seconds", "When the last run started, in seconds since the epoch.");
    fnSample("start_time_seconds", "", std::to_string(static_cast<long long>(stResults.tsStart.tv_sec)));
    fnGauge("end_time_seconds", "When the last run ended, in seconds since the epoch.");
    fnSample("end_time_seconds", "", std::to_string(static_cast<long long>(stResults.tsEnd.tv_sec)));
    fnGauge("duration_seconds", "How long the last run took.");
    fnSample("duration_seconds", "", sSeconds(stResults.dDuration));
    fnGauge("dry_run", "Whether the last run was a dry run (1) or not (0).");
    fnSample("dry_run", "", stOptions.bDryRun ? "1" : "0");
    return s;
}
