// AES block cipher (FIPS-197) used by velmora_profile_gen to protect
// provisioning profiles.
//
// Keys and blocks are plain byte strings in FIPS-197 order. Internally four
// consecutive bytes form one 32-bit word with the first byte in the low
// 8 bits; the lookup tables in aestab.h are laid out for that order.
//
// The work is done with the CPU's AES instructions where it has them, and
// with lookup tables otherwise, or when the environment setting
// VELMORA_AES=table asks for the tables (read once, at the first use). Both
// give the same results and the same contexts (see aespath.h).

#ifndef VELMORA_AES_AES_H
#define VELMORA_AES_AES_H

#include <cstddef>
#include <cstdint>

typedef std::uint8_t  aes_08t;   // 8-bit unsigned
typedef std::uint32_t aes_32t;   // 32-bit unsigned
typedef aes_32t       aes_fret;  // result: 1 good, 0 bad

constexpr aes_fret aes_good = 1;
constexpr aes_fret aes_bad = 0;

struct aes_ctx {
    aes_32t k_sch[64]; // round keys, 4 words per round key, round key 0 first; 4*(n_rnd+1) words used (44 for a 128-bit key)
    aes_32t n_rnd;     // 10, 12 or 14 for keys of 16, 24 or 32 bytes; 0 after a refused key
    aes_32t n_blk;     // 16 + 1 = 17 for an encryption schedule, 16 + 2 = 18 for a decryption schedule
};

// Build an encryption / decryption key schedule from a key of klen bytes.
// klen must be 16, 24 or 32; any other length is refused: the context gets
// n_rnd = 0 (and n_blk = 0) and the functions return aes_bad.
aes_fret aes_enc_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1]);
aes_fret aes_dec_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1]);

// Encrypt / decrypt one 16-byte block. in_blk and out_blk may be the same
// buffer. A context without a schedule of the matching direction, or with a
// refused schedule, is refused: aes_bad is returned and out_blk is untouched.
aes_fret aes_enc_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1]);
aes_fret aes_dec_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1]);

// Encrypt n_blocks independent 16-byte blocks (electronic code book): block i
// of in into block i of out, exactly as n_blocks calls of aes_enc_blk, only
// faster, since several blocks go through the cipher at once. in and out may
// be the same buffer (but must not overlap otherwise). Refused like
// aes_enc_blk, with out untouched.
aes_fret aes_enc_blks(const aes_08t in[], aes_08t out[], std::size_t n_blocks, const aes_ctx cx[1]);

#endif // VELMORA_AES_AES_H
