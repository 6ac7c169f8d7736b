// What the XML library may read, and how its reports reach the terminal.

#include "xml_guard.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <libxml/entities.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include "owned.h"

int iRefusedLoads = 0;

const char* const SECRET_KEY_FILE = "the key file";
const char* const SECRET_PASSWORD_FILE = "the key-file password file";

namespace {

// ---------------------------------------------------------------------------
// Reports

// Set while a refused parse runs to its end: what the library would still
// say about the document is noise after the refusal.
bool bReportsMuted = false;

// The length of the well-formed UTF-8 sequence at pc (at most uiLeft bytes
// long) that encodes a character above U+007F, or 0 when there is none.
std::size_t uiUtf8SeqLen(const unsigned char* pc, std::size_t uiLeft) {
    const unsigned char c = pc[0];
    std::size_t uiLen = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        uiLen = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        uiLen = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
        uiLen = 4;
    } else {
        return 0;
    }
    if (uiLeft < uiLen) return 0;
    for (std::size_t i = 1; i < uiLen; ++i) {
        if ((pc[i] & 0xC0) != 0x80) return 0;
    }
    if ((c == 0xE0 && pc[1] < 0xA0) || (c == 0xED && pc[1] > 0x9F) || (c == 0xF0 && pc[1] < 0x90) ||
        (c == 0xF4 && pc[1] > 0x8F))
        return 0;
    return uiLen;
}

// Collects the escaped text and writes it to standard error in pieces.
struct ESCAPED_OUT {
    char acBuf[512];
    std::size_t uiUsed = 0;

    void vFlush() {
        if (uiUsed > 0) std::fwrite(acBuf, 1, uiUsed, stderr);
        uiUsed = 0;
    }
    void vPut(char c) {
        if (uiUsed == sizeof acBuf) vFlush();
        acBuf[uiUsed++] = c;
    }
    void vPutEscaped(unsigned char c) {
        static const char acHex[] = "0123456789abcdef";
        vPut('\\');
        vPut('x');
        vPut(acHex[c >> 4]);
        vPut(acHex[c & 0x0F]);
    }
};

ssize_t iWriteReport(void*, const char* pcBuf, std::size_t uiSize) {
    if (!bReportsMuted) vWriteEscaped(pcBuf, uiSize);
    return static_cast<ssize_t>(uiSize);
}

// ---------------------------------------------------------------------------
// Secrets

struct SECRET_FILE {
    dev_t dev;
    ino_t ino;
    const char* pcWhat;
};

// The key file and the password file: never more than a few.
SECRET_FILE astSecretFiles[4];
int iNrOfSecretFiles = 0;

// ---------------------------------------------------------------------------
// Loader

xmlExternalEntityLoader pfDefaultEntityLoader = nullptr;

// True when the URL names a scheme other than file, such as http:// or
// ftp://: "scheme://" with the scheme's characters as URLs allow them.
bool bIsNonLocalUrl(const char* pcUrl) {
    const char* pc = pcUrl;
    if (!((*pc >= 'a' && *pc <= 'z') || (*pc >= 'A' && *pc <= 'Z'))) return false;
    while ((*pc >= 'a' && *pc <= 'z') || (*pc >= 'A' && *pc <= 'Z') || (*pc >= '0' && *pc <= '9') ||
           *pc == '+' || *pc == '-' || *pc == '.')
        ++pc;
    if (std::strncmp(pc, "://", 3) != 0) return false;
    return !(pc - pcUrl == 4 && strncasecmp(pcUrl, "file", 4) == 0);
}

// The file path the XML library's own file reader makes of a URL.
const char* pcPathOfUrl(const char* pcUrl) {
    if (strncasecmp(pcUrl, "file://localhost/", 17) == 0) return pcUrl + 16;
    if (strncasecmp(pcUrl, "file:///", 8) == 0) return pcUrl + 7;
    if (strncasecmp(pcUrl, "file:/", 6) == 0) return pcUrl + 5;
    return pcUrl;
}

