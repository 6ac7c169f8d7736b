// The listing of decoded records, for people.
#ifndef VELMORA_DECODING_LISTING_H
#define VELMORA_DECODING_LISTING_H

#include <cstddef>
#include <string>
#include <vector>

#include "profile/record_decoder.h"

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
