// Fuzz target: any bytes through the profile decoder, the listing and the
// profile document. What decodes must list, and a profile document made of
// it must convert back into the very bytes that were decoded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoding.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vfuzz::bQuietOnce();
    if (size == 0 || size > (1u << 20)) return 0;

    // The first byte says whether the profile came out of a decryption and
    // may end in zero padding; the rest is the profile.
    const bool bPadded = data[0] & 1;
    const BYTE* pb = data + 1;
    const std::size_t uiLen = size - 1;

    std::vector<DECODED_RECORD> vRecords;
    std::string sError;
    if (iDecodeProfile(pb, uiLen, bPadded, &vRecords, &sError) != 0) {
        if (sError.empty() || !vRecords.empty()) std::abort();
        return 0;
    }
    std::string sListing;
    if (iFormatListing(vRecords, uiLen, &sListing, &sError) != 0) std::abort();

    std::string sDocument;
    if (iFormatProfileDocument(vRecords, &sDocument, &sError) != 0) return 0;
    std::string sProfile;
    if (!vfuzz::bConvertDocument(sDocument.data(), sDocument.size(), &sProfile)) std::abort();
    // The records, without the padding that followed them.
    if (sProfile.size() > uiLen || sProfile.compare(0, std::string::npos, reinterpret_cast<const char*>(pb),
                                                   sProfile.size()) != 0)
        std::abort();
    for (std::size_t i = sProfile.size(); i < uiLen; ++i)
        if (pb[i] != 0) std::abort();
    return 0;
}
