// The document walk.

#include "profile/conversion.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "common/owned.h"
#include "profile/latin1.h"
#include "profile/record_encoder.h"
#include "xml/document_parse.h"
#include "xml/xml_owned.h"
#include "xml/xml_scope.h"

namespace {

// Turns a provider profile in XML into a run of TLV records in a temporary file. iParseDoc parses
// the stream and hands the tree to iConvertDoc, which makes one CONVERSION for the document and
// has iConvertParameters check the frame and walk the parameters. For each parameter pbBuildRecord
// picks a record builder by the class attribute, or by the element's name when there is none, and
// the record is written before the next is begun. The first fault ends the walk: its message goes
// to the sink and its details travel back in the shared CONVERSION.
struct SPECIAL_PARAM {
    const char* pcName;
    ByteBuf (RECORD_ENCODER::*pfTlv)(const char* sValue, UINT* puiBufLen);
};

// Elements that may come without a class attribute, found by exact name. One that does carry a
// class never reaches this table: its class decides.
const SPECIAL_PARAM astSpecialParam[] = {
    {"ACTIVATION_CODE", &RECORD_ENCODER::pbBuildActivationCodeTlv},
    {"MAC_ADDRESS", &RECORD_ENCODER::pbBuildMacAddressTlv},
    {"VERSION", &RECORD_ENCODER::pbBuildVersionTlv},
    {"PROFILE_NAME", &RECORD_ENCODER::pbBuildProfileNameTlv},
    {"REBOOT", &RECORD_ENCODER::pbBuildRebootTlv},
};
constexpr int iNrOfSpecialParameters = sizeof astSpecialParam / sizeof astSpecialParam[0];

// One byte more than the longest text, for the zero that ends it: converted texts are passed on as
// C strings.
constexpr UINT TEXT_BUF_LEN = MAX_TEXT_LEN + 1;

const xmlChar* xName(const char* pc) {
    return reinterpret_cast<const xmlChar*>(pc);
}

const char* pcName(const xmlChar* x) {
    return reinterpret_cast<const char*>(x);
}

// The type is tested as well because libxml2 gives text and comment nodes names too.
bool bIsElement(const xmlNode* xNode, const char* pcLocalName) {
    return xNode->type == XML_ELEMENT_NODE && xmlStrcmp(xNode->name, xName(pcLocalName)) == 0;
}

// xmlGetProp returns a copy the caller must free, so it goes straight into an owner. Null means
// the attribute is absent; an empty value is an empty string and passes as present.
XmlCharPtr xGetProp(const xmlNode* xNode, const char* pcAttrName) {
    return XmlCharPtr(xmlGetProp(xNode, xName(pcAttrName)));
}

// One document's conversion: its record builders, the sink of its
// messages, and what it stopped at.
struct CONVERSION {
    MESSAGE_SINK& sink;
    RECORD_ENCODER stEncoder;
    CONVERSION_FAILURE stFailure;
    // Scratch space that the next conversion overwrites, so a record must be built before the
    // following text is converted. The ID has its own buffer because symb_item needs both texts at
    // once.
    BYTE aucValueBuf[TEXT_BUF_LEN];
    BYTE aucIDBuf[TEXT_BUF_LEN];

    explicit CONVERSION(MESSAGE_SINK& stSink) : sink(stSink), stEncoder(stSink) {}

