// The device table reader.

#include "batch/device_table.h"

#include <algorithm>
#include <cstring>

#include "common/shown_text.h"
#include "common/utf8.h"

namespace {

// ---------------------------------------------------------------------------
// CSV

std::string sLine(long iLine) {
    return "line " + std::to_string(iLine) + ": ";
}

// Checks the whole text before it is split: valid UTF-8 and no NUL byte
// (which no file name and no document can carry). 0 with the number of
// lines in *piLines; -1 (NOT_UTF8_TABLE for bytes that are no UTF-8) with
// the message.
int iCheckTableText(const unsigned char* pc, std::size_t uiLen, long* piLines, std::string* psError) {
    long iLine = 1;
    for (std::size_t i = 0; i < uiLen;) {
        if (pc[i] == 0) {
            *psError = sLine(iLine) + "a NUL byte, which a table cannot hold";
            return -1;
        }
        unsigned long uiCode = 0;
        const std::size_t uiSeq = uiUtf8Sequence(pc + i, uiLen - i, &uiCode);
        if (uiSeq == 0) {
            *psError = sLine(iLine) + "not valid UTF-8 text (the table must be UTF-8)";
            return NOT_UTF8_TABLE;
        }
        if (pc[i] == '\n') ++iLine;
        i += uiSeq;
    }
    *piLines = iLine;
    return 0;
}

// The separator of a table written without -sep, from its header (its
// first line that is not empty; a blank row before the header holds the
// same separators), outside quoted fields: a comma when it holds one;
// otherwise a semicolon or a tab, whichever it holds; a comma when it holds
// neither (a table of one column). 0; -1 with the message when it holds
// both.
int iRecogniseSeparator(const unsigned char* pc, std::size_t uiLen, char* pcSeparator, std::string* psError) {
    long iLine = 1;
    std::size_t i = 0;
    while (i < uiLen && (pc[i] == '\n' || (pc[i] == '\r' && i + 1 < uiLen && pc[i + 1] == '\n'))) {
        if (pc[i] == '\n') ++iLine;
        ++i;
    }
    bool bComma = false, bSemicolon = false, bTab = false, bQuoted = false;
    for (; i < uiLen && (bQuoted || pc[i] != '\n'); ++i) {
        if (pc[i] == '"') bQuoted = !bQuoted;
        if (bQuoted) continue;
        bComma = bComma || pc[i] == ',';
        bSemicolon = bSemicolon || pc[i] == ';';
        bTab = bTab || pc[i] == '\t';
    }
    if (!bComma && bSemicolon && bTab) {
        *psError = sLine(iLine) +
                   "the header holds both ';' and tabs and no comma: say which separates the cells (-sep ';' or "
                   "-sep tab)";
        return -1;
    }
    *pcSeparator = bComma ? ',' : bSemicolon ? ';' : bTab ? '\t' : ',';
    return 0;
}

// How a separator is named in messages.
std::string sSeparatorName(char c) {
    return c == '\t' ? std::string("tab") : "'" + std::string(1, c) + "'";
}

// A first line "sep=C" declares the separator: *puiSkip is its length with
// its line end (0 when there is none). 0; -1 with the message when it
// declares no separator a table may have or disagrees with *pcSeparator
// (given by -sep), which it sets otherwise.
int iReadSeparatorLine(const unsigned char* pc, std::size_t uiLen, char* pcSeparator, std::size_t* puiSkip,
                       std::string* psError) {
    *puiSkip = 0;
    if (uiLen < 5 || std::memcmp(pc, "sep=", 4) != 0) return 0;
    std::size_t uiEnd = 4;
    while (uiEnd < uiLen && pc[uiEnd] != '\n') ++uiEnd;
    std::size_t uiText = uiEnd;
    if (uiText > 4 && pc[uiText - 1] == '\r') --uiText;
    if (uiText != 5) return 0;  // a header that starts so, not the declaration
    const char cDeclared = static_cast<char>(pc[4]);
    if (cDeclared != ',' && cDeclared != ';' && cDeclared != '\t') {
        *psError = sLine(1) + "the line 'sep=" + sShownText(&cDeclared, 1, SHOWN_BREAKS::ESCAPED) +
                   "' declares a separator other than ',', ';' or tab";
        return -1;
    }
    if (*pcSeparator != 0 && *pcSeparator != cDeclared) {
        *psError = sLine(1) + "the line 'sep=" + sShownText(&cDeclared, 1, SHOWN_BREAKS::ESCAPED) +
                   "' declares the separator " + sSeparatorName(cDeclared) + ", but -sep gives " +
                   sSeparatorName(*pcSeparator);
        return -1;
    }
    *pcSeparator = cDeclared;
    *puiSkip = uiEnd < uiLen ? uiEnd + 1 : uiEnd;
    return 0;
}

}  // namespace

std::string sShownTableText(const char* pcText, std::size_t uiLen) {
    return sShownText(pcText, uiLen, SHOWN_BREAKS::ESCAPED);
}

