// The run that the XML library's hooks work for.

#include "xml/xml_scope.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

// The one pointer through which the hooks reach the run under way.
XML_SCOPE* pstCurrentScope = nullptr;

}  // namespace

XML_SCOPE::XML_SCOPE(MESSAGE_SINK& stSink) : sink(stSink), m_pstOuter(pstCurrentScope) {
    if (m_pstOuter != nullptr) {
        // Copied once, here: a later change to the outer scope's settings does not reach this one.
        // Muting, the refusal count, the parse guard and the file list start afresh.
        pvSecrets = m_pstOuter->pvSecrets;
        bQuoteNoLines = m_pstOuter->bQuoteNoLines;
    }
    pstCurrentScope = this;
}

XML_SCOPE::~XML_SCOPE() {
    // Scopes must end in the reverse order of their opening, or this would leave the hooks
    // pointing at a dead one.
    pstCurrentScope = m_pstOuter;
}

XML_SCOPE* pstCurrentXmlScope() {
    return pstCurrentScope;
}

MESSAGE_SINK& xmlReportSink() {
    return pstCurrentScope != nullptr ? pstCurrentScope->sink : stdSink();
}

void vRecordLoadedFile(dev_t dev, ino_t ino, const char* pcName) {
    for (XML_SCOPE* pstScope = pstCurrentScope; pstScope != nullptr; pstScope = pstScope->m_pstOuter) {
        LOADED_FILES* pvFiles = pstScope->pvLoadedFiles;
        // Skips rather than stops, since a scope further out may still keep a list.
        if (pvFiles == nullptr) continue;
        // Names play no part: a file opened as a.xsd and again through a link stays one entry,
        // under a.xsd.
        const bool bKnown = std::any_of(pvFiles->begin(), pvFiles->end(), [&](const LOADED_FILE& stFile) {
            return stFile.dev == dev && stFile.ino == ino;
        });
        if (!bKnown) pvFiles->push_back(LOADED_FILE{dev, ino, pcName});
    }
}

// The result points into vFiles, so it holds only until that vector grows or goes.
const LOADED_FILE* pstLoadedFileAt(const LOADED_FILES& vFiles, const struct stat& st) {
    for (const LOADED_FILE& stFile : vFiles)
        if (stFile.dev == st.st_dev && stFile.ino == st.st_ino) return &stFile;
    return nullptr;
}
