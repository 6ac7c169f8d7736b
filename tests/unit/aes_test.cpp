// Unit tests of the AES block cipher module (source/aes): every test of the
// cipher runs on the table path, on the instruction path (where the CPU has
// the AES instructions) and through the functions of aes.h, which take the
// path this process chose (ctest runs them once more with VELMORA_AES=table).

#include "aes/aes.h"
#include "aes/aespath.h"
#include "aes/aestab.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<aes_08t>;

// Takes digits without separators, two to a byte. The bound i + 1 < size keeps an empty string
// from wrapping around and leaves a single last digit unused.
bytes from_hex(const std::string& hex)
{
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<aes_08t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Lower case and no separators, the form of the vectors below, so that results compare with them
// as strings.
std::string to_hex(const aes_08t* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Length in bytes, the unit the key functions are given here: 16, 24 or 32 for a valid key.
unsigned key_len(const bytes& key)
{
    return static_cast<unsigned>(key.size());
}

// One implementation of the cipher: a path's own functions, or those of aes.h.
struct aes_impl {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    // Makes SetUp skip the tests where the CPU lacks the instructions. It is false for "chosen",
    // which settles on the table path on such a CPU.
    bool needs_instructions;
    aes_fret (*enc_key)(const aes_08t[], unsigned int, aes_ctx[1]);
    aes_fret (*dec_key)(const aes_08t[], unsigned int, aes_ctx[1]);
    aes_fret (*enc_blk)(const aes_08t[], aes_08t[], const aes_ctx[1]);
    aes_fret (*dec_blk)(const aes_08t[], aes_08t[], const aes_ctx[1]);
    // The size is a count of 16-byte blocks, not of bytes.
    aes_fret (*enc_blks)(const aes_08t[], aes_08t[], std::size_t, const aes_ctx[1]);
};

// A new path needs just a row here to run through the whole AesPath suite.
const aes_impl impls[] = {
    { "table", false, aes_tab_enc_key, aes_tab_dec_key, aes_tab_enc_blk, aes_tab_dec_blk,
      aes_tab_enc_blks },
    { "instructions", true, aes_ni_enc_key, aes_ni_dec_key, aes_ni_enc_blk, aes_ni_dec_blk,
      aes_ni_enc_blks },
    { "chosen", false, aes_enc_key, aes_dec_key, aes_enc_blk, aes_dec_blk, aes_enc_blks },
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// aes_impl. Without it a failure would print the bytes of the struct, function pointers included.
void PrintTo(const aes_impl& impl, std::ostream* os)
{
    *os << impl.name;
}

// The static members below forward to the implementation under test, so that test bodies read like
// plain calls of the cipher.
class AesPath : public testing::TestWithParam<aes_impl> {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, where the first AES instruction would
        // end the process on a CPU without it.
        if (GetParam().needs_instructions && !aes_cpu_has_instructions())
            GTEST_SKIP() << "this CPU has no AES instructions";
    }
    static aes_fret enc_key(const aes_08t k[], unsigned int n, aes_ctx cx[1]) { return GetParam().enc_key(k, n, cx); }
    static aes_fret dec_key(const aes_08t k[], unsigned int n, aes_ctx cx[1]) { return GetParam().dec_key(k, n, cx); }
    static aes_fret enc_blk(const aes_08t i[], aes_08t o[], const aes_ctx cx[1]) { return GetParam().enc_blk(i, o, cx); }
    static aes_fret dec_blk(const aes_08t i[], aes_08t o[], const aes_ctx cx[1]) { return GetParam().dec_blk(i, o, cx); }
    static aes_fret enc_blks(const aes_08t i[], aes_08t o[], std::size_t n, const aes_ctx cx[1])
    {
        return GetParam().enc_blks(i, o, n, cx);
    }
};

// One vector, as hex digits. The length of key selects the AES variant: 32, 48 or 64 digits stand
// for 128, 192 or 256 bits. group appears in the failure trace.
struct kat_case {
    const char* group;
    const char* key;
    const char* plain;
    const char* cipher;
};

// Known-answer vectors, checked in both directions.
const kat_case kat_cases[] = {
    // FIPS-197, appendix B (cipher example)
    { "FIPS-197 B", "2b7e151628aed2a6abf7158809cf4f3c",
      "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32" },

    // FIPS-197, appendix C.1 / C.2 / C.3 (example vectors)
    { "FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f",
      "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a" },
    { "FIPS-197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617",
      "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191" },
    { "FIPS-197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
      "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089" },

    // NIST AESAVS, GFSbox known-answer test, 128-bit key
    { "AESAVS GFSbox128", "00000000000000000000000000000000",
      "f34481ec3cc627bacd5dc3fb08f273e6", "0336763e966d92595a567cc9ce537f5e" },
    { "AESAVS GFSbox128", "00000000000000000000000000000000",
      "9798c4640bad75c7c3227db910174e72", "a9a1631bf4996954ebc093957b234589" },
    { "AESAVS GFSbox128", "00000000000000000000000000000000",
      "96ab5c2ff612d9dfaae8c31f30c42168", "ff4f8391a6a40ca5b25d23bedd44a597" },
    { "AESAVS GFSbox128", "00000000000000000000000000000000",
      "6a118a874519e64e9963798a503f1d35", "dc43be40be0e53712f7e2bf5ca707209" },

    // NIST AESAVS, KeySbox known-answer test, 128-bit key
    { "AESAVS KeySbox128", "10a58869d74be5a374cf867cfb473859",
      "00000000000000000000000000000000", "6d251e6944b051e04eaa6fb4dbf78465" },
    { "AESAVS KeySbox128", "caea65cdbb75e9169ecd22ebe6e54675",
      "00000000000000000000000000000000", "6e29201190152df4ee058139def610bb" },
    { "AESAVS KeySbox128", "a2e2fa9baf7d20822ca9f0542f764a41",
      "00000000000000000000000000000000", "c3b44b95d9d2f25670eee9a0de099fa3" },

    // NIST AESAVS, VarKey known-answer test, 128-bit key
    { "AESAVS VarKey128", "80000000000000000000000000000000",
      "00000000000000000000000000000000", "0edd33d3c621e546455bd8ba1418bec8" },
    { "AESAVS VarKey128", "c0000000000000000000000000000000",
      "00000000000000000000000000000000", "4bc3f883450c113c64ca42e1112a9e87" },
    { "AESAVS VarKey128", "ffffffffffffffffffffffffffffffff",
      "00000000000000000000000000000000", "a1f6258c877d5fcd8964484538bfc92c" },

    // NIST AESAVS, VarTxt known-answer test, 128-bit key
    { "AESAVS VarTxt128", "00000000000000000000000000000000",
      "80000000000000000000000000000000", "3ad78e726c1ec02b7ebfe92b23d9ec34" },
    { "AESAVS VarTxt128", "00000000000000000000000000000000",
      "c0000000000000000000000000000000", "aae5939c8efdf2f04e60b9fe7117b2c2" },
    { "AESAVS VarTxt128", "00000000000000000000000000000000",
      "ffffffffffffffffffffffffffffffff", "3f5b8cc9ea855a0afa7347d23e8d664e" },

    // NIST AESAVS, GFSbox and VarKey known-answer tests, 192-bit key
    { "AESAVS GFSbox192", "000000000000000000000000000000000000000000000000",
      "1b077a6af4b7f98229de786d7516b639", "275cfc0413d8ccb70513c3859b1d0f72" },
    { "AESAVS VarKey192", "800000000000000000000000000000000000000000000000",
      "00000000000000000000000000000000", "de885dc87f5a92594082d02cc1e1b42c" },

    // NIST AESAVS, GFSbox, VarKey and VarTxt known-answer tests, 256-bit key
    { "AESAVS GFSbox256", "0000000000000000000000000000000000000000000000000000000000000000",
      "014730f80ac625fe84f026c60bfd547d", "5c9d844ed46f9885085e5d6a4f94c7d7" },
    { "AESAVS VarKey256", "8000000000000000000000000000000000000000000000000000000000000000",
      "00000000000000000000000000000000", "e35a6dcb19b201a01ebcfa8aa22b5759" },
    { "AESAVS VarTxt256", "0000000000000000000000000000000000000000000000000000000000000000",
      "80000000000000000000000000000000", "ddc6bf790c15760d8d9aeb6f9a75fd4e" },
};

// Each vector is encrypted and decrypted from separate buffers, then run both ways in one buffer.
// Comparing with published results catches an error that encryption and decryption share, which a
// round trip would let pass.
TEST_P(AesPath, KnownAnswers)
{
    for (const kat_case& c : kat_cases) {
        SCOPED_TRACE(std::string(c.group) + " key " + c.key + " plaintext " + c.plain);
        const bytes key = from_hex(c.key);
        const bytes plain = from_hex(c.plain);
        const bytes cipher = from_hex(c.cipher);
        // The standard's round count from the key length in bytes: 16 gives 6 + 4 = 10, 24 gives
        // 12 and 32 gives 14.
        const aes_32t n_rnd = 6 + key_len(key) / 4;

        // Two contexts are needed, because one built for encryption is refused by decryption and
        // the other way round.
        aes_ctx enc{}, dec{};
        ASSERT_EQ(enc_key(key.data(), key_len(key), &enc), aes_good);
        ASSERT_EQ(dec_key(key.data(), key_len(key), &dec), aes_good);
        EXPECT_EQ(enc.n_rnd, n_rnd);
        EXPECT_EQ(dec.n_rnd, n_rnd);
        // These values go with the direction and not with the key length: 17 after enc_key, 18
        // after dec_key. The tests of refused contexts below use them to forge a plausible n_blk.
        EXPECT_EQ(enc.n_blk, 17u);
        EXPECT_EQ(dec.n_blk, 18u);

        aes_08t out[16];
        ASSERT_EQ(enc_blk(plain.data(), out, &enc), aes_good);
        EXPECT_EQ(to_hex(out, 16), c.cipher);
        ASSERT_EQ(dec_blk(cipher.data(), out, &dec), aes_good);
        EXPECT_EQ(to_hex(out, 16), c.plain);

        // In place: the same buffer as input and output.
        aes_08t buf[16];
        std::memcpy(buf, plain.data(), 16);
        ASSERT_EQ(enc_blk(buf, buf, &enc), aes_good);
        EXPECT_EQ(to_hex(buf, 16), c.cipher);
        // Starts from the ciphertext that the call above left in buf, so this must bring back the
        // plaintext.
        ASSERT_EQ(dec_blk(buf, buf, &dec), aes_good);
        EXPECT_EQ(to_hex(buf, 16), c.plain);
    }
}

// Round keys as FIPS-197 byte strings (word i of the schedule at bytes 4i..4i+3).
std::string round_key_hex(const aes_ctx& cx, unsigned round)
{
    // A round key is four words, so round 10 is made of k_sch[40] to k_sch[43]. aes_store_word
    // turns each into bytes, which keeps the comparison free of how a word is laid out.
    aes_08t b[16];
    for (unsigned i = 0; i < 4; ++i)
        aes_store_word(b + 4 * i, cx.k_sch[4 * round + i]);
    return to_hex(b, 16);
}

// Checks chosen round keys against the standard, then derives the expected decryption schedule
// from the encryption schedule word by word. An error in enc_key can therefore show up in both
// parts.
TEST_P(AesPath, KeyExpansion)
{
    // FIPS-197, appendix A.1 / A.2 / A.3 (key expansion examples)
    struct {
        const char* key;
        // Index of the round key to compare, counted from 0, which is the start of the key itself.
        // 10, 12 and 14 are the last rounds for the three key lengths.
        unsigned round;
        const char* round_key;
    } const cases[] = {
        { "2b7e151628aed2a6abf7158809cf4f3c", 1, "a0fafe1788542cb123a339392a6c7605" },
        { "2b7e151628aed2a6abf7158809cf4f3c", 10, "d014f9a8c9ee2589e13f0cc8b6630ca6" },
        { "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 12,
          "e98ba06f448c773c8ecc720401002202" },
        { "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 14,
          "fe4890d1e6188d0b046df344706c631e" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " round " + std::to_string(c.round));
        const bytes key = from_hex(c.key);
        aes_ctx enc{}, dec{};
        ASSERT_EQ(enc_key(key.data(), key_len(key), &enc), aes_good);
        ASSERT_EQ(dec_key(key.data(), key_len(key), &dec), aes_good);
        // Round key 0 is the first 16 bytes of the key, hence 32 digits, for longer keys too.
        EXPECT_EQ(round_key_hex(enc, 0), std::string(c.key).substr(0, 32));
        EXPECT_EQ(round_key_hex(enc, c.round), c.round_key);

        // The decryption schedule keeps round keys 0 and n_rnd as they are and
        // holds InvMixColumns of the others.
        for (unsigned i = 0; i < 4 * (enc.n_rnd + 1); ++i) {
            const aes_32t w = enc.k_sch[i];
            // With 10 rounds there are 44 words: 0 to 3 and 40 to 43 are outer, 4 to 39 are
            // transformed.
            const bool outer = i < 4 || i >= 4 * enc.n_rnd;
            // Each byte of the word, lowest first, looks up its own table, and the XOR of the four
            // results is InvMixColumns of the column. The Tables test checks im_tab itself.
            const aes_32t expect = outer ? w
                : im_tab[0][w & 0xff] ^ im_tab[1][(w >> 8) & 0xff]
                  ^ im_tab[2][(w >> 16) & 0xff] ^ im_tab[3][w >> 24];
            // The same index on both sides: the decryption schedule keeps the order of the
            // encryption schedule and is not reversed.
            EXPECT_EQ(dec.k_sch[i], expect) << "word " << i;
        }
    }
}

// GF(2^8) product, written out independently of the module.
aes_08t gf_mul(aes_08t a, aes_08t b)
{
    // Shift and add: p gathers a times each power of two that is set in b, and XOR is the addition
    // of this field. For 0x57 times 3 that is 0x57 ^ 0xae = 0xf9.
    aes_08t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & (1 << i))
            p ^= a;
        // Doubles a. When the top bit falls out, 0x1b reduces the result by the AES polynomial, so
        // 0x80 becomes 0x1b; the cast drops bit 8.
        a = static_cast<aes_08t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    }
    return p;
}

