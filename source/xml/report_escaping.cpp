// The escaping of reports on their way to standard error.

#include "xml/report_escaping.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "common/shown_text.h"
#include "xml/xml_scope.h"

namespace {

// The library's reports: to the sink of the XML scope under way.
ssize_t iWriteReport(void*, const char* pcBuf, std::size_t uiSize) {
    const XML_SCOPE* pstScope = pstCurrentXmlScope();
    if (pstScope == nullptr || !pstScope->bReportsMuted) vWriteEscaped(xmlReportSink(), pcBuf, uiSize);
    return static_cast<ssize_t>(uiSize);
}

const char* pcText(const xmlChar* x) {
    return reinterpret_cast<const char*>(x);
}

// The secret element a report's node belongs to: the element directly
// inside Provider that holds it (an attribute, a text, an element inside
// it), when it is one of the scope's secrets; null otherwise.
const SECRET_ELEMENT* pstSecretOf(const xmlNode* xNode, const std::vector<SECRET_ELEMENT>& vSecrets) {
    for (const xmlNode* x = xNode; x != nullptr; x = x->parent) {
        if (x->type != XML_ELEMENT_NODE) continue;
        const xmlNode* xParent = x->parent;
        if (xParent == nullptr || xParent->type != XML_ELEMENT_NODE) return nullptr;
        if (std::strcmp(pcText(xParent->name), "Provider") != 0 || xParent->parent == nullptr ||
            xParent->parent->type != XML_ELEMENT_NODE || xParent->parent->parent == nullptr ||
            xParent->parent->parent->type != XML_DOCUMENT_NODE)
            continue;
        for (const SECRET_ELEMENT& stSecret : vSecrets)
            if (stSecret.sName == pcText(x->name)) return &stSecret;
        return nullptr;
    }
    return nullptr;
}

// What the library writes after the place of a report, by its domain.
const char* pcDomainWords(int iDomain) {
    switch (iDomain) {
    case XML_FROM_PARSER: return "parser ";
    case XML_FROM_NAMESPACE: return "namespace ";
    case XML_FROM_DTD:
    case XML_FROM_VALID: return "validity ";
    case XML_FROM_HTML: return "HTML parser ";
    case XML_FROM_MEMORY: return "memory ";
    case XML_FROM_OUTPUT: return "output ";
    case XML_FROM_IO: return "I/O ";
    case XML_FROM_XINCLUDE: return "XInclude ";
    case XML_FROM_XPATH: return "XPath ";
    case XML_FROM_XPOINTER: return "parser ";
    case XML_FROM_REGEXP: return "regexp ";
    case XML_FROM_MODULE: return "module ";
    case XML_FROM_SCHEMASV: return "Schemas validity ";
    case XML_FROM_SCHEMASP: return "Schemas parser ";
    case XML_FROM_RELAXNGP: return "Relax-NG parser ";
    case XML_FROM_RELAXNGV: return "Relax-NG validity ";
    case XML_FROM_CATALOG: return "Catalog ";
    case XML_FROM_C14N: return "C14N ";
    case XML_FROM_XSLT: return "XSLT ";
    case XML_FROM_I18N: return "encoding ";
    case XML_FROM_SCHEMATRONV: return "schematron ";
    case XML_FROM_BUFFER: return "internal buffer ";
    case XML_FROM_URI: return "URI ";
    default: return "";
    }
}

// Whether the report comes from a parse, whose context is a parser's.
bool bParseDomain(int iDomain) {
    return iDomain == XML_FROM_PARSER || iDomain == XML_FROM_HTML || iDomain == XML_FROM_DTD ||
           iDomain == XML_FROM_NAMESPACE || iDomain == XML_FROM_IO || iDomain == XML_FROM_VALID;
}

// The place the library puts before a report: "FILE:LINE: ", or
// "Entity: line N: " for a text without a name.
std::string sReportPlace(const xmlError& stError) {
    char acLine[32];
    const auto* xCtxt = bParseDomain(stError.domain) ? static_cast<const xmlParserCtxt*>(stError.ctxt) : nullptr;
    if (xCtxt != nullptr) {
        const xmlParserInput* xInput = xCtxt->input;
        if (xInput != nullptr && xInput->filename == nullptr && xCtxt->inputNr > 1)
            xInput = xCtxt->inputTab[xCtxt->inputNr - 2];
        if (xInput == nullptr) return "";
        std::snprintf(acLine, sizeof acLine, "%d: ", xInput->line);
        if (xInput->filename != nullptr) return std::string(xInput->filename) + ":" + acLine;
        if (stError.line != 0 && stError.domain == XML_FROM_PARSER) return std::string("Entity: line ") + acLine;
        return "";
    }
    std::snprintf(acLine, sizeof acLine, "%d: ", stError.line);
    if (stError.file != nullptr) return std::string(stError.file) + ":" + acLine;
    const int d = stError.domain;
    if (stError.line != 0 && (d == XML_FROM_PARSER || d == XML_FROM_SCHEMASV || d == XML_FROM_SCHEMASP ||
                              d == XML_FROM_DTD || d == XML_FROM_RELAXNGP || d == XML_FROM_RELAXNGV))
        return std::string("Entity: line ") + acLine;
    return "";
}

// The message with each quoted occurrence of the value it reports on (the
// first text the library formats into a report about a value) replaced by
// the marker, after the place it names ("Element 'X', attribute 'Y': ").
std::string sMaskedMessage(const char* pcMessage, const char* pcValue, const std::string& sMarker) {
    std::string s = pcMessage != nullptr ? pcMessage : "";
    if (pcValue == nullptr || *pcValue == '\0') return s;
    std::size_t uiAt = 0;
    if (s.compare(0, 9, "Element '") == 0) {
        const std::size_t uiPlaceEnd = s.find("': ");
        if (uiPlaceEnd != std::string::npos) uiAt = uiPlaceEnd + 3;
    }
    const std::string sQuoted = std::string("'") + pcValue + "'";
    while ((uiAt = s.find(sQuoted, uiAt)) != std::string::npos) {
        s.replace(uiAt, sQuoted.size(), sMarker);
        uiAt += sMarker.size();
    }
    return s;
}

}  // namespace

