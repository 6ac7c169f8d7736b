// The profile generator's run: command line, streams, the stages in order,
// and the exit status. Also the schema validation and the document walk.

#include "profile_gen.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlschemas.h>

#include "encoding.h"
#include "encryption.h"
#include "key_check.h"
#include "option_words.h"
#include "production.h"
#include "compressed.h"
#include "xml_guard.h"

BOOL bSilent = 0;
BOOL bDontEncryptOutputFile = 0;
BOOL bDontConvertToBinary = 0;
BOOL bDontValidate = 0;

FilePtr fpOut;
FilePtr fpTmp;
FilePtr fpKey;

namespace {

// ---------------------------------------------------------------------------
// Banner and usage

const char sSignonDeli[] =
    "----------------------------------------------------------------------";
const char sSignonBody[] =
    " velmora_profile_gen - provisioning profiles for Velmora VoIP desk phones\n"
    " Copyright (c) 2009-2015 Velmora. All rights reserved.\n"
    " Licensed to Velmora service providers only.\n";

void vPrintBanner(std::FILE* fp, const char* sVersion) {
    std::fprintf(fp, "%s\n%s\n%s\n%s\n", sSignonDeli, sSignonBody, sVersion, sSignonDeli);
}

// ---------------------------------------------------------------------------
// Reports of the schema module

// The C library's fprintf itself is installed as the report function: the
// XML library recognises it and prints its full reports (file, line, element
// and message) on the stream given as context, which is fpXmlReports(): the
// reports reach standard error with control characters escaped. (The detour
// through a function type without parameters is the usual way to say that
// the cast between function types is intended.)
xmlSchemaValidityErrorFunc pfReportError() {
    return reinterpret_cast<xmlSchemaValidityErrorFunc>(reinterpret_cast<void (*)()>(&std::fprintf));
}

xmlSchemaValidityWarningFunc pfReportWarning() {
    return reinterpret_cast<xmlSchemaValidityWarningFunc>(reinterpret_cast<void (*)()>(&std::fprintf));
}

// ---------------------------------------------------------------------------
// Document walk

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

// ---------------------------------------------------------------------------
// Parsing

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

struct XmlParserCtxtFree {
    void operator()(xmlParserCtxt* x) const noexcept { xmlFreeParserCtxt(x); }
};
using XmlParserCtxtPtr = std::unique_ptr<xmlParserCtxt, XmlParserCtxtFree>;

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
    xmlResetLastError();
    const int iRefusedBefore = iRefusedLoads;
    xmlCtxtUseOptions(xCtxt.get(), XML_PARSE_COMPACT);
    if (xCtxt->input != nullptr && xCtxt->input->filename == nullptr) {
        xCtxt->input->filename = reinterpret_cast<char*>(xmlCanonicPath(xName(pcDocName)));
    }
    if (xCtxt->directory == nullptr) xCtxt->directory = xmlParserGetDirectory(pcDocName);
    const PARSE_GUARD stGuard(xCtxt.get());
    xmlParseDocument(xCtxt.get());
    XmlDocPtr xDoc(xCtxt->myDoc);
    xCtxt->myDoc = nullptr;
    if (!xCtxt->wellFormed || stGuard.bRefused) xDoc.reset();
    if (pbSilent != nullptr)
        *pbSilent = xmlGetLastError() == nullptr && iRefusedLoads == iRefusedBefore;
    return xDoc;
}

// True when pcDocName's stream can be read again from its start and gives
// the same bytes: a regular file (a pipe or a device gives its content only
// once).
bool bIsRegularFile(std::FILE* fpIn) {
    struct stat st {};
    return fstat(fileno(fpIn), &st) == 0 && S_ISREG(st.st_mode);
}

// ---------------------------------------------------------------------------
// Driver helpers

// Closes the streams of the run however it ends.
struct RUN_STREAMS_GUARD {
    RUN_STREAMS_GUARD() = default;
    RUN_STREAMS_GUARD(const RUN_STREAMS_GUARD&) = delete;
    RUN_STREAMS_GUARD& operator=(const RUN_STREAMS_GUARD&) = delete;
    ~RUN_STREAMS_GUARD() { vResetRunSettings(); }
};

