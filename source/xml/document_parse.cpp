// The guarded parse of profile documents.

#include "xml/document_parse.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>

#include "common/compressed.h"
#include "xml/report_escaping.h"
#include "xml/xml_guard.h"
#include "xml/xml_scope.h"

namespace {

const xmlChar* xName(const char* pc) {
    return reinterpret_cast<const xmlChar*>(pc);
}

// Where the parser takes a document's bytes from: the stream the run opened,
// and optionally a copy of every byte it reads (for an input that gives its
// content only once); or a text in memory. Every byte passes the guard on
// its way to the parser (uiPassRawInput); once it has cut the input off, the
// input ends.
struct STREAM_SOURCE {
    std::FILE* fpIn;
    std::string* psCopy;
    bool bCutOff;
    std::string sHead;  // the first bytes, read to look at, given first
};

struct MEMORY_SOURCE {
    const char* pcText;
    std::size_t uiLeft;
    bool bCutOff;
};

int iPassOn(std::size_t uiGot, char* pcBuf, bool* pbCutOff) {
    const std::size_t uiPass = uiPassRawInput(pcBuf, uiGot);
    if (uiPass < uiGot) *pbCutOff = true;
    return static_cast<int>(uiPass);
}

int iReadStream(void* pvSource, char* pcBuf, int iLen) {
    auto* pstSource = static_cast<STREAM_SOURCE*>(pvSource);
    if (iLen <= 0 || pstSource->bCutOff) return 0;
    if (!pstSource->sHead.empty()) {  // copied already
        const std::size_t uiGot = std::min(pstSource->sHead.size(), static_cast<std::size_t>(iLen));
        std::memcpy(pcBuf, pstSource->sHead.data(), uiGot);
        pstSource->sHead.erase(0, uiGot);
        return iPassOn(uiGot, pcBuf, &pstSource->bCutOff);
    }
    const std::size_t uiGot = std::fread(pcBuf, 1, static_cast<std::size_t>(iLen), pstSource->fpIn);
    if (uiGot == 0 && std::ferror(pstSource->fpIn)) return -1;
    if (pstSource->psCopy != nullptr) {
        try {
            pstSource->psCopy->append(pcBuf, uiGot);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    return iPassOn(uiGot, pcBuf, &pstSource->bCutOff);
}

int iReadMemory(void* pvSource, char* pcBuf, int iLen) {
    auto* pstSource = static_cast<MEMORY_SOURCE*>(pvSource);
    if (iLen <= 0 || pstSource->bCutOff) return 0;
    const std::size_t uiGot = std::min(pstSource->uiLeft, static_cast<std::size_t>(iLen));
    std::memcpy(pcBuf, pstSource->pcText, uiGot);
    pstSource->pcText += uiGot;
    pstSource->uiLeft -= uiGot;
    return iPassOn(uiGot, pcBuf, &pstSource->bCutOff);
}

int iKeepStreamOpen(void*) {
    return 0;  // the run closes its input itself
}

// The parse of a profile document, for the validation and for the
// conversion alike, from a parser context made for the document's bytes.
// It is the XML library's parse of a file by its path (the same settings: no
// entity substitution, no external DTD, no DTD validation, blanks kept, line
// numbers; the same reports, which name the document as the library names a
// file it opens, and the same base for relative references), only reading
// from wherever the bytes are. Its storage is leaner than the library's
// default: names come from the parser's dictionary instead of a copy per
// node, and short texts are kept inside their node. Nothing modifies the
// tree afterwards, as compact texts require. Memory is most of the cost of
// a large document: every new page of the heap is a page fault.
//
// With pbSilent, it also tells whether the parse reported anything at all:
// every report the XML library prints (error or warning) passes through its
// last-error record, and every refused load is counted.
//
// The parse is guarded (see PARSE_GUARD): an element with very many
// attributes, or an attribute value that would expand beyond its bound, ends
// it with one line and no document.
XmlDocPtr xParseWithCtxt(XmlParserCtxtPtr xCtxt, const char* pcDocName, bool* pbSilent) {
    if (pbSilent != nullptr) *pbSilent = false;
    if (!xCtxt) return nullptr;
    vInstallXmlGuards();
    // The guard and the count of refused loads live in the XML scope under
    // way; a parse outside any has one of its own onto the standard streams.
    std::optional<XML_SCOPE> stOwnScope;
    if (pstCurrentXmlScope() == nullptr) stOwnScope.emplace(stdSink());
    XML_SCOPE& stScope = *pstCurrentXmlScope();
    xmlResetLastError();
    const int iRefusedBefore = stScope.iRefusedLoads;
    xmlCtxtUseOptions(xCtxt.get(), XML_PARSE_COMPACT);
    if (xCtxt->input != nullptr && xCtxt->input->filename == nullptr) {
        xCtxt->input->filename = reinterpret_cast<char*>(xmlCanonicPath(xName(pcDocName)));
    }
    if (xCtxt->directory == nullptr) xCtxt->directory = xmlParserGetDirectory(pcDocName);
    // A document with secret values, or one whose lines are not to be
    // quoted, reports through the masking function (without the lines it
    // would quote from the document).
    if ((stScope.pvSecrets != nullptr || stScope.bQuoteNoLines) && xCtxt->sax != nullptr)
        xCtxt->sax->serror = vReportMasked;
    const PARSE_GUARD stGuard(xCtxt.get());
    xmlParseDocument(xCtxt.get());
    XmlDocPtr xDoc(xCtxt->myDoc);
    xCtxt->myDoc = nullptr;
    if (!xCtxt->wellFormed || stGuard.bRefused) xDoc.reset();
    if (pbSilent != nullptr)
        *pbSilent = xmlGetLastError() == nullptr && stScope.iRefusedLoads == iRefusedBefore;
    return xDoc;
}

}  // namespace

XmlDocPtr xParseDocStream(std::FILE* fpIn, const char* pcDocName, bool* pbSilent,
                          std::string* psCopy) {
    std::fseek(fpIn, 0, SEEK_SET);  // where it can: a pipe is read from where it is
    std::clearerr(fpIn);
    STREAM_SOURCE stSource{fpIn, psCopy, false, {}};
    // A compressed document is not read (the library could be made to
    // inflate it without a bound); its first bytes tell.
    char acHead[COMPRESSED_HEAD_LEN];
    const std::size_t uiHead = std::fread(acHead, 1, sizeof acHead, fpIn);
    if (bRefuseCompressed(acHead, uiHead, pcDocName)) {
        if (pbSilent != nullptr) *pbSilent = false;
        return nullptr;
    }
    stSource.sHead.assign(acHead, uiHead);
    if (psCopy != nullptr) psCopy->append(acHead, uiHead);
    XmlParserCtxtPtr xCtxt(xmlCreateIOParserCtxt(nullptr, nullptr, iReadStream, iKeepStreamOpen,
                                                 &stSource, XML_CHAR_ENCODING_NONE));
    return xParseWithCtxt(std::move(xCtxt), pcDocName, pbSilent);
}

XmlDocPtr xParseDocMemory(const char* pcText, std::size_t uiLen, const char* pcDocName,
                          bool* pbSilent) {
    if (uiLen > static_cast<std::size_t>(INT_MAX)) {
        if (pbSilent != nullptr) *pbSilent = false;
        return nullptr;
    }
    if (bRefuseCompressed(pcText, uiLen, pcDocName)) {
        if (pbSilent != nullptr) *pbSilent = false;
        return nullptr;
    }
    MEMORY_SOURCE stSource{pcText, uiLen, false};
    XmlParserCtxtPtr xCtxt(xmlCreateIOParserCtxt(nullptr, nullptr, iReadMemory, iKeepStreamOpen,
                                                 &stSource, XML_CHAR_ENCODING_NONE));
    return xParseWithCtxt(std::move(xCtxt), pcDocName, pbSilent);
}
