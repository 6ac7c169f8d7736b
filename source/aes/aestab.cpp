// The AES lookup tables, computed by the compiler. Every table is declared
// constexpr, so it is constant-initialised and lands in read-only data; no
// code runs at start-up.

#include "aes/aestab.h"

namespace {

// ---- GF(2^8) arithmetic modulo x^8 + x^4 + x^3 + x + 1 ----

constexpr aes_08t gf_xtime(aes_08t a)
{
    return static_cast<aes_08t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00));
}

constexpr aes_08t gf_mul(aes_08t a, aes_08t b)
{
    aes_08t p = 0;
    while (b != 0) {
        if (b & 1)
            p ^= a;
        a = gf_xtime(a);
        b = static_cast<aes_08t>(b >> 1);
    }
    return p;
}

// Multiplicative inverse as a^254 (a^255 = 1 for a != 0); maps 0 to 0.
constexpr aes_08t gf_inv(aes_08t a)
{
    aes_08t r = 1;
    aes_08t sq = a;
    for (unsigned e = 254; e != 0; e >>= 1) {
        if (e & 1)
            r = gf_mul(r, sq);
        sq = gf_mul(sq, sq);
    }
    return r;
}

constexpr aes_08t rotl8(aes_08t b, int n)
{
    return static_cast<aes_08t>((b << n) | (b >> (8 - n)));
}

// ---- S-box and its inverse ----

struct byte_map {
    aes_08t v[256];
};

constexpr byte_map make_sbox()
{
    byte_map s{};
    for (int x = 0; x < 256; ++x) {
        const aes_08t b = gf_inv(static_cast<aes_08t>(x));
        s.v[x] = static_cast<aes_08t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
    }
    return s;
}

constexpr byte_map sbox = make_sbox();

constexpr byte_map make_inv_sbox()
{
    byte_map s{};
    for (int x = 0; x < 256; ++x)
        s.v[sbox.v[x]] = static_cast<aes_08t>(x);
    return s;
}

constexpr byte_map inv_sbox = make_inv_sbox();

// ---- table entries ----

// Column word from its four bytes, row 0 in the low 8 bits, rotated left by
// r bytes (moving row i to row i + r).
constexpr aes_32t col_word(aes_08t b0, aes_08t b1, aes_08t b2, aes_08t b3, int r)
{
    const aes_32t w = aes_32t(b0) | aes_32t(b1) << 8 | aes_32t(b2) << 16 | aes_32t(b3) << 24;
    return r == 0 ? w : (w << (8 * r)) | (w >> (32 - 8 * r));
}

// MixColumns of a column holding only s in row 0: (2s, s, s, 3s).
constexpr aes_32t ft_entry(int r, int x)
{
    const aes_08t s = sbox.v[x];
    return col_word(gf_mul(s, 2), s, s, gf_mul(s, 3), r);
}

constexpr aes_32t fl_entry(int r, int x)
{
    return col_word(sbox.v[x], 0, 0, 0, r);
}

// InvMixColumns of a column holding only s in row 0: (14s, 9s, 13s, 11s).
constexpr aes_32t inv_mix_entry(aes_08t s, int r)
{
    return col_word(gf_mul(s, 14), gf_mul(s, 9), gf_mul(s, 13), gf_mul(s, 11), r);
}

constexpr aes_32t it_entry(int r, int x)
{
    return inv_mix_entry(inv_sbox.v[x], r);
}

constexpr aes_32t il_entry(int r, int x)
{
    return col_word(inv_sbox.v[x], 0, 0, 0, r);
}

constexpr aes_32t im_entry(int r, int x)
{
    return inv_mix_entry(static_cast<aes_08t>(x), r);
}

constexpr aes_32t rcon_entry(int i)
{
    aes_08t c = 1;
    for (; i > 0; --i)
        c = gf_xtime(c);
    return c;
}

} // namespace

// Expand f(r, x) for x = 0..255 and then for all four rotations r.
#define AES_TAB_4(f, r, x)   f(r, (x)), f(r, (x) + 1), f(r, (x) + 2), f(r, (x) + 3)
#define AES_TAB_16(f, r, x)  AES_TAB_4(f, r, x), AES_TAB_4(f, r, (x) + 4), \
                             AES_TAB_4(f, r, (x) + 8), AES_TAB_4(f, r, (x) + 12)
#define AES_TAB_64(f, r, x)  AES_TAB_16(f, r, x), AES_TAB_16(f, r, (x) + 16), \
                             AES_TAB_16(f, r, (x) + 32), AES_TAB_16(f, r, (x) + 48)
#define AES_TAB_256(f, r)    AES_TAB_64(f, r, 0), AES_TAB_64(f, r, 64), \
                             AES_TAB_64(f, r, 128), AES_TAB_64(f, r, 192)
#define AES_TAB_4x256(f)     { { AES_TAB_256(f, 0) }, { AES_TAB_256(f, 1) }, \
                               { AES_TAB_256(f, 2) }, { AES_TAB_256(f, 3) } }

// The extern declarations in aestab.h give these external linkage.
constexpr aes_32t rcon_tab[10] = {
    rcon_entry(0), rcon_entry(1), rcon_entry(2), rcon_entry(3), rcon_entry(4),
    rcon_entry(5), rcon_entry(6), rcon_entry(7), rcon_entry(8), rcon_entry(9),
};

constexpr aes_32t ft_tab[4][256] = AES_TAB_4x256(ft_entry);
constexpr aes_32t fl_tab[4][256] = AES_TAB_4x256(fl_entry);
constexpr aes_32t it_tab[4][256] = AES_TAB_4x256(it_entry);
constexpr aes_32t il_tab[4][256] = AES_TAB_4x256(il_entry);
constexpr aes_32t im_tab[4][256] = AES_TAB_4x256(im_entry);

#undef AES_TAB_4x256
#undef AES_TAB_256
#undef AES_TAB_64
#undef AES_TAB_16
#undef AES_TAB_4

// A few well-known values, checked by the compiler.
static_assert(sbox.v[0x00] == 0x63 && sbox.v[0x53] == 0xed && sbox.v[0xff] == 0x16, "S-box");
static_assert(inv_sbox.v[0x00] == 0x52 && inv_sbox.v[0x63] == 0x00, "inverse S-box");
static_assert(rcon_tab[0] == 0x01 && rcon_tab[8] == 0x1b && rcon_tab[9] == 0x36, "rcon_tab");
static_assert(ft_tab[0][0] == 0xa56363c6 && ft_tab[3][0] == 0xc6a56363, "ft_tab");
static_assert(fl_tab[0][0] == 0x00000063 && fl_tab[2][0xff] == 0x00160000, "fl_tab");
static_assert(it_tab[0][0] == 0x50a7f451 && it_tab[1][0] == 0xa7f45150, "it_tab");
static_assert(il_tab[0][0] == 0x00000052 && il_tab[3][0x63] == 0x00000000, "il_tab");
static_assert(im_tab[0][1] == 0x0b0d090e, "im_tab");
