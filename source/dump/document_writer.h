// The profile document of decoded records.
#ifndef VELMORA_DECODING_DOCUMENT_H
#define VELMORA_DECODING_DOCUMENT_H

#include <string>
#include <vector>

#include "profile/record_decoder.h"

// A profile document (ISO-8859-1) from which the generator, run without
// validation, makes exactly the records that were decoded. A record that
// cannot be written as a document fails with *psError naming the byte
// offset: a name that the XML parser would not give back unchanged, a byte
// that XML cannot carry, a text longer than a document value may be.
// The parts, for writing it as the records are decoded: the head, one
// element per record, the tail.
// With pcKeyCheck (the check value of the key an encrypted profile was
// decrypted under), the head says so in a comment before the root element.
std::string sDocumentHead(const char* pcKeyCheck = nullptr);
// Appends the element of one record to *psDocument. 0 on success, -1 with
// *psError.
int iFormatDocumentRecord(const DECODED_RECORD& td, std::string* psDocument, std::string* psError);
std::string sDocumentTail();
// The whole document of vRecords. 0 on success, -1 with *psError.
int iFormatProfileDocument(const std::vector<DECODED_RECORD>& vRecords, std::string* psDocument,
                           std::string* psError);

#endif
