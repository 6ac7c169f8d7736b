// The device table reader.

#include "batch/device_table.h"

#include <algorithm>

#include "common/utf8.h"

namespace {

// ---------------------------------------------------------------------------
// CSV

std::string sLine(long iLine) {
    return "line " + std::to_string(iLine) + ": ";
}

// Checks the whole text before it is split: valid UTF-8 and no NUL byte
// (which no file name and no document can carry). 0 with the number of
// lines in *piLines; -1 with the message.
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
            return -1;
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

}  // namespace

std::string sShownTableText(const char* pcText, std::size_t uiLen) {
    static const char acHex[] = "0123456789abcdef";
    const auto* pc = reinterpret_cast<const unsigned char*>(pcText);
    std::string sOut;
    sOut.reserve(uiLen);
    auto vEscape = [&sOut](unsigned char c) {
        sOut += "\\x";
        sOut += acHex[c >> 4];
        sOut += acHex[c & 0x0F];
    };
    for (std::size_t i = 0; i < uiLen;) {
        if (pc[i] < 0x80) {
            if (pc[i] < 0x20 || pc[i] == 0x7F)
                vEscape(pc[i]);
            else
                sOut += static_cast<char>(pc[i]);
            ++i;
            continue;
        }
        unsigned long uiCode = 0;
        const std::size_t uiSeq = uiUtf8Sequence(pc + i, uiLen - i, &uiCode);
        if (uiSeq == 0 || uiCode <= 0x9F) {
            // A byte that is no UTF-8 (a name from the command line may
            // hold one), or U+0080 to U+009F.
            const std::size_t uiBytes = uiSeq == 0 ? 1 : uiSeq;
            for (std::size_t j = 0; j < uiBytes; ++j) vEscape(pc[i + j]);
            i += uiBytes;
        } else {
            sOut.append(pcText + i, uiSeq);
            i += uiSeq;
        }
    }
    return sOut;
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
    std::size_t i = 0;
    long iLines = 0;
    {
        const auto* pcText = reinterpret_cast<const unsigned char*>(sBuf.data());
        if (uiLen >= 3 && pcText[0] == 0xEF && pcText[1] == 0xBB && pcText[2] == 0xBF) i = 3;
        if (iCheckTableText(pcText + i, uiLen - i, &iLines, psError) != 0) return -1;
        if (cSeparator == 0 && iRecogniseSeparator(pcText + i, uiLen - i, &cSeparator, psError) != 0) return -1;
    }
    pstTable->cSeparator = cSeparator;
    const unsigned char cSep = static_cast<unsigned char>(cSeparator);
    sBuf.push_back('\0');
    auto* pc = reinterpret_cast<unsigned char*>(&sBuf[0]);
    std::vector<std::uint32_t>& vStarts = pstTable->vStarts;
    std::size_t w = 0;

    bool bHaveHeader = false;
    long iLine = 1;
    while (i < uiLen) {
        // An entirely empty line between records is not a record.
        if (pc[i] == '\n' || (pc[i] == '\r' && i + 1 < uiLen && pc[i + 1] == '\n')) {
            i += pc[i] == '\r' ? 2 : 1;
            ++iLine;
            continue;
        }
        const long iRecordLine = iLine;
        const std::size_t uiRecordStart = w;
        std::size_t uiFields = 0;
        bool bRecordEnds = false;
        while (!bRecordEnds) {
            vStarts.push_back(static_cast<std::uint32_t>(w));
            ++uiFields;
            if (i < uiLen && pc[i] == '"') {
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
                if (!bClosed) {
                    *psError = sLine(iFieldLine) + "a field that starts with a double quote has no closing one";
                    return -1;
                }
                if (i < uiLen && pc[i] != cSep && pc[i] != '\n' &&
                    !(pc[i] == '\r' && i + 1 < uiLen && pc[i + 1] == '\n')) {
                    *psError = sLine(iLine) +
                               "text after the closing double quote of a field (a double quote inside a "
                               "quoted field is written twice)";
                    return -1;
                }
            } else {
                while (i < uiLen && pc[i] != cSep && pc[i] != '\n') {
                    if (pc[i] == '\r') {
                        if (i + 1 < uiLen && pc[i + 1] == '\n') break;
                        *psError = sLine(iLine) + "a carriage return that does not end a line (quote the field)";
                        return -1;
                    }
                    if (pc[i] == '"') {
                        *psError = sLine(iLine) +
                                   "a double quote inside a field that does not start with one (quote the "
                                   "whole field and write the double quote twice)";
                        return -1;
                    }
                    pc[w++] = pc[i++];
                }
            }
            if (i >= uiLen) {
                bRecordEnds = true;
            } else if (pc[i] == cSep) {
                ++i;
            } else {
                i += pc[i] == '\r' ? 2 : 1;
                ++iLine;
                bRecordEnds = true;
            }
            pc[w++] = '\0';
        }
        // A blank row as spreadsheets save one (",,,"): every cell empty.
        // It is skipped like an empty line. (A single empty field is an
        // empty line, or a quoted empty cell that names an empty output.)
        if (uiFields > 1 && w - uiRecordStart == uiFields) {
            vStarts.resize(vStarts.size() - uiFields);
            w = uiRecordStart;
            continue;
        }
        if (!bHaveHeader) {
            bHaveHeader = true;
            pstTable->uiColumns = uiFields;
            pstTable->iHeaderLine = iRecordLine;
            // Empty cells at the end of the header name no column.
            pstTable->uiNamedColumns = uiFields;
            while (pstTable->uiNamedColumns > 0 && pc[vStarts[pstTable->uiNamedColumns - 1]] == '\0')
                --pstTable->uiNamedColumns;
            // Room for every row to come, without the doubling of a growing
            // vector: no more rows than lines left, nor than the bytes left
            // could hold with a separator after each field.
            const std::size_t uiRowsLeft =
                std::min(static_cast<std::size_t>(iLines - iLine + 1), (uiLen - i) / uiFields + 1);
            vStarts.reserve(uiFields * (uiRowsLeft + 1));
            pstTable->vLines.vNumbers.reserve(uiRowsLeft);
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
    sBuf.resize(w);
    return 0;
}

