// Fuzz target: profile document bytes through the parser and the
// conversion into binary records. Whatever the conversion accepts must
// decode, and its profile document must convert back into the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <string>
#include <vector>

#include "profile/record_decoder.h"
#include "dump/document_writer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vfuzz::bQuietOnce();
    if (size > (1u << 20)) return 0;  // larger documents only take longer

    std::string sProfile;
    if (!vfuzz::bConvertDocument(reinterpret_cast<const char*>(data), size, &sProfile)) return 0;

    std::vector<DECODED_RECORD> vRecords;
    std::string sError;
    const BYTE* pb = reinterpret_cast<const BYTE*>(sProfile.data());
    if (iDecodeProfile(pb, sProfile.size(), false, &vRecords, &sError) != 0) std::abort();
    std::string sDocument;
    if (iFormatProfileDocument(vRecords, &sDocument, &sError) != 0) std::abort();
    std::string sAgain;
    if (!vfuzz::bConvertDocument(sDocument.data(), sDocument.size(), &sAgain)) std::abort();
    if (sAgain != sProfile) std::abort();
    return 0;
}
