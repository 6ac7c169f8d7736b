// The batch's look at a profile it would replace: whether the first
// records of a prefix of the file decode.

#include <gtest/gtest.h>

#include <string>

#include "record_decoder_support.h"
#include "batch/existing_profiles.h"

using namespace dtest;

namespace {

bool decodes(const std::string& bytes, bool whole, bool padded) {
    return bFirstRecordsDecode(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), whole, padded);
}

}  // namespace

TEST(ExistingProfilesTest, FirstRecordsOfAPrefix) {
    const std::string one = version("2.6");
    const std::string two = one + parameter("RingVolume", "integer", "6");
    const std::string padding(16 - two.size() % 16, '\0');
    const struct {
        const char* what;
        std::string bytes;
        bool whole;   // the bytes are the whole file
        bool padded;  // an encrypted profile's
        bool reads;
    } cases[] = {
        {"one record", one, true, false, true},
        {"two records", two, true, false, true},
        {"padded", two + padding, true, true, true},
        {"padding of a file that is not encrypted", two + padding, true, false, false},
        {"the second record cut by the prefix's end", two.substr(0, two.size() - 2), false, false, true},
        {"the second record cut by the file's end", two.substr(0, two.size() - 2), true, false, false},
        {"the first record cut by the prefix's end", one.substr(0, 3), false, false, false},
        {"a record, then noise", one + "\x50\x01\x07", true, false, false},
        {"noise", "earlier profile", true, false, false},
        {"noise, a prefix", "earlier profile", false, false, false},
        {"zeros only", std::string(16, '\0'), true, true, false},
        {"nothing", "", true, false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodes(c.bytes, c.whole, c.padded), c.reads) << c.what;
}
