// The report of a fleet run, for scripts: one line per row of the run's
// slice, in table order, after a header line:
//
//     line,output,outcome,message
//
// line: the table line the row starts on; output: the row's output cell
// (the path made by -output's pattern); outcome: new, changed, unchanged,
// failed or not done; message: what a failed row printed on standard
// error, its lines joined by the two characters "\n", empty otherwise. The
// columns -reportcolumns names go between output and outcome (their cells
// as messages show table text, a secret column's as its marker), so every
// row is one line and the outcome is the last field but the message, empty
// for every row made. When the table has a template column, the field
// template follows them: the row's template (the command line's for an
// empty cell), so that each model's rows can be told. After the rows, a line for each orphan (a
// whole-table run's): no line, its path, empty cells for -reportcolumns
// and the template, orphan, and why -prune left it where it is (empty otherwise). It is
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

// The report, and the run's other files for scripts and monitoring (the
// summary and the metrics, see run_summary.h), which are checked, made and
// put in place alike; pcWhat names the file in messages ("Report file"),
// pcLowerWhat inside a sentence ("report file"). bReadableByAll: made with
// mode 0644 whatever the umask, the table and the replaced file (for a
// collector that runs as another user); otherwise no more readable than
// the table nor than the file it replaces.
class REPORT_FILE {
public:
    REPORT_FILE() = default;
    REPORT_FILE(const char* pcWhat, const char* pcLowerWhat, bool bReadableByAll)
        : m_pcWhat(pcWhat), m_pcLowerWhat(pcLowerWhat), m_bReadableByAll(bReadableByAll) {}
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

    // Writes the text as the file's whole content and puts it in place.
    // False after the message.
    bool bWriteText(const BATCH_RUN& stRun, const std::string& sText);

    // Whether bOpen made the file (and it was not yet put in place).
    bool bIsOpen() const { return m_pFile != nullptr && m_pFile->iFd() >= 0; }

    // Whether both were made for the same name in the same directory (one
    // would replace the other). False after the message when they were.
    bool bApartFrom(const BATCH_RUN& stRun, const REPORT_FILE& stOther) const;

private:
    const char* m_pcWhat = "Report file";
    const char* m_pcLowerWhat = "report file";
    bool m_bReadableByAll = false;
    std::string m_sPath;  // as given, for messages
    UNIQUE_FD m_fdDir;    // the report's directory
    std::string m_sName;  // its name there
    TEMP_NAMES m_stTempNames;
    std::unique_ptr<ATOMIC_FILE> m_pFile;  // the new report, until it is in place
};

#endif
