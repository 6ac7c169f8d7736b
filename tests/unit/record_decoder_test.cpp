// The decoder, in-process: the strictness that makes every decoded profile
// encode again into the same bytes, malformed data and padding, and damaged
// profiles, which decode, list and convert back or fail cleanly.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "profile/record_decoder.h"
#include "dump/document_writer.h"
#include "profile/listing.h"
#include "record_decoder_support.h"
#include "profile_docs.h"
#include "run_program.h"

using namespace dtest;
using vtest::from_hex;
using vtest::TempDir;

// Each length is accepted only in the form the encoder writes it: one byte
// below 128, 81 and one byte below 256, 82 and two bytes up to 65535.
TEST(DecodingTest, LengthFieldsInTheirShortestFormOnly) {
    const struct {
        // The extra byte is the terminating zero, so a text of 127 has a value of 128 and is the
        // first to need "81 80"; a text of 255 has 256 and needs "82 01 00".
        std::size_t text_len;  // the version text; its value is one byte longer
        const char* length_field;
        const char* error;  // empty: accepted
    } cases[] = {
        {0, "01", ""},
        {126, "7F", ""},
        {127, "81 80", ""},
        {254, "81 FF", ""},
        {255, "82 01 00", ""},
        {65534, "82 FF FF", ""},
        {126, "81 7F", "Malformed profile at offset 1 (0x1): length 127 is not written in its shortest form"},
        {0, "81 01", "Malformed profile at offset 1 (0x1): length 1 is not written in its shortest form"},
        {254, "82 00 FF", "Malformed profile at offset 1 (0x1): length 255 is not written in its shortest form"},
        {4, "82 00 05", "Malformed profile at offset 1 (0x1): length 5 is not written in its shortest form"},
        {0, "80", "Malformed profile at offset 1 (0x1): invalid length field 0x80"},
        {0, "83 00 00 01", "Malformed profile at offset 1 (0x1): invalid length field 0x83"},
        {0, "FF", "Malformed profile at offset 1 (0x1): invalid length field 0xff"},
    };
    for (const auto& c : cases) {
        // Builds a version record by hand: tag 0x00, the length field under test, the text and its
        // zero. The tag is a character, as a literal "\0" would add nothing to the string.
        const std::string profile = '\0' + from_hex(c.length_field) + std::string(c.text_len, 'v') + '\0';
        const Decoded d = decode(profile);
        if (*c.error == '\0') {
            ASSERT_EQ(d.result, 0) << c.length_field << ": " << d.error;
            ASSERT_EQ(d.records.size(), 1u);
            EXPECT_EQ(d.records[0].sText, std::string(c.text_len, 'v'));
            // The record's length counts the tag and the length field as well: for a text of 127
            // it is 1 + 2 + 128 = 131.
            EXPECT_EQ(d.records[0].uiLen, profile.size());
            // The encoder must choose the same form, which ties the accepted lengths to those
            // really written.
            EXPECT_TRUE(profile == version(std::string(c.text_len, 'v')));
        } else {
            EXPECT_EQ(d.result, -1) << c.length_field;
            EXPECT_EQ(d.error, c.error);
            EXPECT_TRUE(d.records.empty());
        }
    }
}

