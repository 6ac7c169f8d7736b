// The option words after a program's paths, read by the same rules in every
// program: whole words compared without regard to case, unknown words
// ignored, and a word that takes a value (such as "-key") given the next
// word, which is then looked at as an option word in its own turn. A program
// whose mistyped words must not pass unnoticed reads them strictly instead
// (see bReadOptionWords).
#ifndef VELMORA_OPTION_WORDS_H
#define VELMORA_OPTION_WORDS_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct OPTION_WORD {
    const char* pcWord;
    // Called with the word after it (null when it is the last): false ends
    // the reading (after the action's own message).
    std::function<bool(const char* pcNext)> fnAction;
    // The word after it is its value: read strictly, that word is not an
    // option word.
    bool bTakesValue = false;
};

// Reads argv[iFirst] to argv[argc - 1] against vOptions. False as soon as an
// action returns false. With fnUnknown the reading is strict: a word that
// matches no option is handed to fnUnknown (false ends the reading), and the
// value of an option that takes one is skipped.
bool bReadOptionWords(int argc, char* argv[], int iFirst, const std::vector<OPTION_WORD>& vOptions,
                      const std::function<bool(const char* pcWord)>& fnUnknown = nullptr);

// What a word that matches no option most likely meant, for the line that
// refuses it: the option it misspells ("-dryrun" for "--dry-run" or
// "-dyrrun": hyphens and case ignored, a letter or two wrong), the option and
// its value as two words ("-j 8" for "-j8" or "-j=8"), or the option a word
// from other programs' habits stands for (vHabits: the word without its
// hyphens, lower case, and the option). Empty when none is near enough.
std::string sOptionSuggestion(const char* pcWord, const std::vector<OPTION_WORD>& vOptions,
                              const std::vector<std::pair<const char*, const char*>>& vHabits = {});

// The word of vWords that pcWord misspells (case ignored, a letter or two
// wrong), or empty.
std::string sNearestWord(const char* pcWord, const std::vector<const char*>& vWords);

#endif
