// The column behind a row's failed conversion.

#include "batch/conversion_column.h"

#include <cstdio>

#include "batch/column_checks.h"
#include "profile/record_encoder.h"
#include "xml/report_escaping.h"

// Traces a failed conversion back to the table cell that caused it and prints a line naming the
// column. The failure's parameter index is matched against the column map of the row's own
// template; when no cell explains the failure, nothing is printed. The text of the line is built
// separately from the search and masks a secret character.
bool bFindConversionColumn(const BATCH_RUN& stRun, std::size_t uiRow, const CONVERSION_FAILURE& stFailure,
                           std::size_t* puiColumn) {
    using CHECK = CONVERSION_FAILURE::CHECK;
    if (stFailure.eCheck != CHECK::CHARACTER && stFailure.eCheck != CHECK::LENGTH) return false;
    if (stFailure.bArrayElement || stFailure.sAttribute != "value") return false;  // no column's
    // The parameter's value: a cell when a column names the parameter and
    // the row's cell is not empty.
    const COLUMN_MAP& stColumns = stRowTemplate(stRun, uiRow).stColumns;
    for (const std::size_t uiCol : stColumns.vParamColumns) {
        if (stColumns.vParamIndex[uiCol] != stFailure.uiParameter) continue;
        // The column is the right one, but an empty cell leaves the template's value in place, so
        // the fault is not the table's and the search ends.
        if (stRun.stRows.uiCellLen(uiRow, uiCol) == 0) return false;
        *puiColumn = uiCol;
        return true;
    }
    return false;
}

std::string sConversionColumnLine(const std::string& sColumn, const CONVERSION_CHECK& tdCheck, bool bSecret) {
    char acWhat[160];
    if (tdCheck.eFault == CONVERSION_FAULT::CHARACTER) {
        // A secret value's character is not named, only its place.
        char acCode[16];
        // Pads to at least four digits: 0x20AC gives "U+20AC" and 0xA gives "U+000A".
        std::snprintf(acCode, sizeof acCode, "U+%04lX", tdCheck.ulCode);
        const std::string sCharacter = bSecret ? sSecretMarker(sColumn) : acCode;
        std::snprintf(acWhat, sizeof acWhat,
                      "the character %s (character %zu of the value) is not in ISO-8859-1, the only "
                      "characters a profile can hold",
                      sCharacter.c_str(), tdCheck.uiPosition);
    } else {
        std::snprintf(acWhat, sizeof acWhat, "the value has %zu characters; at most %u fit in a profile",
                      tdCheck.uiChars, static_cast<unsigned>(MAX_TEXT_LEN));
    }
    return "Column '" + sColumn + "': " + acWhat;
}

void vExplainConversionFailure(const BATCH_RUN& stRun, std::size_t uiRow, const CONVERSION_FAILURE& stFailure) {
    std::size_t uiColumn = 0;
    if (!bFindConversionColumn(stRun, uiRow, stFailure, &uiColumn)) return;
    const std::string sColumn(stRun.stRows.pcHeader(uiColumn), stRun.stRows.uiHeaderLen(uiColumn));
    // The secret flag is looked up by column index, with a missing entry taken as not secret, so
    // the secret names must be resolved before this runs.
    const bool bSecret = uiColumn < stRun.vbSecretColumns.size() && stRun.vbSecretColumns[uiColumn];
    vReportEscaped(stRun.sink(), "%s\n", sConversionColumnLine(sColumn, stFailure.stText, bSecret).c_str());
}