bool bIsValidUtf8(const std::string& sText) {
    const auto* pc = reinterpret_cast<const unsigned char*>(sText.data());
    for (std::size_t i = 0; i < sText.size();) {
        unsigned long uiCode = 0;
        const std::size_t uiSeq = uiUtf8Sequence(pc + i, sText.size() - i, &uiCode);
        if (uiSeq == 0) return false;
        i += uiSeq;
    }
    return true;
}

namespace {

// Where the reading of a table's records stands: the text, with the cells
// written over it (see iParseDeviceTable), the reading position (i), the
// writing position (w) and the line of the reading position.
struct CSV_CURSOR {
    unsigned char* pc = nullptr;
    std::size_t uiLen = 0;
    unsigned char cSep = ',';
    std::size_t i = 0;
    std::size_t w = 0;
    long iLine = 1;
};

// A field that starts with a double quote, from that quote: its text
// written at w. The positions are kept in locals while the bytes are
// written (a write through the text's bytes could otherwise be taken to
// change them). False with the message.
bool bReadQuotedField(CSV_CURSOR* pstCsv, std::string* psError) {
    unsigned char* const pc = pstCsv->pc;
    const std::size_t uiLen = pstCsv->uiLen;
    std::size_t i = pstCsv->i, w = pstCsv->w;
    long iLine = pstCsv->iLine;
    const long iFieldLine = iLine;
    ++i;
    bool bClosed = false;
    while (i < uiLen) {
        if (pc[i] == '"') {
            if (i + 1 < uiLen && pc[i + 1] == '"') {
                pc[w++] = '"';
                i += 2;
                continue;
            }
            ++i;
            bClosed = true;
            break;
        }
        if (pc[i] == '\n') ++iLine;
        pc[w++] = pc[i++];
    }
    pstCsv->i = i;
    pstCsv->w = w;
    pstCsv->iLine = iLine;
    if (!bClosed) {
        *psError = sLine(iFieldLine) + "a field that starts with a double quote has no closing one";
        return false;
    }
    if (i < uiLen && pc[i] != pstCsv->cSep && pc[i] != '\n' && !(pc[i] == '\r' && i + 1 < uiLen && pc[i + 1] == '\n')) {
        *psError = sLine(iLine) +
                   "text after the closing double quote of a field (a double quote inside a quoted field is "
                   "written twice)";
        return false;
    }
    return true;
}

// A field that does not start with a double quote: its text written at w.
// False with the message.
bool bReadPlainField(CSV_CURSOR* pstCsv, std::string* psError) {
    unsigned char* const pc = pstCsv->pc;
    const std::size_t uiLen = pstCsv->uiLen;
    const unsigned char cSep = pstCsv->cSep;
    std::size_t i = pstCsv->i, w = pstCsv->w;
    bool bRead = true;
    while (i < uiLen && pc[i] != cSep && pc[i] != '\n') {
        if (pc[i] == '\r') {
            if (i + 1 < uiLen && pc[i + 1] == '\n') break;
            *psError = sLine(pstCsv->iLine) + "a carriage return that does not end a line (quote the field)";
            bRead = false;
            break;
        }
        if (pc[i] == '"') {
            *psError = sLine(pstCsv->iLine) +
                       "a double quote inside a field that does not start with one (quote the whole field and "
                       "write the double quote twice)";
            bRead = false;
            break;
        }
        pc[w++] = pc[i++];
    }
    pstCsv->i = i;
    pstCsv->w = w;
    return bRead;
}

// A record, from a reading position that is not at an empty line: the
// start of each field in *pvStarts, its text and zero byte at w, the number
// of fields in *puiFields; the reading position after its line end. False
// with the message.
bool bReadRecord(CSV_CURSOR* pstCsv, std::vector<std::uint32_t>* pvStarts, std::size_t* puiFields,
                 std::string* psError) {
    unsigned char* const pc = pstCsv->pc;
    const std::size_t uiLen = pstCsv->uiLen;
    std::size_t uiFields = 0;
    bool bRecordEnds = false;
    while (!bRecordEnds) {
        pvStarts->push_back(static_cast<std::uint32_t>(pstCsv->w));
        ++uiFields;
        const bool bRead = pstCsv->i < uiLen && pc[pstCsv->i] == '"' ? bReadQuotedField(pstCsv, psError)
                                                                      : bReadPlainField(pstCsv, psError);
        if (!bRead) return false;
        std::size_t& i = pstCsv->i;
        if (i >= uiLen) {
            bRecordEnds = true;
        } else if (pc[i] == pstCsv->cSep) {
            ++i;
        } else {
            i += pc[i] == '\r' ? 2 : 1;
            ++pstCsv->iLine;
            bRecordEnds = true;
        }
        pc[pstCsv->w++] = '\0';
    }
    *puiFields = uiFields;
    return true;
}

// The header just read, of uiFields fields from line iRecordLine, taken as
// the table's: its columns, and room for every row to come, without the
// doubling of a growing vector: no more rows than lines left (of iLines),
// nor than the bytes left could hold with a separator after each field.
void vTakeHeader(const CSV_CURSOR& stCsv, std::size_t uiFields, long iRecordLine, long iLines,
                 DEVICE_TABLE* pstTable) {
    std::vector<std::uint32_t>& vStarts = pstTable->vStarts;
    pstTable->uiColumns = uiFields;
    pstTable->iHeaderLine = iRecordLine;
    // Empty cells at the end of the header name no column.
    pstTable->uiNamedColumns = uiFields;
    while (pstTable->uiNamedColumns > 0 && stCsv.pc[vStarts[pstTable->uiNamedColumns - 1]] == '\0')
        --pstTable->uiNamedColumns;
    const std::size_t uiRowsLeft =
        std::min(static_cast<std::size_t>(iLines - stCsv.iLine + 1), (stCsv.uiLen - stCsv.i) / uiFields + 1);
    vStarts.reserve(uiFields * (uiRowsLeft + 1));
    pstTable->vLines.vNumbers.reserve(uiRowsLeft);
}

}  // namespace

