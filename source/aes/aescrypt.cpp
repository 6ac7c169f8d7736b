// Block encryption and decryption of the table path, with 32-bit lookup
// tables: each round computes every output column as the XOR of four table
// words (one per row, read from the shifted columns) and a round-key word.
//
// The state lives in four scalar words and each pass of the round loop is one
// round, reading the round keys in order. This keeps the whole state and the
// key pointer in registers; fully unrolled versions measured slower here
// because the compiler then spilled the state to the stack. The loop count
// depends only on the key length, and there are no data-dependent branches;
// the table indexes do depend on key and data, which makes this path's timing
// depend on them through the caches (see aespath.h).

#include "aes/aes.h"
#include "aes/aespath.h"
#include "aes/aestab.h"

namespace {

// Column of a normal encryption round before the key XOR: MixColumns of the
// S-box applied to byte 0 of a, byte 1 of b, byte 2 of c and byte 3 of d.
// With (a, b, c, d) = (s[i], s[i+1], s[i+2], s[i+3]) this also does ShiftRows.
inline aes_32t fwd_col(aes_32t a, aes_32t b, aes_32t c, aes_32t d)
{
    return ft_tab[0][aes_byte(a, 0)] ^ ft_tab[1][aes_byte(b, 1)]
         ^ ft_tab[2][aes_byte(c, 2)] ^ ft_tab[3][aes_byte(d, 3)];
}

// The same for the last encryption round (no MixColumns).
inline aes_32t fwd_last_col(aes_32t a, aes_32t b, aes_32t c, aes_32t d)
{
    return fl_tab[0][aes_byte(a, 0)] ^ fl_tab[1][aes_byte(b, 1)]
         ^ fl_tab[2][aes_byte(c, 2)] ^ fl_tab[3][aes_byte(d, 3)];
}

// Column of a normal decryption round before the key XOR: InvMixColumns of the
// inverse S-box. Called with (s[i], s[i-1], s[i-2], s[i-3]) for InvShiftRows.
inline aes_32t inv_col(aes_32t a, aes_32t b, aes_32t c, aes_32t d)
{
    return it_tab[0][aes_byte(a, 0)] ^ it_tab[1][aes_byte(b, 1)]
         ^ it_tab[2][aes_byte(c, 2)] ^ it_tab[3][aes_byte(d, 3)];
}

// The same for the last decryption round (no InvMixColumns).
inline aes_32t inv_last_col(aes_32t a, aes_32t b, aes_32t c, aes_32t d)
{
    return il_tab[0][aes_byte(a, 0)] ^ il_tab[1][aes_byte(b, 1)]
         ^ il_tab[2][aes_byte(c, 2)] ^ il_tab[3][aes_byte(d, 3)];
}

} // namespace

aes_fret aes_tab_enc_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1])
{
    if (!aes_can_encrypt(cx))
        return aes_bad;
    const aes_32t n_rnd = cx->n_rnd;

    const aes_32t* kp = cx->k_sch;
    aes_32t s0 = aes_load_word(in_blk) ^ kp[0];
    aes_32t s1 = aes_load_word(in_blk + 4) ^ kp[1];
    aes_32t s2 = aes_load_word(in_blk + 8) ^ kp[2];
    aes_32t s3 = aes_load_word(in_blk + 12) ^ kp[3];

    for (aes_32t r = 1; r < n_rnd; ++r) {
        kp += 4;
        const aes_32t t0 = fwd_col(s0, s1, s2, s3) ^ kp[0];
        const aes_32t t1 = fwd_col(s1, s2, s3, s0) ^ kp[1];
        const aes_32t t2 = fwd_col(s2, s3, s0, s1) ^ kp[2];
        const aes_32t t3 = fwd_col(s3, s0, s1, s2) ^ kp[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }

    // Input is fully read before the first store, so in_blk may equal out_blk.
    kp += 4;
    aes_store_word(out_blk, fwd_last_col(s0, s1, s2, s3) ^ kp[0]);
    aes_store_word(out_blk + 4, fwd_last_col(s1, s2, s3, s0) ^ kp[1]);
    aes_store_word(out_blk + 8, fwd_last_col(s2, s3, s0, s1) ^ kp[2]);
    aes_store_word(out_blk + 12, fwd_last_col(s3, s0, s1, s2) ^ kp[3]);
    return aes_good;
}

aes_fret aes_tab_dec_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1])
{
    if (!aes_can_decrypt(cx))
        return aes_bad;
    const aes_32t n_rnd = cx->n_rnd;

    // Start from the last round key and walk the schedule backwards.
    const aes_32t* kp = cx->k_sch + 4 * n_rnd;
    aes_32t s0 = aes_load_word(in_blk) ^ kp[0];
    aes_32t s1 = aes_load_word(in_blk + 4) ^ kp[1];
    aes_32t s2 = aes_load_word(in_blk + 8) ^ kp[2];
    aes_32t s3 = aes_load_word(in_blk + 12) ^ kp[3];

    for (aes_32t r = 1; r < n_rnd; ++r) {
        kp -= 4;
        const aes_32t t0 = inv_col(s0, s3, s2, s1) ^ kp[0];
        const aes_32t t1 = inv_col(s1, s0, s3, s2) ^ kp[1];
        const aes_32t t2 = inv_col(s2, s1, s0, s3) ^ kp[2];
        const aes_32t t3 = inv_col(s3, s2, s1, s0) ^ kp[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }

    kp -= 4;
    aes_store_word(out_blk, inv_last_col(s0, s3, s2, s1) ^ kp[0]);
    aes_store_word(out_blk + 4, inv_last_col(s1, s0, s3, s2) ^ kp[1]);
    aes_store_word(out_blk + 8, inv_last_col(s2, s1, s0, s3) ^ kp[2]);
    aes_store_word(out_blk + 12, inv_last_col(s3, s2, s1, s0) ^ kp[3]);
    return aes_good;
}

aes_fret aes_tab_enc_blks(const aes_08t in[], aes_08t out[], std::size_t n_blocks, const aes_ctx cx[1])
{
    if (!aes_can_encrypt(cx))
        return aes_bad;
    for (std::size_t i = 0; i < n_blocks; ++i)
        aes_tab_enc_blk(in + 16 * i, out + 16 * i, cx);
    return aes_good;
}