std::string sFileDesc(const char* pcPath) {
    return std::string("file '") + pcPath + "'";
}

// The output is opened with truncation: it must not be a file the run reads.
// 0 when it is none of them (or does not exist yet), -1 after the message.
int iCheckOutputName(const char* pcOutName, const struct stat* pstIn) {
    struct stat st {};
    if (stat(pcOutName, &st) != 0) return 0;
    const char* pcWhat = pcSecretFileKind(st);
    if (pstIn != nullptr && st.st_dev == pstIn->st_dev && st.st_ino == pstIn->st_ino)
        pcWhat = "the input document";
    if (pcWhat == nullptr) return 0;
    std::fprintf(stderr, "Refused to overwrite '%s': it is %s\n", pcOutName, pcWhat);
    return -1;
}

// The name of the key file opened by "-key" (null: none was given).
const char* pcKeyFileName = nullptr;

// The profile key's encryption schedule when it was loaded and checked
// before the output was opened; wiped when the run ends.
struct CHECKED_KEY {
    aes_ctx cx{};
    bool bLoaded = false;
    CHECKED_KEY() = default;
    CHECKED_KEY(const CHECKED_KEY&) = delete;
    CHECKED_KEY& operator=(const CHECKED_KEY&) = delete;
    ~CHECKED_KEY() { vWipe(&cx, sizeof cx); }
};

// With VELMORA_KEY_CHECK_VALUE set, a run that encrypts loads its key and
// compares its check value before anything is written, so that a wrong key
// file or password leaves an existing output as it is. Unset, nothing is
// done here and the key is loaded in the encryption stage. False after the
// message.
bool bCheckKeyFirst(CHECKED_KEY* pstKey) {
    if (bDontEncryptOutputFile) return true;
    KEY_CHECK_VALUE stExpected;
    const int iExpected = iReadExpectedKeyCheckValue(&stExpected);
    if (iExpected <= 0) return iExpected == 0;
    if (!fpKey) {
        fpKey = fpOpenDefaultKeyFile();
        if (!fpKey) return false;
    }
    pstKey->bLoaded = bLoadExpectedKey(fpKey.get(), pcKeyFileName != nullptr ? pcKeyFileName : "key",
                                       &stExpected, &pstKey->cx, nullptr, nullptr);
    return pstKey->bLoaded;
}

// The encryption stage under a key checked before the output was opened.
int iEncryptChecked(const CHECKED_KEY& stKey) {
    const long iPaddedLen = iPadForEncryption(fpTmp.get());
    if (iPaddedLen < 0) return -1;
    return iEncryptPadded(fpTmp.get(), iPaddedLen, fpOut.get(), &stKey.cx);
}

// Flushes and closes the output; true when every byte reached the file.
bool bCloseOutput(const char* pcOutName) {
    const int iErr = iFlushAndClose(fpOut.release());
    if (iErr != 0) {
        std::fprintf(stderr, "Couldn't write file '%s': %s\n", pcOutName, std::strerror(iErr));
        return false;
    }
    return true;
}

}  // namespace

void vRestrictXmlToLocalFiles() {
    vInstallXmlGuards();
}

void vProtectSecretFiles(std::FILE* fpKey, const char* pcKeyPath) {
    vInstallXmlGuards();
    vClearSecretFiles();
    struct stat st {};
    if (fpKey != nullptr ? fstat(fileno(fpKey), &st) == 0
                         : pcKeyPath != nullptr && stat(pcKeyPath, &st) == 0)
        vAddSecretFile(st, SECRET_KEY_FILE);
    const char* pcPasswordFile = std::getenv(KEYFILE_PASSWORD_FILE_ENV);
    if (pcPasswordFile != nullptr && *pcPasswordFile != '\0' && stat(pcPasswordFile, &st) == 0)
        vAddSecretFile(st, SECRET_PASSWORD_FILE);
}

