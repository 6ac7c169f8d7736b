// The listing of decoded records, for people.
#ifndef VELMORA_PROFILE_LISTING_H
#define VELMORA_PROFILE_LISTING_H

#include <cstddef>
#include <string>
#include <vector>

#include "profile/record_decoder.h"

// The columns of one line of the listing after its offset: the record's
// kind ("parameter", "  element", "mac-address", ...), its name as shown
// (bytes other than printable ASCII as \xhh), its class and its value as
// shown (texts quoted, integers also in hexadecimal, an array's number of
// elements).
struct LISTED_FIELDS {
    std::string sKind;
    std::string sName;
    std::string sClass;
    std::string sValue;
};
// A record's own line, and an array element's.
LISTED_FIELDS stListedRecord(const DECODED_RECORD& td);
LISTED_FIELDS stListedElement(const DECODED_RECORD& tdElem);
// The fields in the listing's columns (no offset, no line feed).
std::string sListedColumns(const LISTED_FIELDS& stFields);

// The listing of decoded records: a header line, one line per record and
// per array element (offset, kind, name, class, value), and a closing line
// with the number of records, the profile's length and the padding after
// the records. The parts, for writing it as the records are decoded:
// With pcKeyCheck (the check value of the key an encrypted profile was
// decrypted under), the header starts with the line "Key check value: "
// and that value.
std::string sListingHeader(const char* pcKeyCheck = nullptr);
// Appends the lines of one record (and of its array elements) to
// *psListing. 0 on success, -1 with *psError.
int iFormatListingRecord(const DECODED_RECORD& td, std::string* psListing, std::string* psError);
// The closing line: uiRecords records ending at offset uiRecordsEnd, in a
// profile of uiProfileLen bytes (the rest is padding).
std::string sListingFooter(std::size_t uiRecords, std::size_t uiRecordsEnd, std::size_t uiProfileLen);
// The whole listing of vRecords, from a profile of uiProfileLen bytes.
// 0 on success, -1 with *psError.
int iFormatListing(const std::vector<DECODED_RECORD>& vRecords, std::size_t uiProfileLen,
                   std::string* psListing, std::string* psError);

#endif
