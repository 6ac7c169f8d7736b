// The guard on the parse of a profile document.

#include "xml/parse_guard.h"

#include <cstdlib>
#include <new>
#include <string>

#include <libxml/entities.h>

#include "xml/report_escaping.h"
#include "xml/xml_scope.h"

namespace {

constexpr std::size_t OVER_LEN = MAX_EXPANDED_ATTRIBUTE_LEN + 1;
constexpr int MAX_ENTITY_DEPTH = 40;

std::size_t uiUtf8Len(unsigned long ulCode) {
    return ulCode < 0x80 ? 1 : ulCode < 0x800 ? 2 : ulCode < 0x10000 ? 3 : 4;
}

// The length in bytes of the text [pc, pcEnd) of an attribute value (or of
// an entity's replacement text) with its character and entity references
// replaced as the tree gives it back, at most OVER_LEN. The text itself is
// never built; each entity's length is worked out once.
std::size_t uiExpandedLen(PARSE_GUARD* pstGuard, xmlDoc* xDoc, const xmlChar* pc,
                          const xmlChar* pcEnd, int iDepth) {
    std::size_t uiLen = 0;
    while (pc < pcEnd && uiLen < OVER_LEN) {
        if (*pc != '&') {
            ++uiLen;
            ++pc;
            continue;
        }
        const xmlChar* pcSemi = pc + 1;
        while (pcSemi < pcEnd && *pcSemi != ';') ++pcSemi;
        if (pcSemi == pcEnd) {
            ++uiLen;
            ++pc;
            continue;
        }
        if (pc[1] == '#') {
            const bool bHex = pc + 2 < pcSemi && pc[2] == 'x';
            const std::string sDigits(reinterpret_cast<const char*>(pc + (bHex ? 3 : 2)),
                                      static_cast<std::size_t>(pcSemi - pc - (bHex ? 3 : 2)));
            uiLen += uiUtf8Len(std::strtoul(sDigits.c_str(), nullptr, bHex ? 16 : 10));
        } else {
            const std::string sName(reinterpret_cast<const char*>(pc + 1),
                                    static_cast<std::size_t>(pcSemi - pc - 1));
            const xmlEntity* xEnt =
                xDoc != nullptr ? xmlGetDocEntity(xDoc, reinterpret_cast<const xmlChar*>(sName.c_str()))
                                : xmlGetPredefinedEntity(reinterpret_cast<const xmlChar*>(sName.c_str()));
            if (xEnt != nullptr && xEnt->content != nullptr) {
                if (xEnt->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
                    uiLen += static_cast<std::size_t>(xmlStrlen(xEnt->content));
                } else if (xEnt->etype == XML_INTERNAL_GENERAL_ENTITY) {
                    auto it = pstGuard->mEntityLen.find(xEnt);
                    std::size_t uiEntLen = OVER_LEN;  // also while it is being worked out: a loop
                    if (it != pstGuard->mEntityLen.end()) {
                        uiEntLen = it->second;
                    } else if (iDepth < MAX_ENTITY_DEPTH) {
                        pstGuard->mEntityLen[xEnt] = OVER_LEN;
                        uiEntLen = uiExpandedLen(pstGuard, xDoc, xEnt->content,
                                                 xEnt->content + xmlStrlen(xEnt->content), iDepth + 1);
                        pstGuard->mEntityLen[xEnt] = uiEntLen;
                    }
                    uiLen += uiEntLen;
                }
            }
        }
        pc = pcSemi + 1;
    }
    return uiLen < OVER_LEN ? uiLen : OVER_LEN;
}

std::string sQName(const xmlChar* xPrefix, const xmlChar* xLocalName) {
    std::string sName;
    if (xPrefix != nullptr) sName = std::string(reinterpret_cast<const char*>(xPrefix)) + ":";
    return sName + reinterpret_cast<const char*>(xLocalName);
}

// The refusal of the document, if an attribute gives cause: its message
// printed, true.
bool bRefuseAttributes(PARSE_GUARD* pstGuard, xmlDoc* xDoc, const xmlChar* xLocalName,
                       const xmlChar* xPrefix, int iNbNamespaces, int iNbAttributes,
                       const xmlChar** axAttributes) {
    if (iNbAttributes + iNbNamespaces > MAX_ATTRIBUTES_PER_ELEMENT) {
        vReportEscaped(xmlReportSink(), "Element '%s' has more than %d attributes: the document is not read\n",
                       sQName(xPrefix, xLocalName).c_str(), MAX_ATTRIBUTES_PER_ELEMENT);
        return true;
    }
    for (int i = 0; i < iNbAttributes; ++i) {
        const xmlChar** axAttr = axAttributes + 5 * i;  // name, prefix, URI, value, end
        if (uiExpandedLen(pstGuard, xDoc, axAttr[3], axAttr[4], 0) > MAX_EXPANDED_ATTRIBUTE_LEN) {
            vReportEscaped(
                xmlReportSink(),
                "Attribute '%s' of element '%s' expands to more than %zu bytes: the document is not "
                "read\n",
                sQName(axAttr[1], axAttr[0]).c_str(), sQName(xPrefix, xLocalName).c_str(),
                MAX_EXPANDED_ATTRIBUTE_LEN);
            return true;
        }
    }
    return false;
}

void vGuardedStartElementNs(void* pvCtxt, const xmlChar* xLocalName, const xmlChar* xPrefix,
                            const xmlChar* xUri, int iNbNamespaces, const xmlChar** axNamespaces,
                            int iNbAttributes, int iNbDefaulted, const xmlChar** axAttributes) {
    auto* xCtxt = static_cast<xmlParserCtxt*>(pvCtxt);
    PARSE_GUARD* pstGuard = pstCurrentParseGuard();
    if (pstGuard == nullptr) return;
    bool bRefuse = pstGuard->bRefused;
    if (!bRefuse) {
        try {
            xmlDoc* xDoc = xCtxt->myDoc != nullptr ? xCtxt->myDoc : pstGuard->xCtxt->myDoc;
            bRefuse = bRefuseAttributes(pstGuard, xDoc, xLocalName, xPrefix, iNbNamespaces,
                                        iNbAttributes, axAttributes);
        } catch (const std::bad_alloc&) {
            // Out of memory: the parse fails on its own soon enough.
        }
    }
    if (bRefuse) {
        // The parser is stopped before the element is built. A parse of an
        // entity's text has a context of its own; the document's parse then
        // stops at its next element, and says nothing more in any case.
        pstGuard->bRefused = true;
        vMuteXmlReports(true);
        xCtxt->wellFormed = 0;
        xmlStopParser(xCtxt);
        return;
    }
    pstGuard->pfStartElementNs(pvCtxt, xLocalName, xPrefix, xUri, iNbNamespaces, axNamespaces,
                               iNbAttributes, iNbDefaulted, axAttributes);
}

}  // namespace

PARSE_GUARD* pstCurrentParseGuard() {
    const XML_SCOPE* pstScope = pstCurrentXmlScope();
    return pstScope != nullptr ? pstScope->pstParseGuard : nullptr;
}

PARSE_GUARD::PARSE_GUARD(xmlParserCtxt* xParserCtxt)
    : xCtxt(xParserCtxt), pfStartElementNs(nullptr), pstScope(pstCurrentXmlScope()),
      pstPrevious(pstCurrentParseGuard()) {
    if (xCtxt != nullptr && xCtxt->sax != nullptr && xCtxt->sax->startElementNs != nullptr) {
        pfStartElementNs = xCtxt->sax->startElementNs;
        xCtxt->sax->startElementNs = vGuardedStartElementNs;
    }
    if (pstScope != nullptr) pstScope->pstParseGuard = this;
}

PARSE_GUARD::~PARSE_GUARD() {
    if (pfStartElementNs != nullptr) xCtxt->sax->startElementNs = pfStartElementNs;
    if (pstScope != nullptr) {
        pstScope->pstParseGuard = pstPrevious;
        pstScope->bReportsMuted = false;
    }
}