// ---------------------------------------------------------------------------
// Parsing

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

// ---------------------------------------------------------------------------
// Stages

void vReportCopyFailure(std::FILE* fpFrom, const std::string& sFrom, const std::string& sTo, int iErr) {
    const bool bRead = std::ferror(fpFrom) != 0;
    std::fprintf(stderr, "Couldn't %s %s: %s\n", bRead ? "read" : "write",
                 (bRead ? sFrom : sTo).c_str(), std::strerror(iErr));
}

int iFlushAndClose(std::FILE* fp) {
    int iErr = 0;
    if (std::fflush(fp) != 0 || std::ferror(fp)) iErr = errno != 0 ? errno : EIO;
    if (std::fclose(fp) != 0 && iErr == 0) iErr = errno;
    return iErr;
}

int iCopyFile(std::FILE* fpIn, std::FILE* fpOut) {
    std::fseek(fpIn, 0, SEEK_SET);
    std::fseek(fpOut, 0, SEEK_SET);
    BYTE aucBuf[64 * 1024];
    while (!std::feof(fpIn)) {
        const std::size_t uiRead = std::fread(aucBuf, 1, sizeof aucBuf, fpIn);
        if (std::ferror(fpIn)) return -1;
        if (uiRead > 0 && std::fwrite(aucBuf, 1, uiRead, fpOut) != uiRead) return -1;
        if (std::ferror(fpOut)) return -1;
        if (uiRead < sizeof aucBuf) break;  // end of file
    }
    if (std::fflush(fpOut) != 0) return -1;
    return 0;
}

int iCompileDocSchema(const xmlDoc* xDoc, XmlSchemaPtr* pxSchema) {
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    if (xRoot == nullptr) {
        std::fputs("XML document is empty!\n", stderr);
        return -1;
    }
    if (xmlStrcmp(xRoot->name, xName("ProviderFrame")) != 0) {
        std::fputs("XML document of the wrong type, root node is not 'ProviderFrame'!\n", stderr);
        return -1;
    }

    // The schema file is looked at before it is opened, so that a FIFO or a
    // device is never opened; the loader refuses what may not be read.
    vInstallXmlGuards();
    const XmlCharPtr xSchemaFile = xGetProp(xRoot, "noNamespaceSchemaLocation");
    if (!xSchemaFile || iCheckSchemaFile(pcText(xSchemaFile)) != 0) {
        vReportEscaped("Couldn't open XML Schema file '%s'\n", pcText(xSchemaFile, "(null)"));
        return -1;
    }

    const XmlSchemaParserCtxtPtr xSchemaCtxt(xmlSchemaNewParserCtxt(pcText(xSchemaFile)));
    XmlSchemaPtr xSchema;
    if (xSchemaCtxt) {
        xmlSchemaSetParserErrors(xSchemaCtxt.get(), pfReportError(), pfReportWarning(), fpXmlReports());
        xSchema.reset(xmlSchemaParse(xSchemaCtxt.get()));
    }
    // Without a compiled schema the library would fall back to the document's
    // own schema hints, so a schema that does not compile ends the run here.
    if (!xSchema) {
        vReportEscaped("XML Schema file '%s' could not be compiled\n", pcText(xSchemaFile));
        return -1;
    }
    *pxSchema = std::move(xSchema);
    return 0;
}

int iValidateWithSchema(xmlDoc* xDoc, xmlSchema* xSchema, const char* pcDocName) {
    int iRes = -1;
    const XmlSchemaValidCtxtPtr xValidCtxt(xmlSchemaNewValidCtxt(xSchema));
    if (xValidCtxt) {
        vInstallXmlGuards();
        xmlSchemaSetValidErrors(xValidCtxt.get(), pfReportError(), pfReportWarning(), fpXmlReports());
        iRes = xmlSchemaValidateDoc(xValidCtxt.get(), xDoc);
    }
    if (iRes == 0) {
        if (!bSilent) std::printf("Document '%s' successfully validated\n", pcDocName);
        return 0;
    }
    if (iRes > 0) {
        std::fprintf(stderr, "Document '%s' failed the Schema validation\n", pcDocName);
    } else {
        std::fputs("XML Schema validation generated an internal error\n", stderr);
    }
    return -1;
}

