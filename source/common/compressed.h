// Compressed files, told by their first bytes.
#ifndef VELMORA_COMPRESSED_H
#define VELMORA_COMPRESSED_H

#include <cstddef>

// The bytes that tell every compressed format the XML library would
// inflate: gzip's magic, xz's, and the header of an lzma file.
constexpr std::size_t COMPRESSED_HEAD_LEN = 13;

// "gzip", "xz" or "lzma" when the uiLen bytes at p begin as such a file
// does (as the XML library tells them); null otherwise.
const char* pcCompressionOf(const void* p, std::size_t uiLen);

#endif
