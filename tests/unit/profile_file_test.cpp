// The temporary names of new profiles' files.

#include "profile_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TempNameTest, FitsEveryFileName) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::string suffix = "12345-7";
    const std::string tail = ".velmora-" + suffix;
    const std::size_t room = MAX_FILE_NAME - 1 - tail.size();  // for the name, after the dot
    const std::string u = "\xc3\xbc";                           // a two-byte character
    const Case cases[] = {
        {"a.bin", ".a.bin" + tail},
        {"", "." + tail},
        // Exactly as long as fits: kept whole.
        {std::string(room, 'x'), "." + std::string(room, 'x') + tail},
        // One byte more, and a name as long as a file name may be: cut.
        {std::string(room + 1, 'x'), "." + std::string(room, 'x') + tail},
        {std::string(MAX_FILE_NAME, 'x'), "." + std::string(room, 'x') + tail},
        // Never inside a character.
        {std::string(room - 1, 'x') + u + "yz", "." + std::string(room - 1, 'x') + tail},
        {std::string(room - 2, 'x') + u + "yz", "." + std::string(room - 2, 'x') + u + tail},
    };
    for (const Case& c : cases) {
        const std::string got = sTempName(c.name, suffix);
        EXPECT_EQ(got, c.expected) << "name of " << c.name.size() << " bytes";
        EXPECT_LE(got.size(), MAX_FILE_NAME);
    }
}

}  // namespace