    // The failure of the check, on the attribute named (none: "").
    bool bFail(CONVERSION_FAILURE::CHECK eCheck, const char* pcAttrName = "", bool bArrayElement = false) {
        stFailure.eCheck = eCheck;
        stFailure.sAttribute = pcAttrName;
        stFailure.bArrayElement = bArrayElement;
        return false;
    }
};

void vMissingAttribute(CONVERSION* pst, const char* pcWhat, const char* sParName, const char* pcAttrName,
                       bool bArrayElement) {
    pst->sink.vErr("Illegal XML document: %s %s has missing attribute '%s'!\n", pcWhat, sParName, pcAttrName);
    pst->bFail(CONVERSION_FAILURE::CHECK::MISSING_ATTRIBUTE, pcAttrName, bArrayElement);
}

// An attribute the parameter needs: its text, or null after the message that
// names the parameter (pcWhat is "Parameter" or "Arrayparameter").
XmlCharPtr xRequiredProp(CONVERSION* pst, const xmlNode* xNode, const char* pcAttrName, const char* pcWhat,
                         const char* sParName, bool bArrayElement = false) {
    XmlCharPtr xText = xGetProp(xNode, pcAttrName);
    if (!xText) vMissingAttribute(pst, pcWhat, sParName, pcAttrName, bArrayElement);
    return xText;
}

// The attribute's text in ISO-8859-1 in aucBuf: 0, or -1 after the message
// (the failure says why).
int iConvertText(CONVERSION* pst, const XmlCharPtr& xText, BYTE* aucBuf, const char* pcAttrName,
                 bool bArrayElement = false) {
    if (iStrConvUtf8ToIso8859_1(pst->sink, xText.get(), aucBuf, TEXT_BUF_LEN) == 0) return 0;
    // The conversion's result does not carry the cause, so the same text is checked again against
    // the same length to learn it.
    const CONVERSION_CHECK stCheck = tdCheckUtf8ToIso8859_1(xText.get(), TEXT_BUF_LEN);
    pst->bFail(stCheck.eFault == CONVERSION_FAULT::CHARACTER ? CONVERSION_FAILURE::CHECK::CHARACTER
                                                             : CONVERSION_FAILURE::CHECK::LENGTH,
               pcAttrName, bArrayElement);
    pst->stFailure.stText = stCheck;
    return -1;
}

// A record refused by its builder (after the builder's message).
ByteBuf pbRefused(CONVERSION* pst, bool bArrayElement = false) {
    pst->bFail(CONVERSION_FAILURE::CHECK::RECORD, "", bArrayElement);
    return nullptr;
}

const char* pcBuf(const BYTE* auc) {
    return reinterpret_cast<const char*>(auc);
}

// The record of an array parameter: its ARRAYELEMENT children in document
// order, gathered inside one array element.
ByteBuf pbBuildArrayRecord(CONVERSION* pst, const xmlNode* xParam, const char* sParName, UINT* puiLen) {
    BYTE* aucValueBuf = pst->aucValueBuf;
    // Only the first MAX_TLV_VALUE_LEN bytes can ever be written; beyond that
    // the elements are still checked and counted, so the record builder
    // refuses the array in its usual words once the count is over the limit.
    std::vector<BYTE> vGathered;
    std::size_t uiGatheredLen = 0;
    for (const xmlNode* xElem = xParam->children; xElem != nullptr; xElem = xElem->next) {
        if (!bIsElement(xElem, "ARRAYELEMENT")) continue;
        const XmlCharPtr xClass = xRequiredProp(pst, xElem, "class", "Parameter", sParName, true);
        if (!xClass) return nullptr;
        const XmlCharPtr xValue = xRequiredProp(pst, xElem, "value", "Arrayparameter", sParName, true);
        if (!xValue) return nullptr;
        if (iConvertText(pst, xValue, aucValueBuf, "value", true) != 0) return nullptr;
        UINT uiAELen = 0;
        const ByteBuf pbAEBuf =
            pst->stEncoder.pbBuildArrayParameterTlv(sParName, pcText(xClass), pcBuf(aucValueBuf), &uiAELen);
        if (!pbAEBuf) return pbRefused(pst, true);
        // Once a record does not fit, the total is over the limit and nothing later is copied, so
        // vGathered stays an unbroken run from the first element. With a limit of 10 and records
        // of 6, 5 and 3 bytes, the first is copied, and the other two only raise the total to 11
        // and 14.
        if (uiGatheredLen + uiAELen <= MAX_TLV_VALUE_LEN) {
            try {
                vGathered.insert(vGathered.end(), pbAEBuf.get(), pbAEBuf.get() + uiAELen);
            } catch (const std::bad_alloc&) {
                pst->sink.vErr("Fatal error while processing Arryparameter %s: malloc error\n", sParName);
                return pbRefused(pst, true);
            }
        }
        uiGatheredLen += uiAELen;
    }
    *puiLen = uiGatheredLen <= MAX_TLV_VALUE_LEN ? static_cast<UINT>(uiGatheredLen)
                                                 : MAX_TLV_VALUE_LEN + 1;
    // An array without elements is passed on with length 0. data() of an empty vector may be null,
    // so the builder gets the address of a real byte instead.
    static const char acNone[1] = {0};
    const char* pcGathered = vGathered.empty() ? acNone : pcBuf(vGathered.data());
    // puiLen works both ways here: it brings in the gathered length, as the bytes have no end
    // mark, and takes back the record's. Any excess arrives as the limit plus one (11 in the
    // example above), so a large total cannot wrap into a small UINT.
    ByteBuf pbRecord = pst->stEncoder.pbBuildParameterTlv(sParName, "array", pcGathered, puiLen);
    return pbRecord ? std::move(pbRecord) : pbRefused(pst);
}

// The record of one parameter element, or null after a message.
ByteBuf pbBuildRecord(CONVERSION* pst, const xmlNode* xParam, UINT* puiLen) {
    const char* sParName = pcName(xParam->name);
    BYTE* aucValueBuf = pst->aucValueBuf;
    RECORD_ENCODER& stEncoder = pst->stEncoder;
    const XmlCharPtr xClass = xGetProp(xParam, "class");

    // Without a class the name must be in the table; otherwise the missing class is what gets
    // reported.
    if (!xClass) {
        const SPECIAL_PARAM* pstSpecial = nullptr;
        for (int i = 0; i < iNrOfSpecialParameters && pstSpecial == nullptr; ++i) {
            if (std::strcmp(sParName, astSpecialParam[i].pcName) == 0) pstSpecial = &astSpecialParam[i];
        }
        if (pstSpecial == nullptr) {
            vMissingAttribute(pst, "Parameter", sParName, "class", false);
            return nullptr;
        }
        const XmlCharPtr xValue = xRequiredProp(pst, xParam, "value", "Parameter", sParName);
        if (!xValue) return nullptr;
        if (iConvertText(pst, xValue, aucValueBuf, "value") != 0) return nullptr;
        ByteBuf pbRecord = (stEncoder.*pstSpecial->pfTlv)(pcBuf(aucValueBuf), puiLen);
        return pbRecord ? std::move(pbRecord) : pbRefused(pst);
    }

    const char* sClass = pcText(xClass);
    if (std::strcmp(sClass, "symb_item") == 0) {
        const XmlCharPtr xId = xRequiredProp(pst, xParam, "ID", "Parameter", sParName);
        if (!xId) return nullptr;
        const XmlCharPtr xValue = xRequiredProp(pst, xParam, "value", "Parameter", sParName);
        if (!xValue) return nullptr;
        // The ID goes first, and a fault in it leaves the value unconverted, so the failure
        // describes a single text.
        if (iConvertText(pst, xId, pst->aucIDBuf, "ID") != 0 || iConvertText(pst, xValue, aucValueBuf, "value") != 0)
            return nullptr;
        ByteBuf pbRecord = stEncoder.pbBuildSymbolicParameterTlv(sParName, sClass, pcBuf(pst->aucIDBuf),
                                                                 pcBuf(aucValueBuf), puiLen);
        return pbRecord ? std::move(pbRecord) : pbRefused(pst);
    }

    // Branches off before a value is asked for: an array has its values on its children and needs
    // no value attribute itself.
    if (std::strcmp(sClass, "array") == 0) return pbBuildArrayRecord(pst, xParam, sParName, puiLen);

    const XmlCharPtr xValue = xRequiredProp(pst, xParam, "value", "Parameter", sParName);
    if (!xValue) return nullptr;
    if (iConvertText(pst, xValue, aucValueBuf, "value") != 0) return nullptr;
    ByteBuf pbRecord = stEncoder.pbBuildParameterTlv(sParName, sClass, pcBuf(aucValueBuf), puiLen);
    return pbRecord ? std::move(pbRecord) : pbRefused(pst);
}

// The walk over the parameters into fpTo: 0, or -1 after the message with
// the failure in pst->stFailure.
int iConvertParameters(CONVERSION* pst, xmlDoc* xDoc, std::FILE* fpTo) {
    MESSAGE_SINK& sink = pst->sink;
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    if (xRoot == nullptr) {
        sink.vErr("XML document is empty!\n");
        return pst->bFail(CONVERSION_FAILURE::CHECK::DOCUMENT), -1;
    }
    // libxml2 holds the tree's text as UTF-8 whatever the source, so this tests the encoding
    // recorded for the document, not its bytes. A document without one is refused, and so is
    // 'iso-8859-1' in lower case, as the comparison is exact.
    if (xDoc->encoding == nullptr || xmlStrcmp(xDoc->encoding, xName("ISO-8859-1")) != 0) {
        sink.vErr("Error: This program only processes XML documents with encoding='ISO-8859-1'\n");
        return pst->bFail(CONVERSION_FAILURE::CHECK::DOCUMENT), -1;
    }
    if (xmlStrcmp(xRoot->name, xName("ProviderFrame")) != 0) {
        sink.vErr("XML document of the wrong type, root node is not 'ProviderFrame'!\n");
        return pst->bFail(CONVERSION_FAILURE::CHECK::DOCUMENT), -1;
    }
    // Whitespace and comments are skipped up to the first element, which must be Provider;
    // siblings after it are not looked at.
    const xmlNode* xProvider = xRoot->children;
    while (xProvider != nullptr && xProvider->type != XML_ELEMENT_NODE) xProvider = xProvider->next;
    if (xProvider == nullptr || xmlStrcmp(xProvider->name, xName("Provider")) != 0) {
        sink.vErr("XML document of the wrong type, next element after root is not 'Provider'!\n");
        return pst->bFail(CONVERSION_FAILURE::CHECK::DOCUMENT), -1;
    }

    // Counts elements only, from zero: if Provider holds text, A, a comment and B, a fault in B is
    // reported with index 1.
    std::size_t uiParameter = 0;
    for (const xmlNode* xParam = xProvider->children; xParam != nullptr; xParam = xParam->next) {
        if (xParam->type != XML_ELEMENT_NODE) continue;
        UINT uiLen = 0;
        const ByteBuf pbTLVBuf = pbBuildRecord(pst, xParam, &uiLen);
        if (!pbTLVBuf) {
            // The functions below know the check and the attribute; the parameter is added here,
            // where all their failures pass.
            pst->stFailure.sParameter = pcName(xParam->name);
            pst->stFailure.uiParameter = uiParameter;
            return -1;
        }
        // Records follow each other without a separator. Those written before a later failure stay
        // in the file, so its content counts only when the walk returns 0.
        if (std::fwrite(pbTLVBuf.get(), 1, uiLen, fpTo) != uiLen) {
            sink.vErr("Couldn't write temp file: %s\n", std::strerror(errno));
            return pst->bFail(CONVERSION_FAILURE::CHECK::WRITE), -1;
        }
        ++uiParameter;
    }
    // fwrite may only have filled the stdio buffer, so a full disk can first show here; without
    // the flush that error would not reach the result.
    if (std::fflush(fpTo) != 0) {
        sink.vErr("Couldn't write temp file: %s\n", std::strerror(errno));
        return pst->bFail(CONVERSION_FAILURE::CHECK::WRITE), -1;
    }
    return 0;
}

}  // namespace

