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

namespace {

TEST(PathSplit, TellsWhatLiesBeneathARootByItsText) {
    struct Case {
        const char* path;
        const char* root;
        const char* real;  // the root's real path
        const char* rest;  // null: not beneath
    };
    // Seen from /srv/v/config, whose "../www" is /srv/v/www.
    const Case cases[] = {
        {"a.bin", ".", "/srv/v/config", "a.bin"},
        {"./www/a.bin", ".", "/srv/v/config", "www/a.bin"},
        {"../../etc/x", ".", "/srv/v/config", "../../etc/x"},  // the walk from the root refuses it
        {"/srv/v/config/a.bin", ".", "/srv/v/config", "a.bin"},
        {"/etc/nologin", ".", "/srv/v/config", nullptr},
        {"../www/a.bin", "../www", "/srv/v/www", "a.bin"},
        {"../www//sub/./a.bin", "../www/", "/srv/v/www", "sub/a.bin"},
        {"../www", "../www", "/srv/v/www", "."},
        {"../www/", "../www", "/srv/v/www", "."},
        {"../wwwx/a.bin", "../www", "/srv/v/www", nullptr},
        {"www/a.bin", "../www", "/srv/v/www", nullptr},
        {"/srv/v/www/a.bin", "../www", "/srv/v/www", "a.bin"},
        {"/etc/nologin", "../www", "/srv/v/www", nullptr},
        {"a.bin", "/srv/v/config", "/srv/v/config", "a.bin"},
        {"/srv/v/config/sub/", "/srv/v/config", "/srv/v/config", "sub/"},
        // A leading ".." is the current directory's parent, which its real
        // path names; a ".." after another part stays a part.
        {"../config/a.bin", "/srv/v/config", "/srv/v/config", "a.bin"},
        {"../config/a.bin", ".", "/srv/v/config", "a.bin"},
        {"../www/a.bin", "/srv/v/www", "/srv/v/www", "a.bin"},
        {"./../www/a.bin", "/srv/v/www", "/srv/v/www", "a.bin"},
        {"../../v/www/a.bin", "/srv/v/www", "/srv/v/www", "a.bin"},
        {"../../../../../srv/v/www/a.bin", "/srv/v/www", "/srv/v/www", "a.bin"},
        {"../www/../../etc/x", "/srv/v/www", "/srv/v/www", "../../etc/x"},  // the walk refuses it
        {"../../etc/x", "/srv/v/www", "/srv/v/www", nullptr},
        {"sub/../../www/a.bin", "/srv/v/www", "/srv/v/www", nullptr},
        {"/srv/www-link/a", "/srv/www-link", "/srv/v/www", "a"},
        {"/srv/v/www/a", "/srv/www-link", "/srv/v/www", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " under " + c.root);
        ROOT_TEXTS root;
        root.sGiven = c.root;
        root.sReal = c.real;
        root.sCwdReal = "/srv/v/config";
        std::string rest;
        const bool beneath = bTextBeneath(c.path, root, &rest);
        EXPECT_EQ(beneath, c.rest != nullptr);
        if (beneath && c.rest != nullptr) {
            EXPECT_EQ(rest, c.rest);
        }
    }
    // Without the current directory's real path a relative path is beneath
    // a relative root by its parts only.
    ROOT_TEXTS unknown_cwd;
    unknown_cwd.sGiven = ".";
    unknown_cwd.sReal = "/srv/v/config";
    std::string rest;
    EXPECT_FALSE(bTextBeneath("../www/a.bin", ROOT_TEXTS{"/srv/v/www", "/srv/v/www", ""}, &rest));
    ASSERT_TRUE(bTextBeneath("../config/a.bin", unknown_cwd, &rest));
    EXPECT_EQ(rest, "../config/a.bin");
}

}  // namespace