void vReportMasked(void*, xmlError* pstError) {
    const XML_SCOPE* pstScope = pstCurrentXmlScope();
    if (pstError == nullptr || pstError->code == XML_ERR_OK) return;
    if (pstScope != nullptr && pstScope->bReportsMuted) return;
    const xmlError& stError = *pstError;
    const auto* xNode = static_cast<const xmlNode*>(stError.node);
    std::string sLine = sReportPlace(stError);
    if (xNode != nullptr && xNode->type == XML_ELEMENT_NODE) sLine.append("element ").append(pcText(xNode->name)).append(": ");
    sLine += pcDomainWords(stError.domain);
    switch (stError.level) {
    case XML_ERR_NONE: sLine += ": "; break;
    case XML_ERR_WARNING: sLine += "warning : "; break;
    case XML_ERR_ERROR:
    case XML_ERR_FATAL: sLine += "error : "; break;
    }
    const SECRET_ELEMENT* pstSecret =
        pstScope != nullptr && pstScope->pvSecrets != nullptr ? pstSecretOf(xNode, *pstScope->pvSecrets) : nullptr;
    if (stError.message == nullptr)
        sLine += "out of memory error";
    else if (pstSecret != nullptr)
        sLine += sMaskedMessage(stError.message, stError.str1, pstSecret->sMarker);
    else
        sLine += stError.message;
    if (sLine.empty() || sLine.back() != '\n') sLine += '\n';
    // The lines a parse report quotes from the document (its line and a
    // caret under the place) are left out: the line may hold a secret.
    vWriteEscaped(xmlReportSink(), sLine.data(), sLine.size());
}

void vWriteEscaped(MESSAGE_SINK& sink, const char* pcText, std::size_t uiLen) {
    std::string sShown;
    vAppendShownText(&sShown, pcText, uiLen, SHOWN_BREAKS::KEPT);
    sink.vText(MESSAGE_STREAM::ERR, sShown.data(), sShown.size());
}

void vReportEscaped(MESSAGE_SINK& sink, const char* pcFormat, ...) {
    char acLine[1024];
    std::va_list args;
    va_start(args, pcFormat);
    const int iLen = std::vsnprintf(acLine, sizeof acLine, pcFormat, args);
    va_end(args);
    if (iLen < 0) return;
    if (static_cast<std::size_t>(iLen) < sizeof acLine) {
        vWriteEscaped(sink, acLine, static_cast<std::size_t>(iLen));
        return;
    }
    std::string sLine(static_cast<std::size_t>(iLen) + 1, '\0');
    va_start(args, pcFormat);
    std::vsnprintf(&sLine[0], sLine.size(), pcFormat, args);
    va_end(args);
    vWriteEscaped(sink, sLine.data(), static_cast<std::size_t>(iLen));
}

std::FILE* fpXmlReports() {
    static std::FILE* const fpReports = [] {
        cookie_io_functions_t stIo{};
        stIo.write = iWriteReport;
        std::FILE* fp = fopencookie(nullptr, "w", stIo);
        if (fp == nullptr) return stderr;
        setvbuf(fp, nullptr, _IONBF, 0);  // in order with the tool's own lines
        return fp;
    }();
    return fpReports;
}

void vMuteXmlReports(bool bMuted) {
    XML_SCOPE* pstScope = pstCurrentXmlScope();
    if (pstScope != nullptr) pstScope->bReportsMuted = bMuted;
}
