// Compressed files, told by their first bytes.

#include "common/compressed.h"

#include <cstdint>
#include <cstring>

namespace {

// An lzma file's header: its properties byte (lc, lp and pb, with lc + lp
// at most 4), a dictionary size of 2^n or 2^n + 2^(n-1) (or unknown), and
// an uncompressed size of at most 256 GiB (or unknown), as liblzma's
// reader accepts it. No text file begins like this.
bool bIsLzmaHeader(const unsigned char* puc) {
    unsigned uiProps = puc[0];
    if (uiProps > (4 * 5 + 4) * 9 + 8) return false;
    const unsigned uiPb = uiProps / (9 * 5);
    uiProps -= uiPb * 9 * 5;
    const unsigned uiLp = uiProps / 9;
    const unsigned uiLc = uiProps - uiLp * 9;
    if (uiLc + uiLp > 4) return false;
    std::uint32_t uiDict = 0;
    for (int i = 0; i < 4; ++i) uiDict |= static_cast<std::uint32_t>(puc[1 + i]) << (8 * i);
    if (uiDict != UINT32_MAX) {
        std::uint32_t d = uiDict - 1;
        d |= d >> 2;
        d |= d >> 3;
        d |= d >> 4;
        d |= d >> 8;
        d |= d >> 16;
        ++d;
        if (d != uiDict || uiDict == 0) return false;
    }
    std::uint64_t uiSize = 0;
    for (int i = 0; i < 8; ++i) uiSize |= static_cast<std::uint64_t>(puc[5 + i]) << (8 * i);
    return uiSize == UINT64_MAX || uiSize <= (std::uint64_t{1} << 38);
}

}  // namespace

const char* pcCompressionOf(const void* p, std::size_t uiLen) {
    const auto* puc = static_cast<const unsigned char*>(p);
    static const unsigned char aucGzip[] = {0x1F, 0x8B};
    static const unsigned char aucXz[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    if (uiLen >= sizeof aucGzip && std::memcmp(puc, aucGzip, sizeof aucGzip) == 0) return "gzip";
    if (uiLen >= sizeof aucXz && std::memcmp(puc, aucXz, sizeof aucXz) == 0) return "xz";
    if (uiLen >= COMPRESSED_HEAD_LEN && bIsLzmaHeader(puc)) return "lzma";
    return nullptr;
}