// True when the path, with every symbolic link and ".." resolved, lies in
// /proc, /sys or /dev.
bool bIsInSystemTree(const char* pcPath) {
    char* pcReal = realpath(pcPath, nullptr);
    if (pcReal == nullptr) return false;
    bool bSystem = false;
    for (const char* pcTree : {"/proc", "/sys", "/dev"}) {
        const std::size_t uiLen = std::strlen(pcTree);
        if (std::strncmp(pcReal, pcTree, uiLen) == 0 && (pcReal[uiLen] == '\0' || pcReal[uiLen] == '/'))
            bSystem = true;
    }
    std::free(pcReal);
    return bSystem;
}

// True when the open file lives on the kernel's process or system file
// system, wherever that is mounted.
bool bIsOnSystemFs(int iFd) {
    struct statfs stFs {};
    if (fstatfs(iFd, &stFs) != 0) return false;
    return stFs.f_type == PROC_SUPER_MAGIC || stFs.f_type == SYSFS_MAGIC;
}

void vRefuse(const char* pcUrl, const char* pcReason) {
    vReportEscaped("Refused to load '%s': %s\n", pcUrl, pcReason);
    ++iRefusedLoads;
}

constexpr const char* NOT_REGULAR = "only regular files are read";
constexpr const char* SYSTEM_TREE = "nothing in /proc, /sys or /dev is read";

enum class OPEN_RESULT { OPENED, MISSING, REFUSED };

// Opens pcPath for reading when it may be read: a regular file, outside
// /proc, /sys and /dev, not one of the secrets. Nothing but a regular file is
// ever opened (a FIFO would block, a device could act on being opened), and
// the checks are repeated on what was opened. pcUrl names it in messages.
OPEN_RESULT eOpenReadable(const char* pcPath, const char* pcUrl, int* piFd) {
    *piFd = -1;
    if (std::strcmp(pcPath, "-") == 0) {  // standard input, to the library
        vRefuse(pcUrl, NOT_REGULAR);
        return OPEN_RESULT::REFUSED;
    }
    struct stat st {};
    if (stat(pcPath, &st) != 0) return OPEN_RESULT::MISSING;
    if (pcSecretFileKind(st) != nullptr) {
        vRefuseSecretFile(pcUrl);
        return OPEN_RESULT::REFUSED;
    }
    if (!S_ISREG(st.st_mode)) {
        vRefuse(pcUrl, NOT_REGULAR);
        return OPEN_RESULT::REFUSED;
    }
    if (bIsInSystemTree(pcPath)) {
        vRefuse(pcUrl, SYSTEM_TREE);
        return OPEN_RESULT::REFUSED;
    }
    const int iFd = open(pcPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0) return OPEN_RESULT::MISSING;
    // What was opened may not be what was looked at a moment before.
    const char* pcReason = nullptr;
    bool bSecret = false;
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        pcReason = NOT_REGULAR;
    } else if (pcSecretFileKind(st) != nullptr) {
        bSecret = true;
    } else if (bIsOnSystemFs(iFd)) {
        pcReason = SYSTEM_TREE;
    }
    if (pcReason != nullptr || bSecret) {
        close(iFd);
        if (bSecret) {
            vRefuseSecretFile(pcUrl);
        } else {
            vRefuse(pcUrl, pcReason);
        }
        return OPEN_RESULT::REFUSED;
    }
    fcntl(iFd, F_SETFL, fcntl(iFd, F_GETFL) & ~O_NONBLOCK);
    *piFd = iFd;
    return OPEN_RESULT::OPENED;
}

