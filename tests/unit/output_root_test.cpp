// The output root: the directory a pattern's paths begin with, and the walk
// of an output from the root's handle, which stays beneath it and names a
// link as the output's own text does.

#include "batch/output_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

PATTERN_PART stLiteral(const std::string& sText) {
    PATTERN_PART stPart;
    stPart.sText = sText;
    return stPart;
}

PATTERN_PART stField() {
    PATTERN_PART stPart;
    stPart.eForm = PATTERN_FORM::TEXT;
    return stPart;
}

TEST(OutputRoot, DefaultIsTheDirectoryAPatternBeginsWith) {
    const struct {
        std::vector<PATTERN_PART> parts;
        const char* root;
    } cases[] = {
        {{}, "."},  // an output column
        {{stField(), stLiteral(".bin")}, "."},
        {{stLiteral("a"), stField()}, "."},
        {{stLiteral("www/"), stField(), stLiteral(".bin")}, "www"},
        {{stLiteral("../www/"), stField(), stLiteral(".bin")}, "../www"},
        {{stLiteral("www//"), stField()}, "www"},
        {{stLiteral("www/sub/p-"), stField(), stLiteral("/x.bin")}, "www/sub"},
        {{stLiteral("/"), stField()}, "/"},
        {{stLiteral("//"), stField()}, "/"},
        {{stLiteral("/srv/www/"), stField()}, "/srv/www"},
        {{stLiteral("{x}/"), stField()}, "{x}"},  // a brace of the path
        {{stLiteral("www/fixed.bin")}, "www"},     // no field at all
    };
    for (const auto& c : cases) {
        std::string pattern;
        for (const PATTERN_PART& part : c.parts) pattern += part.eForm == PATTERN_FORM::LITERAL ? part.sText : "{F}";
        EXPECT_EQ(sDefaultOutputRoot(c.parts), c.root) << pattern;
    }
}

// From a root given by its absolute path, as the batch resolves it.
TEST(OutputRoot, WalksStayBeneathTheRoot) {
    const vtest::TempDir dir;
    char acReal[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), acReal), nullptr);
    const std::string real = acReal;
    ASSERT_EQ(mkdir((real + "/out").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((real + "/elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/", (real + "/out/abs").c_str()), 0);
    ASSERT_EQ(symlink(".", (real + "/out/same").c_str()), 0);
    ASSERT_EQ(symlink("../out", (real + "/out/back").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere", (real + "/out/up").c_str()), 0);
    BATCH_RUN stRun;
    const std::string sRoot = real + "/out";
    stRun.stOptions.pcOutputRoot = sRoot.c_str();
    ASSERT_TRUE(bOpenOutputRoot(&stRun));
    const OUTPUT_ROOT& stRoot = stRun.stOutputRoot;
    EXPECT_FALSE(stRoot.bEverywhere);
    const struct {
        std::string output;
        LINK_WALK walk;
        std::string link;  // OUTSIDE: the link named
    } cases[] = {
        {real + "/out/a.bin", LINK_WALK::DONE, ""},
        {real + "//out/./same/same/a.bin", LINK_WALK::DONE, ""},
        {real + "/out/sub/../a.bin", LINK_WALK::FAILED, ""},  // no sub: ENOENT
        // By its text "same/../a.bin" is beneath the root, but "same" leads
        // to the root itself, whose ".." is above it: the path's own ".."
        // leaves it.
        {real + "/out/same/../a.bin", LINK_WALK::OUTSIDE, ""},
        // A link that climbs out and back in leaves the root all the same.
        {real + "/out//back/a.bin", LINK_WALK::OUTSIDE, real + "/out/back"},
        {real + "/out/../out/a.bin", LINK_WALK::OUTSIDE, ""},
        {real + "/elsewhere/a.bin", LINK_WALK::OUTSIDE, ""},
        {real + "/outx/a.bin", LINK_WALK::OUTSIDE, ""},
        {real + "/out/abs/etc/passwd", LINK_WALK::OUTSIDE, real + "/out/abs"},
        {real + "//out//up/a.bin", LINK_WALK::OUTSIDE, real + "/out/up"},
        {"/etc/passwd", LINK_WALK::OUTSIDE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        RULED_PLACE stPlace;
        LINK_REFUSAL stRefusal;
        int iErr = 0;
        EXPECT_EQ(eWalkToOutput(stRoot, c.output, true, &stPlace, &stRefusal, &iErr), c.walk);
        if (c.walk == LINK_WALK::OUTSIDE) {
            EXPECT_EQ(stRefusal.sLink, c.link);
        }
        if (c.walk == LINK_WALK::DONE) {
            EXPECT_EQ(stPlace.sName, "a.bin");
        }
    }
    // The directory itself, by its handle (as the check of a fleet's
    // directories walks them), and with the root "/" as it stands.
    RULED_PLACE stPlace;
    LINK_REFUSAL stRefusal;
    int iErr = 0;
    ASSERT_EQ(eWalkToOutput(stRoot, real + "/out/same/.", false, &stPlace, &stRefusal, &iErr), LINK_WALK::DONE);
    EXPECT_EQ(stPlace.sName, ".");
    BATCH_RUN stEverywhere;
    stEverywhere.stOptions.pcOutputRoot = "/";
    ASSERT_TRUE(bOpenOutputRoot(&stEverywhere));
    EXPECT_TRUE(stEverywhere.stOutputRoot.bEverywhere);
    EXPECT_EQ(eWalkToOutput(stEverywhere.stOutputRoot, real + "/out/up/a.bin", true, &stPlace, &stRefusal, &iErr),
              LINK_WALK::DONE);
}

}  // namespace
