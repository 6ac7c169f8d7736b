// The device table of a fleet (CSV: one header row, one row per phone).
#ifndef VELMORA_DEVICE_TABLE_H
#define VELMORA_DEVICE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The line numbers of the phones' rows, kept in 32 bits each (a table is
// refused before a line number could exceed them), read as long.
struct TABLE_LINES {
    std::vector<std::uint32_t> vNumbers;

    long operator[](std::size_t uiRow) const { return static_cast<long>(vNumbers[uiRow]); }
    std::size_t size() const { return vNumbers.size(); }
};

// A device table as read, in a few large blocks of memory whatever the
// number of rows: every cell, UTF-8 text followed by a zero byte, in the
// buffer the table's text was read into (the cells take the place of the
// text as it is read, so the two are never held at once); where each cell
// starts in it, the header's cells first and then the phones' rows; and the
// line each row starts on (1 is the first line of the file).
struct DEVICE_TABLE {
    std::string sCells;
    std::vector<std::uint32_t> vStarts;
    std::size_t uiColumns = 0;
    // The columns up to the last one the header names: empty header cells
    // at its end (as spreadsheets export them) name no column, and their
    // cells are not looked at.
    std::size_t uiNamedColumns = 0;
    char cSeparator = ',';  // the separator of the cells, as given or recognised
    long iHeaderLine = 0;
    TABLE_LINES vLines;  // the phones' rows, in table order

    // The number of phones (rows after the header).
    std::size_t uiCount() const { return vLines.size(); }
    // A column's name, and the cell of a phone's row in that column, with
    // their lengths in bytes (without the zero byte).
    const char* pcHeader(std::size_t uiCol) const { return pcAt(uiCol); }
    std::size_t uiHeaderLen(std::size_t uiCol) const { return uiLenAt(uiCol); }
    const char* pcCell(std::size_t uiRow, std::size_t uiCol) const { return pcAt((uiRow + 1) * uiColumns + uiCol); }
    std::size_t uiCellLen(std::size_t uiRow, std::size_t uiCol) const {
        return uiLenAt((uiRow + 1) * uiColumns + uiCol);
    }

private:
    const char* pcAt(std::size_t uiAt) const { return sCells.data() + vStarts[uiAt]; }
    std::size_t uiLenAt(std::size_t uiAt) const {
        const std::size_t uiEnd = uiAt + 1 < vStarts.size() ? vStarts[uiAt + 1] : sCells.size();
        return uiEnd - vStarts[uiAt] - 1;
    }
};

// The largest table: the offsets of the cells and the line numbers of the
// records are kept in 32 bits, and neither exceeds the length of the text.
constexpr std::size_t MAX_TABLE_BYTES = 0xFFFFFFFFu;

// Reads a table as RFC 4180 describes it: fields separated by commas (or by
// cSeparator: ';' or a tab), records by CRLF or LF; a field that starts with
// a double quote runs to the next lone double quote, and holds separators,
// line ends and doubled quotes ("") as text. The text is UTF-8, optionally
// after a byte-order mark. The first record is the header. Records that are
// entirely empty lines are skipped, and so are blank rows (two or more
// fields, all empty, as spreadsheets save an empty row: ",,,"); the last
// record may end without a line end. Every record must have as many fields
// as the header. A text of 4 GiB or more is refused (the table keeps its
// offsets and line numbers in 32 bits).
// With cSeparator 0 the separator is recognised from the header (the first
// line that holds more than separators), outside quoted fields: a comma
// when it holds one; otherwise ';' or a tab, whichever it holds; a comma
// when it holds neither. A header with both ';' and tabs and no comma is
// refused (the separator must then be given).
// A first line "sep=C" (as a spreadsheet writes it, C one of ',', ';' or a
// tab) declares the separator and is no record; with cSeparator given, the
// two must agree.
// The text is taken from *psText (which is left empty) and its buffer
// becomes the table's cells.
// 0 with the table in *pstTable; -1 with *psError saying what is wrong and on
// which line ("line 7: ..."), and *pstTable holding nothing of use;
// NOT_UTF8_TABLE likewise when the text is not UTF-8.
constexpr int NOT_UTF8_TABLE = -2;
int iParseDeviceTable(std::string* psText, DEVICE_TABLE* pstTable, std::string* psError, char cSeparator = 0);

// Table text as messages show it: control characters (C0 including tab and
// line feed, DEL, and U+0080 to U+009F) and bytes that are no UTF-8 as
// \xhh, each byte, so that a cell or a name cannot drive the terminal or
// break a message's line; everything else as it is.
std::string sShownTableText(const char* pcText, std::size_t uiLen);

// True when sText is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool bIsValidUtf8(const std::string& sText);

#endif
