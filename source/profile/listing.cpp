// The listing of decoded records, for people.

#include "profile/listing.h"

#include <new>

#include "profile/record_text.h"
#include "profile/record_encoder.h"

namespace {

// Turns decoded records into aligned text lines: each record is first reduced to four display
// strings, which are then padded into columns behind a hexadecimal offset of at least six digits.
// An array parameter's line is followed by one line per element. The listing can be built whole,
// or in parts as header, then records, then footer; both ways go through the same functions, so
// their lines agree.
constexpr std::size_t KIND_COLUMN = 17;
constexpr std::size_t NAME_COLUMN = 22;
constexpr std::size_t CLASS_COLUMN = 11;

// Bytes as a person can read them on any terminal: printable ASCII as it
// is, backslash and double quote escaped, every other byte as \xhh (always
// two digits). Texts are quoted; names are not, except an empty one.
std::string sShown(const std::string& s, bool bQuoted) {
    // An empty name would otherwise leave its column blank, so it is shown as a pair of quotes in
    // both modes.
    if (s.empty()) return "\"\"";
    std::string sOut = bQuoted ? "\"" : "";
    for (const char c : s) {
        const BYTE b = static_cast<BYTE>(c);
        // A space stays as it is only inside quotes. In a bare name it becomes \x20, so it cannot
        // be mistaken for column padding.
        const bool bPlain = b < 0x7F && (bQuoted ? b >= 0x20 : b > 0x20);
        if (c == '\\' || c == '"') {
            sOut += '\\';
            sOut += c;
        } else if (bPlain) {
            sOut += c;
        } else {
            sOut += sPrintf("\\x%02x", b);
        }
    }
    if (bQuoted) sOut += '"';
    return sOut;
}

std::string sColumn(const std::string& s, std::size_t uiWidth) {
    // At least one space follows even a text that fills or exceeds its column: with width 11, a
    // text of 7 characters gets 4 spaces and one of 10 or more gets 1.
    return s + std::string(s.size() + 1 < uiWidth ? uiWidth - s.size() : 1, ' ');
}

// The value column of a parameter or an array element.
std::string sTypedValue(const DECODED_RECORD& td) {
    switch (td.bValueTag) {
        case BOOLEAN_TAG:
            return sPrintf("%u", td.uiValue);
        case INTEGER_TAG:
            return sPrintf("%u (0x%08x)", td.uiValue, td.uiValue);
        case STRING_TAG:
            return sShown(td.sText, true);
        // Arrays end up here. Only their size is shown, because the elements get lines of their
        // own.
        default:
            return sPrintf("%zu element%s", td.vElements.size(), td.vElements.size() == 1 ? "" : "s");
    }
}

std::string sLine(std::size_t uiOffset, const LISTED_FIELDS& stFields) {
    return sPrintf("%06zx  ", uiOffset) + sListedColumns(stFields) + "\n";
}

std::string sRecordLines(const DECODED_RECORD& td) {
    std::string sLines = sLine(td.uiOffset, stListedRecord(td));
    for (const DECODED_RECORD& tdElem : td.vElements) sLines += sLine(tdElem.uiOffset, stListedElement(tdElem));
    return sLines;
}

}  // namespace

LISTED_FIELDS stListedRecord(const DECODED_RECORD& td) {
    switch (td.bTag) {
        case VERSION_TAG:
            return {"version", "", "", sShown(td.sText, true)};
        case ACT_CODE_TAG:
            return {"activation-code", "", "", sShown(td.sText, true)};
        case PROF_NAME_TAG:
            return {"profile-name", "", "", sShown(td.sText, true)};
        case MAC_ADDR_TAG:
            return {"mac-address", "", "", sMacText(td.aucMac)};
        case REBOOT_TAG:
            return {"reboot", "", "", sPrintf("%u", td.uiValue)};
        case SYMB_ITEM_TAG:
            return {"symbolic-item", sShown(td.sName, false), "symb_item", sShown(td.sText, true)};
        default:
            return {"parameter", sShown(td.sName, false), pcClassName(td.bValueTag), sTypedValue(td)};
    }
}

LISTED_FIELDS stListedElement(const DECODED_RECORD& tdElem) {
    return {"  element", "", pcClassName(tdElem.bValueTag), sTypedValue(tdElem)};
}

std::string sListedColumns(const LISTED_FIELDS& stFields) {
    return sColumn(stFields.sKind, KIND_COLUMN) + sColumn(stFields.sName, NAME_COLUMN) +
           sColumn(stFields.sClass, CLASS_COLUMN) + stFields.sValue;
}

std::string sListingHeader(const char* pcKeyCheck) {
    const std::string sKeyLine = pcKeyCheck != nullptr ? std::string("Key check value: ") + pcKeyCheck + "\n" : "";
    return sKeyLine + "offset  " + sColumn("kind", KIND_COLUMN) + sColumn("name", NAME_COLUMN) +
           sColumn("class", CLASS_COLUMN) + "value\n";
}

// The record's lines are complete before they are appended, so running out of memory leaves
// *psListing as it was.
int iFormatListingRecord(const DECODED_RECORD& td, std::string* psListing, std::string* psError) {
    try {
        *psListing += sRecordLines(td);
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while writing the listing";
        return -1;
    }
    return 0;
}

std::string sListingFooter(std::size_t uiRecords, std::size_t uiRecordsEnd, std::size_t uiProfileLen) {
    std::string sOut = sPrintf("%zu record%s in %zu bytes", uiRecords, uiRecords == 1 ? "" : "s", uiRecordsEnd);
    if (uiProfileLen > uiRecordsEnd) sOut += sPrintf(", then %zu bytes of zero padding", uiProfileLen - uiRecordsEnd);
    return sOut + "\n";
}

int iFormatListing(const std::vector<DECODED_RECORD>& vRecords, std::size_t uiProfileLen,
                   std::string* psListing, std::string* psError) {
    try {
        // Built in a local string, so a failure part-way leaves *psListing untouched.
        std::string sOut = sListingHeader();
        for (const DECODED_RECORD& td : vRecords)
            if (iFormatListingRecord(td, &sOut, psError) != 0) return -1;
        // Padding is counted from the end of the last record. Without records that end is 0, and
        // the whole profile counts as padding.
        const std::size_t uiRecordsEnd = vRecords.empty() ? 0 : vRecords.back().uiOffset + vRecords.back().uiLen;
        sOut += sListingFooter(vRecords.size(), uiRecordsEnd, uiProfileLen);
        *psListing = std::move(sOut);
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while writing the listing";
        return -1;
    }
    return 0;
}

