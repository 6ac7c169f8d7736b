// The listing of decoded records, in-process: what it shows of every kind of
// record, its counts and the padding.

#include <gtest/gtest.h>

#include <string>

#include "profile/record_decoder.h"
#include "profile/listing.h"
#include "record_decoder_support.h"
#include "run_program.h"

using namespace dtest;
using vtest::from_hex;
using vtest::TempDir;

namespace {

// Checks the text that listing() makes from decoded record bytes by comparing the whole output,
// character for character. The first test turns each row's hex into bytes and expects this header,
// the row's own lines and a footer worked out from the byte count. The second test covers what
// those rows leave out: empty input, more than one record, and zero padding after the records. The
// column spacing here is part of the expected result, so a change of layout in the listing has to
// be repeated in the constant and in the rows.
const char kHeader[] = "offset  kind             name                  class      value\n";

}  // namespace

// One record of each kind, and what the listing shows of it.
TEST(DecodingTest, EveryKindOfRecordInTheListing) {
    // Each row holds exactly one top-level record, which the loop's fixed "1 record" footer relies
    // on. Offsets are hexadecimal and count from the start of the input: in the first array row
    // the elements begin after eight bytes, so at 000008, and the next one six bytes later, at
    // 00000e.
    const struct {
        const char* hex;
        // Holds the record lines without header or footer; an array needs several, one for itself
        // and one per element.
        std::string lines;
    } cases[] = {
        {"00 04 31 2E 30 00", "000000  version                                           \"1.0\"\n"},
        {"01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 10",
         "000000  parameter        Volume                integer    16 (0x00000010)\n"},
        {"01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 FF FF FF FF",
         "000000  parameter        Volume                integer    4294967295 (0xffffffff)\n"},
        {"01 07 02 02 50 00 03 01 01", "000000  parameter        P                     boolean    1\n"},
        {"01 07 02 02 50 00 03 01 00", "000000  parameter        P                     boolean    0\n"},
        {"02 07 02 05 37 3D 6F 6E 00", "000000  symbolic-item    7                     symb_item  \"on\"\n"},
        // Split at the first '='; empty identifier and value.
        {"02 08 02 06 61 3D 62 3D 63 00", "000000  symbolic-item    a                     symb_item  \"b=c\"\n"},
        {"02 04 02 02 3D 00", "000000  symbolic-item    \"\"                    symb_item  \"\"\n"},
        {"01 12 02 02 41 00 06 0C 04 04 00 00 00 01 04 04 00 00 00 02",
         "000000  parameter        A                     array      2 elements\n"
         "000008    element                              integer    1 (0x00000001)\n"
         "00000e    element                              integer    2 (0x00000002)\n"},
        {"01 0C 02 02 41 00 06 06 03 01 01 05 01 00",
         "000000  parameter        A                     array      2 elements\n"
         "000008    element                              boolean    1\n"
         "00000b    element                              string     \"\"\n"},
        {"01 06 02 02 41 00 06 00", "000000  parameter        A                     array      0 elements\n"},
        {"20 06 00 1A E8 4C 02 7F", "000000  mac-address                                       00:1a:e8:4c:02:7f\n"},
        {"30 03 41 42 00", "000000  activation-code                                   \"AB\"\n"},
        {"40 01 00", "000000  profile-name                                      \"\"\n"},
        {"50 01 01", "000000  reboot                                            1\n"},
        // Names are UTF-8, texts ISO-8859-1: both shown with every byte
        // beyond printable ASCII escaped, and backslash and quote escaped.
        {"01 16 02 06 4B C3 B6 6C 6E 00 05 0C 22 5C 09 0A E9 7F 20 7E 27 3D 80 00",
         "000000  parameter        K\\xc3\\xb6ln           string     "
         "\"\\\"\\\\\\x09\\x0a\\xe9\\x7f ~'=\\x80\"\n"},
        // A name longer than its column pushes the rest along.
        {"01 1F 02 1A 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57 58 59 00 03 01 01",
         "000000  parameter        ABCDEFGHIJKLMNOPQRSTUVWXY boolean    1\n"},
        {"01 0A 02 05 61 20 62 22 00 03 01 01",
         "000000  parameter        a\\x20b\\\"              boolean    1\n"},
    };
    for (const auto& c : cases) {
        const std::string bytes = from_hex(c.hex);
        // Array elements do not add to the count: the array of two integers is 20 bytes long and
        // still ends with "1 record in 20 bytes".
        const std::string footer = "1 record in " + std::to_string(bytes.size()) + " bytes\n";
        EXPECT_EQ(listing(bytes), kHeader + c.lines + footer) << c.hex;
    }
}

TEST(DecodingTest, ListingCountsRecordsAndPadding) {
    // The std::string is needed because two character arrays cannot be joined with +; in the loop
    // above, c.lines already is one.
    EXPECT_EQ(listing(""), std::string(kHeader) + "0 records in 0 bytes\n");
    // The version record starts with a zero byte too, yet it is listed as a record. Only the ten
    // zeros after the six record bytes are reported as padding, and they stay out of the byte
    // count.
    EXPECT_EQ(listing(from_hex("00 01 00 50 01 00") + std::string(10, '\0'), true),
              std::string(kHeader) +
                  "000000  version                                           \"\"\n"
                  "000003  reboot                                            0\n"
                  "2 records in 6 bytes, then 10 bytes of zero padding\n");
}