int iValidateDoc(std::FILE* fpIn, const char* pcDocName, XmlDocPtr* pxParsedDoc,
                 bool* pbSilentParse, std::string* psCopy) {
    bool bSilentParse = false;
    XmlDocPtr xDoc = xParseDocStream(fpIn, pcDocName, &bSilentParse, psCopy);
    if (pbSilentParse != nullptr) *pbSilentParse = bSilentParse;
    if (!xDoc) {
        std::fputs("XML document not parsed successfully\n", stderr);
        return -1;
    }
    XmlSchemaPtr xSchema;
    if (iCompileDocSchema(xDoc.get(), &xSchema) != 0) return -1;
    if (iValidateWithSchema(xDoc.get(), xSchema.get(), pcDocName) != 0) return -1;
    // Validation leaves the tree as the parser made it (it adds no default
    // attributes), so the conversion can take it as its own.
    if (pxParsedDoc != nullptr) *pxParsedDoc = std::move(xDoc);
    return 0;
}

void vResetRunSettings() {
    bSilent = 0;
    bDontEncryptOutputFile = 0;
    bDontConvertToBinary = 0;
    bDontValidate = 0;
    fpOut.reset();
    fpTmp.reset();
    fpKey.reset();
}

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

// ---------------------------------------------------------------------------
// The run

