// What every fuzz target shares: quiet output, and the XML library's
// reports silenced, so that only findings are printed.
#ifndef VELMORA_FUZZ_SUPPORT_H
#define VELMORA_FUZZ_SUPPORT_H

#include <cstdio>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "profile_gen.h"

namespace vfuzz {

inline void vIgnoreXmlReport(void*, const char*, ...) {}

// Called once before the first input. The sanitizers and the fuzzer write
// their findings to file descriptor 2 directly, not through these streams.
inline bool bQuietOnce() {
    static const bool bDone = [] {
        std::FILE* fpNull = std::fopen("/dev/null", "w");
        if (fpNull != nullptr) {
            stdout = fpNull;
            stderr = fpNull;
        }
        xmlInitParser();
        xmlSetGenericErrorFunc(nullptr, vIgnoreXmlReport);
        vRestrictXmlToLocalFiles();
        return true;
    }();
    return bDone;
}

}  // namespace vfuzz

#endif
