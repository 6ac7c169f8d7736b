// The column behind a row's failed conversion: the generator's conversion
// message says neither the column nor the character, so the row gets one
// more line that does.
#ifndef VELMORA_BATCH_CONVERSION_COLUMN_H
#define VELMORA_BATCH_CONVERSION_COLUMN_H

#include <cstddef>
#include <string>

#include <libxml/tree.h>

#include "batch/batch_run.h"
#include "profile/latin1.h"

// The first text the conversion of the document fails on, walked in the
// conversion's order (the parameters in document order; of a symbolic
// parameter its ID before its value; of an array its elements' values): the
// column whose cell it is in *puiColumn, with what the conversion runs into
// in *ptdCheck. False when the conversion fails on no text, or on one that
// is no cell of the row: an ID, an array element, a value the template
// keeps (its cell is empty or no column names it).
bool bFindConversionColumn(const BATCH_RUN& stRun, std::size_t uiRow, const xmlDoc* xDoc, std::size_t* puiColumn,
                           CONVERSION_CHECK* ptdCheck);

// The line that names the column and says what failed, without the line end.
std::string sConversionColumnLine(const std::string& sColumn, const CONVERSION_CHECK& tdCheck);

// After the conversion of the row's document failed: when the last line the
// row printed on standard error (in the captured output chunks sCaptured) is
// the conversion's message and a cell explains it, the line on standard
// error (escaped, as the reports that quote a document).
void vExplainConversionFailure(const BATCH_RUN& stRun, std::size_t uiRow, const xmlDoc* xDoc,
                               const std::string& sCaptured);

#endif