int iProfileGenMain(int argc, char* argv[], const char* sVersion) {
    vResetRunSettings();
    const RUN_STREAMS_GUARD runStreams;
    vRestrictXmlToLocalFiles();

    if (argc <= 2) {
        vPrintBanner(stderr, sVersion);
        std::fprintf(stderr,
                     "Usage: %s [xml]InputFile binOutputFile [-s] [-noencrypt] [-noconvert] "
                     "[-novalidation] [-key path/keyfile]\n",
                     argc > 0 && argv[0] != nullptr ? argv[0] : "velmora_profile_gen");
        std::fputs("   -s = silent operation\n", stderr);
        return 1;
    }

    // Option words follow the two paths. The word after "-key" names the key
    // file and is then looked at as an option word in its own turn.
    const std::vector<OPTION_WORD> vOptions = {
        {"-s", [](const char*) { bSilent = 1; return true; }},
        {"-noencrypt", [](const char*) { bDontEncryptOutputFile = 1; return true; }},
        {"-noconvert", [](const char*) { bDontConvertToBinary = 1; return true; }},
        {"-novalidation", [](const char*) { bDontValidate = 1; return true; }},
        {"-key",
         [](const char* pcNext) {
             pcKeyFileName = pcNext;
             return static_cast<bool>(fpKey = fpOpenKeyFile(pcNext));
         }},
    };
    pcKeyFileName = nullptr;
    if (!bReadOptionWords(argc, argv, 3, vOptions)) return 1;

    // The key file this run uses (the default one only when the run will
    // encrypt) and the password file are never read by the XML library.
    vProtectSecretFiles(fpKey.get(), !fpKey && !bDontEncryptOutputFile ? "key" : nullptr);
    CHECKED_KEY stCheckedKey;
    if (!bCheckKeyFirst(&stCheckedKey)) return 1;

    if (!bSilent) vPrintBanner(stdout, sVersion);

    const char* pcInName = argv[1];
    const char* pcOutName = argv[2];
    const FilePtr fpIn(std::fopen(pcInName, "r"));
    if (!fpIn) {
        std::fprintf(stderr, "Couldn't open file '%s'\n", pcInName);
        return 1;
    }
    // Never parsed, copied or encrypted: the secrets, and the kernel's
    // files (the environment may hold the password).
    if (!bMayReadNamedInput(fileno(fpIn.get()), pcInName)) return 1;
    struct stat stIn {};
    const bool bInputKnown = fstat(fileno(fpIn.get()), &stIn) == 0;
    if (iCheckOutputName(pcOutName, bInputKnown ? &stIn : nullptr) != 0) return 1;
    fpOut.reset(std::fopen(pcOutName, "wb"));
    if (!fpOut) {
        std::fprintf(stderr, "Couldn't open file '%s'\n", pcOutName);
        return 1;
    }
    fpTmp.reset(std::tmpfile());
    if (!fpTmp) {
        std::fputs("Couldn't open temp file\n", stderr);
        return 1;
    }

    // The document is read from the stream opened above, never again by its
    // path, so that a pipe or /dev/stdin works and the tree converted is the
    // tree validated. A regular file is parsed a second time for the
    // conversion only where the validation's parse reported something (the
    // reports then come again, as for any parse of the document); otherwise
    // the validation hands its tree over. An input that gives its content
    // only once is parsed once, and for "-noconvert" its bytes are kept as
    // they are read. The tree is released when the run ends: released before
    // the encryption, its many small blocks would all be swept by the
    // allocator (malloc_consolidate) at the encryption's first buffer.
    int iRet = 0;
    const bool bRegularInput = bIsRegularFile(fpIn.get());
    XmlDocPtr xValidatedDoc;
    std::string sInputCopy;
    if (!bDontValidate) {
        bool bSilentParse = false;
        std::string* psCopy = bDontConvertToBinary && !bRegularInput ? &sInputCopy : nullptr;
        if (iValidateDoc(fpIn.get(), pcInName, &xValidatedDoc, &bSilentParse, psCopy) != 0) iRet = 1;
        if (bDontConvertToBinary || (bRegularInput && !bSilentParse)) xValidatedDoc.reset();
    }

    if (iRet == 0) {
        if (bDontConvertToBinary) {
            // An input read once already is copied from what was kept of it
            // (all of it: its parse succeeded).
            const bool bFromCopy = !bDontValidate && !bRegularInput;
            const FilePtr fpCopy(bFromCopy ? fmemopen(&sInputCopy[0], sInputCopy.size(), "rb") : nullptr);
            std::FILE* fpFrom = bFromCopy ? fpCopy.get() : fpIn.get();
            if (fpFrom == nullptr || iCopyFile(fpFrom, fpTmp.get()) != 0) {
                const int iErr = errno;
                vReportCopyFailure(fpFrom != nullptr ? fpFrom : fpIn.get(), sFileDesc(pcInName),
                                   "temp file", iErr);
                iRet = 1;
            }
        } else if ((xValidatedDoc ? iConvertDoc(xValidatedDoc.get()) : iParseDoc(fpIn.get(), pcInName)) != 0) {
            iRet = 1;
        }
    }

    if (iRet == 0) {
        if (bDontEncryptOutputFile) {
            if (iCopyFile(fpTmp.get(), fpOut.get()) != 0) {
                const int iErr = errno;
                vReportCopyFailure(fpTmp.get(), "temp file", sFileDesc(pcOutName), iErr);
                iRet = 1;
            }
        } else {
            if (stCheckedKey.bLoaded) {
                if (iEncryptChecked(stCheckedKey) != 0) iRet = 1;
            } else {
                if (!fpKey) {
                    fpKey = fpOpenDefaultKeyFile();
                    if (!fpKey) return 1;
                }
                if (iEncrypt(fpTmp.get(), fpOut.get(), fpKey.get()) != 0) iRet = 1;
            }
        }
    }

    // Success is only reported once the output is completely on file.
    if (iRet == 0 && !bCloseOutput(pcOutName)) iRet = 1;

    if (iRet == 1) {
        fpOut.reset();
        fpOut.reset(std::fopen(pcOutName, "wb"));  // leaves the output empty
    } else if (!bSilent) {
        std::printf("Output file '%s' was successfully generated.\n", pcOutName);
    }
    return iRet;
}
