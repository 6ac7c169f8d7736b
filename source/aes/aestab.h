// Constant lookup tables of the AES cipher, built at compile time in
// aestab.cpp from GF(2^8) arithmetic.
//
// Words hold four bytes of a column, row 0 in the low 8 bits. Each table
// comes in four byte rotations: entry [r][x] is entry [0][x] rotated left by
// 8*r bits, i.e. the contribution of byte x when it sits in row r.

#ifndef VELMORA_AES_AESTAB_H
#define VELMORA_AES_AESTAB_H

#include "aes/aes.h"

// Round constants of the key expansion: 0x01, 0x02, 0x04, ..., 0x1b, 0x36.
extern const aes_32t rcon_tab[10];

// Encryption: S-box followed by MixColumns (normal rounds) and the S-box
// alone (last round).
extern const aes_32t ft_tab[4][256];
extern const aes_32t fl_tab[4][256];

// Decryption: inverse S-box followed by InvMixColumns (normal rounds) and the
// inverse S-box alone (last round).
extern const aes_32t it_tab[4][256];
extern const aes_32t il_tab[4][256];

// InvMixColumns alone, used to build the decryption key schedule.
extern const aes_32t im_tab[4][256];

// Byte order the tables are laid out for: four bytes form one word, the first
// byte in the low 8 bits. Written with shifts so that it is portable and free
// of alignment and aliasing concerns; compilers turn these into plain loads
// and stores on little-endian targets.
inline aes_32t aes_load_word(const aes_08t* p)
{
    return aes_32t(p[0]) | aes_32t(p[1]) << 8 | aes_32t(p[2]) << 16 | aes_32t(p[3]) << 24;
}

inline void aes_store_word(aes_08t* p, aes_32t w)
{
    p[0] = static_cast<aes_08t>(w);
    p[1] = static_cast<aes_08t>(w >> 8);
    p[2] = static_cast<aes_08t>(w >> 16);
    p[3] = static_cast<aes_08t>(w >> 24);
}

// Byte n (0 = low) of a word, as a table index.
constexpr unsigned aes_byte(aes_32t w, int n)
{
    return (w >> (8 * n)) & 0xffu;
}

#endif // VELMORA_AES_AESTAB_H
