// The columns the command line names (-required, -unique, -ignore) and the
// checks of the phones' rows against them, with the MAC address column that
// is always required and unique, before anything is written.
#ifndef VELMORA_BATCH_COLUMN_CHECKS_H
#define VELMORA_BATCH_COLUMN_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch_run.h"

// The column of a phone's MAC address parameter, always required and unique
// when the table has it.
constexpr const char* MAC_COLUMN = "MAC_ADDRESS";

// At most this many violations are printed, then how many more there are.
constexpr std::size_t MAX_SHOWN_VIOLATIONS = 10;

// The problems of one phase of the checks before anything is written (the
// header and its columns; the identities; the outputs): every problem of the
// phase is found, the first MAX_SHOWN_VIOLATIONS printed and the others
// counted, so that one run names what there is to fix.
class PHASE_PROBLEMS {
public:
    explicit PHASE_PROBLEMS(const BATCH_RUN& stRun) : m_stRun(stRun) {}
    ~PHASE_PROBLEMS() { vStopHiding(); }
    PHASE_PROBLEMS(const PHASE_PROBLEMS&) = delete;
    PHASE_PROBLEMS& operator=(const PHASE_PROBLEMS&) = delete;

    // One more problem: whether its lines are to be printed.
    bool bShow() { return ++m_uiCount <= MAX_SHOWN_VIOLATIONS; }
    // Around a check that prints its problem itself: what it prints is
    // dropped once MAX_SHOWN_VIOLATIONS are shown, and a problem is counted.
    void vBeforeCheck();
    void vAfterCheck(bool bGood);
    std::size_t uiCount() const { return m_uiCount; }
    // The line that counts the problems not shown; false when there was any
    // problem.
    bool bEnd();

private:
    void vStopHiding();
    const BATCH_RUN& m_stRun;
    std::size_t m_uiCount = 0;
    bool m_bHiding = false;
    std::string m_sHidden;
};

// Adds the column names of one option's value (one name, or several
// separated by commas) to *pvNames, each name once; false when a name is
// empty (nothing is added then).
bool bAddColumnNames(const char* pcValue, std::vector<std::string>* pvNames);

// The six bytes the generator writes for a MAC address cell (UTF-8), as one
// number: the cell as the conversion reads it, put through the generator's
// own MAC address record. False when the conversion would refuse the cell (a
// character outside ISO-8859-1).
bool bMacAddressBytes(const char* pcCell, std::size_t uiLen, std::uint64_t* puiBytes);

// Every name that -required, -unique, -ignore or -reportcolumns gives must
// be a column the header names, and "output" cannot be ignored; sets
// vbIgnoredColumns (the ignored columns and the unnamed ones at the
// header's end) and vuiReportColumns. False after a message for each
// problem, counted in *pstProblems.
bool bResolveColumnRules(BATCH_RUN* pstRun, const std::vector<std::string>& vHeader, PHASE_PROBLEMS* pstProblems);

// What is printed in place of a secret value of the column or parameter
// sName: "<secret NAME>", the name shown as table text. It holds no quote,
// so that no value printed in quotes can look like it.
std::string sSecretMarker(const std::string& sName);

// Every name -secret gives must be a column of the header or a parameter of
// the template (vParams: the names of the elements inside Provider), and
// not "output", which every message names; sets vSecrets and
// vbSecretColumns. False after a message for each problem, counted in
// *pstProblems.
bool bResolveSecretNames(BATCH_RUN* pstRun, const std::vector<std::string>& vHeader,
                         const std::vector<std::string>& vParams, PHASE_PROBLEMS* pstProblems);

// The phones' rows against the rules: a required column's cell is not
// empty, a unique column's non-empty cells differ (MAC addresses as the
// bytes the generator makes of them). False after a line for each
// violation, in table order (at most MAX_SHOWN_VIOLATIONS, then one line
// with the number of the others); the values of a -secret column are
// shown as its marker. Linear in the rows (hash sets) but for
// the sort of the violations.
bool bCheckColumnRules(const BATCH_RUN& stRun, const std::vector<std::string>& vHeader);

// After a row failed: when its MAC address cell is written with dashes or
// without separators, a line on standard error that names the table's line
// and column and the form the profiles take (six colon-separated pairs).
void vHintMacForm(const BATCH_RUN& stRun, std::size_t uiRow);

#endif