// b0 is the first byte of the column and lands in the low byte of the word, so col(0xc6, 0x63,
// 0x63, 0xa5) is 0xA56363C6.
aes_32t col(aes_08t b0, aes_08t b1, aes_08t b2, aes_08t b3)
{
    return aes_32t(b0) | aes_32t(b1) << 8 | aes_32t(b2) << 16 | aes_32t(b3) << 24;
}

// Moves bytes towards the high end: 0xA56363C6 by one byte is 0x6363C6A5. Zero is handled apart,
// because shifting a 32-bit value by 32 is undefined.
aes_32t rotl(aes_32t w, unsigned bytes_)
{
    return bytes_ == 0 ? w : (w << (8 * bytes_)) | (w >> (32 - 8 * bytes_));
}

// Recomputes the tables from the S-boxes and gf_mul. The S-boxes are held to single published
// values and to being inverses of each other; the known answers cover the rest of their content.
TEST(Aes, Tables)
{
    // The S-box maps 0 to 0x63, and 2, 1, 1 and 3 times that are c6, 63, 63 and a5 from the low
    // byte up. This fixes the byte order of the words.
    EXPECT_EQ(ft_tab[0][0], 0xA56363C6u);
    EXPECT_EQ(it_tab[0][0], 0x50A7F451u);

    // Each constant is the double of the one before in GF(2^8), so 0x80 is followed by 0x1b and
    // then 0x36.
    const aes_32t rcon[10] = { 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36 };
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(rcon_tab[i], rcon[i]) << i;

    // S-box values from FIPS-197, figure 7 / figure 14.
    EXPECT_EQ(fl_tab[0][0x53], 0xedu);
    EXPECT_EQ(il_tab[0][0x00], 0x52u);

    for (unsigned x = 0; x < 256; ++x) {
        SCOPED_TRACE(x);
        const aes_32t s = fl_tab[0][x];
        const aes_32t si = il_tab[0][x];
        // An assertion that ends the test, since s is used as an index into il_tab below and must
        // stay within its 256 entries.
        ASSERT_LT(s, 256u);
        ASSERT_LT(si, 256u);
        const auto sb = static_cast<aes_08t>(s);
        const auto sib = static_cast<aes_08t>(si);
        const auto xb = static_cast<aes_08t>(x);

        // The inverse S-box undoes the S-box.
        EXPECT_EQ(il_tab[0][s], x);

        // Column words: MixColumns of (s, 0, 0, 0) and InvMixColumns of (s, 0, 0, 0).
        EXPECT_EQ(ft_tab[0][x], col(gf_mul(sb, 2), sb, sb, gf_mul(sb, 3)));
        // it_tab combines the inverse S-box with InvMixColumns and so starts from sib. im_tab in
        // the next line does InvMixColumns alone, as round keys need it, and starts from x itself.
        EXPECT_EQ(it_tab[0][x], col(gf_mul(sib, 14), gf_mul(sib, 9), gf_mul(sib, 13), gf_mul(sib, 11)));
        EXPECT_EQ(im_tab[0][x], col(gf_mul(xb, 14), gf_mul(xb, 9), gf_mul(xb, 13), gf_mul(xb, 11)));

        // Table r is table 0 rotated by r bytes.
        for (unsigned r = 1; r < 4; ++r) {
            EXPECT_EQ(ft_tab[r][x], rotl(ft_tab[0][x], r)) << "ft_tab " << r;
            // For the S-box tables this means that table r holds the substituted byte at byte r,
            // with zeros elsewhere.
            EXPECT_EQ(fl_tab[r][x], rotl(fl_tab[0][x], r)) << "fl_tab " << r;
            EXPECT_EQ(it_tab[r][x], rotl(it_tab[0][x], r)) << "it_tab " << r;
            EXPECT_EQ(il_tab[r][x], rotl(il_tab[0][x], r)) << "il_tab " << r;
            EXPECT_EQ(im_tab[r][x], rotl(im_tab[0][x], r)) << "im_tab " << r;
        }
    }
}

