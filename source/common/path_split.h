// A path cut into the directory that holds its last component and that
// component's name, as the tool opens a file's directory and then works
// relative to it.
#ifndef VELMORA_COMMON_PATH_SPLIT_H
#define VELMORA_COMMON_PATH_SPLIT_H

#include <string>
#include <vector>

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

// The parts of a path's text that name something, in order: no empty ones
// (of "a//b" or a final slash), no ".".
std::vector<std::string> vsPathParts(const std::string& sPath);

// A directory that paths must lie beneath, by its text: as it was given, and
// its real path (absolute, no link); with the current directory's real path.
struct ROOT_TEXTS {
    std::string sGiven;
    std::string sReal;
    std::string sCwdReal;
};

// The text of sPath below the root, judged by the texts alone (what the walk
// from the root's handle then finds is the walk's to judge), when sPath
// begins with the root: a relative path whose parts begin with those of a
// relative root; an absolute path, or a relative one taken from the current
// directory's real path (a leading ".." its parent), that begins with the
// root as given or with its real path. Empty parts and "." are left out of
// the comparison, and ".." counts as a part like any other but where a
// relative path begins with it. *psRest: the parts after the root's
// (with the final slash, where sPath ends in one), "." for the root itself.
bool bTextBeneath(const std::string& sPath, const ROOT_TEXTS& stRoot, std::string* psRest);

#endif
