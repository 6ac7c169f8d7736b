// The output root: the directory every output lies beneath.

#include "batch/output_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/path_split.h"
#include "common/shown_text.h"

namespace {

// How the walk from the root shows the directory it starts from, so that
// the links it names read as the output's own text does: the output's parts
// before the rest (sRest) where they end in the rest's, else the root's
// real path.
std::string sStartShown(const OUTPUT_ROOT& stRoot, const std::string& sOut, const std::string& sRest) {
    const std::vector<std::string> vsOut = vsPathParts(sOut);
    const std::vector<std::string> vsRest = vsPathParts(sRest);
    if (vsRest.size() > vsOut.size() || !std::equal(vsRest.begin(), vsRest.end(), vsOut.end() - vsRest.size()))
        return stRoot.stTexts.sReal.empty() ? stRoot.sShown : stRoot.stTexts.sReal;
    std::string s = sOut[0] == '/' ? "/" : "";
    for (std::size_t ui = 0; ui + vsRest.size() < vsOut.size(); ++ui) {
        if (ui > 0) s += '/';
        s += vsOut[ui];
    }
    return s;
}

}  // namespace

std::string sDefaultOutputRoot(const std::vector<PATTERN_PART>& vPattern) {
    if (vPattern.empty() || vPattern.front().eForm != PATTERN_FORM::LITERAL) return ".";
    const std::string& sFixed = vPattern.front().sText;
    const std::size_t uiSlash = sFixed.rfind('/');
    if (uiSlash == std::string::npos) return ".";
    // "www//{x}" and "www/{x}" begin with the same directory.
    const std::size_t uiEnd = sFixed.find_last_not_of('/', uiSlash);
    return uiEnd == std::string::npos ? "/" : sFixed.substr(0, uiEnd + 1);
}

bool bOpenOutputRoot(BATCH_RUN* pstRun) {
    OUTPUT_ROOT& stRoot = pstRun->stOutputRoot;
    if (stRoot.bOpened) return true;
    const char* pcGiven = pstRun->stOptions.pcOutputRoot;
    stRoot.sShown = pcGiven != nullptr ? pcGiven : sDefaultOutputRoot(pstRun->vPattern);
    stRoot.stTexts.sGiven = stRoot.sShown;
    char acPath[PATH_MAX];
    if (getcwd(acPath, sizeof acPath) != nullptr) stRoot.stTexts.sCwdReal = acPath;
    RULED_PLACE stPlace;
    LINK_REFUSAL stRefusal;
    int iErr = 0;
    LINK_WALK eWalk = eResolveUnderLinkRule(stRoot.sShown.c_str(), true, &stPlace, &stRefusal, &iErr);
    if (eWalk == LINK_WALK::DONE && stPlace.bDanglingLink) {
        eWalk = LINK_WALK::FAILED;
        iErr = ENOENT;
    } else if (eWalk == LINK_WALK::DONE) {
        stRoot.fdRoot.reset(
            openat(stPlace.fdDir.get(), stPlace.sName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!stRoot.fdRoot.bValid()) {
            eWalk = LINK_WALK::FAILED;
            iErr = errno;
        }
    }
    if (stRoot.fdRoot.bValid()) {
        // Its real path, with which absolute outputs are compared too.
        if (realpath(stRoot.sShown.c_str(), acPath) != nullptr) stRoot.stTexts.sReal = acPath;
        stRoot.bEverywhere = stRoot.stTexts.sReal == "/";
        stRoot.bOpened = true;
        return true;
    }
    if (pcGiven == nullptr) {
        // The directory of every row's output: each row says so.
        stRoot.eUnreached = eWalk;
        stRoot.stUnreached = stRefusal;
        stRoot.iUnreachedErr = iErr;
        stRoot.bOpened = true;
        return true;
    }
    MESSAGE_SINK& sink = pstRun->sink();
    if (eWalk == LINK_WALK::REFUSED)
        sink.vErr("-outputroot '%s' is refused: %s\n", pcGiven, sLinkRefusal(stRefusal).c_str());
    else
        sink.vErr("-outputroot '%s': the directory cannot be opened: %s\n", pcGiven, std::strerror(iErr));
    return false;
}

LINK_WALK eWalkToOutput(const OUTPUT_ROOT& stRoot, const std::string& sOut, bool bFollowFinal, RULED_PLACE* pstPlace,
                        LINK_REFUSAL* pstRefusal, int* piErr) {
    if (stRoot.bEverywhere) return eResolveUnderLinkRule(sOut.c_str(), bFollowFinal, pstPlace, pstRefusal, piErr);
    std::string sRest;
    if (sOut.empty() || !bTextBeneath(sOut, stRoot.stTexts, &sRest)) {
        pstRefusal->sLink.clear();
        *piErr = EXDEV;
        return LINK_WALK::OUTSIDE;
    }
    // A final "." names the directory itself, as the walk takes it (by its
    // own handle, not by its name in its parent), which the comparison of
    // the texts left out.
    const bool bFinalDot = sOut == "." || (sOut.size() >= 2 && sOut.compare(sOut.size() - 2, 2, "/.") == 0);
    if (bFinalDot && sRest != ".") sRest += sRest.back() == '/' ? "." : "/.";
    if (!stRoot.fdRoot.bValid()) {
        *pstRefusal = stRoot.stUnreached;
        *piErr = stRoot.iUnreachedErr;
        return stRoot.eUnreached;
    }
    WALK_FROM stFrom;
    stFrom.iDirFd = stRoot.fdRoot.get();
    stFrom.sShown = sStartShown(stRoot, sOut, sRest);
    stFrom.bBeneath = true;
    return eResolveUnderLinkRule(stFrom, sRest.c_str(), bFollowFinal, pstPlace, pstRefusal, piErr);
}

std::string sOutsideRootText(const OUTPUT_ROOT& stRoot, const LINK_REFUSAL& stRefusal) {
    // A name on the way may be anybody's: a line end in it is shown as
    // such, not printed.
    const std::string sRoot = sQuotedText(stRoot.sShown);
    if (stRefusal.sLink.empty()) return "lies outside the output root " + sRoot + " (-outputroot)";
    return "is refused: " + sQuotedText(stRefusal.sLink) + " is a symbolic link that leads out of the output root " +
           sRoot;
}