// The library's input over an open, checked file, set up as the library sets
// up a file it opens itself: the same name and base for relative references,
// and compressed files read as the library reads them (through the open
// descriptor, so it is the very file that was checked).
xmlParserInputPtr xInputFromFd(xmlParserCtxtPtr xCtxt, int iFd, const char* pcUrl) {
    char acFdPath[64];
    std::snprintf(acFdPath, sizeof acFdPath, "/proc/self/fd/%d", iFd);
    struct stat st {};
    xmlParserInputBufferPtr xBuf = nullptr;
    if (stat(acFdPath, &st) == 0) xBuf = xmlParserInputBufferCreateFilename(acFdPath, XML_CHAR_ENCODING_NONE);
    if (xBuf != nullptr) {
        close(iFd);
    } else {  // no /proc, or no descriptor left: the bytes as they are
        xBuf = xmlParserInputBufferCreateFd(iFd, XML_CHAR_ENCODING_NONE);  // closes it
        if (xBuf == nullptr) {
            close(iFd);
            return nullptr;
        }
    }
    xmlParserInputPtr xInput = xmlNewIOInputStream(xCtxt, xBuf, XML_CHAR_ENCODING_NONE);
    if (xInput == nullptr) {
        xmlFreeParserInputBuffer(xBuf);
        return nullptr;
    }
    const xmlChar* xUrl = reinterpret_cast<const xmlChar*>(pcUrl);
    xInput->filename = reinterpret_cast<char*>(xmlCanonicPath(xUrl));
    char* pcDirectory = xmlParserGetDirectory(pcUrl);
    xInput->directory = pcDirectory;
    if (xCtxt->directory == nullptr && pcDirectory != nullptr)
        xCtxt->directory = reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<xmlChar*>(pcDirectory)));
    return xInput;
}

xmlParserInputPtr xGuardedLoader(const char* pcUrl, const char* pcId, xmlParserCtxtPtr xCtxt) {
    if (pcUrl != nullptr && bIsNonLocalUrl(pcUrl)) {
        vRefuse(pcUrl, "only local files are read");
        return nullptr;
    }
    if (pcUrl == nullptr || xCtxt == nullptr) return pfDefaultEntityLoader(pcUrl, pcId, xCtxt);

    // The library reads the URL's path as it stands, and failing that with
    // its %-escapes decoded: both are looked at the same way.
    int iFd = -1;
    OPEN_RESULT eResult = eOpenReadable(pcPathOfUrl(pcUrl), pcUrl, &iFd);
    if (eResult == OPEN_RESULT::MISSING) {
        const XmlCharPtr xUnescaped(reinterpret_cast<xmlChar*>(xmlURIUnescapeString(pcUrl, 0, nullptr)));
        if (xUnescaped && std::strcmp(pcText(xUnescaped), pcUrl) != 0)
            eResult = eOpenReadable(pcPathOfUrl(pcText(xUnescaped)), pcUrl, &iFd);
    }
    if (eResult == OPEN_RESULT::REFUSED) return nullptr;
    if (eResult == OPEN_RESULT::MISSING) {
        // The library's own attempt, for its own report of the missing file.
        xmlParserInputPtr xInput = xmlNewInputFromFile(xCtxt, pcUrl);
        if (xInput != nullptr) {  // it has appeared in the meantime: not checked
            xmlFreeInputStream(xInput);
            vRefuse(pcUrl, "it changed while it was looked at");
        }
        return nullptr;
    }
    return xInputFromFd(xCtxt, iFd, pcUrl);
}

// ---------------------------------------------------------------------------
// Parse guard

