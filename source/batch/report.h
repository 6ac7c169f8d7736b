// The report of a fleet run, for scripts: one line per row of the run's
// slice, in table order, after a header line:
//
//     line,output,outcome,message
//
// line: the table line the row starts on; output: the row's output cell
// (the path made by -output's pattern); outcome: new, changed, unchanged,
// failed or not done; message: a failed row's first line of messages on
// standard error, empty otherwise. After the rows, a line for each orphan
// (a whole-table run's): no line, its path, orphan, and why -prune left it
// where it is (empty otherwise). It is
// CSV in the device table's own dialect, so that whatever reads the table
// reads the report: the table's separator (',', ';' or a tab), a field
// quoted in double quotes (an inner one doubled) when it holds the
// separator, a double quote, CR or LF, and a line feed after each line.
//
// The report is written under a temporary name beside its path, made when
// the run starts (a report that cannot be made refuses the run before any
// profile is written), and renamed over the path once complete: a reader
// sees the old report or the new one whole, never a part.
#ifndef VELMORA_BATCH_REPORT_H
#define VELMORA_BATCH_REPORT_H

#include <cstddef>
#include <memory>
#include <string>

#include "batch/batch_run.h"
#include "batch/fleet.h"
#include "common/atomic_file.h"
#include "common/unique_fd.h"

// The field as the report writes it: quoted when it holds cSeparator, a
// double quote, CR or LF.
std::string sReportField(const char* pc, std::size_t uiLen, char cSeparator);

class REPORT_FILE {
public:
    REPORT_FILE() = default;
    REPORT_FILE(const REPORT_FILE&) = delete;
    REPORT_FILE& operator=(const REPORT_FILE&) = delete;
    // A report not put in place leaves nothing behind (see ATOMIC_FILE).

    // Makes the temporary file of the report at pcPath, after the checks:
    // the path must not name one of the files the run reads, nor any row's
    // output (whatever the slice), nor something other than a regular file.
    // Called after the outputs were checked (stRun.stPlaces). False after
    // the message.
    bool bOpen(const BATCH_RUN& stRun, const char* pcPath);

    // Writes the report of the rows from stRun.uiFirstRow and puts it in
    // place. False after the message.
    bool bWrite(const BATCH_RUN& stRun, const FLEET_OUTCOMES& stOutcomes);

private:
    std::string m_sPath;  // as given, for messages
    UNIQUE_FD m_fdDir;    // the report's directory
    std::string m_sName;  // its name there
    TEMP_NAMES m_stTempNames;
    std::unique_ptr<ATOMIC_FILE> m_pFile;  // the new report, until it is in place
};

#endif
