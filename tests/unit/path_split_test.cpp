// A path cut at its last slash into a directory and a name.

#include <gtest/gtest.h>

#include <string>

#include "common/path_split.h"

namespace {

TEST(PathSplit, CutsAtTheLastSlash) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    };
    const Case cases[] = {
        {"profile.bin", ".", "profile.bin"},
        {"out/profile.bin", "out", "profile.bin"},
        {"/profile.bin", "/", "profile.bin"},
        {"/srv/out/profile.bin", "/srv/out", "profile.bin"},
        {"out/", "out", ""},
        {"/", "/", ""},
        {"", ".", ""},
        {"a//b", "a/", "b"},
        {"./x", ".", "x"},
        {"../x/..", "../x", ".."},
    };
    for (const Case& c : cases) {
        const PATH_PARTS parts = stSplitPath(c.path);
        EXPECT_EQ(parts.sDir, c.dir) << c.path;
        EXPECT_EQ(parts.sName, c.name) << c.path;
        EXPECT_STREQ(pcFinalName(c.path), c.name) << c.path;
    }
}

TEST(PathSplit, FinalNamePointsIntoThePath) {
    const char* path = "dir/sub/name";
    EXPECT_EQ(pcFinalName(path), path + 8);
    EXPECT_EQ(pcFinalName("name"), std::string("name"));
}

}  // namespace