PARSE_GUARD* pstCurrentGuard = nullptr;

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
        vReportEscaped("Element '%s' has more than %d attributes: the document is not read\n",
                       sQName(xPrefix, xLocalName).c_str(), MAX_ATTRIBUTES_PER_ELEMENT);
        return true;
    }
    for (int i = 0; i < iNbAttributes; ++i) {
        const xmlChar** axAttr = axAttributes + 5 * i;  // name, prefix, URI, value, end
        if (uiExpandedLen(pstGuard, xDoc, axAttr[3], axAttr[4], 0) > MAX_EXPANDED_ATTRIBUTE_LEN) {
            vReportEscaped(
                "Attribute '%s' of element '%s' expands to more than %zu bytes: the document is not "
                "read\n",
                sQName(axAttr[1], axAttr[0]).c_str(), sQName(xPrefix, xLocalName).c_str(),
                MAX_EXPANDED_ATTRIBUTE_LEN);
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reports

void vWriteEscaped(const char* pcText, std::size_t uiLen) {
    const auto* pc = reinterpret_cast<const unsigned char*>(pcText);
    ESCAPED_OUT stOut;
    std::size_t i = 0;
    while (i < uiLen) {
        const unsigned char c = pc[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
                stOut.vPutEscaped(c);
            } else {
                stOut.vPut(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        const std::size_t uiSeq = uiUtf8SeqLen(pc + i, uiLen - i);
        if (uiSeq == 2 && c == 0xC2 && pc[i + 1] <= 0x9F) {  // U+0080 to U+009F
            stOut.vPutEscaped(c);
            stOut.vPutEscaped(pc[i + 1]);
        } else if (uiSeq == 0 && c <= 0x9F) {  // a lone byte 0x80 to 0x9F
            stOut.vPutEscaped(c);
        } else {
            for (std::size_t j = 0; j < (uiSeq == 0 ? 1 : uiSeq); ++j) stOut.vPut(static_cast<char>(pc[i + j]));
        }
        i += uiSeq == 0 ? 1 : uiSeq;
    }
    stOut.vFlush();
}

void vReportEscaped(const char* pcFormat, ...) {
    char acLine[1024];
    std::va_list args;
    va_start(args, pcFormat);
    const int iLen = std::vsnprintf(acLine, sizeof acLine, pcFormat, args);
    va_end(args);
    if (iLen < 0) return;
    if (static_cast<std::size_t>(iLen) < sizeof acLine) {
        vWriteEscaped(acLine, static_cast<std::size_t>(iLen));
        return;
    }
    std::string sLine(static_cast<std::size_t>(iLen) + 1, '\0');
    va_start(args, pcFormat);
    std::vsnprintf(&sLine[0], sLine.size(), pcFormat, args);
    va_end(args);
    vWriteEscaped(sLine.data(), static_cast<std::size_t>(iLen));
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

void vInstallXmlGuards() {
    const xmlExternalEntityLoader pfCurrent = xmlGetExternalEntityLoader();
    if (pfCurrent != xGuardedLoader) {
        pfDefaultEntityLoader = pfCurrent;
        xmlSetExternalEntityLoader(xGuardedLoader);
    }
    // Parser errors and everything else the library reports without a
    // handler of its own go to its generic error function, which formats
    // them fully (file, line, the source line and a caret) onto this stream.
    if (xmlGenericErrorContext != fpXmlReports())
        xmlSetGenericErrorFunc(fpXmlReports(), nullptr);
}

// ---------------------------------------------------------------------------
// Secrets

void vClearSecretFiles() {
    iNrOfSecretFiles = 0;
}

void vAddSecretFile(const struct stat& st, const char* pcWhat) {
    if (iNrOfSecretFiles < static_cast<int>(sizeof astSecretFiles / sizeof astSecretFiles[0]))
        astSecretFiles[iNrOfSecretFiles++] = SECRET_FILE{st.st_dev, st.st_ino, pcWhat};
}

const char* pcSecretFileKind(const struct stat& st) {
    for (int i = 0; i < iNrOfSecretFiles; ++i) {
        if (astSecretFiles[i].dev == st.st_dev && astSecretFiles[i].ino == st.st_ino)
            return astSecretFiles[i].pcWhat;
    }
    return nullptr;
}

void vRefuseSecretFile(const char* pcPath) {
    vReportEscaped("Refused to load '%s': the key file and the key-file password file are not read\n",
                   pcPath);
    ++iRefusedLoads;
}

// ---------------------------------------------------------------------------
// Schema file

int iCheckSchemaFile(const char* pcPath) {
    struct stat st {};
    if (stat(pcPath, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return 0;  // the loader refuses it in its own words
    const int iFd = open(pcPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0) return -1;
    close(iFd);
    return 0;
}

// ---------------------------------------------------------------------------
// Parse guard

namespace {

void vGuardedStartElementNs(void* pvCtxt, const xmlChar* xLocalName, const xmlChar* xPrefix,
                            const xmlChar* xUri, int iNbNamespaces, const xmlChar** axNamespaces,
                            int iNbAttributes, int iNbDefaulted, const xmlChar** axAttributes) {
    auto* xCtxt = static_cast<xmlParserCtxt*>(pvCtxt);
    PARSE_GUARD* pstGuard = pstCurrentGuard;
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
        bReportsMuted = true;
        xCtxt->wellFormed = 0;
        xmlStopParser(xCtxt);
        return;
    }
    pstGuard->pfStartElementNs(pvCtxt, xLocalName, xPrefix, xUri, iNbNamespaces, axNamespaces,
                               iNbAttributes, iNbDefaulted, axAttributes);
}

}  // namespace

PARSE_GUARD::PARSE_GUARD(xmlParserCtxt* xParserCtxt)
    : xCtxt(xParserCtxt), pfStartElementNs(nullptr), pstPrevious(pstCurrentGuard) {
    if (xCtxt != nullptr && xCtxt->sax != nullptr && xCtxt->sax->startElementNs != nullptr) {
        pfStartElementNs = xCtxt->sax->startElementNs;
        xCtxt->sax->startElementNs = vGuardedStartElementNs;
    }
    pstCurrentGuard = this;
}

PARSE_GUARD::~PARSE_GUARD() {
    if (pfStartElementNs != nullptr) xCtxt->sax->startElementNs = pfStartElementNs;
    pstCurrentGuard = pstPrevious;
    bReportsMuted = false;
}

// ---------------------------------------------------------------------------
// Raw input

namespace {

enum RAW_STATE {
    RAW_TEXT,
    RAW_LT,             // after '<'
    RAW_END_TAG,        // "</..."
    RAW_TAG_NAME,       // "<name"
    RAW_TAG,            // inside a start tag
    RAW_TAG_QUOTE,      // inside a quoted attribute value
    RAW_BANG,           // after "<!"
    RAW_COMMENT,
    RAW_CDATA,
    RAW_PI,
    RAW_DOCTYPE,
    RAW_DOCTYPE_QUOTE,
    RAW_DOCTYPE_COMMENT,
    RAW_DOCTYPE_PI,
    RAW_OFF,            // not an ASCII-compatible encoding: not looked at
};

constexpr std::size_t MAX_SHOWN_NAME = 200;

bool bEndsWith(const RAW_ATTR_SCAN& st, const char* pcEnd) {
    const std::size_t uiLen = std::strlen(pcEnd);
    return std::memcmp(st.acLast + sizeof st.acLast - uiLen, pcEnd, uiLen) == 0;
}

bool bIsBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool bIsNameStart(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

// Follows one byte; false when it is the '=' of an attribute over the limit.
bool bScanByte(RAW_ATTR_SCAN& st, unsigned char c) {
    std::memmove(st.acLast, st.acLast + 1, sizeof st.acLast - 1);
    st.acLast[sizeof st.acLast - 1] = static_cast<char>(c);
    switch (st.iState) {
    case RAW_TEXT:
        if (c == '<') st.iState = RAW_LT;
        break;
    case RAW_LT:
        if (c == '/') {
            st.iState = RAW_END_TAG;
        } else if (c == '!') {
            st.iState = RAW_BANG;
            st.sMarkup.clear();
        } else if (c == '?') {
            st.iState = RAW_PI;
            std::memset(st.acLast, 0, sizeof st.acLast);
        } else if (bIsNameStart(c)) {
            st.iState = RAW_TAG_NAME;
            st.sName.assign(1, static_cast<char>(c));
            st.iAttributes = 0;
        } else {
            st.iState = c == '<' ? RAW_LT : RAW_TEXT;
        }
        break;
    case RAW_END_TAG:
        if (c == '>') st.iState = RAW_TEXT;
        break;
    case RAW_TAG_NAME:
        if (c == '>') {
            st.iState = RAW_TEXT;
        } else if (bIsBlank(c) || c == '/') {
            st.iState = RAW_TAG;
        } else if (st.sName.size() < MAX_SHOWN_NAME) {
            st.sName += static_cast<char>(c);
        }
        break;
    case RAW_TAG:
        if (c == '"' || c == '\'') {
            st.iState = RAW_TAG_QUOTE;
            st.cQuote = static_cast<char>(c);
        } else if (c == '>') {
            st.iState = RAW_TEXT;
        } else if (c == '=' && ++st.iAttributes > MAX_ATTRIBUTES_PER_ELEMENT) {
            return false;
        }
        break;
    case RAW_TAG_QUOTE:
        if (c == static_cast<unsigned char>(st.cQuote)) st.iState = RAW_TAG;
        break;
    case RAW_BANG:
        st.sMarkup += static_cast<char>(c);
        if (st.sMarkup == "--") {
            st.iState = RAW_COMMENT;
            std::memset(st.acLast, 0, sizeof st.acLast);
        } else if (st.sMarkup == "[CDATA[") {
            st.iState = RAW_CDATA;
        } else if (st.sMarkup == "DOCTYPE") {
            st.iState = RAW_DOCTYPE;
            st.iDoctypeDepth = 0;
        } else if (std::strncmp("--", st.sMarkup.c_str(), st.sMarkup.size()) != 0 &&
                   std::strncmp("[CDATA[", st.sMarkup.c_str(), st.sMarkup.size()) != 0 &&
                   std::strncmp("DOCTYPE", st.sMarkup.c_str(), st.sMarkup.size()) != 0) {
            st.iState = c == '<' ? RAW_LT : RAW_TEXT;  // not XML: the parser says so
        }
        break;
    case RAW_COMMENT:
        if (bEndsWith(st, "-->")) st.iState = RAW_TEXT;
        break;
    case RAW_CDATA:
        if (bEndsWith(st, "]]>")) st.iState = RAW_TEXT;
        break;
    case RAW_PI:
        if (bEndsWith(st, "?>")) st.iState = RAW_TEXT;
        break;
    case RAW_DOCTYPE:
        if (c == '"' || c == '\'') {
            st.iState = RAW_DOCTYPE_QUOTE;
            st.cQuote = static_cast<char>(c);
        } else if (bEndsWith(st, "<!--")) {
            st.iState = RAW_DOCTYPE_COMMENT;
            std::memset(st.acLast, 0, sizeof st.acLast);
        } else if (bEndsWith(st, "<?")) {
            st.iState = RAW_DOCTYPE_PI;
            std::memset(st.acLast, 0, sizeof st.acLast);
        } else if (c == '[') {
            ++st.iDoctypeDepth;
        } else if (c == ']') {
            --st.iDoctypeDepth;
        } else if (c == '>' && st.iDoctypeDepth <= 0) {
            st.iState = RAW_TEXT;
        }
        break;
    case RAW_DOCTYPE_QUOTE:
        if (c == static_cast<unsigned char>(st.cQuote)) st.iState = RAW_DOCTYPE;
        break;
    case RAW_DOCTYPE_COMMENT:
        if (bEndsWith(st, "-->")) st.iState = RAW_DOCTYPE;
        break;
    case RAW_DOCTYPE_PI:
        if (bEndsWith(st, "?>")) st.iState = RAW_DOCTYPE;
        break;
    default:
        break;
    }
    return true;
}

}  // namespace

std::size_t uiPassRawInput(const char* pcBuf, std::size_t uiLen) {
    PARSE_GUARD* pstGuard = pstCurrentGuard;
    if (pstGuard == nullptr || uiLen == 0) return uiLen;
    if (pstGuard->bRefused) return 0;
    RAW_ATTR_SCAN& st = pstGuard->stScan;
    const auto* pc = reinterpret_cast<const unsigned char*>(pcBuf);
    if (!st.bStarted) {
        // UTF-8 (with or without its byte order mark) and the 8-bit
        // encodings start with '<' or a blank; UTF-16, UTF-32 and EBCDIC
        // do not.
        st.bStarted = true;
        const bool bAscii = (pc[0] == '<' || bIsBlank(pc[0]) || pc[0] == 0xEF) &&
                            (uiLen < 2 || pc[1] != 0);
        if (!bAscii) st.iState = RAW_OFF;
    }
    if (st.iState == RAW_OFF) return uiLen;
    if (st.sName.capacity() < MAX_SHOWN_NAME) {
        try {
            st.sName.reserve(MAX_SHOWN_NAME);
            st.sMarkup.reserve(sizeof "[CDATA[");
        } catch (const std::bad_alloc&) {
            return uiLen;  // out of memory: the parse fails on its own soon enough
        }
    }
    for (std::size_t i = 0; i < uiLen; ++i) {
        if (!bScanByte(st, pc[i])) {
            vReportEscaped("Element '%s' has more than %d attributes: the document is not read\n",
                           st.sName.c_str(), MAX_ATTRIBUTES_PER_ELEMENT);
            pstGuard->bRefused = true;
            bReportsMuted = true;
            return i;
        }
    }
    return uiLen;
}
