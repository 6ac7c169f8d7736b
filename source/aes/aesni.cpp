// The instruction path: key schedules and block functions with the x86-64
// AES instructions.
//
// Only the functions marked AES_NI are compiled for the AES instructions, so
// the rest of the program needs no -maes and runs on any x86-64 CPU; they are
// called only after CPUID has said that the instructions are there.
//
// A round key is four schedule words, word 0 in the low 32 bits of an XMM
// register. Because a word holds its first byte in the low 8 bits, that is
// exactly the FIPS-197 byte string of the round key as an unaligned 16-byte
// load of k_sch gives it, and the state is the block's 16 bytes as loaded.
//
// - AESENC: ShiftRows, SubBytes, MixColumns, XOR with the round key (a normal
//   round); AESENCLAST the same without MixColumns (the last round).
// - AESDEC: InvShiftRows, InvSubBytes, InvMixColumns, XOR with the round key:
//   a round of the equivalent inverse cipher, whose inner round keys have
//   been through InvMixColumns; AESDECLAST without InvMixColumns.
// - AESIMC: InvMixColumns of a round key, for the decryption schedule.
// - AESKEYGENASSIST: word 0 of its result is SubWord of word 1 of its input
//   (and word 1 is RotWord(SubWord(.)) XOR the immediate round constant).
//
// Nothing here looks anything up at an index that depends on the key or the
// data, and the instructions take a time that depends on neither. Round keys
// are read from the context for each use rather than copied into a local
// array, so that no second copy of the schedule is left on the stack; the
// copies that remain in registers are beyond the reach of the code.

#include "aes/aes.h"
#include "aes/aespath.h"
#include "aes/aestab.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>

#define AES_NI __attribute__((target("aes,sse2")))

bool aes_cpu_has_instructions()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & bit_AES) != 0 && (edx & bit_SSE2) != 0;
}

namespace {

AES_NI inline __m128i load_block(const aes_08t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

AES_NI inline void store_block(aes_08t* p, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

// Round key r of a schedule.
AES_NI inline __m128i round_key(const aes_ctx* cx, aes_32t r)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(cx->k_sch + 4 * r));
}

AES_NI inline void store_round_key(aes_ctx* cx, aes_32t r, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cx->k_sch + 4 * r), x);
}

// SubWord(w), and SubWord(RotWord(w)) XOR rcon.
AES_NI inline aes_32t sub_word(aes_32t w)
{
    const __m128i x = _mm_aeskeygenassist_si128(_mm_set1_epi32(static_cast<int>(w)), 0);
    return static_cast<aes_32t>(_mm_cvtsi128_si32(x));
}

AES_NI inline aes_32t sub_rot_word(aes_32t w)
{
    const __m128i x = _mm_aeskeygenassist_si128(_mm_set1_epi32(static_cast<int>(w)), 0);
    return static_cast<aes_32t>(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
}

// The FIPS-197 key expansion, word by word as in the table path, with
// SubWord done by the instruction.
AES_NI aes_fret expand_key(const aes_08t in_key[], unsigned int klen, aes_ctx* cx)
{
    const aes_32t n_rnd = aes_rounds_for(klen);
    if (n_rnd == 0)
        return aes_refuse_key(cx);

    const unsigned nk = klen / 4;
    const unsigned nw = 4 * (n_rnd + 1);
    aes_32t* k = cx->k_sch;

    for (unsigned i = 0; i < nk; ++i)
        k[i] = aes_load_word(in_key + 4 * i);

    for (unsigned i = nk; i < nw; ++i) {
        aes_32t t = k[i - 1];
        if (i % nk == 0)
            t = sub_rot_word(t) ^ rcon_tab[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        k[i] = k[i - nk] ^ t;
    }

    cx->n_rnd = n_rnd;
    return aes_good;
}

// Encrypts one block held in a register.
AES_NI inline __m128i encrypt(__m128i s, const aes_ctx* cx)
{
    const aes_32t n_rnd = cx->n_rnd;
    s = _mm_xor_si128(s, round_key(cx, 0));
    for (aes_32t r = 1; r < n_rnd; ++r)
        s = _mm_aesenc_si128(s, round_key(cx, r));
    return _mm_aesenclast_si128(s, round_key(cx, n_rnd));
}

// Blocks in flight at once in aes_ni_enc_blks. One AESENC takes several
// cycles to give its result but a new one can start every cycle or two, so
// independent blocks fill the pipeline. Eight states and a round key fit the
// sixteen XMM registers.
constexpr std::size_t LANES = 8;

} // namespace

AES_NI aes_fret aes_ni_enc_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1])
{
    if (expand_key(in_key, klen, cx) != aes_good)
        return aes_bad;
    cx->n_blk = 16 + 1;
    return aes_good;
}

