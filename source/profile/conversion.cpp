// The document walk.

#include "profile/conversion.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "common/owned.h"
#include "profile/latin1.h"
#include "profile/record_encoder.h"
#include "profile/stage_settings.h"
#include "xml/document_parse.h"
#include "xml/xml_owned.h"

namespace {

struct SPECIAL_PARAM {
    const char* pcName;
    ByteBuf (*pfTlv)(const char* sValue, UINT* puiBufLen);
};

const SPECIAL_PARAM astSpecialParam[] = {
    {"ACTIVATION_CODE", pbBuildActivationCodeTlv},
    {"MAC_ADDRESS", pbBuildMacAddressTlv},
    {"VERSION", pbBuildVersionTlv},
    {"PROFILE_NAME", pbBuildProfileNameTlv},
    {"REBOOT", pbBuildRebootTlv},
};
constexpr int iNrOfSpecialParameters = sizeof astSpecialParam / sizeof astSpecialParam[0];

constexpr UINT TEXT_BUF_LEN = MAX_TEXT_LEN + 1;

const xmlChar* xName(const char* pc) {
    return reinterpret_cast<const xmlChar*>(pc);
}

const char* pcName(const xmlChar* x) {
    return reinterpret_cast<const char*>(x);
}

bool bIsElement(const xmlNode* xNode, const char* pcLocalName) {
    return xNode->type == XML_ELEMENT_NODE && xmlStrcmp(xNode->name, xName(pcLocalName)) == 0;
}

XmlCharPtr xGetProp(const xmlNode* xNode, const char* pcAttrName) {
    return XmlCharPtr(xmlGetProp(xNode, xName(pcAttrName)));
}

void vMissingAttribute(const char* pcWhat, const char* sParName, const char* pcAttrName) {
    std::fprintf(stderr, "Illegal XML document: %s %s has missing attribute '%s'!\n", pcWhat,
                 sParName, pcAttrName);
}

// An attribute the parameter needs: its text, or null after the message that
// names the parameter (pcWhat is "Parameter" or "Arrayparameter").
XmlCharPtr xRequiredProp(const xmlNode* xNode, const char* pcAttrName, const char* pcWhat,
                         const char* sParName) {
    XmlCharPtr xText = xGetProp(xNode, pcAttrName);
    if (!xText) vMissingAttribute(pcWhat, sParName, pcAttrName);
    return xText;
}

int iConvertText(const XmlCharPtr& xText, BYTE* aucBuf) {
    return iStrConvUtf8ToIso8859_1(xText.get(), aucBuf, TEXT_BUF_LEN);
}

const char* pcBuf(const BYTE* auc) {
    return reinterpret_cast<const char*>(auc);
}

// The record of an array parameter: its ARRAYELEMENT children in document
// order, gathered inside one array element.
ByteBuf pbBuildArrayRecord(const xmlNode* xParam, const char* sParName, BYTE* aucValueBuf,
                           UINT* puiLen) {
    // Only the first MAX_TLV_VALUE_LEN bytes can ever be written; beyond that
    // the elements are still checked and counted, so the record builder
    // refuses the array in its usual words once the count is over the limit.
    std::vector<BYTE> vGathered;
    std::size_t uiGatheredLen = 0;
    for (const xmlNode* xElem = xParam->children; xElem != nullptr; xElem = xElem->next) {
        if (!bIsElement(xElem, "ARRAYELEMENT")) continue;
        const XmlCharPtr xClass = xRequiredProp(xElem, "class", "Parameter", sParName);
        if (!xClass) return nullptr;
        const XmlCharPtr xValue = xRequiredProp(xElem, "value", "Arrayparameter", sParName);
        if (!xValue) return nullptr;
        if (iConvertText(xValue, aucValueBuf) != 0) return nullptr;
        UINT uiAELen = 0;
        const ByteBuf pbAEBuf =
            pbBuildArrayParameterTlv(sParName, pcText(xClass), pcBuf(aucValueBuf), &uiAELen);
        if (!pbAEBuf) return nullptr;
        if (uiGatheredLen + uiAELen <= MAX_TLV_VALUE_LEN) {
            try {
                vGathered.insert(vGathered.end(), pbAEBuf.get(), pbAEBuf.get() + uiAELen);
            } catch (const std::bad_alloc&) {
                std::fprintf(stderr, "Fatal error while processing Arryparameter %s: malloc error\n",
                             sParName);
                return nullptr;
            }
        }
        uiGatheredLen += uiAELen;
    }
    *puiLen = uiGatheredLen <= MAX_TLV_VALUE_LEN ? static_cast<UINT>(uiGatheredLen)
                                                 : MAX_TLV_VALUE_LEN + 1;
    static const char acNone[1] = {0};
    const char* pcGathered = vGathered.empty() ? acNone : pcBuf(vGathered.data());
    return pbBuildParameterTlv(sParName, "array", pcGathered, puiLen);
}

// The record of one parameter element, or null after a message.
ByteBuf pbBuildRecord(const xmlNode* xParam, BYTE* aucValueBuf, BYTE* aucIDBuf, UINT* puiLen) {
    const char* sParName = pcName(xParam->name);
    const XmlCharPtr xClass = xGetProp(xParam, "class");

    if (!xClass) {
        const SPECIAL_PARAM* pstSpecial = nullptr;
        for (int i = 0; i < iNrOfSpecialParameters && pstSpecial == nullptr; ++i) {
            if (std::strcmp(sParName, astSpecialParam[i].pcName) == 0) pstSpecial = &astSpecialParam[i];
        }
        if (pstSpecial == nullptr) {
            vMissingAttribute("Parameter", sParName, "class");
            return nullptr;
        }
        const XmlCharPtr xValue = xRequiredProp(xParam, "value", "Parameter", sParName);
        if (!xValue) return nullptr;
        if (iConvertText(xValue, aucValueBuf) != 0) return nullptr;
        return pstSpecial->pfTlv(pcBuf(aucValueBuf), puiLen);
    }

    const char* sClass = pcText(xClass);
    if (std::strcmp(sClass, "symb_item") == 0) {
        const XmlCharPtr xId = xRequiredProp(xParam, "ID", "Parameter", sParName);
        if (!xId) return nullptr;
        const XmlCharPtr xValue = xRequiredProp(xParam, "value", "Parameter", sParName);
        if (!xValue) return nullptr;
        if (iConvertText(xId, aucIDBuf) != 0 || iConvertText(xValue, aucValueBuf) != 0) return nullptr;
        return pbBuildSymbolicParameterTlv(sParName, sClass, pcBuf(aucIDBuf), pcBuf(aucValueBuf),
                                           puiLen);
    }

    if (std::strcmp(sClass, "array") == 0) return pbBuildArrayRecord(xParam, sParName, aucValueBuf, puiLen);

    const XmlCharPtr xValue = xRequiredProp(xParam, "value", "Parameter", sParName);
    if (!xValue) return nullptr;
    if (iConvertText(xValue, aucValueBuf) != 0) return nullptr;
    return pbBuildParameterTlv(sParName, sClass, pcBuf(aucValueBuf), puiLen);
}

}  // namespace

