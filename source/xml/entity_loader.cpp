// The loader through which the XML library opens every file.

#include "entity_loader.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include "owned.h"
#include "report_escaping.h"
#include "secret_files.h"

int iRefusedLoads = 0;

namespace {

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

void vRefuseSecretFile(const char* pcPath) {
    vReportEscaped("Refused to load '%s': the key file and the key-file password file are not read\n",
                   pcPath);
    ++iRefusedLoads;
}

bool bMayReadNamedInput(int iFd, const char* pcPath) {
    struct stat st {};
    if (fstat(iFd, &st) == 0 && pcSecretFileKind(st) != nullptr) {
        vRefuseSecretFile(pcPath);
        return false;
    }
    if (bIsOnSystemFs(iFd)) {
        vRefuse(pcPath, "nothing on the proc or sys file systems is read");
        return false;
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

