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
// header's end) and vuiReportColumns. False after the message.
bool bResolveColumnRules(BATCH_RUN* pstRun, const std::vector<std::string>& vHeader);

// What is printed in place of a secret value of the column or parameter
// sName: "<secret NAME>", the name shown as table text. It holds no quote,
// so that no value printed in quotes can look like it.
std::string sSecretMarker(const std::string& sName);

// Every name -secret gives must be a column of the header or a parameter of
// the template (vParams: the names of the elements inside Provider), and
// not "output", which every message names; sets vSecrets and
// vbSecretColumns. False after the message.
bool bResolveSecretNames(BATCH_RUN* pstRun, const std::vector<std::string>& vHeader,
                         const std::vector<std::string>& vParams);

// The phones' rows against the rules: a required column's cell is not
// empty, a unique column's non-empty cells differ (MAC addresses as the
// bytes the generator makes of them). False after a line for each
// violation, in table order (at most MAX_SHOWN_VIOLATIONS, then one line
// with the number of the others); the values of a -secret column are
// shown as its marker. Linear in the rows (hash sets) but for
// the sort of the violations.
bool bCheckColumnRules(const BATCH_RUN& stRun, const std::vector<std::string>& vHeader);

#endif