// Each input breaks one rule, and the offset shows how deep the decoder had come. In "01 0A 02 02
// 41 00 06 04 05 03 42 00" the parameter holds its name at 2 and an array of 4 bytes at 6; the
// string at 8 claims 3 bytes where the array has 2 left, so the error names offset 8 and the
// array. A bad size is reported at the element's tag, but a bad boolean value or a zero inside a
// text at the very byte.
TEST(DecodingTest, MalformedProfiles) {
    const struct {
        const char* hex;
        const char* error;  // after "Malformed profile at offset "
    } cases[] = {
        // Truncated records and lengths beyond what holds them.
        {"01", "0 (0x0): the length field of tag 0x01 is cut off by the end of the profile"},
        {"00 81", "0 (0x0): the length field of tag 0x00 is cut off by the end of the profile"},
        {"00 82 01", "0 (0x0): the length field of tag 0x00 is cut off by the end of the profile"},
        {"00 05 31 00", "0 (0x0): the length 5 of tag 0x00 runs past the end of the profile"},
        {"00 01 00 40 82 01 00 41", "3 (0x3): the length 256 of tag 0x40 runs past the end of the profile"},
        {"01 02 00 81 00", "2 (0x2): the length field of tag 0x00 is cut off by the end of its record"},
        {"01 05 02 02 50 00 03", "6 (0x6): the length field of tag 0x03 is cut off by the end of its record"},
        {"01 07 02 02 50 00 03 02 01 00", "6 (0x6): the length 2 of tag 0x03 runs past the end of its record"},
        {"01 0A 02 02 41 00 06 04 05 03 42 00",
         "8 (0x8): the length 3 of tag 0x05 runs past the end of its array"},
        // Tags where they do not belong.
        {"07 00", "0 (0x0): unknown record tag 0x07"},
        {"03 01 01", "0 (0x0): unknown record tag 0x03"},
        {"06 00", "0 (0x0): unknown record tag 0x06"},
        {"00 01 00 FF 00", "3 (0x3): unknown record tag 0xff"},
        {"01 05 04 01 00 03 01", "2 (0x2): tag 0x04 where the parameter's name element (0x02) belongs"},
        {"01 08 02 02 50 00 02 02 51 00",
         "6 (0x6): tag 0x02 where the parameter's value element (boolean, integer, string or array) belongs"},
        {"01 07 02 02 50 00 20 01 00",
         "6 (0x6): tag 0x20 where the parameter's value element (boolean, integer, string or array) belongs"},
        {"01 0D 02 02 50 00 01 07 02 02 51 00 03 01 01",
         "6 (0x6): tag 0x01 where the parameter's value element (boolean, integer, string or array) belongs"},
        {"01 08 02 02 41 00 06 02 06 00",
         "8 (0x8): tag 0x06 inside an array (an array holds only boolean, integer and string elements)"},
        {"01 0A 02 02 41 00 06 04 02 02 42 00",
         "8 (0x8): tag 0x02 inside an array (an array holds only boolean, integer and string elements)"},
        {"02 03 05 01 00", "2 (0x2): tag 0x05 where the symbolic item's identifier element (0x02) belongs"},
        // Records with parts missing or left over.
        {"01 00", "0 (0x0): a parameter record without a name element"},
        {"01 04 02 02 50 00", "0 (0x0): a parameter record without a value element"},
        {"01 0A 02 02 50 00 03 01 01 03 01 00",
         "9 (0x9): more after the parameter's value (a parameter record holds one name and one value)"},
        {"02 00", "0 (0x0): a symbolic item without its identifier element"},
        {"02 05 02 03 61 62 00", "4 (0x4): a symbolic item without '=' between its identifier and its value"},
        {"02 07 02 02 3D 00 03 01 01",
         "6 (0x6): more after the symbolic item's identifier element (a symbolic item holds only that)"},
        // Texts.
        {"00 00 50 01 01", "0 (0x0): a text without its terminating zero"},
        {"30 02 31 32", "0 (0x0): a text without its terminating zero"},
        {"01 07 02 02 50 51 03 01 01", "2 (0x2): a text without its terminating zero"},
        {"40 04 31 00 32 00", "3 (0x3): a zero byte inside a text"},
        {"01 0A 02 02 53 00 05 04 61 00 00 00", "9 (0x9): a zero byte inside a text"},
        {"02 07 02 05 61 3D 00 62 00", "6 (0x6): a zero byte inside a text"},
        // Values of the wrong size or out of range.
        {"01 08 02 02 50 00 03 02 00 01", "6 (0x6): a boolean of 2 bytes (it takes 1)"},
        {"01 06 02 02 50 00 03 00", "6 (0x6): a boolean of 0 bytes (it takes 1)"},
        {"01 07 02 02 50 00 03 01 02", "8 (0x8): boolean value 0x02 (only 0x00 and 0x01 are allowed)"},
        {"01 09 02 02 41 00 06 03 03 01 FF", "10 (0xa): boolean value 0xff (only 0x00 and 0x01 are allowed)"},
        {"01 09 02 02 50 00 04 03 00 00 01", "6 (0x6): an integer of 3 bytes (it takes 4)"},
        {"01 0B 02 02 50 00 04 05 00 00 00 00 01", "6 (0x6): an integer of 5 bytes (it takes 4)"},
        {"20 05 01 02 03 04 05", "0 (0x0): a MAC address of 5 bytes (it takes 6)"},
        {"20 07 01 02 03 04 05 06 07", "0 (0x0): a MAC address of 7 bytes (it takes 6)"},
        {"50 02 00 01", "0 (0x0): a reboot flag of 2 bytes (it takes 1)"},
        {"50 01 02", "2 (0x2): reboot flag value 0x02 (only 0x00 and 0x01 are allowed)"},
    };
    for (const auto& c : cases) {
        // Allowing padding must not change any of these errors: what is left over here is never
        // just a short run of zeros.
        for (const bool padded : {false, true}) {
            const Decoded d = decode(from_hex(c.hex), padded);
            EXPECT_EQ(d.result, -1) << c.hex;
            EXPECT_EQ(d.error, std::string("Malformed profile at offset ") + c.error) << c.hex;
            // Good records before the bad one are dropped as well, as in the input whose first
            // record "00 01 00" is well formed.
            EXPECT_TRUE(d.records.empty());
        }
    }
}