// Tests with shorter keys use its first bytes. It is as long as the longest key, so a refused
// length such as 20 still lies within the array.
const aes_08t key32[32] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32 };
// The twelve bytes not listed are zero.
const aes_08t block[16] = { 0xde, 0xad, 0xbe, 0xef };

// out is filled with a marker; a refused call must leave it as it is.
void expect_untouched(const std::array<aes_08t, 16>& out)
{
    for (aes_08t b : out)
        EXPECT_EQ(b, 0x5a);
}

// A refused key must also undo the schedule that was there before; otherwise a caller that
// overlooks aes_bad would go on encrypting with the previous key.
TEST_P(AesPath, RefusesBadKeyLength)
{
    // 20 is the telling case: it is a multiple of four and lies between two valid lengths, so a
    // check of range or alignment alone would accept it.
    for (unsigned klen : { 0u, 1u, 20u }) {
        SCOPED_TRACE(klen);
        aes_ctx cx{};
        // Start from a valid schedule so the refusal has to clear it.
        ASSERT_EQ(enc_key(key32, 16, &cx), aes_good);
        EXPECT_EQ(enc_key(key32, klen, &cx), aes_bad);
        EXPECT_EQ(cx.n_rnd, 0u);

        ASSERT_EQ(dec_key(key32, 16, &cx), aes_good);
        EXPECT_EQ(dec_key(key32, klen, &cx), aes_bad);
        EXPECT_EQ(cx.n_rnd, 0u);
    }
}

