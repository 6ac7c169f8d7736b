// "-output PATTERN": each row's output path made from its cells, in place
// of an output column, and the file names such a pattern can make.
#ifndef VELMORA_BATCH_OUTPUT_PATTERN_H
#define VELMORA_BATCH_OUTPUT_PATTERN_H

#include <cstddef>
#include <string>
#include <vector>

#include "batch/batch_run.h"

// The pattern read against the table's header: {COLUMN} names a column the
// header names, a MAC form (hex, HEX, colons) follows only the MAC address
// column, {{ and }} are literal braces, any other brace is refused; and
// the table has no output column besides, and no -secret column is in the
// pattern (output paths are named in every message). False after the
// message.
bool bParseOutputPattern(const BATCH_RUN& stRun, const std::vector<std::string>& vHeader,
                         std::vector<PATTERN_PART>* pvParts);

// Every row's output path made by the pattern (stRun.sMadeOutputs): a cell
// that is empty, "." or "..", or holds "/" or a control character, or a
// MAC address that the generator would refuse, refuses the run with its
// line and column; every such cell is named (ten, then their count). False
// after the messages.
bool bMakePatternOutputs(BATCH_RUN* pstRun);

// Whether the file name pcName could have been made by the pattern's last
// part (after its last '/'): the literal text as it is, a text field as
// any cell that may be a name, a MAC form as twelve hex digits (or six
// pairs with colons) in its case.
bool bPatternCouldName(const std::vector<PATTERN_PART>& vParts, const char* pcName);

#endif
