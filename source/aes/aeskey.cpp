// Key schedules of the table path: FIPS-197 key expansion for 128-, 192- and
// 256-bit keys, and the decryption schedule of the equivalent inverse cipher.

#include "aes/aes.h"
#include "aes/aespath.h"
#include "aes/aestab.h"

namespace {

// SubWord(w): the S-box applied to each byte, taken from the last-round table.
inline aes_32t sub_word(aes_32t w)
{
    return fl_tab[0][aes_byte(w, 0)] ^ fl_tab[1][aes_byte(w, 1)]
         ^ fl_tab[2][aes_byte(w, 2)] ^ fl_tab[3][aes_byte(w, 3)];
}

// SubWord(RotWord(w)): RotWord moves byte 1 to byte 0, byte 2 to byte 1, ...
inline aes_32t sub_rot_word(aes_32t w)
{
    return fl_tab[0][aes_byte(w, 1)] ^ fl_tab[1][aes_byte(w, 2)]
         ^ fl_tab[2][aes_byte(w, 3)] ^ fl_tab[3][aes_byte(w, 0)];
}

inline aes_32t inv_mix_word(aes_32t w)
{
    return im_tab[0][aes_byte(w, 0)] ^ im_tab[1][aes_byte(w, 1)]
         ^ im_tab[2][aes_byte(w, 2)] ^ im_tab[3][aes_byte(w, 3)];
}

// Expands the key into cx->k_sch and sets cx->n_rnd. On a bad key length the
// context is marked as holding no schedule.
aes_fret expand_key(const aes_08t in_key[], unsigned int klen, aes_ctx* cx)
{
    const aes_32t n_rnd = aes_rounds_for(klen);
    if (n_rnd == 0)
        return aes_refuse_key(cx);

    const unsigned nk = klen / 4;            // key words
    const unsigned nw = 4 * (n_rnd + 1);     // schedule words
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

} // namespace

aes_fret aes_tab_enc_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1])
{
    if (expand_key(in_key, klen, cx) != aes_good)
        return aes_bad;
    cx->n_blk = 16 + 1;
    return aes_good;
}

aes_fret aes_tab_dec_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1])
{
    if (expand_key(in_key, klen, cx) != aes_good)
        return aes_bad;

    // The inner round keys go through InvMixColumns so that decryption can
    // use the same round structure as encryption (lookup, then key XOR).
    // Round keys 0 and n_rnd stay as they are.
    aes_32t* k = cx->k_sch;
    for (unsigned i = 4; i < 4 * cx->n_rnd; ++i)
        k[i] = inv_mix_word(k[i]);

    cx->n_blk = 16 + 2;
    return aes_good;
}
