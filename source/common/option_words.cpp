// The option words after a program's paths.

#include "common/option_words.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

// Matches command-line words against a table of options and, for a word that fits none, works out
// which one to suggest. bReadOptionWords walks argv and runs the action of the first option that
// matches. sOptionSuggestion tries three readings in order: an option with its value run on, a
// habit word, then the nearest spelling. sNearestWord uses that last step alone, on a plain list
// of words.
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
        // The action sees the next word while i stays where it is, so a lenient reading goes on to
        // match that same word as an option.
        if (!pstMatch->fnAction(i + 1 < argc ? argv[i + 1] : nullptr)) return false;
        // For "-key -j", with "-key" taking a value, a strict reading steps over "-j" here; a
        // lenient one would run the action of "-j" too.
        if (fnUnknown && pstMatch->bTakesValue && i + 1 < argc) ++i;
    }
    return true;
}

namespace {

// The word without its hyphens, in lower case.
std::string sBareWord(const char* pcWord) {
    std::string sBare;
    for (const char* pc = pcWord; *pc != '\0'; ++pc) {
        if (*pc == '-') continue;
        const char c = *pc;
        sBare += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return sBare;
}

// The number of letters put in, left out, changed or swapped with the next
// one to make one word the other.
std::size_t uiEditDistance(const std::string& sA, const std::string& sB) {
    const std::size_t uiWidth = sB.size() + 1;
    // at(i, j) is the distance between the first i letters of sA and the first j of sB; the first
    // row and column are the cost of building a word from nothing.
    std::vector<std::size_t> vDist((sA.size() + 1) * uiWidth);
    const auto at = [&vDist, uiWidth](std::size_t i, std::size_t j) -> std::size_t& { return vDist[i * uiWidth + j]; };
    for (std::size_t i = 0; i <= sA.size(); ++i) at(i, 0) = i;
    for (std::size_t j = 0; j <= sB.size(); ++j) at(0, j) = j;
    for (std::size_t i = 1; i <= sA.size(); ++i) {
        for (std::size_t j = 1; j <= sB.size(); ++j) {
            const std::size_t uiChanged = at(i - 1, j - 1) + (sA[i - 1] == sB[j - 1] ? 0 : 1);
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, uiChanged});
            // Two neighbours in swapped order cost 1 instead of two changes: "dyrrun" is 1 away
            // from "dryrun", not 2.
            if (i > 1 && j > 1 && sA[i - 1] == sB[j - 2] && sA[i - 2] == sB[j - 1])
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
        }
    }
    return at(sA.size(), sB.size());
}

// The one candidate nearest to sBare (bare too), within one wrong letter for
// short words and two for longer ones; empty when there is none or two are
// equally near.
std::string sNearestBare(const std::string& sBare, const std::vector<std::pair<std::string, const char*>>& vCandidates) {
    // One letter is a single change away from any other letter, so a word that short would match
    // every one-letter option.
    if (sBare.size() < 2) return std::string();
    std::size_t uiBest = SIZE_MAX;
    const char* pcBest = nullptr;
    bool bTie = false;
    for (const auto& stCandidate : vCandidates) {
        // The candidate's length sets the allowance, not the typed word's: "sep" allows 1,
        // "dryrun" allows 2.
        const std::size_t uiAllowed = stCandidate.first.size() >= 5 ? 2 : 1;
        const std::size_t uiDistance = uiEditDistance(sBare, stCandidate.first);
        if (uiDistance > uiAllowed || uiDistance > uiBest) continue;
        // uiBest starts at SIZE_MAX, which no accepted distance equals, so strcmp never sees the
        // null pcBest. A strictly nearer candidate clears an earlier tie.
        bTie = uiDistance == uiBest && std::strcmp(pcBest, stCandidate.second) != 0;
        uiBest = uiDistance;
        pcBest = stCandidate.second;
    }
    return pcBest == nullptr || bTie ? std::string() : std::string(pcBest);
}

}  // namespace

std::string sOptionSuggestion(const char* pcWord, const std::vector<OPTION_WORD>& vOptions,
                              const std::vector<std::pair<const char*, const char*>>& vHabits) {
    const std::string sBare = sBareWord(pcWord);
    if (*pcWord == '-') {
        // An option and its value run together: "-j8", "-j=8", "--sep=;".
        const char* pcBody = pcWord;
        while (*pcBody == '-') ++pcBody;
        const OPTION_WORD* pstLongest = nullptr;
        std::size_t uiLongest = 0;
        for (const OPTION_WORD& stOption : vOptions) {
            if (!stOption.bTakesValue) continue;
            const char* pcName = stOption.pcWord + std::strspn(stOption.pcWord, "-");
            const std::size_t uiName = std::strlen(pcName);
            // The longest fitting name wins: with "-j" and "-j2" both taking values, "-j28" is
            // read as "-j2 8".
            if (uiName <= uiLongest || strncasecmp(pcBody, pcName, uiName) != 0) continue;
            const char* pcRest = pcBody + uiName;
            // Only "=" with something after it, or a digit, counts as a run-on value. "-jobs" is
            // therefore not cut into "-j obs", and "-j=" goes on to the steps below.
            if ((pcRest[0] == '=' && pcRest[1] != '\0') || (pcRest[0] >= '0' && pcRest[0] <= '9')) {
                pstLongest = &stOption;
                uiLongest = uiName;
            }
        }
        if (pstLongest != nullptr) {
            const char* pcRest = pcBody + uiLongest;
            if (*pcRest == '=') ++pcRest;
            return std::string(pstLongest->pcWord) + " " + pcRest;
        }
    }
    // An exact habit word goes before the spelling search, which might find some other option
    // close to it.
    for (const auto& stHabit : vHabits)
        if (sBare == stHabit.first) return stHabit.second;
    std::vector<std::pair<std::string, const char*>> vCandidates;
    // The bare form is for comparing; the option's own spelling, hyphens included, is what gets
    // suggested.
    for (const OPTION_WORD& stOption : vOptions) vCandidates.emplace_back(sBareWord(stOption.pcWord), stOption.pcWord);
    return sNearestBare(sBare, vCandidates);
}

std::string sNearestWord(const char* pcWord, const std::vector<const char*>& vWords) {
    std::vector<std::pair<std::string, const char*>> vCandidates;
    for (const char* pc : vWords) vCandidates.emplace_back(sBareWord(pc), pc);
    return sNearestBare(sBareWord(pcWord), vCandidates);
}
