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

}  // namespace
