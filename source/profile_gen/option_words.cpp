// The option words after a program's paths.

#include "option_words.h"

#include <strings.h>

// Runs the first matching option's action for each word, ignoring case and skipping unknown words,
// until an action returns false.
bool bReadOptionWords(int argc, char* argv[], int iFirst, const std::vector<OPTION_WORD>& vOptions) {
    for (int i = iFirst; i < argc; ++i) {
        for (const OPTION_WORD& stOption : vOptions) {
            if (strcasecmp(argv[i], stOption.pcWord) != 0) continue;
            // The word passed along is not consumed: the outer loop still matches it as an option
            // in its turn.
            if (!stOption.fnAction(i + 1 < argc ? argv[i + 1] : nullptr)) return false;
            break;
        }
    }
    return true;
}