// Both contexts are valid here; just the direction is wrong. The marker shows that the call
// refuses before it writes any output.
TEST_P(AesPath, RefusesWrongDirection)
{
    aes_ctx enc{}, dec{};
    ASSERT_EQ(enc_key(key32, 16, &enc), aes_good);
    ASSERT_EQ(dec_key(key32, 16, &dec), aes_good);

    std::array<aes_08t, 16> out;
    out.fill(0x5a);
    EXPECT_EQ(dec_blk(block, out.data(), &enc), aes_bad);
    expect_untouched(out);
    EXPECT_EQ(enc_blk(block, out.data(), &dec), aes_bad);
    expect_untouched(out);
}

TEST_P(AesPath, RefusesContextWithoutSchedule)
{
    aes_ctx refused_enc{}, refused_dec{};
    ASSERT_EQ(enc_key(key32, 32, &refused_enc), aes_good);
    ASSERT_EQ(dec_key(key32, 32, &refused_dec), aes_good);
    // Overwrites a good 256-bit schedule, so the round keys of the earlier call may still be in
    // the context while its round count is not.
    EXPECT_EQ(enc_key(key32, 20, &refused_enc), aes_bad);
    EXPECT_EQ(dec_key(key32, 20, &refused_dec), aes_bad);

    aes_ctx zeroed{};
    // Left uninitialised on purpose and then filled with 0xff, which gives it a round count far
    // beyond any valid one.
    aes_ctx garbage;
    std::memset(&garbage, 0xff, sizeof garbage);

    struct {
        const char* what;
        // Not const, because the loop below writes n_blk into the context.
        aes_ctx* cx;
    } const cases[] = {
        { "refused encryption key", &refused_enc },
        { "refused decryption key", &refused_dec },
        { "zero-initialised", &zeroed },
        { "garbage", &garbage },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<aes_08t, 16> out;
        // Filled once for the case: none of the calls below may write, so the marker must last
        // through all of them.
        out.fill(0x5a);
        // Whatever n_blk claims, a context without a valid round count is refused.
        for (aes_32t n_blk : { c.cx->n_blk, aes_32t{ 17 }, aes_32t{ 18 }, aes_32t{ 19 } }) {
            // The list was evaluated before the loop began, so the context's own n_blk is tried
            // first even though it is overwritten here. 17 and 18 are the values of valid
            // contexts, 19 belongs to neither direction.
            c.cx->n_blk = n_blk;
            EXPECT_EQ(enc_blk(block, out.data(), c.cx), aes_bad) << "n_blk " << n_blk;
            EXPECT_EQ(dec_blk(block, out.data(), c.cx), aes_bad) << "n_blk " << n_blk;
            expect_untouched(out);
        }
    }
}

