// What every fuzz target shares: quiet output, and the XML library's
// reports silenced, so that only findings are printed.
#ifndef VELMORA_FUZZ_SUPPORT_H
#define VELMORA_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "profile/stage_settings.h"
#include "xml/document_parse.h"
#include "profile/conversion.h"
#include "profile/protected_inputs.h"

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

// Converts a profile document held in memory as the tool converts a document
// file (the same parse settings). True with the binary profile in *psBytes
// when the conversion succeeds.
inline bool bConvertDocument(const char* pcDoc, std::size_t uiSize, std::string* psBytes) {
    const XmlDocPtr xDoc = xParseDocMemory(pcDoc, uiSize, "fuzz.xml");
    if (!xDoc) return false;
    STAGE_SETTINGS stSettings;
    FilePtr& fpTmp = stSettings.fpTmp;
    fpTmp.reset(std::tmpfile());
    if (!fpTmp) std::abort();
    const int iRes = iConvertDoc(stSettings, stdSink(), xDoc.get());
    if (iRes != 0 && iRes != -1) std::abort();
    if (iRes == 0) {
        // Every record is on file once the conversion says so.
        if (std::ferror(fpTmp.get())) std::abort();
        psBytes->clear();
        std::rewind(fpTmp.get());
        char acBuf[4096];
        for (std::size_t uiRead; (uiRead = std::fread(acBuf, 1, sizeof acBuf, fpTmp.get())) > 0;)
            psBytes->append(acBuf, uiRead);
    }
    return iRes == 0;
}

}  // namespace vfuzz

#endif