int iConvertDoc(xmlDoc* xDoc) {
    return iConvertDocTo(xDoc, fpTmp.get());
}

int iConvertDocTo(xmlDoc* xDoc, std::FILE* fpTo) {
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    if (xRoot == nullptr) {
        std::fputs("XML document is empty!\n", stderr);
        return -1;
    }
    if (xDoc->encoding == nullptr || xmlStrcmp(xDoc->encoding, xName("ISO-8859-1")) != 0) {
        std::fputs(
            "Error: This program only processes XML documents with encoding='ISO-8859-1'\n",
            stderr);
        return -1;
    }
    if (xmlStrcmp(xRoot->name, xName("ProviderFrame")) != 0) {
        std::fputs("XML document of the wrong type, root node is not 'ProviderFrame'!\n", stderr);
        return -1;
    }
    const xmlNode* xProvider = xRoot->children;
    while (xProvider != nullptr && xProvider->type != XML_ELEMENT_NODE) xProvider = xProvider->next;
    if (xProvider == nullptr || xmlStrcmp(xProvider->name, xName("Provider")) != 0) {
        std::fputs("XML document of the wrong type, next element after root is not 'Provider'!\n",
                   stderr);
        return -1;
    }

    BYTE aucValueBuf[TEXT_BUF_LEN];
    BYTE aucIDBuf[TEXT_BUF_LEN];
    for (const xmlNode* xParam = xProvider->children; xParam != nullptr; xParam = xParam->next) {
        if (xParam->type != XML_ELEMENT_NODE) continue;
        UINT uiLen = 0;
        const ByteBuf pbTLVBuf = pbBuildRecord(xParam, aucValueBuf, aucIDBuf, &uiLen);
        if (!pbTLVBuf) return -1;
        if (std::fwrite(pbTLVBuf.get(), 1, uiLen, fpTo) != uiLen) {
            std::fprintf(stderr, "Couldn't write temp file: %s\n", std::strerror(errno));
            return -1;
        }
    }
    if (std::fflush(fpTo) != 0) {
        std::fprintf(stderr, "Couldn't write temp file: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

int iParseDoc(std::FILE* fpIn, const char* pcDocName) {
    const XmlDocPtr xDoc = xParseDocStream(fpIn, pcDocName);
    if (!xDoc) {
        std::fputs("XML document not parsed successfully\n", stderr);
        return -1;
    }
    return iConvertDoc(xDoc.get());
}