int iConvertDoc(const STAGE_SETTINGS& stSettings, MESSAGE_SINK& sink, xmlDoc* xDoc, CONVERSION_FAILURE* pstFailure) {
    CONVERSION stConversion(sink);
    // The file stays with stSettings: it is neither rewound nor closed here, and its position is
    // left after the last record.
    const int iRes = iConvertParameters(&stConversion, xDoc, stSettings.fpTmp.get());
    if (pstFailure != nullptr) *pstFailure = std::move(stConversion.stFailure);
    return iRes;
}

int iParseDoc(const STAGE_SETTINGS& stSettings, MESSAGE_SINK& sink, std::FILE* fpIn, const char* pcDocName,
              CONVERSION_FAILURE* pstFailure) {
    // Declared outside the block so that the tree outlives stScope, which covers the parse alone
    // and is gone before the conversion starts.
    XmlDocPtr xDoc;
    {
        const XML_SCOPE stScope(sink);
        xDoc = xParseDocStream(fpIn, pcDocName);
    }
    if (!xDoc) {
        sink.vErr("XML document not parsed successfully\n");
        // A caller that wants only the result passes null. Otherwise a fresh value first clears
        // whatever an earlier document left there.
        if (pstFailure != nullptr) {
            *pstFailure = CONVERSION_FAILURE();
            pstFailure->eCheck = CONVERSION_FAILURE::CHECK::PARSE;
        }
        return -1;
    }
    return iConvertDoc(stSettings, sink, xDoc.get(), pstFailure);
}
