// The profile generator: command-line driver, schema validation, the walk
// over a profile document, and the plain copy that stands in for the
// conversion or the encryption when these are switched off.
#ifndef VELMORA_PROFILE_GEN_H
#define VELMORA_PROFILE_GEN_H

#include <cstddef>
#include <cstdio>
#include <string>

#include <libxml/tree.h>

// The banner's version line, one for each link variant.
constexpr const char* VERSION_SHARED = " Version 2.6 - July 2015";
constexpr const char* VERSION_STATIC = " Version 2.6 (with static libs) - July 2015";

// One whole run of the tool: the command line in, the exit status out
// (0 success, 1 failure). sVersion is the banner's version line.
int iProfileGenMain(int argc, char* argv[], const char* sVersion);

#endif
