// The device table of a fleet (CSV: one header row, one row per phone) and
// the substitution of its cells into the template's bytes.
#ifndef VELMORA_DEVICE_TABLE_H
#define VELMORA_DEVICE_TABLE_H

#include <cstddef>
#include <string>
#include <vector>

// One record of the table: the line it starts on (1 is the first line of
// the file) and its fields, as UTF-8 text.
struct TABLE_ROW {
    long iLine = 0;
    std::vector<std::string> vCells;
};

struct DEVICE_TABLE {
    TABLE_ROW stHeader;             // the column names
    std::vector<TABLE_ROW> vRows;   // the phones, in table order
};

// Reads a table as RFC 4180 describes it: fields separated by commas,
// records by CRLF or LF; a field that starts with a double quote runs to the
// next lone double quote, and holds commas, line ends and doubled quotes ("")
// as text. The text is UTF-8, optionally after a byte-order mark. The first
// record is the header. Records that are entirely empty lines are skipped; the
// last record may end without a line end. Every record must have as many
// fields as the header.
// 0 with the table in *pstTable; -1 with *psError saying what is wrong and on
// which line ("line 7: ...").
int iParseDeviceTable(const char* pcText, std::size_t uiLen, DEVICE_TABLE* pstTable, std::string* psError);

// An attribute as written in a start tag of the template: its name as
// written (with any prefix) and the byte span of its value between the
// quotes, with the quote character.
struct RAW_ATTRIBUTE {
    std::string sName;
    std::size_t uiValueStart = 0;
    std::size_t uiValueEnd = 0;
    char cQuote = '"';
};

// A start tag of the template: the element's name as written and its
// attributes in the order written, namespace declarations left out (the XML
// library keeps those apart from the attributes).
struct RAW_ELEMENT {
    std::string sName;
    std::vector<RAW_ATTRIBUTE> vAttributes;
};

// Scans the bytes of a well-formed document in a single-byte encoding whose
// delimiters are ASCII (ISO-8859-1) and lists the start tags of the elements
// directly inside the first element of the root element, in document order:
// the parameters of a profile document when that element is Provider.
// Comments, processing instructions, CDATA sections and the document type
// declaration (with its internal subset) are passed over; elements that an
// entity reference would bring in are not in the bytes and so not listed,
// just as the tree keeps them apart. 0 on success; -1 with *psError when
// the bytes do not scan (they are then not a well-formed document).
int iScanParameterTags(const char* pcText, std::size_t uiLen, std::vector<RAW_ELEMENT>* pvElements,
                       std::string* psError);

// sUtf8 (valid UTF-8) as the text of an attribute value in an ISO-8859-1
// document, written so that the XML parser gives back exactly these
// characters: &, <, " and ' as entity references; tab, line feed and
// carriage return as character references (a parser would turn them into
// spaces, and the document keeps its line numbers); U+0080 to U+00FF as
// their single bytes; characters above U+00FF as character references, so
// that they reach the conversion and fail it as in any document. Other
// control characters are written as character references too, which XML
// 1.0 does not allow: such a document is refused by the parser, as any
// document would have to be that tried to carry them.
void vAppendAttributeText(const std::string& sUtf8, std::string* psOut);

// True when sText is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool bIsValidUtf8(const std::string& sText);

// One replacement of an attribute value of the template.
struct VALUE_REPLACEMENT {
    std::size_t uiValueStart = 0;  // the span of the value between its quotes
    std::size_t uiValueEnd = 0;
    const std::string* psText = nullptr;  // the new value, UTF-8
};

// The template's bytes with each span replaced by its escaped text; the
// replacements are sorted by position and do not overlap. *psDoc is
// overwritten (its storage is reused).
void vBuildRowDocument(const std::string& sTemplate, const std::vector<VALUE_REPLACEMENT>& vReplacements,
                       std::string* psDoc);

#endif