TEST_P(AesPath, RandomRoundTrip)
{
    // A fixed seed, so that a failure comes back on the next run with the same library.
    std::mt19937 rng(20240611);
    // The distribution is over int because the standard does not allow it for character types; the
    // values are cast to bytes where they are used.
    std::uniform_int_distribution<int> byte(0, 255);
    for (unsigned klen : { 16u, 24u, 32u }) {
        SCOPED_TRACE(klen);
        for (int n = 0; n < 1000; ++n) {
            // The key array is filled to 32 bytes for each length, and the calls read the first
            // klen of them.
            aes_08t key[32], plain[16], cipher[16], back[16];
            for (aes_08t& b : key)
                b = static_cast<aes_08t>(byte(rng));
            for (aes_08t& b : plain)
                b = static_cast<aes_08t>(byte(rng));

            aes_ctx enc{}, dec{};
            ASSERT_EQ(enc_key(key, klen, &enc), aes_good);
            ASSERT_EQ(dec_key(key, klen, &dec), aes_good);
            ASSERT_EQ(enc_blk(plain, cipher, &enc), aes_good);
            ASSERT_EQ(dec_blk(cipher, back, &dec), aes_good);
            // Stops at the first mismatch and prints key and plaintext, which are enough to repeat
            // the case by itself.
            ASSERT_EQ(std::memcmp(back, plain, 16), 0)
                << "key " << to_hex(key, klen) << " plaintext " << to_hex(plain, 16);
        }
    }
}

