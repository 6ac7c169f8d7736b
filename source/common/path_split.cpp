// A path cut into its directory and its final name.

#include "common/path_split.h"

#include <cstring>

PATH_PARTS stSplitPath(const std::string& sPath) {
    const std::size_t uiSlash = sPath.rfind('/');
    if (uiSlash == std::string::npos) return PATH_PARTS{".", sPath};
    return PATH_PARTS{uiSlash == 0 ? std::string("/") : sPath.substr(0, uiSlash), sPath.substr(uiSlash + 1)};
}

const char* pcFinalName(const char* pcPath) {
    const char* pcSlash = std::strrchr(pcPath, '/');
    return pcSlash != nullptr ? pcSlash + 1 : pcPath;
}
