// The option words after a program's paths.

#include "common/option_words.h"

#include <strings.h>

bool bReadOptionWords(int argc, char* argv[], int iFirst, const std::vector<OPTION_WORD>& vOptions,
                      const std::function<bool(const char* pcWord)>& fnUnknown) {
    for (int i = iFirst; i < argc; ++i) {
        const OPTION_WORD* pstMatch = nullptr;
        for (const OPTION_WORD& stOption : vOptions) {
            if (strcasecmp(argv[i], stOption.pcWord) == 0) {
                pstMatch = &stOption;
                break;
            }
        }
        if (pstMatch == nullptr) {
            if (fnUnknown && !fnUnknown(argv[i])) return false;
            continue;
        }
        if (!pstMatch->fnAction(i + 1 < argc ? argv[i + 1] : nullptr)) return false;
        if (fnUnknown && pstMatch->bTakesValue && i + 1 < argc) ++i;
    }
    return true;
}