// Many blocks at once give what one block at a time gives, whether the count
// fills the parallel lanes exactly, leaves some over or is smaller, in place
// or not; a refused context leaves the output as it is.
TEST_P(AesPath, ManyBlocksAsOneAtATime)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (unsigned klen : { 16u, 24u, 32u }) {
        aes_08t key[32];
        for (aes_08t& b : key)
            b = static_cast<aes_08t>(byte(rng));
        aes_ctx enc{};
        ASSERT_EQ(enc_key(key, klen, &enc), aes_good);
        // The counts lie on both sides of 8 and 16, with 0 for no work at all and 100 for a long
        // run that ends in a partial group of eight.
        for (std::size_t n : { 0, 1, 3, 7, 8, 9, 15, 16, 17, 100 }) {
            SCOPED_TRACE("key length " + std::to_string(klen) + ", " + std::to_string(n) + " blocks");
            bytes plain(16 * n + 1);  // one byte beyond the blocks, which must stay
            for (aes_08t& b : plain)
                b = static_cast<aes_08t>(byte(rng));
            // As a copy of plain, it already has the extra last byte right; the loop replaces just
            // the whole blocks.
            bytes expect = plain;
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(enc_blk(&plain[16 * i], &expect[16 * i], &enc), aes_good);

            bytes out(plain.size(), 0x5a);
            // The extra byte gets its expected value in advance, so one comparison of the whole
            // buffers checks the blocks and also shows a write past the end. With n = 0 this byte
            // is all there is.
            out.back() = plain.back();
            ASSERT_EQ(enc_blks(plain.data(), out.data(), n, &enc), aes_good);
            EXPECT_EQ(to_hex(out.data(), out.size()), to_hex(expect.data(), expect.size()));

            // Input and output are the same buffer, so a block must have been read before its
            // place is written.
            bytes in_place = plain;
            ASSERT_EQ(enc_blks(in_place.data(), in_place.data(), n, &enc), aes_good);
            EXPECT_EQ(to_hex(in_place.data(), in_place.size()), to_hex(expect.data(), expect.size()));
        }
    }

    aes_ctx dec{}, refused{};
    ASSERT_EQ(dec_key(key32, 16, &dec), aes_good);
    ASSERT_EQ(enc_key(key32, 16, &refused), aes_good);
    ASSERT_EQ(enc_key(key32, 20, &refused), aes_bad);
    // Restores the value of an encryption context, so that the round count cleared by the refusal
    // is what must give it away.
    refused.n_blk = 17;
    // Nine blocks, more than one group of eight, so a refusal that came after a first group would
    // show in the output.
    const bytes in(16 * 9, 0x11);
    for (const aes_ctx* cx : { &dec, &refused }) {
        bytes out(in.size(), 0x5a);
        EXPECT_EQ(enc_blks(in.data(), out.data(), 9, cx), aes_bad);
        EXPECT_EQ(out, bytes(in.size(), 0x5a));
    }
}