// The cells are written into the text's own buffer as it is read: a cell's
// text and its zero byte are never longer than the field as written and its
// separator (the quotes and doubled quotes of a quoted field take more room
// than their text), so the writing position (w) never passes the reading
// one (i), and a separator is read before the zero byte takes its place.
// Only the last field, when the table ends without a line end, has no
// separator: one byte is added after the text for its zero byte.
int iParseDeviceTable(std::string* psText, DEVICE_TABLE* pstTable, std::string* psError, char cSeparator) {
    *pstTable = DEVICE_TABLE();
    std::string& sBuf = pstTable->sCells;
    sBuf.swap(*psText);
    const std::size_t uiLen = sBuf.size();
    if (uiLen > MAX_TABLE_BYTES) {
        *psError = "4 GiB or more: too large for one run (split its rows into several tables, one run each)";
        return -1;
    }
    CSV_CURSOR stCsv;
    long iLines = 0;
    {
        const auto* pcText = reinterpret_cast<const unsigned char*>(sBuf.data());
        if (uiLen >= 3 && pcText[0] == 0xEF && pcText[1] == 0xBB && pcText[2] == 0xBF) stCsv.i = 3;
        const int iText = iCheckTableText(pcText + stCsv.i, uiLen - stCsv.i, &iLines, psError);
        if (iText != 0) return iText;
        std::size_t uiSkip = 0;
        if (iReadSeparatorLine(pcText + stCsv.i, uiLen - stCsv.i, &cSeparator, &uiSkip, psError) != 0) return -1;
        if (uiSkip > 0) {
            stCsv.i += uiSkip;
            stCsv.iLine = 2;
        }
        if (cSeparator == 0 && iRecogniseSeparator(pcText + stCsv.i, uiLen - stCsv.i, &cSeparator, psError) != 0)
            return -1;
    }
    pstTable->cSeparator = cSeparator;
    stCsv.cSep = static_cast<unsigned char>(cSeparator);
    sBuf.push_back('\0');
    stCsv.pc = reinterpret_cast<unsigned char*>(&sBuf[0]);
    stCsv.uiLen = uiLen;
    const unsigned char* const pc = stCsv.pc;
    std::vector<std::uint32_t>& vStarts = pstTable->vStarts;

    bool bHaveHeader = false;
    while (stCsv.i < uiLen) {
        // An entirely empty line between records is not a record.
        const std::size_t i = stCsv.i;
        if (pc[i] == '\n' || (pc[i] == '\r' && i + 1 < uiLen && pc[i + 1] == '\n')) {
            stCsv.i += pc[i] == '\r' ? 2 : 1;
            ++stCsv.iLine;
            continue;
        }
        const long iRecordLine = stCsv.iLine;
        const std::size_t uiRecordStart = stCsv.w;
        std::size_t uiFields = 0;
        if (!bReadRecord(&stCsv, &vStarts, &uiFields, psError)) return -1;
        // A blank row as spreadsheets save one (",,,"): every cell empty.
        // It is skipped like an empty line. (A single empty field is an
        // empty line, or a quoted empty cell that names an empty output.)
        if (uiFields > 1 && stCsv.w - uiRecordStart == uiFields) {
            vStarts.resize(vStarts.size() - uiFields);
            stCsv.w = uiRecordStart;
            continue;
        }
        if (!bHaveHeader) {
            bHaveHeader = true;
            vTakeHeader(stCsv, uiFields, iRecordLine, iLines, pstTable);
        } else {
            if (uiFields != pstTable->uiColumns) {
                *psError = sLine(iRecordLine) + std::to_string(uiFields) + " fields where the header on line " +
                           std::to_string(pstTable->iHeaderLine) + " has " + std::to_string(pstTable->uiColumns);
                return -1;
            }
            pstTable->vLines.vNumbers.push_back(static_cast<std::uint32_t>(iRecordLine));
        }
    }
    if (!bHaveHeader) {
        *psError = "the table is empty: its first line must name the columns";
        return -1;
    }
    sBuf.resize(stCsv.w);
    return 0;
}
