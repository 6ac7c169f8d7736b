// The option-word loop: the generator's rules (unknown words ignored, a
// value looked at again as a word) and the strict reading.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/option_words.h"

namespace {

// The words read, each as "word" or "word=value", and the unknown ones as
// "?word"; "!" when the reading ended early.
std::string sRead(std::vector<std::string> vArgs, bool bStrict) {
    std::vector<char*> vArgv;
    for (std::string& s : vArgs) vArgv.push_back(s.data());
    std::string sSeen;
    const std::vector<OPTION_WORD> vOptions = {
        {"-s", [&sSeen](const char*) { sSeen += " -s"; return true; }},
        {"-key",
         [&sSeen](const char* pcNext) {
             sSeen += std::string(" -key=") + (pcNext != nullptr ? pcNext : "none");
             return pcNext != nullptr;
         },
         true},
    };
    const auto fnUnknown = [&sSeen](const char* pcWord) {
        sSeen += std::string(" ?") + pcWord;
        return pcWord[0] != 'x';
    };
    const bool bRead = bReadOptionWords(static_cast<int>(vArgv.size()), vArgv.data(), 1, vOptions,
                                        bStrict ? fnUnknown : std::function<bool(const char*)>());
    return sSeen + (bRead ? "" : " !");
}

TEST(OptionWords, GeneratorRulesAndStrictReading) {
    const struct {
        std::vector<std::string> vArgs;  // after the program's name
        const char* pcLoose;
        const char* pcStrict;
    } cases[] = {
        {{"-S", "-KEY", "k"}, " -s -key=k", " -s -key=k"},
        {{"-key", "-s"}, " -key=-s -s", " -key=-s"},
        {{"-silent", "-s"}, " -s", " ?-silent -s"},
        {{"-s", "xyz", "-s"}, " -s -s", " -s ?xyz !"},
        {{"-key"}, " -key=none !", " -key=none !"},
        {{"-key", "k", "-key"}, " -key=k -key=none !", " -key=k -key=none !"},
        {{}, "", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> vArgs = {"prog"};
        vArgs.insert(vArgs.end(), c.vArgs.begin(), c.vArgs.end());
        SCOPED_TRACE(::testing::PrintToString(c.vArgs));
        EXPECT_EQ(sRead(vArgs, false), c.pcLoose);
        EXPECT_EQ(sRead(vArgs, true), c.pcStrict);
    }
}

// The option a mistyped word likely meant: hyphens and case aside, one
// wrong letter for a short name and two for a longer one, an option and its
// value run together, a habit's word; nothing when two are as near or none
// is near enough.
TEST(OptionWords, Suggestions) {
    const auto fnNone = [](const char*) { return true; };
    const std::vector<OPTION_WORD> vOptions = {
        {"-s", fnNone}, {"-key", fnNone, true}, {"-j", fnNone, true}, {"-dryrun", fnNone},
        {"-sep", fnNone, true}, {"-set", fnNone}, {"-slice", fnNone, true},
    };
    const std::vector<std::pair<const char*, const char*>> vHabits = {{"n", "-dryrun"}};
    const struct {
        const char* pcWord;
        const char* pcMeant;
    } cases[] = {
        {"--dry-run", "-dryrun"}, {"-DRY-RUN", "-dryrun"}, {"-dryrn", "-dryrun"}, {"-drirum", "-dryrun"},
        {"-dirrum", ""},          {"-n", "-dryrun"},       {"-j8", "-j 8"},       {"-j=8", "-j 8"},
        {"--J16", "-j 16"},       {"-j=", "-j"},             {"-jx", "-j"},           {"-slice=1/2", "-slice 1/2"},
        {"-sep=;", "-sep ;"},     {"-keys", "-key"},       {"-ky", "-key"},       {"-se", ""},
        {"-kye", "-key"},         {"-x", ""},               {"s", ""},             {"", ""},
        // Two letters wrong: a name of five letters is long enough for that.
        {"-slyse", "-slice"},     {"-kxx", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pcWord);
        EXPECT_EQ(sOptionSuggestion(c.pcWord, vOptions, vHabits), c.pcMeant);
    }
    EXPECT_EQ(sNearestWord("chek", {"check", "new", "rewrap"}), "check");
    EXPECT_EQ(sNearestWord("chex", {"check", "new", "rewrap"}), "check");
    // Two letters wrong in a word of five, not in one of four.
    EXPECT_EQ(sNearestWord("lxxt", {"list", "check"}), "");
    EXPECT_EQ(sNearestWord("CHECK", {"check", "new", "rewrap"}), "check");
    EXPECT_EQ(sNearestWord("show", {"check", "new", "rewrap"}), "");
}

}  // namespace
