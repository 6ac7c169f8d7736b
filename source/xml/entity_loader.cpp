// The loader through which the XML library opens every file.

#include "xml/entity_loader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include "common/compressed.h"
#include "xml/xml_owned.h"
#include "xml/report_escaping.h"
#include "xml/xml_scope.h"
#include "common/named_input.h"
#include "common/protected_files.h"

namespace {

// A load refused: counted in the XML scope under way.
void vCountRefusedLoad() {
    XML_SCOPE* pstScope = pstCurrentXmlScope();
    if (pstScope != nullptr) ++pstScope->iRefusedLoads;
}

xmlExternalEntityLoader pfDefaultEntityLoader = nullptr;

// The largest file read (see vSetLoadLimit).
std::size_t uiLoadLimit = DEFAULT_LOAD_LIMIT;

// The limit as a refusal names it: "2 GiB", "16 MiB", or in bytes.
std::string sLoadLimitText() {
    if (uiLoadLimit == DEFAULT_LOAD_LIMIT) return "2 GiB";
    if (uiLoadLimit % (std::size_t(1) << 20) == 0) return std::to_string(uiLoadLimit >> 20) + " MiB";
    return std::to_string(uiLoadLimit) + " bytes";
}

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

void vRefuse(const char* pcUrl, const char* pcReason) {
    vReportEscaped(xmlReportSink(), "Refused to load '%s': %s\n", pcUrl, pcReason);
    vCountRefusedLoad();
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
    // What the run read, by the identity of what was opened: no output may
    // be it.
    vRecordLoadedFile(st.st_dev, st.st_ino, pcUrl);
    *piFd = iFd;
    return OPEN_RESULT::OPENED;
}

// The whole content of an open, checked file, read here (the library never
// reads a file by itself). False after a line naming it when it cannot be
// read, or is too large for the library to take in one piece.
bool bReadWholeFile(int iFd, const char* pcUrl, std::string* psContent) {
    const std::string sTooLarge = "files over " + sLoadLimitText() + " are not read";
    // A file larger than the limit is refused by its size, unread (a sparse
    // file of gigabytes would otherwise be read up to the limit).
    struct stat st {};
    const bool bSized = fstat(iFd, &st) == 0 && st.st_size > 0;
    if (bSized && static_cast<std::uintmax_t>(st.st_size) > uiLoadLimit) {
        vRefuse(pcUrl, sTooLarge.c_str());
        return false;
    }
    if (bSized) psContent->reserve(static_cast<std::size_t>(st.st_size));
    char acChunk[64 * 1024];
    for (;;) {
        const ssize_t iGot = read(iFd, acChunk, sizeof acChunk);
        if (iGot == 0) break;
        if (iGot < 0) {
            if (errno == EINTR) continue;
            vReportEscaped(xmlReportSink(), "Couldn't read file '%s': %s\n", pcUrl, std::strerror(errno));
            vCountRefusedLoad();
            return false;
        }
        // (A file that grows while it is read.)
        if (psContent->size() + static_cast<std::size_t>(iGot) > uiLoadLimit) {
            vRefuse(pcUrl, sTooLarge.c_str());
            return false;
        }
        psContent->append(acChunk, static_cast<std::size_t>(iGot));
    }
    return true;
}

// The library's input over the bytes of an open, checked file, which is
// closed here, set up as the library sets up a file it opens itself: the
// same name and base for relative references, so that includes and reports
// are as they were. The bytes are taken as they are: nothing is inflated,
// and a compressed file is refused (inflated, a small file can take minutes
// and gigabytes).
xmlParserInputPtr xInputFromFd(xmlParserCtxtPtr xCtxt, int iFd, const char* pcUrl) {
    std::string sContent;
    const bool bRead = bReadWholeFile(iFd, pcUrl, &sContent);
    close(iFd);
    if (!bRead || bRefuseCompressed(sContent.data(), sContent.size(), pcUrl)) return nullptr;
    xmlParserInputBufferPtr xBuf =
        xmlParserInputBufferCreateMem(sContent.data(), static_cast<int>(sContent.size()), XML_CHAR_ENCODING_NONE);
    if (xBuf == nullptr) return nullptr;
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

// The library's means of opening a file while it reports a missing one:
// one that takes every name and opens nothing.
int iMatchEveryName(const char*) {
    return 1;
}

void* pvOpenNothing(const char*) {
    return nullptr;
}

// The library's own report of a file that is not there (its words, its
// level, its context lines), made by its own attempt to open it, during
// which the only way it has to open a file opens nothing: a FIFO or a file
// put there in the meantime is never opened.
void vReportMissingFile(xmlParserCtxtPtr xCtxt, const char* pcUrl) {
    xmlCleanupInputCallbacks();
    xmlRegisterInputCallbacks(iMatchEveryName, pvOpenNothing, nullptr, nullptr);
    xmlParserInputPtr xInput = xmlNewInputFromFile(xCtxt, pcUrl);
    xmlCleanupInputCallbacks();
    xmlRegisterDefaultInputCallbacks();
    if (xInput != nullptr) xmlFreeInputStream(xInput);  // it opens nothing: never
}

xmlParserInputPtr xGuardedLoader(const char* pcUrl, const char* pcId, xmlParserCtxtPtr xCtxt) {
    if (pcUrl != nullptr && bIsNonLocalUrl(pcUrl)) {
        vRefuse(pcUrl, "only local files are read");
        return nullptr;
    }
    if (pcUrl == nullptr) return pfDefaultEntityLoader(pcUrl, pcId, xCtxt);  // its report of the missing name
    if (xCtxt == nullptr) return nullptr;  // the library reads nothing without a context either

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
        vReportMissingFile(xCtxt, pcUrl);
        return nullptr;
    }
    return xInputFromFd(xCtxt, iFd, pcUrl);
}

}  // namespace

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

void vSetLoadLimit(std::size_t uiMaxBytes) {
    uiLoadLimit = uiMaxBytes < DEFAULT_LOAD_LIMIT ? uiMaxBytes : DEFAULT_LOAD_LIMIT;
}

void vRefuseSecretFile(const char* pcPath) {
    vReportEscaped(xmlReportSink(), "Refused to load '%s': the key file and the key-file password file are not read\n",
                   pcPath);
    vCountRefusedLoad();
}

bool bRefuseCompressed(const char* pcBytes, std::size_t uiLen, const char* pcPath) {
    if (pcCompressionOf(pcBytes, uiLen) == nullptr) return false;
    vReportEscaped(xmlReportSink(), "Refused to load '%s': compressed files are not read\n", pcPath);
    vCountRefusedLoad();
    return true;
}

bool bMayReadNamedInput(int iFd, const char* pcPath) {
    switch (eCheckNamedInput(iFd)) {
    case NAMED_INPUT::SECRET:
        vRefuseSecretFile(pcPath);
        return false;
    case NAMED_INPUT::SYSTEM_FS:
        vRefuse(pcPath, "nothing on the proc or sys file systems is read");
        return false;
    case NAMED_INPUT::READABLE:
        break;
    }
    return true;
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

