// A path cut into its directory and its final name.

#include "common/path_split.h"

#include <cstring>
#include <vector>

PATH_PARTS stSplitPath(const std::string& sPath) {
    const std::size_t uiSlash = sPath.rfind('/');
    if (uiSlash == std::string::npos) return PATH_PARTS{".", sPath};
    return PATH_PARTS{uiSlash == 0 ? std::string("/") : sPath.substr(0, uiSlash), sPath.substr(uiSlash + 1)};
}

const char* pcFinalName(const char* pcPath) {
    const char* pcSlash = std::strrchr(pcPath, '/');
    return pcSlash != nullptr ? pcSlash + 1 : pcPath;
}

std::vector<std::string> vsPathParts(const std::string& sPath) {
    std::vector<std::string> vs;
    std::size_t uiStart = 0;
    while (uiStart <= sPath.size()) {
        std::size_t uiEnd = sPath.find('/', uiStart);
        if (uiEnd == std::string::npos) uiEnd = sPath.size();
        if (uiEnd > uiStart && sPath.compare(uiStart, uiEnd - uiStart, ".") != 0)
            vs.push_back(sPath.substr(uiStart, uiEnd - uiStart));
        uiStart = uiEnd + 1;
    }
    return vs;
}

namespace {

bool bIsAbsolute(const std::string& s) {
    return !s.empty() && s[0] == '/';
}

// The parts of vsPath after the prefix vsRoot, joined; false when vsPath
// does not begin with it.
bool bRestAfter(const std::vector<std::string>& vsPath, const std::vector<std::string>& vsRoot, std::string* psRest) {
    if (vsPath.size() < vsRoot.size()) return false;
    for (std::size_t ui = 0; ui < vsRoot.size(); ++ui)
        if (vsPath[ui] != vsRoot[ui]) return false;
    psRest->clear();
    for (std::size_t ui = vsRoot.size(); ui < vsPath.size(); ++ui) {
        if (!psRest->empty()) *psRest += '/';
        *psRest += vsPath[ui];
    }
    return true;
}

// The parts of the absolute path that sPath names: itself when absolute;
// otherwise taken from the current directory's real path sCwdReal, whose
// parent a leading ".." is (a real path holds no link, so its ".." is the
// directory its text names). A ".." after the first other part stays a part.
// False when the current directory's real path is not known.
bool bAbsoluteParts(const std::string& sPath, const std::string& sCwdReal, std::vector<std::string>* pvsParts) {
    if (bIsAbsolute(sPath)) {
        *pvsParts = vsPathParts(sPath);
        return true;
    }
    if (!bIsAbsolute(sCwdReal)) return false;
    std::vector<std::string>& vsParts = *pvsParts;
    vsParts = vsPathParts(sCwdReal);
    bool bLeading = true;
    for (std::string& sPart : vsPathParts(sPath)) {
        bLeading = bLeading && sPart == "..";
        if (bLeading && !vsParts.empty())
            vsParts.pop_back();
        else if (!bLeading)
            vsParts.push_back(std::move(sPart));
    }
    return true;
}

}  // namespace

bool bTextBeneath(const std::string& sPath, const ROOT_TEXTS& stRoot, std::string* psRest) {
    std::string sRest;
    bool bBeneath = false;
    if (!bIsAbsolute(sPath) && !bIsAbsolute(stRoot.sGiven))
        bBeneath = bRestAfter(vsPathParts(sPath), vsPathParts(stRoot.sGiven), &sRest);
    // A rest that climbs first may yet come back beneath the root (from
    // config, "../config/a.bin" is beneath "."): the path and the root are
    // then compared as the absolute paths they name.
    if (!bBeneath || sRest == ".." || sRest.compare(0, 3, "../") == 0) {
        std::vector<std::string> vsAbsolute;
        std::string sAbsoluteRest;
        if (bAbsoluteParts(sPath, stRoot.sCwdReal, &vsAbsolute) &&
            ((bIsAbsolute(stRoot.sGiven) && bRestAfter(vsAbsolute, vsPathParts(stRoot.sGiven), &sAbsoluteRest)) ||
             (bIsAbsolute(stRoot.sReal) && bRestAfter(vsAbsolute, vsPathParts(stRoot.sReal), &sAbsoluteRest)))) {
            bBeneath = true;
            sRest = sAbsoluteRest;
        }
    }
    if (!bBeneath) return false;
    if (sRest.empty()) sRest = ".";
    if (!sPath.empty() && sPath.back() == '/' && sRest != ".") sRest += '/';
    *psRest = sRest;
    return true;
}
