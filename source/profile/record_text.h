// What the decoder, the listing and the document writer share: printf into
// a string, the form of a message that names a byte offset, and the texts
// of a class and of a MAC address.
#ifndef VELMORA_DECODING_TEXT_H
#define VELMORA_DECODING_TEXT_H

#include <cstddef>
#include <string>

#include "common/types.h"

// printf into a string of at most 255 bytes (longer output is cut).
std::string sPrintf(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));

// Sets *psError to "<what> at offset 37 (0x25): <detail>"; false.
bool bFail(std::string* psError, const char* pcWhat, std::size_t uiOffset, const std::string& sDetail);

// The class of a value tag as a document writes it: "boolean", "integer",
// "string", and "array" for any other tag.
const char* pcClassName(BYTE bValueTag);

// "00:1a:2b:3c:4d:5e"
std::string sMacText(const BYTE aucMac[6]);

#endif