// The function supplies the last part of the name, as in Paths/AesPath.KnownAnswers/table, so a
// filter can select one path by name.
INSTANTIATE_TEST_SUITE_P(Paths, AesPath, testing::ValuesIn(impls),
                         [](const testing::TestParamInfo<aes_impl>& param_info) { return std::string(param_info.param.name); });

// A context is the same whichever path built it: the same words in k_sch
// (and nothing written beyond them), the same n_rnd and n_blk, for both
// directions and all three key lengths.
TEST(AesPaths, BuildTheSameContexts)
{
    if (!aes_cpu_has_instructions())
        GTEST_SKIP() << "this CPU has no AES instructions";
    // Needs both implementations in one process, which is why this is a plain test and not part of
    // AesPath.
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> byte(0, 255);
    for (unsigned klen : { 16u, 24u, 32u }) {
        for (int n = 0; n < 200; ++n) {
            aes_08t key[32];
            // The first two keys are all zero bits and all one bits, and the other 198 of each
            // length are random.
            for (aes_08t& b : key)
                b = static_cast<aes_08t>(n == 0 ? 0 : n == 1 ? 0xff : byte(rng));
            SCOPED_TRACE("key " + to_hex(key, klen));

            aes_ctx tab, ni;
            // Both contexts start with the same filler. The comparison covers the whole struct, so
            // unused words, and padding if there is any, must hold equal bytes unless one path
            // writes there.
            std::memset(&tab, 0xa5, sizeof tab);
            std::memset(&ni, 0xa5, sizeof ni);
            ASSERT_EQ(aes_tab_enc_key(key, klen, &tab), aes_good);
            ASSERT_EQ(aes_ni_enc_key(key, klen, &ni), aes_good);
            ASSERT_EQ(std::memcmp(&tab, &ni, sizeof tab), 0) << "encryption schedule";

            // Filled anew, so that a word the decryption key setup fails to write cannot pass with
            // what encryption left there.
            std::memset(&tab, 0xa5, sizeof tab);
            std::memset(&ni, 0xa5, sizeof ni);
            ASSERT_EQ(aes_tab_dec_key(key, klen, &tab), aes_good);
            ASSERT_EQ(aes_ni_dec_key(key, klen, &ni), aes_good);
            ASSERT_EQ(std::memcmp(&tab, &ni, sizeof tab), 0) << "decryption schedule";
        }
    }
}