// Fewer than 16 zero bytes after the last record are the padding of an
// encrypted profile, and nothing else is.
TEST(DecodingTest, PaddingAfterTheLastRecord) {
    // A version record with an empty text. Its tag is 0x00 too, so zeros after it could also be
    // read as the start of another record, which is what the rejected cases below show: one zero
    // is a tag without a length, two are a version of length 0 that lacks its terminating zero.
    const std::string record = from_hex("00 01 00");
    const struct {
        std::string bytes;
        // Whether padding is allowed is the caller's choice; without it a single zero left over is
        // an error.
        bool padded;
        // 15 zeros alone, or no bytes at all, make a valid profile of no records.
        std::size_t records;  // when accepted
        const char* error;    // empty: accepted
    } cases[] = {
        {record + std::string(13, '\0'), true, 1, ""},
        {record + std::string(15, '\0'), true, 1, ""},
        {record, true, 1, ""},
        {std::string(15, '\0'), true, 0, ""},
        {"", true, 0, ""},
        {record + std::string(16, '\0'), true, 0, "3 (0x3): a text without its terminating zero"},
        {record + std::string(1, '\0'), false, 0,
         "3 (0x3): the length field of tag 0x00 is cut off by the end of the profile"},
        {record + std::string(2, '\0'), false, 0, "3 (0x3): a text without its terminating zero"},
        {record + from_hex("00 01"), true, 0, "3 (0x3): the length 1 of tag 0x00 runs past the end of the profile"},
        {record + std::string(5, '\0') + "\x01", true, 0, "3 (0x3): a text without its terminating zero"},
    };
    for (const auto& c : cases) {
        const Decoded d = decode(c.bytes, c.padded);
        if (*c.error == '\0') {
            EXPECT_EQ(d.result, 0) << vtest::to_hex(c.bytes) << ": " << d.error;
            EXPECT_EQ(d.records.size(), c.records);
        } else {
            EXPECT_EQ(d.result, -1) << vtest::to_hex(c.bytes);
            EXPECT_EQ(d.error, std::string("Malformed profile at offset ") + c.error);
        }
    }
}

