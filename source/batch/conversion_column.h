// The column behind a row's failed conversion: the generator's conversion
// message says neither the column nor the character, so the row gets one
// more line that does.
#ifndef VELMORA_BATCH_CONVERSION_COLUMN_H
#define VELMORA_BATCH_CONVERSION_COLUMN_H

#include <cstddef>
#include <string>

#include "batch/batch_run.h"
#include "profile/conversion.h"
#include "profile/latin1.h"

// The column whose cell the conversion failed on, from what the conversion
// stopped at: a character outside ISO-8859-1 or too long a text in the value
// of a parameter (not an ID, not an array element's value) whose cell in the
// row is not empty. False for every other failure, and for a value the
// template keeps (its cell is empty or no column names it).
bool bFindConversionColumn(const BATCH_RUN& stRun, std::size_t uiRow, const CONVERSION_FAILURE& stFailure,
                           std::size_t* puiColumn);

// The line that names the column and says what failed, without the line
// end; for a -secret column (bSecret) the character is shown as the
// column's marker, its place in the value kept.
std::string sConversionColumnLine(const std::string& sColumn, const CONVERSION_CHECK& tdCheck, bool bSecret = false);

// After the conversion of the row's document failed with stFailure: when a
// cell explains it, the line on the run sink's standard error (escaped, as
// the reports that quote a document).
void vExplainConversionFailure(const BATCH_RUN& stRun, std::size_t uiRow, const CONVERSION_FAILURE& stFailure);

#endif
