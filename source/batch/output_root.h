// The output root: the directory every output of a run must lie beneath.
// The command line names places, the table only names things beneath them:
// an output cell, or a path an -output pattern made from cells, is refused
// when its text does not begin with the root, when a ".." climbs out of it,
// or when a link on its way leads out of it. -outputroot names the root;
// without it, it is the fixed directory an -output pattern begins with, or
// else the current directory. "-outputroot /" lets outputs go wherever the
// link rule lets them, as before there was a root.
#ifndef VELMORA_BATCH_OUTPUT_ROOT_H
#define VELMORA_BATCH_OUTPUT_ROOT_H

#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "common/link_rule.h"

// The root's text when -outputroot names none: the directory of the text
// that the pattern (vPattern, empty for an output column) begins with before
// its first field ("." when it has none, "/" for a name right under the
// root).
std::string sDefaultOutputRoot(const std::vector<PATTERN_PART>& vPattern);

// Resolves the run's output root once, under the link rule from the current
// directory (a link to it that the rule follows is followed), and keeps its
// handle, its text and its real path (pstRun->stOutputRoot). A root that
// -outputroot names refuses the run when it cannot be reached; the default
// root of a pattern that cannot be reached is told by each row's walk, as
// that row's directory. False after the message.
bool bOpenOutputRoot(BATCH_RUN* pstRun);

// Walks the output path sOut under the link rule (a final link followed as
// eResolveUnderLinkRule follows it) from the root's handle, beneath it: the
// path's text must begin with the root's (a relative path is read from the
// current directory), no ".." may climb out of it and no link lead out of
// it (LINK_WALK::OUTSIDE, with pstRefusal->sLink the link, or "" for the
// path itself). With "-outputroot /" the path is walked from the current
// directory as it stands.
LINK_WALK eWalkToOutput(const OUTPUT_ROOT& stRoot, const std::string& sOut, bool bFollowFinal, RULED_PLACE* pstPlace,
                        LINK_REFUSAL* pstRefusal, int* piErr);

// Why an output is outside the root (stRefusal from eWalkToOutput's
// OUTSIDE), after "the output 'PATH' ": "lies outside the output root 'www'
// (-outputroot)", or for a link "is refused: 'www/a.bin' is a symbolic link
// that leads out of the output root 'www'".
std::string sOutsideRootText(const OUTPUT_ROOT& stRoot, const LINK_REFUSAL& stRefusal);

#endif
