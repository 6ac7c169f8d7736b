// The batch's look at a profile it would replace: whether the first
// records of a prefix of the file decode, and the decoder's result that
// tells a record cut off by the end of what was read from a malformed one.

#include <gtest/gtest.h>

#include <string>

#include "record_decoder_support.h"
#include "batch/existing_profiles.h"
#include "profile/record_decoder.h"

using namespace dtest;

namespace {

PREFIX_DECODES decodes(const std::string& bytes, bool whole, bool padded) {
    return eFirstRecordsDecode(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), whole, padded);
}

int decode_one(const std::string& bytes) {
    DECODED_RECORD record;
    std::string error;
    return iDecodeRecord(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), 0, false, &record, &error);
}

}  // namespace

// A record that runs past the end of the bytes given is told apart from a
// malformed one: only the length field or the value cut off there counts.
TEST(ExistingProfilesTest, DecoderTellsACutRecordFromAMalformedOne) {
    const std::string record = parameter("RingVolume", "integer", "6");
    const std::string long_record = parameter("Note", "string", std::string(300, 'n'));  // a three-byte length field
    std::string bad_inner = record;
    bad_inner[2] = '\x7f';  // the name element's tag
    const struct {
        const char* what;
        std::string bytes;
        int result;
    } cases[] = {
        {"whole", record, 1},
        {"the tag alone", record.substr(0, 1), DECODE_CUT},
        {"the value cut off", record.substr(0, record.size() - 1), DECODE_CUT},
        {"a long length field cut off", long_record.substr(0, 2), DECODE_CUT},
        {"a long value cut off", long_record.substr(0, 100), DECODE_CUT},
        {"an unknown tag", "\x7f\x01\x00", -1},
        {"an invalid length field", "\x50\x85\x00", -1},
        {"a length not in its shortest form", "\x50\x81\x05xxxxx", -1},
        {"malformed inside a whole record", bad_inner, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_one(c.bytes), c.result) << c.what;
}

TEST(ExistingProfilesTest, FirstRecordsOfAPrefix) {
    const std::string one = version("2.6");
    const std::string two = one + parameter("RingVolume", "integer", "6");
    const std::string padding(16 - two.size() % 16, '\0');
    // A file of 4096 bytes and more is read as a prefix: what follows its
    // first record must decode as far as it was read.
    const std::string record = parameter("RingVolume", "integer", "6");
    std::string records;
    while (records.size() < 4096 + record.size()) records += record;
    const std::string prefix = records.substr(0, 4096);
    const std::string junk_after_first = one + std::string(4096 - one.size(), 'x');
    std::string bad_later = records;
    bad_later[2048 / record.size() * record.size()] = '\x7f';  // a tag halfway
    constexpr PREFIX_DECODES YES = PREFIX_DECODES::YES, NO = PREFIX_DECODES::NO,
                             CUT = PREFIX_DECODES::FIRST_RECORD_CUT;
    const struct {
        const char* what;
        std::string bytes;
        bool whole;   // the bytes are the whole file
        bool padded;  // an encrypted profile's
        PREFIX_DECODES reads;
    } cases[] = {
        {"one record", one, true, false, YES},
        {"two records", two, true, false, YES},
        {"padded", two + padding, true, true, YES},
        {"padding of a file that is not encrypted", two + padding, true, false, NO},
        {"the second record cut by the prefix's end", two.substr(0, two.size() - 2), false, false, YES},
        {"the second record cut by the file's end", two.substr(0, two.size() - 2), true, false, NO},
        {"the first record cut by the prefix's end", one.substr(0, 3), false, false, CUT},
        {"the first record cut by the file's end", one.substr(0, 3), true, false, NO},
        {"a record, then noise", one + "\x50\x01\x07", true, false, NO},
        {"a record, then noise, a prefix", one + "\x50\x01\x07", false, false, NO},
        {"4096 bytes of records, the last cut", prefix, false, false, YES},
        {"4096 bytes: a record, then junk", junk_after_first, false, false, NO},
        {"4096 bytes: a malformed record among good ones", bad_later.substr(0, 4096), false, false, NO},
        {"noise", "earlier profile", true, false, NO},
        {"noise, a prefix", "earlier profile", false, false, NO},
        {"zeros only", std::string(16, '\0'), true, true, NO},
        {"nothing", "", true, false, NO},
    };
    for (const auto& c : cases) EXPECT_EQ(decodes(c.bytes, c.whole, c.padded), c.reads) << c.what;
}