AES_NI aes_fret aes_ni_dec_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1])
{
    if (expand_key(in_key, klen, cx) != aes_good)
        return aes_bad;

    // Round keys 1 to n_rnd - 1 through InvMixColumns; 0 and n_rnd as they are.
    for (aes_32t r = 1; r < cx->n_rnd; ++r)
        store_round_key(cx, r, _mm_aesimc_si128(round_key(cx, r)));

    cx->n_blk = 16 + 2;
    return aes_good;
}

AES_NI aes_fret aes_ni_enc_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1])
{
    if (!aes_can_encrypt(cx))
        return aes_bad;
    store_block(out_blk, encrypt(load_block(in_blk), cx));
    return aes_good;
}

AES_NI aes_fret aes_ni_dec_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1])
{
    if (!aes_can_decrypt(cx))
        return aes_bad;

    // The last round key first, then the schedule backwards.
    const aes_32t n_rnd = cx->n_rnd;
    __m128i s = _mm_xor_si128(load_block(in_blk), round_key(cx, n_rnd));
    for (aes_32t r = n_rnd - 1; r > 0; --r)
        s = _mm_aesdec_si128(s, round_key(cx, r));
    store_block(out_blk, _mm_aesdeclast_si128(s, round_key(cx, 0)));
    return aes_good;
}

AES_NI aes_fret aes_ni_enc_blks(const aes_08t in[], aes_08t out[], std::size_t n_blocks, const aes_ctx cx[1])
{
    if (!aes_can_encrypt(cx))
        return aes_bad;

    const aes_32t n_rnd = cx->n_rnd;
    std::size_t i = 0;
    for (; n_blocks - i >= LANES; i += LANES) {
        const aes_08t* p = in + 16 * i;
        const __m128i k0 = round_key(cx, 0);
        __m128i s0 = _mm_xor_si128(load_block(p), k0);
        __m128i s1 = _mm_xor_si128(load_block(p + 16), k0);
        __m128i s2 = _mm_xor_si128(load_block(p + 32), k0);
        __m128i s3 = _mm_xor_si128(load_block(p + 48), k0);
        __m128i s4 = _mm_xor_si128(load_block(p + 64), k0);
        __m128i s5 = _mm_xor_si128(load_block(p + 80), k0);
        __m128i s6 = _mm_xor_si128(load_block(p + 96), k0);
        __m128i s7 = _mm_xor_si128(load_block(p + 112), k0);
        for (aes_32t r = 1; r < n_rnd; ++r) {
            const __m128i k = round_key(cx, r);
            s0 = _mm_aesenc_si128(s0, k);
            s1 = _mm_aesenc_si128(s1, k);
            s2 = _mm_aesenc_si128(s2, k);
            s3 = _mm_aesenc_si128(s3, k);
            s4 = _mm_aesenc_si128(s4, k);
            s5 = _mm_aesenc_si128(s5, k);
            s6 = _mm_aesenc_si128(s6, k);
            s7 = _mm_aesenc_si128(s7, k);
        }
        // All input is in registers before the first store: in may equal out.
        const __m128i kn = round_key(cx, n_rnd);
        aes_08t* q = out + 16 * i;
        store_block(q, _mm_aesenclast_si128(s0, kn));
        store_block(q + 16, _mm_aesenclast_si128(s1, kn));
        store_block(q + 32, _mm_aesenclast_si128(s2, kn));
        store_block(q + 48, _mm_aesenclast_si128(s3, kn));
        store_block(q + 64, _mm_aesenclast_si128(s4, kn));
        store_block(q + 80, _mm_aesenclast_si128(s5, kn));
        store_block(q + 96, _mm_aesenclast_si128(s6, kn));
        store_block(q + 112, _mm_aesenclast_si128(s7, kn));
    }
    for (; i < n_blocks; ++i)
        store_block(out + 16 * i, encrypt(load_block(in + 16 * i), cx));
    return aes_good;
}

#else // no AES instructions in this build

bool aes_cpu_has_instructions()
{
    return false;
}

aes_fret aes_ni_enc_key(const aes_08t[], unsigned int, aes_ctx cx[1])
{
    return aes_refuse_key(cx);
}

aes_fret aes_ni_dec_key(const aes_08t[], unsigned int, aes_ctx cx[1])
{
    return aes_refuse_key(cx);
}

aes_fret aes_ni_enc_blk(const aes_08t[], aes_08t[], const aes_ctx[1])
{
    return aes_bad;
}

aes_fret aes_ni_dec_blk(const aes_08t[], aes_08t[], const aes_ctx[1])
{
    return aes_bad;
}

aes_fret aes_ni_enc_blks(const aes_08t[], aes_08t[], std::size_t, const aes_ctx[1])
{
    return aes_bad;
}

#endif
