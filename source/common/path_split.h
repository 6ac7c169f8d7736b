// A path cut into the directory that holds its last component and that
// component's name, as the tool opens a file's directory and then works
// relative to it.
#ifndef VELMORA_COMMON_PATH_SPLIT_H
#define VELMORA_COMMON_PATH_SPLIT_H

#include <string>

struct PATH_PARTS {
    std::string sDir;   // "." without a slash, "/" for a name right under the root
    std::string sName;  // after the last slash (empty when the path ends in one)
};

// Cuts sPath at its last slash. Nothing is resolved or cleaned up:
// "a//b" gives "a/" and "b", "dir/" gives "dir" and "".
PATH_PARTS stSplitPath(const std::string& sPath);

// The name after pcPath's last slash (pcPath itself without one): a pointer
// into pcPath.
const char* pcFinalName(const char* pcPath);

#endif
