// The two implementations behind the functions of aes.h, and the choice
// between them. Internal to the cipher (and its tests): every other caller
// uses aes.h.
//
// - The table path (aeskey.cpp, aescrypt.cpp): 32-bit lookup tables, for any
//   CPU. Its lookups are at indexes that depend on the key and the data, so
//   its timing depends on them through the CPU caches: not constant time.
// - The instruction path (aesni.cpp): the x86-64 AES instructions, which do
//   SubBytes, ShiftRows, MixColumns and the key XOR in hardware in a time
//   that depends on neither key nor data. The key schedule takes SubWord from
//   AESKEYGENASSIST and the decryption schedule InvMixColumns from AESIMC.
//
// Both fill k_sch with the same words (the FIPS-197 key expansion, and for
// decryption InvMixColumns of round keys 1 to n_rnd - 1, for the equivalent
// inverse cipher), so a context built by either serves both. Each function
// keeps the full contract of its aes.h counterpart, refusals included.

#ifndef VELMORA_AES_AESPATH_H
#define VELMORA_AES_AESPATH_H

#include <cstddef>

#include "aes/aes.h"

// The environment setting that forces the table path: VELMORA_AES=table.
// Any other value, or none, leaves the choice to the CPU.
constexpr const char* AES_PATH_ENV = "VELMORA_AES";

enum aes_path_t { aes_path_table, aes_path_instructions };

// Whether this CPU has the AES instructions (CPUID). False where the build
// has no instruction path (other architectures).
bool aes_cpu_has_instructions();

// The path for a given value of VELMORA_AES (null when unset) on a CPU with
// or without the instructions.
aes_path_t aes_choose_path(const char* env_value, bool cpu_has_instructions);

// The path of this process: chosen once, at the first use of the cipher,
// from VELMORA_AES and the CPU.
aes_path_t aes_active_path();

// Table path.
aes_fret aes_tab_enc_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1]);
aes_fret aes_tab_dec_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1]);
aes_fret aes_tab_enc_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1]);
aes_fret aes_tab_dec_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1]);
aes_fret aes_tab_enc_blks(const aes_08t in[], aes_08t out[], std::size_t n_blocks, const aes_ctx cx[1]);

// Instruction path. Only to be called when aes_cpu_has_instructions().
aes_fret aes_ni_enc_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1]);
aes_fret aes_ni_dec_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1]);
aes_fret aes_ni_enc_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1]);
aes_fret aes_ni_dec_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1]);
aes_fret aes_ni_enc_blks(const aes_08t in[], aes_08t out[], std::size_t n_blocks, const aes_ctx cx[1]);

// Shared by both paths.

// Rounds for a key of klen bytes: 10, 12 or 14; 0 for any other length.
constexpr aes_32t aes_rounds_for(unsigned int klen)
{
    return klen == 16 ? 10 : klen == 24 ? 12 : klen == 32 ? 14 : 0;
}

// Only a schedule built by a key function has one of these round counts;
// anything else (a refused key, a zeroed or garbage context) would make the
// block functions read past k_sch.
inline bool aes_valid_rounds(aes_32t n_rnd)
{
    return n_rnd == 10 || n_rnd == 12 || n_rnd == 14;
}

inline bool aes_can_encrypt(const aes_ctx* cx)
{
    return (cx->n_blk & 1) && aes_valid_rounds(cx->n_rnd);
}

inline bool aes_can_decrypt(const aes_ctx* cx)
{
    return (cx->n_blk & 2) && aes_valid_rounds(cx->n_rnd);
}

// Marks a context as holding no schedule, after a refused key length.
inline aes_fret aes_refuse_key(aes_ctx* cx)
{
    cx->n_rnd = 0;
    cx->n_blk = 0;
    return aes_bad;
}

#endif // VELMORA_AES_AESPATH_H