// Thousands of damaged profiles: each one either fails with a message that
// names an offset inside it, or decodes into records that the listing
// shows and that, written as a document, convert back into exactly its
// bytes (without the padding).
TEST(DecodingTest, MutatedProfilesDecodeOrFailCleanly) {
    const TempDir dir;
    std::vector<std::string> bases;
    // Six generated profiles, seeds 100 to 105, serve as material for the mutations.
    for (unsigned seed = 100; seed < 106; ++seed) {
        std::string profile;
        ASSERT_TRUE(convert(dir, vtest::random_profile_doc(seed, 12), &profile));
        bases.push_back(profile);
    }
    // One more, written by hand so that these kinds of record are certain to be present: version
    // "1.0", parameter P with a true boolean, the symbolic item "7=on", parameter A with an array
    // of the integers 1 and 2, a MAC address and a reboot flag.
    bases.push_back(from_hex("00 04 31 2E 30 00 01 07 02 02 50 00 03 01 01 02 07 02 05 37 3D 6F 6E 00 "
                             "01 12 02 02 41 00 06 0C 04 04 00 00 00 01 04 04 00 00 00 02 20 06 00 1A "
                             "E8 4C 02 7F 50 01 01"));

    // A fixed seed repeats the same mutations on every run with one standard library; the
    // distribution's results may differ between libraries, so the counts at the end are only lower
    // bounds.
    std::mt19937 rng(20240601);
    // Gives a number from 0 to n - 1. For 0 the upper bound would wrap round to the largest size,
    // hence the case of its own.
    auto pick = [&rng](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // Bytes that mean something to the decoder: tags, the '=' of symbolic items (0x3D), and values
    // on both sides of the limits between the length forms. Purely random bytes would seldom hit
    // them.
    const BYTE interesting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x3D, 0x7F, 0x80, 0x81, 0x82, 0x83, 0xFF};
    int decoded = 0, written = 0, failed = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string m = bases[pick(bases.size())];
        // One to three edits. Cutting at position 0 can empty the profile, and then no position is
        // left to edit, so the loop ends early.
        for (std::size_t edits = 1 + pick(3); edits > 0 && !m.empty(); --edits) {
            const std::size_t at = pick(m.size());
            switch (pick(6)) {
                case 0: m[at] = static_cast<char>(m[at] ^ (1 << pick(8))); break;
                case 1: m[at] = static_cast<char>(interesting[pick(sizeof interesting)]); break;
                // Truncation keeps the bytes before the position, so it may fall inside a record
                // or exactly between two.
                case 2: m.resize(at); break;
                case 3: m.insert(at, 1, static_cast<char>(interesting[pick(sizeof interesting)])); break;
                // Removes one to four bytes, or fewer at the end of the string.
                case 4: m.erase(at, 1 + pick(4)); break;
                // Copies up to 23 bytes from anywhere in the profile to another place, which can
                // repeat whole elements. substr makes a separate string first, so inserting into
                // its own source does no harm.
                default: m.insert(at, m.substr(pick(m.size()), pick(24))); break;
            }
        }
        const bool padded = pick(2) == 1;
        // 0 to 15 zeros, the range that counts as padding. An edited profile may already end in
        // zeros, so the total can still go beyond it.
        if (padded) m.append(pick(16), '\0');

        // What only checks the records agrees with what decodes them, on
        // the whole bytes and cut short anywhere.
        expect_check_agrees(m, padded);
        // The size plus one lets the cut fall anywhere from the empty string to the whole profile.
        expect_check_agrees(m.substr(0, pick(m.size() + 1)), false);
        // An assertion that fails in the helper returns only from the helper; without this the
        // loop would go on through the remaining mutations.
        if (testing::Test::HasFatalFailure()) return;

        const Decoded d = decode(m, padded);
        if (d.result != 0) {
            ++failed;
            const std::string prefix = "Malformed profile at offset ";
            ASSERT_EQ(d.error.compare(0, prefix.size(), prefix), 0) << d.error;
            // stoul reads the decimal offset and stops at the blank before the hexadecimal one in
            // parentheses. The offset may equal the size, where data ran out.
            EXPECT_LE(std::stoul(d.error.substr(prefix.size())), m.size()) << d.error;
            EXPECT_TRUE(d.records.empty());
            continue;
        }
        ++decoded;
        std::string out, error;
        ASSERT_EQ(iFormatListing(d.records, m.size(), &out, &error), 0) << error;
        // The end of the last record, so the part after it is what the decoder took for padding;
        // with no records that is everything.
        const std::size_t end = d.records.empty() ? 0 : d.records.back().uiOffset + d.records.back().uiLen;
        ASSERT_LE(end, m.size());
        ASSERT_TRUE(m.size() - end < 16 && m.find_first_not_of('\0', end) == std::string::npos);
        if (!padded) {
            // Without padding the records must account for every byte.
            ASSERT_EQ(end, m.size());
        }

        // A profile that decodes need not have a document form. Refusing it is a valid outcome as
        // long as the message says so, and the mutation then counts as decoded but not as written.
        if (iFormatProfileDocument(d.records, &out, &error) != 0) {
            const std::string prefix = "Profile not writable as a document at offset ";
            ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
            continue;
        }
        ++written;
        std::string again;
        // The parser's reports are held back and shown only if the conversion fails. The capture
        // is ended before the assertion, which would otherwise leave it open.
        testing::internal::CaptureStderr();
        const bool converted = convert(dir, out, &again);
        const std::string parser_reports = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(converted) << parser_reports << out;
        // Only the bytes up to the last record are compared, since a converted document has no
        // padding.
        ASSERT_TRUE(again == m.substr(0, end)) << "mutation " << i << ": " << vtest::to_hex(m);
    }
    // The mutations reach every outcome.
    EXPECT_GT(failed, 1000);
    // Guards against a test that passes because nearly every mutation fails at once. Each of the
    // 4000 counts as either failed or decoded, and the written ones are among the decoded.
    EXPECT_GT(decoded, 100);
    EXPECT_GT(written, 50);
}