// VELMORA_AES=table forces the tables; anything else leaves the choice to the
// CPU.
TEST(AesPaths, ChoiceFollowsTheSetting)
{
    // Only the exact text "table" has an effect: capitals or a trailing space leave the choice to
    // the CPU. The last row shows that asking for instructions cannot turn them on where the CPU
    // has none.
    const struct {
        const char* env_value;
        bool cpu_has_instructions;
        aes_path_t path;
    } cases[] = {
        { nullptr, true, aes_path_instructions },
        { nullptr, false, aes_path_table },
        { "table", true, aes_path_table },
        { "table", false, aes_path_table },
        { "", true, aes_path_instructions },
        { "TABLE", true, aes_path_instructions },
        { "table ", true, aes_path_instructions },
        { "instructions", false, aes_path_table },
    };
    for (const auto& c : cases) {
        // The null case needs its own text, since building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.env_value ? c.env_value : "(unset)") + (c.cpu_has_instructions ? ", AES CPU" : ", other CPU"));
        EXPECT_EQ(aes_choose_path(c.env_value, c.cpu_has_instructions), c.path);
    }
}

// This process took the path its environment asks for.
TEST(AesPaths, ThisProcessFollowsItsEnvironment)
{
    // Works out the expected path from the same two inputs as the table above, but for the real
    // environment and CPU, so it holds in both of the ctest runs.
    const char* env_value = std::getenv("VELMORA_AES");
    const bool forced = env_value != nullptr && std::string(env_value) == "table";
    // The condition is the whole of forced || !aes_cpu_has_instructions(), as ?: binds more
    // loosely than ||.
    EXPECT_EQ(aes_active_path(), forced || !aes_cpu_has_instructions() ? aes_path_table : aes_path_instructions);
}

} // namespace
