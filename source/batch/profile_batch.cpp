// The fleet run of velmora_profile_batch.
//
// The parent process reads the command line, the template and the device
// table, checks everything that can be checked before a file is written
// (columns, output paths, the schema, the key), and then forks worker
// processes. Each worker has the parsed table, the compiled schema and the
// profile key's encryption schedule already (copied by the fork), and runs
// the generator's own stages on the rows the parent hands it, one at a time:
// the substituted document is parsed, validated, converted into the worker's
// temporary stream, encrypted into a new file beside the target, and that
// file is renamed over the target only when it is complete. What a row
// prints on standard output and standard error is captured in the worker
// and sent to the parent with the row's result; the parent prints the rows
// in table order, each as one block.

#include "profile_batch.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "aes.h"
#include "device_table.h"
#include "encryption.h"
#include "owned.h"
#include "profile_gen.h"
#include "xml_guard.h"

namespace {

constexpr const char* OUTPUT_COLUMN = "output";
constexpr int MAX_JOBS = 1024;

const char sUsageLine[] =
    "Usage: %s TemplateFile DeviceTable [-s] [-noencrypt] [-novalidation] [-key path/keyfile] [-j N]\n";
const char sUsageBody[] =
    "   -s = silent operation\n"
    "   -noencrypt = write the binary profiles unencrypted\n"
    "   -novalidation = skip the schema check\n"
    "   -key = the key file (default: key in the current directory)\n"
    "   -j = the number of phones worked on at once (default: the CPUs this process may use)\n";

// ---------------------------------------------------------------------------
// The run's state, shared by the parent and (copied by fork) the workers.

// The device table: the phones' cells in a few large blocks of memory (see
// DEVICE_TABLE). The workers only read them, and nothing else lives in those
// pages, so the table is not copied into each worker as the allocator's
// bookkeeping in the workers touches the heap around it.
using ROWS = DEVICE_TABLE;

struct BATCH_RUN {
    const char* pcTemplateName = nullptr;
    const char* pcTableName = nullptr;
    int iJobs = 0;
    std::string sTemplate;         // the template's bytes
    ROWS stRows;                   // the device table, header and phones
    std::size_t uiOutputColumn = 0;
    // For each column that names a parameter: the span of that parameter's
    // value in the template, by column index (unused for the output column).
    std::vector<VALUE_REPLACEMENT> vColumnSpans;
    std::vector<std::size_t> vParamColumns;  // the parameter columns, by position in the template
    // For each column that names a parameter: where its value attribute is
    // in the tree, as the index of the parameter among the elements inside
    // Provider and the index of the attribute among the parameter's.
    std::vector<std::size_t> vParamIndex;
    std::vector<std::size_t> vAttrIndex;
    // The template's tree, kept when a row's document can be made from a
    // copy of it (see bRowCopiesTemplate); empty otherwise.
    XmlDocPtr xTemplate;
    bool bTreeRows = false;
    XmlSchemaPtr xSchema;
    aes_ctx cx{};                  // the profile key's encryption schedule
    bool bHaveKey = false;
    // For each row, whether its output path existed (as anything) when the
    // outputs were checked: a row whose path did not is written as a new
    // file without looking again (should the path have appeared since, the
    // new file replaces it).
    std::vector<bool> vbOutputExisted;
    mode_t iUmask = 022;           // the process's umask
};

// Wipes the key schedule when the run ends, in the parent and in each worker.
struct KEY_WIPE_GUARD {
    BATCH_RUN* pstRun;
    ~KEY_WIPE_GUARD() { vWipe(&pstRun->cx, sizeof pstRun->cx); }
};

// ---------------------------------------------------------------------------
// Small helpers

bool bReadWholeFile(const char* pcPath, std::string* psContent) {
    const FilePtr fp(std::fopen(pcPath, "rb"));
    if (!fp) {
        std::fprintf(stderr, "Couldn't open file '%s'\n", pcPath);
        return false;
    }
    struct stat st {};
    const bool bKnown = fstat(fileno(fp.get()), &st) == 0;
    // The secrets are never read as a template or a table: their bytes
    // would reach the messages.
    if (bKnown && pcSecretFileKind(st) != nullptr) {
        vRefuseSecretFile(pcPath);
        return false;
    }
    if (bKnown && S_ISREG(st.st_mode) && st.st_size > 0)
        psContent->reserve(static_cast<std::size_t>(st.st_size) + 1);
    char acChunk[64 * 1024];
    for (;;) {
        const std::size_t uiRead = std::fread(acChunk, 1, sizeof acChunk, fp.get());
        psContent->append(acChunk, uiRead);
        if (uiRead < sizeof acChunk) break;
    }
    if (std::ferror(fp.get())) {
        std::fprintf(stderr, "Couldn't read file '%s': %s\n", pcPath, std::strerror(errno));
        return false;
    }
    return true;
}

const xmlChar* xName(const char* pc) {
    return reinterpret_cast<const xmlChar*>(pc);
}

const char* pcName(const xmlChar* x) {
    return reinterpret_cast<const char*>(x);
}

// An ISO-8859-1 text as UTF-8.
std::string sLatin1ToUtf8(const std::string& sLatin1) {
    std::string s;
    for (const unsigned char c : sLatin1) {
        if (c < 0x80) {
            s.push_back(static_cast<char>(c));
        } else {
            s.push_back(static_cast<char>(0xC0 | c >> 6));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return s;
}

// The name as the tree keeps it: without the prefix when it has one.
bool bSameLocalName(const std::string& sWritten, const char* pcTreeName) {
    const std::string sUtf8 = sLatin1ToUtf8(sWritten);
    if (sUtf8 == pcTreeName) return true;
    const std::size_t uiColon = sUtf8.find(':');
    return uiColon != std::string::npos && sUtf8.compare(uiColon + 1, std::string::npos, pcTreeName) == 0;
}

bool bHasControlCharacter(const std::string& s) {
    for (const unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

struct FILE_ID {
    dev_t dev = 0;
    ino_t ino = 0;
    const char* pcWhat = nullptr;
};

// ---------------------------------------------------------------------------
// Command line

enum class CMDLINE { RUN, EXIT_OK, EXIT_FAIL };

void vPrintUsage(std::FILE* fp, const char* pcProgram) {
    std::fprintf(fp, sUsageLine, pcProgram);
    std::fputs(sUsageBody, fp);
}

int iDefaultJobs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int iCount = CPU_COUNT(&set);
        if (iCount > 0) return iCount;
    }
    const long iOnline = sysconf(_SC_NPROCESSORS_ONLN);
    return iOnline > 0 ? static_cast<int>(iOnline) : 1;
}

// The option words follow the two paths, with the generator's rules: whole
// words compared without regard to case, unknown words ignored, the word
// after "-key" the key file's name and then an option word in its own turn.
CMDLINE eReadCommandLine(int argc, char* argv[], BATCH_RUN* pstRun) {
    const char* pcProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "velmora_profile_batch";
    // As for the dump, only the first argument is looked at: after the
    // template's path every word is a path or an option word, as always.
    if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        vPrintUsage(stdout, pcProgram);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? CMDLINE::EXIT_OK : CMDLINE::EXIT_FAIL;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("velmora_profile_batch %s\n", VELMORA_PROJECT_VERSION);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? CMDLINE::EXIT_OK : CMDLINE::EXIT_FAIL;
    }
    if (argc <= 2) {
        vPrintUsage(stderr, pcProgram);
        return CMDLINE::EXIT_FAIL;
    }
    pstRun->pcTemplateName = argv[1];
    pstRun->pcTableName = argv[2];
    for (int i = 3; i < argc; ++i) {
        const char* pcWord = argv[i];
        if (strcasecmp(pcWord, "-s") == 0) {
            bSilent = 1;
        } else if (strcasecmp(pcWord, "-noencrypt") == 0) {
            bDontEncryptOutputFile = 1;
        } else if (strcasecmp(pcWord, "-novalidation") == 0) {
            bDontValidate = 1;
        } else if (strcasecmp(pcWord, "-key") == 0) {
            fpKey = fpOpenKeyFile(i + 1 < argc ? argv[i + 1] : nullptr);
            if (!fpKey) return CMDLINE::EXIT_FAIL;
        } else if (strcasecmp(pcWord, "-j") == 0) {
            const char* pcNumber = i + 1 < argc ? argv[i + 1] : nullptr;
            char* pcEnd = nullptr;
            errno = 0;
            const long iJobs = pcNumber != nullptr ? std::strtol(pcNumber, &pcEnd, 10) : 0;
            if (pcNumber == nullptr || *pcNumber < '0' || *pcNumber > '9' || *pcEnd != '\0' || errno != 0 ||
                iJobs < 1 || iJobs > MAX_JOBS) {
                std::fprintf(stderr, "-j takes the number of phones worked on at once, from 1 to %d; not '%s'\n",
                             MAX_JOBS, pcNumber != nullptr ? pcNumber : "(null)");
                return CMDLINE::EXIT_FAIL;
            }
            pstRun->iJobs = static_cast<int>(iJobs);
        }
    }
    if (pstRun->iJobs == 0) pstRun->iJobs = iDefaultJobs();
    return CMDLINE::RUN;
}

// ---------------------------------------------------------------------------
// Checks before anything is written

// The template: well-formed, root ProviderFrame, ISO-8859-1; and the
// columns of the table: each names exactly one parameter of the template
// that is not an array and has a value attribute written in it.
bool bCheckTemplateAndColumns(BATCH_RUN* pstRun, XmlDocPtr* pxTemplate) {
    const char* pcTable = pstRun->pcTableName;
    const ROWS& stRows = pstRun->stRows;
    std::vector<std::string> vHeader;
    for (std::size_t iCol = 0; iCol < stRows.uiColumns; ++iCol)
        vHeader.emplace_back(stRows.pcHeader(iCol), stRows.uiHeaderLen(iCol));
    const long iHeaderLine = stRows.iHeaderLine;

    bool bHaveOutput = false;
    std::unordered_map<std::string, std::size_t> mColumns;
    for (std::size_t i = 0; i < vHeader.size(); ++i) {
        if (!mColumns.emplace(vHeader[i], i).second) {
            std::fprintf(stderr, "Device table '%s', line %ld: the column '%s' occurs more than once\n", pcTable,
                         iHeaderLine, vHeader[i].c_str());
            return false;
        }
        if (vHeader[i] == OUTPUT_COLUMN) {
            bHaveOutput = true;
            pstRun->uiOutputColumn = i;
        }
    }
    if (!bHaveOutput) {
        std::fprintf(stderr, "Device table '%s', line %ld: no column '%s' names the profile file of each phone\n",
                     pcTable, iHeaderLine, OUTPUT_COLUMN);
        return false;
    }

    bool bSilentParse = false;
    *pxTemplate =
        xParseDocMemory(pstRun->sTemplate.data(), pstRun->sTemplate.size(), pstRun->pcTemplateName, &bSilentParse);
    const xmlDoc* xDoc = pxTemplate->get();
    if (xDoc == nullptr) {
        std::fputs("XML document not parsed successfully\n", stderr);
        return false;
    }
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    if (xRoot == nullptr) {
        std::fputs("XML document is empty!\n", stderr);
        return false;
    }
    if (xmlStrcmp(xRoot->name, xName("ProviderFrame")) != 0) {
        std::fputs("XML document of the wrong type, root node is not 'ProviderFrame'!\n", stderr);
        return false;
    }
    if (xDoc->encoding == nullptr || xmlStrcmp(xDoc->encoding, xName("ISO-8859-1")) != 0) {
        std::fputs("Error: This program only processes XML documents with encoding='ISO-8859-1'\n", stderr);
        return false;
    }

    // The parameters: the element children of Provider, as the conversion
    // walks them, side by side with their start tags in the bytes.
    std::vector<const xmlNode*> vParams;
    const xmlNode* xProvider = xRoot->children;
    while (xProvider != nullptr && xProvider->type != XML_ELEMENT_NODE) xProvider = xProvider->next;
    if (xProvider != nullptr && xmlStrcmp(xProvider->name, xName("Provider")) == 0) {
        for (const xmlNode* x = xProvider->children; x != nullptr; x = x->next)
            if (x->type == XML_ELEMENT_NODE) vParams.push_back(x);
    }
    std::vector<RAW_ELEMENT> vTags;
    std::string sError;
    bool bScanned = iScanParameterTags(pstRun->sTemplate.data(), pstRun->sTemplate.size(), &vTags, &sError) == 0 &&
                    vTags.size() == vParams.size();
    for (std::size_t i = 0; bScanned && i < vParams.size(); ++i)
        bScanned = bSameLocalName(vTags[i].sName, pcName(vParams[i]->name));
    if (!bScanned) {
        std::fprintf(stderr, "Template '%s': its parameters could not be located in its text\n",
                     pstRun->pcTemplateName);
        return false;
    }

    pstRun->vColumnSpans.assign(vHeader.size(), VALUE_REPLACEMENT());
    pstRun->vParamIndex.assign(vHeader.size(), 0);
    pstRun->vAttrIndex.assign(vHeader.size(), 0);
    std::vector<std::pair<std::size_t, std::size_t>> vByPosition;  // (value start, column)
    for (std::size_t iCol = 0; iCol < vHeader.size(); ++iCol) {
        if (iCol == pstRun->uiOutputColumn) continue;
        const std::string& sColumn = vHeader[iCol];
        std::size_t uiFound = vParams.size();
        int iCount = 0;
        for (std::size_t i = 0; i < vParams.size(); ++i) {
            if (sColumn == pcName(vParams[i]->name)) {
                ++iCount;
                if (uiFound == vParams.size()) uiFound = i;
            }
        }
        if (iCount == 0) {
            std::fprintf(stderr, "Device table '%s', line %ld: the column '%s' names no parameter of the template '%s'\n",
                         pcTable, iHeaderLine, sColumn.c_str(), pstRun->pcTemplateName);
            return false;
        }
        if (iCount > 1) {
            std::fprintf(stderr,
                         "Device table '%s', line %ld: the column '%s' names a parameter that occurs %d times in "
                         "the template '%s'\n",
                         pcTable, iHeaderLine, sColumn.c_str(), iCount, pstRun->pcTemplateName);
            return false;
        }
        const xmlNode* xParam = vParams[uiFound];
        const XmlCharPtr xClass(xmlGetProp(xParam, xName("class")));
        if (xClass && std::strcmp(pcText(xClass), "array") == 0) {
            std::fprintf(stderr,
                         "Device table '%s', line %ld: the column '%s' names an array parameter, which has no "
                         "value of its own to replace\n",
                         pcTable, iHeaderLine, sColumn.c_str());
            return false;
        }
        // The first attribute named value, as the conversion reads it, and
        // its place among the attributes written in the start tag.
        std::size_t uiAttr = 0;
        const xmlAttr* xAttr = xParam->properties;
        while (xAttr != nullptr && xmlStrcmp(xAttr->name, xName("value")) != 0) {
            xAttr = xAttr->next;
            ++uiAttr;
        }
        const std::vector<RAW_ATTRIBUTE>& vAttrs = vTags[uiFound].vAttributes;
        if (xAttr == nullptr) {
            std::fprintf(stderr,
                         "Device table '%s', line %ld: the parameter '%s' has no value attribute written in the "
                         "template '%s' to replace\n",
                         pcTable, iHeaderLine, sColumn.c_str(), pstRun->pcTemplateName);
            return false;
        }
        if (uiAttr >= vAttrs.size() || !bSameLocalName(vAttrs[uiAttr].sName, "value")) {
            std::fprintf(stderr, "Template '%s': its parameters could not be located in its text\n",
                         pstRun->pcTemplateName);
            return false;
        }
        pstRun->vParamIndex[iCol] = uiFound;
        pstRun->vAttrIndex[iCol] = uiAttr;
        pstRun->vColumnSpans[iCol].uiValueStart = vAttrs[uiAttr].uiValueStart;
        pstRun->vColumnSpans[iCol].uiValueEnd = vAttrs[uiAttr].uiValueEnd;
        vByPosition.emplace_back(vAttrs[uiAttr].uiValueStart, iCol);
    }
    std::sort(vByPosition.begin(), vByPosition.end());
    for (const auto& stPos : vByPosition) pstRun->vParamColumns.push_back(stPos.second);
    // A row's substituted text parses into the template's tree with the
    // row's values in place of the template's, as long as nothing in the
    // parse depends on the values: no document type declaration (whose
    // attribute declarations would normalise a value, or add one), and a
    // parse that reports nothing (its reports would come for every row).
    // Then rows are made from copies of this tree, without parsing.
    pstRun->bTreeRows = bSilentParse && xDoc->intSubset == nullptr && xDoc->extSubset == nullptr;
    return true;
}

// The profile key, loaded once for the whole fleet, as its encryption
// schedule. False after the generator's message.
bool bLoadKeySchedule(BATCH_RUN* pstRun) {
    if (!fpKey) {
        fpKey = fpOpenDefaultKeyFile();
        if (!fpKey) return false;
    }
    BYTE aucKey[PROFILE_KEY_LEN];
    const bool bLoaded = iLoadKey(fpKey.get(), aucKey, PROFILE_KEY_LEN) == 0;
    const bool bReady = bLoaded && aes_enc_key(aucKey, PROFILE_KEY_LEN, &pstRun->cx) == aes_good;
    vWipe(aucKey, sizeof aucKey);
    if (!bLoaded) {
        std::fputs("Fatal Error: Could not load the secret key\n", stderr);
        return false;
    }
    if (!bReady) {
        std::fputs("Fatal Error while preparing encryption context\n", stderr);
        return false;
    }
    pstRun->bHaveKey = true;
    return true;
}

// The file an output path names, for comparing outputs with each other: the
// real path of the file when it exists, else the real path of its directory
// and its name; a path whose directory does not exist is taken as written,
// made absolute.
// bIsLink: the path itself is a symbolic link. Directories are resolved once
// each (pmDirs caches them: a fleet's outputs share a few directories).
std::string sResolvedOutput(const std::string& sPath, bool bIsLink,
                            std::unordered_map<std::string, std::string>* pmDirs) {
    char acReal[PATH_MAX];
    if (bIsLink && realpath(sPath.c_str(), acReal) != nullptr) return acReal;
    const std::size_t uiSlash = sPath.rfind('/');
    const std::string sDir = uiSlash == std::string::npos ? "." : uiSlash == 0 ? "/" : sPath.substr(0, uiSlash);
    const std::string sName = uiSlash == std::string::npos ? sPath : sPath.substr(uiSlash + 1);
    auto it = pmDirs->find(sDir);
    if (it == pmDirs->end()) {
        std::string sResolved;
        if (realpath(sDir.c_str(), acReal) != nullptr) {
            sResolved = acReal;
        } else if (sDir[0] == '/') {
            sResolved = sDir;
        } else {
            char acCwd[PATH_MAX];
            sResolved = std::string(getcwd(acCwd, sizeof acCwd) != nullptr ? acCwd : ".") + "/" + sDir;
        }
        it = pmDirs->emplace(sDir, sResolved).first;
    }
    return it->second + "/" + sName;
}

// Every output path: not empty, no control character, not twice in the
// table, not a file other than a regular one, and not one of the files the
// run reads.
bool bCheckOutputs(BATCH_RUN* pstRun) {
    const BATCH_RUN& stRun = *pstRun;
    pstRun->vbOutputExisted.assign(stRun.stRows.uiCount(), false);
    std::vector<FILE_ID> vInputs;
    struct stat st {};
    auto vAdd = [&vInputs](const struct stat& stFile, const char* pcWhat) {
        vInputs.push_back(FILE_ID{stFile.st_dev, stFile.st_ino, pcWhat});
    };
    if (stat(stRun.pcTemplateName, &st) == 0) vAdd(st, "the template");
    if (stat(stRun.pcTableName, &st) == 0) vAdd(st, "the device table");
    if (fpKey && fstat(fileno(fpKey.get()), &st) == 0) vAdd(st, "the key file");
    if (!bDontEncryptOutputFile) {
        const char* pcPasswordFile = std::getenv(KEYFILE_PASSWORD_FILE_ENV);
        if (pcPasswordFile != nullptr && *pcPasswordFile != '\0' && stat(pcPasswordFile, &st) == 0)
            vAdd(st, "the key-file password file");
    }

    // Outputs are compared by a hash of their resolved path, and the paths
    // of equal hashes then in full, so that only the table grows with the
    // fleet.
    std::unordered_map<std::string, std::string> mDirs;
    std::vector<std::pair<std::size_t, std::size_t>> vHashes;  // (hash, row)
    const ROWS& stRows = stRun.stRows;
    vHashes.reserve(stRows.uiCount());
    const char* pcTable = stRun.pcTableName;
    for (std::size_t uiRow = 0; uiRow < stRows.uiCount(); ++uiRow) {
        const long iLine = stRows.vLines[uiRow];
        const std::string sOut(stRows.pcCell(uiRow, stRun.uiOutputColumn),
                               stRows.uiCellLen(uiRow, stRun.uiOutputColumn));
        if (sOut.empty()) {
            std::fprintf(stderr, "Device table '%s', line %ld: the output path is empty\n", pcTable, iLine);
            return false;
        }
        if (bHasControlCharacter(sOut)) {
            std::fprintf(stderr, "Device table '%s', line %ld: the output path holds a control character\n",
                         pcTable, iLine);
            return false;
        }
        const bool bExists = lstat(sOut.c_str(), &st) == 0;
        pstRun->vbOutputExisted[uiRow] = bExists;
        const bool bIsLink = bExists && S_ISLNK(st.st_mode);
        if (bExists && (!bIsLink || stat(sOut.c_str(), &st) == 0)) {
            // A device, a pipe or a directory would be replaced by a file,
            // not written into.
            if (!S_ISREG(st.st_mode)) {
                std::fprintf(stderr, "Device table '%s', line %ld: the output '%s' is not a regular file\n", pcTable,
                             iLine, sOut.c_str());
                return false;
            }
            for (const FILE_ID& stId : vInputs) {
                if (stId.dev == st.st_dev && stId.ino == st.st_ino) {
                    std::fprintf(stderr, "Device table '%s', line %ld: the output '%s' is %s, which is not overwritten\n",
                                 pcTable, iLine, sOut.c_str(), stId.pcWhat);
                    return false;
                }
            }
        }
        vHashes.emplace_back(std::hash<std::string>()(sResolvedOutput(sOut, bIsLink, &mDirs)), uiRow);
    }
    std::sort(vHashes.begin(), vHashes.end());
    std::size_t uiFirstDup = stRows.uiCount(), uiEarlier = 0;
    auto sResolvedRow = [&](std::size_t uiRow) {
        const std::string sOut(stRows.pcCell(uiRow, stRun.uiOutputColumn),
                               stRows.uiCellLen(uiRow, stRun.uiOutputColumn));
        struct stat stOut {};
        return sResolvedOutput(sOut, lstat(sOut.c_str(), &stOut) == 0 && S_ISLNK(stOut.st_mode), &mDirs);
    };
    for (std::size_t i = 1; i < vHashes.size(); ++i) {
        if (vHashes[i - 1].first != vHashes[i].first || vHashes[i].second >= uiFirstDup) continue;
        const std::string sPath = sResolvedRow(vHashes[i].second);
        // The nearest earlier row with the same path (distinct paths share
        // a hash only by chance).
        for (std::size_t j = i; j-- > 0 && vHashes[j].first == vHashes[i].first;) {
            if (sResolvedRow(vHashes[j].second) == sPath) {
                uiFirstDup = vHashes[i].second;
                uiEarlier = vHashes[j].second;
                break;
            }
        }
    }
    if (uiFirstDup < stRows.uiCount()) {
        std::fprintf(stderr, "Device table '%s', line %ld: the output '%s' is the same file as on line %ld\n", pcTable,
                     stRows.vLines[uiFirstDup], stRows.pcCell(uiFirstDup, stRun.uiOutputColumn),
                     stRows.vLines[uiEarlier]);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Capturing what a row prints
//
// In a worker, stdout and stderr are streams that append to one buffer, as
// chunks tagged with their stream (1 or 2), in the order written. They are
// unbuffered, so that the order of the two streams' lines is kept.

struct CAPTURE {
    std::string* psBuf;
    char cStream;
    std::size_t* puiLastChunk;  // where the newest chunk's header starts, or npos
};

constexpr std::size_t CHUNK_HEADER_LEN = 5;  // stream byte, 32-bit length

void vPutLength(std::string* ps, std::size_t uiAt, std::uint32_t uiLen) {
    std::memcpy(&(*ps)[uiAt], &uiLen, sizeof uiLen);
}

std::uint32_t uiGetLength(const char* pc) {
    std::uint32_t uiLen = 0;
    std::memcpy(&uiLen, pc, sizeof uiLen);
    return uiLen;
}

ssize_t iCaptureWrite(void* pCookie, const char* pcBuf, std::size_t uiSize) {
    CAPTURE* pst = static_cast<CAPTURE*>(pCookie);
    std::string* ps = pst->psBuf;
    try {
        const std::size_t uiLast = *pst->puiLastChunk;
        if (uiLast != std::string::npos && (*ps)[uiLast] == pst->cStream) {
            const std::uint32_t uiOld = uiGetLength(ps->data() + uiLast + 1);
            vPutLength(ps, uiLast + 1, static_cast<std::uint32_t>(uiOld + uiSize));
        } else {
            *pst->puiLastChunk = ps->size();
            ps->push_back(pst->cStream);
            ps->append(4, '\0');
            vPutLength(ps, ps->size() - 4, static_cast<std::uint32_t>(uiSize));
        }
        ps->append(pcBuf, uiSize);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return static_cast<ssize_t>(uiSize);
}

// ---------------------------------------------------------------------------
// Signals

volatile sig_atomic_t iStopSignal = 0;

void vOnStopSignal(int iSig) {
    iStopSignal = iSig;
}

void vSetStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = vOnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked read or poll returns
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// ---------------------------------------------------------------------------
// One row, in a worker

// The path to write: the target of a symbolic link, as the generator writes
// through one; otherwise the path as given. *pbReplaces tells whether it is
// an existing regular file, whose permissions are then in *piMode.
std::string sWritePath(const std::string& sOut, bool* pbReplaces, mode_t* piMode) {
    struct stat st {};
    std::string sTarget = sOut;
    bool bExists = lstat(sOut.c_str(), &st) == 0;
    if (bExists && S_ISLNK(st.st_mode)) {
        char acReal[PATH_MAX];
        if (realpath(sOut.c_str(), acReal) != nullptr) sTarget = acReal;
        bExists = stat(sTarget.c_str(), &st) == 0;
    }
    *pbReplaces = bExists && S_ISREG(st.st_mode);
    *piMode = *pbReplaces ? (st.st_mode & 07777) : 0666;
    return sTarget;
}

std::string* psRowDoc = nullptr;  // the worker's document buffer, reused per row

// The worker's temporary stream (fpTmp) lives in memory: a stream that can
// be written, told, positioned and read like the temporary file of a
// single run, emptied for each row without a system call.
struct MEM_STREAM {
    std::string sData;
    std::size_t uiPos = 0;
};

ssize_t iMemRead(void* pCookie, char* pcBuf, std::size_t uiSize) {
    MEM_STREAM* pst = static_cast<MEM_STREAM*>(pCookie);
    const std::size_t uiLeft = pst->uiPos < pst->sData.size() ? pst->sData.size() - pst->uiPos : 0;
    const std::size_t uiLen = std::min(uiSize, uiLeft);
    std::memcpy(pcBuf, pst->sData.data() + pst->uiPos, uiLen);
    pst->uiPos += uiLen;
    return static_cast<ssize_t>(uiLen);
}

ssize_t iMemWrite(void* pCookie, const char* pcBuf, std::size_t uiSize) {
    MEM_STREAM* pst = static_cast<MEM_STREAM*>(pCookie);
    try {
        if (pst->sData.size() < pst->uiPos) pst->sData.resize(pst->uiPos, '\0');
        const std::size_t uiOver = std::min(uiSize, pst->sData.size() - pst->uiPos);
        pst->sData.replace(pst->uiPos, uiOver, pcBuf, uiSize);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    pst->uiPos += uiSize;
    return static_cast<ssize_t>(uiSize);
}

int iMemSeek(void* pCookie, off64_t* piOffset, int iWhence) {
    MEM_STREAM* pst = static_cast<MEM_STREAM*>(pCookie);
    const off64_t iBase = iWhence == SEEK_SET ? 0
                          : iWhence == SEEK_CUR ? static_cast<off64_t>(pst->uiPos)
                                                : static_cast<off64_t>(pst->sData.size());
    const off64_t iNew = iBase + *piOffset;
    if (iNew < 0) {
        errno = EINVAL;
        return -1;
    }
    pst->uiPos = static_cast<std::size_t>(iNew);
    *piOffset = iNew;
    return 0;
}

MEM_STREAM* pstTmpData = nullptr;      // the worker's temporary stream's bytes
MEM_STREAM* pstProfileData = nullptr;  // the row's profile, before it is written
FilePtr fpRowProfile;                  // the stream of pstProfileData

// Makes *pfp an empty stream over pstData, opening it the first time.
// False after the message.
bool bResetMemStream(FilePtr* pfp, MEM_STREAM* pstData) {
    if (!*pfp) {
        const cookie_io_functions_t stFuncs{iMemRead, iMemWrite, iMemSeek, nullptr};
        pfp->reset(fopencookie(pstData, "w+", stFuncs));
        if (!*pfp) {
            std::fputs("Couldn't open temp file\n", stderr);
            return false;
        }
    }
    std::fflush(pfp->get());
    pstData->sData.clear();
    pstData->uiPos = 0;
    std::clearerr(pfp->get());
    std::fseek(pfp->get(), 0, SEEK_SET);
    return true;
}

// A name of its own beside sTarget for a new profile's file, tried until one
// is free (fpMake returns EEXIST while it is taken). 0, or the error number.
template <class MAKE>
int iMakeTempName(const std::string& sTarget, std::string* psPath, MAKE fpMake) {
    static unsigned long ulCounter = 0;
    static const std::string sPid = std::to_string(getpid());
    const std::size_t uiSlash = sTarget.rfind('/');
    const std::string sDir = uiSlash == std::string::npos ? std::string() : sTarget.substr(0, uiSlash + 1);
    const std::string sName = sTarget.substr(uiSlash == std::string::npos ? 0 : uiSlash + 1);
    for (int iTry = 0; iTry < 100; ++iTry) {
        *psPath = sDir + "." + sName + ".velmora-" + sPid + "-" + std::to_string(ulCounter++);
        if (fpMake(psPath->c_str()) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Whether files can be made without a name and linked in when complete
// (which takes /proc/self/fd); decided once per worker.
bool bUnnamedFiles = false;

// The file of a new profile, beside its target, until it is complete. A
// profile that replaces a file is written under a temporary name of its own
// (created exclusively) and renamed over the target. A profile for a path
// that does not exist yet is written to a file without a name (O_TMPFILE)
// and linked in under the target's name once complete: no temporary name
// ever appears, and nothing is left behind even if the worker is killed.
// Where the file system cannot do that, it takes the first way too.
class NEW_PROFILE_FILE {
public:
    NEW_PROFILE_FILE() = default;
    NEW_PROFILE_FILE(const NEW_PROFILE_FILE&) = delete;
    NEW_PROFILE_FILE& operator=(const NEW_PROFILE_FILE&) = delete;
    ~NEW_PROFILE_FILE() {
        if (m_iFd >= 0) close(m_iFd);
        if (!m_sTempPath.empty()) unlink(m_sTempPath.c_str());
    }

    // Makes the file, with the given permissions. False with errno.
    bool bCreate(const std::string& sTarget, bool bReplaces, mode_t iMode) {
        m_sTarget = sTarget;
        if (!bReplaces && bUnnamedFiles) {
            const std::size_t uiSlash = sTarget.rfind('/');
            const std::string sDir = uiSlash == std::string::npos ? "." : sTarget.substr(0, uiSlash + 1);
            m_iFd = open(sDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, iMode);
            if (m_iFd >= 0) return true;
        }
        const int iErr = iMakeTempName(sTarget, &m_sTempPath, [this, iMode](const char* pcPath) {
            m_iFd = open(pcPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, iMode);
            return m_iFd >= 0 ? 0 : -1;
        });
        if (iErr != 0) m_sTempPath.clear();
        errno = iErr;
        return iErr == 0;
    }

    int iFd() const { return m_iFd; }

    // Closes the complete file and puts it in place of the target. 0, or
    // the error number.
    int iCommit() {
        const int iFd = m_iFd;
        m_iFd = -1;
        if (m_sTempPath.empty()) {
            const std::string sFd = "/proc/self/fd/" + std::to_string(iFd);
            int iErr = linkat(AT_FDCWD, sFd.c_str(), AT_FDCWD, m_sTarget.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
            // The target has appeared in the meantime: it is replaced.
            if (iErr == EEXIST) {
                iErr = iMakeTempName(m_sTarget, &m_sTempPath, [&sFd](const char* pcPath) {
                    return linkat(AT_FDCWD, sFd.c_str(), AT_FDCWD, pcPath, AT_SYMLINK_FOLLOW);
                });
                if (iErr != 0) m_sTempPath.clear();
            }
            if (close(iFd) != 0 && iErr == 0) iErr = errno;
            if (iErr != 0 || m_sTempPath.empty()) return iErr;
        } else if (close(iFd) != 0) {
            return errno;
        }
        if (rename(m_sTempPath.c_str(), m_sTarget.c_str()) != 0) return errno;
        m_sTempPath.clear();
        return 0;
    }

private:
    std::string m_sTarget;
    std::string m_sTempPath;  // while a named file is not in place
    int m_iFd = -1;
};

// True when the cell's text, substituted into the template, is parsed back
// into exactly these characters with nothing reported: every character is
// one that XML allows in an attribute value as it is (or, above U+00FF, as
// the character reference the substitution writes), with no tab, line end
// or other control character, and the text is short enough to be far from
// any limit of the parse.
bool bPlainCell(const char* pcCell, std::size_t uiLen) {
    constexpr std::size_t MAX_PLAIN_CELL = 4096;
    if (uiLen > MAX_PLAIN_CELL) return false;
    const auto* pc = reinterpret_cast<const unsigned char*>(pcCell);
    for (std::size_t i = 0; i < uiLen; ++i) {
        if (pc[i] < 0x20) return false;
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not characters of XML;
        // the table holds valid UTF-8 only, so no other sequence is refused.
        if (pc[i] == 0xEF && i + 2 < uiLen && pc[i + 1] == 0xBF && (pc[i + 2] == 0xBE || pc[i + 2] == 0xBF))
            return false;
    }
    return true;
}

// Whether the row's document is made from a copy of the template's tree.
bool bRowCopiesTemplate(const BATCH_RUN& stRun, std::size_t uiRow) {
    if (!stRun.xTemplate) return false;
    for (const std::size_t iCol : stRun.vParamColumns) {
        if (!bPlainCell(stRun.stRows.pcCell(uiRow, iCol), stRun.stRows.uiCellLen(uiRow, iCol))) return false;
    }
    return true;
}

// The worker's copy of the template's tree, in which each row's values are
// set in turn: the tree the parse of the row's substituted text gives. The
// stages only read the tree, except that a validation records the values of
// attributes of type ID or IDREF in it (the document's ids and refs tables);
// a tree that has any is replaced by a new copy for the next row.
struct ROW_TREE {
    XmlDocPtr xDoc;
    std::vector<xmlAttr*> vAttrs;          // by parameter column, in vParamColumns' order
    std::vector<const xmlAttr*> vOriginals;  // the same attributes in the template
    std::vector<bool> vbChanged;           // whether the value is no longer the template's
};

ROW_TREE* pstRowTree = nullptr;  // the worker's, while it runs

// The value attributes of the parameter columns in a tree of the template.
template <class ATTR>
bool bFindValueAttributes(const BATCH_RUN& stRun, xmlDoc* xDoc, std::vector<ATTR*>* pvAttrs) {
    pvAttrs->clear();
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    xmlNode* xProvider = xRoot != nullptr ? xRoot->children : nullptr;
    while (xProvider != nullptr && xProvider->type != XML_ELEMENT_NODE) xProvider = xProvider->next;
    if (xProvider == nullptr) return false;
    std::vector<xmlNode*> vParams;
    for (xmlNode* x = xProvider->children; x != nullptr; x = x->next)
        if (x->type == XML_ELEMENT_NODE) vParams.push_back(x);
    for (const std::size_t iCol : stRun.vParamColumns) {
        if (stRun.vParamIndex[iCol] >= vParams.size()) return false;
        xmlAttr* xAttr = vParams[stRun.vParamIndex[iCol]]->properties;
        for (std::size_t i = 0; xAttr != nullptr && i < stRun.vAttrIndex[iCol]; ++i) xAttr = xAttr->next;
        if (xAttr == nullptr) return false;
        pvAttrs->push_back(xAttr);
    }
    return true;
}

// Makes xAttr's value the given nodes (taken over) as its only children.
void vSetAttributeChildren(xmlAttr* xAttr, xmlNode* xChildren) {
    xmlFreeNodeList(xAttr->children);
    xAttr->children = xChildren;
    xAttr->last = nullptr;
    for (xmlNode* x = xChildren; x != nullptr; x = x->next) {
        x->parent = reinterpret_cast<xmlNode*>(xAttr);
        xAttr->last = x;
    }
}

// The worker's tree with the row's values in place of the template's. Null
// when memory ran out.
xmlDoc* xTreeForRow(const BATCH_RUN& stRun, std::size_t uiRow) {
    ROW_TREE& st = *pstRowTree;
    if (!st.xDoc) {
        st.xDoc.reset(xmlCopyDoc(stRun.xTemplate.get(), 1));
        if (!st.xDoc || !bFindValueAttributes(stRun, st.xDoc.get(), &st.vAttrs) ||
            !bFindValueAttributes(stRun, stRun.xTemplate.get(), &st.vOriginals)) {
            st.xDoc.reset();
            return nullptr;
        }
        st.vbChanged.assign(st.vAttrs.size(), false);
    }
    xmlDoc* xDoc = st.xDoc.get();
    for (std::size_t k = 0; k < stRun.vParamColumns.size(); ++k) {
        const char* pcCell = stRun.stRows.pcCell(uiRow, stRun.vParamColumns[k]);
        xmlNode* xChildren = nullptr;
        if (*pcCell != '\0') {
            xChildren = xmlNewDocText(xDoc, xName(pcCell));
        } else if (st.vbChanged[k]) {
            // An empty cell keeps the template's value: its nodes as parsed.
            xChildren = xmlDocCopyNodeList(xDoc, st.vOriginals[k]->children);
        } else {
            continue;
        }
        if (xChildren == nullptr && (*pcCell != '\0' || st.vOriginals[k]->children != nullptr)) {
            st.xDoc.reset();
            return nullptr;
        }
        vSetAttributeChildren(st.vAttrs[k], xChildren);
        st.vbChanged[k] = *pcCell != '\0';
    }
    return xDoc;
}

// After a row made from the worker's tree: a tree the validation has
// recorded IDs or references in is not used again.
void vRowTreeDone() {
    ROW_TREE& st = *pstRowTree;
    if (st.xDoc && (st.xDoc->ids != nullptr || st.xDoc->refs != nullptr)) st.xDoc.reset();
}

// The row's document as the generator would convert it, validated unless
// -novalidation: the worker's tree, or a parse kept in *pxParsed; null
// after the generator's messages.
xmlDoc* xRowDocument(const BATCH_RUN& stRun, std::size_t uiRow, XmlDocPtr* pxParsed) {
    const char* pcDocName = stRun.pcTemplateName;
    if (bRowCopiesTemplate(stRun, uiRow)) {
        xmlDoc* xDoc = xTreeForRow(stRun, uiRow);
        if (xDoc == nullptr) throw std::bad_alloc();
        if (!bDontValidate && iValidateWithSchema(xDoc, stRun.xSchema.get(), pcDocName) != 0) return nullptr;
        return xDoc;
    }

    std::vector<std::string> vTexts;
    vTexts.reserve(stRun.vParamColumns.size());
    std::vector<VALUE_REPLACEMENT> vRepl;
    for (const std::size_t iCol : stRun.vParamColumns) {
        const std::size_t uiLen = stRun.stRows.uiCellLen(uiRow, iCol);
        if (uiLen == 0) continue;  // the template's value stays
        vTexts.emplace_back(stRun.stRows.pcCell(uiRow, iCol), uiLen);
        VALUE_REPLACEMENT stRepl = stRun.vColumnSpans[iCol];
        stRepl.psText = &vTexts.back();
        vRepl.push_back(stRepl);
    }
    vBuildRowDocument(stRun.sTemplate, vRepl, psRowDoc);

    if (!bDontValidate) {
        bool bSilentParse = false;
        *pxParsed = xParseDocMemory(psRowDoc->data(), psRowDoc->size(), pcDocName, &bSilentParse);
        if (!*pxParsed) {
            std::fputs("XML document not parsed successfully\n", stderr);
            return nullptr;
        }
        if (iValidateWithSchema(pxParsed->get(), stRun.xSchema.get(), pcDocName) != 0) return nullptr;
        // As in the generator: a parse that reported something is done
        // again for the conversion, and reports it again.
        if (bSilentParse) return pxParsed->get();
    }
    *pxParsed = xParseDocMemory(psRowDoc->data(), psRowDoc->size(), pcDocName);
    if (!*pxParsed) std::fputs("XML document not parsed successfully\n", stderr);
    return pxParsed->get();
}

// Writes the whole buffer; 0, or the error number.
int iWriteAll(int iFd, const char* pc, std::size_t uiLen) {
    while (uiLen > 0) {
        const ssize_t iDone = write(iFd, pc, uiLen);
        if (iDone < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (iDone == 0) return EIO;
        pc += iDone;
        uiLen -= static_cast<std::size_t>(iDone);
    }
    return 0;
}

// Makes the row's profile. The messages are the generator's, in its order.
bool bRunRow(const BATCH_RUN& stRun, std::size_t uiRow) {
    const char* pcOut = stRun.stRows.pcCell(uiRow, stRun.uiOutputColumn);
    bool bReplaces = false;
    mode_t iMode = 0666;
    const std::string sTarget =
        stRun.vbOutputExisted[uiRow] ? sWritePath(pcOut, &bReplaces, &iMode) : std::string(pcOut);

    // The new profile goes to a file of its own beside the target, with the
    // permissions of the file it replaces (a new one's: 0666 less the umask).
    // Like the generator, the row fails before anything else when its file
    // cannot be made.
    NEW_PROFILE_FILE stFile;
    if (!stFile.bCreate(sTarget, bReplaces, iMode)) {
        std::fprintf(stderr, "Couldn't open file '%s'\n", pcOut);
        return false;
    }
    // The umask applied at creation; a replaced file's own bits are restored.
    if (bReplaces && (iMode & stRun.iUmask) != 0 && fchmod(stFile.iFd(), iMode) != 0) {
        std::fprintf(stderr, "Couldn't open file '%s'\n", pcOut);
        return false;
    }

    struct ROW_TREE_GUARD {
        ~ROW_TREE_GUARD() { vRowTreeDone(); }
    } const stTreeDone;
    XmlDocPtr xParsed;
    xmlDoc* xDoc = xRowDocument(stRun, uiRow, &xParsed);
    if (xDoc == nullptr) return false;
    if (!bResetMemStream(&fpTmp, pstTmpData)) return false;
    if (iConvertDoc(xDoc) != 0) return false;

    // The profile is made in memory and then written with one call.
    if (!bResetMemStream(&fpRowProfile, pstProfileData)) return false;
    if (bDontEncryptOutputFile) {
        if (iCopyFile(fpTmp.get(), fpRowProfile.get()) != 0) {
            const int iErr = errno;
            vReportCopyFailure(fpTmp.get(), "temp file", std::string("file '") + pcOut + "'", iErr);
            return false;
        }
    } else {
        const long iPaddedLen = iPadForEncryption(fpTmp.get());
        if (iPaddedLen < 0) return false;
        if (iEncryptPadded(fpTmp.get(), iPaddedLen, fpRowProfile.get(), &stRun.cx) != 0) return false;
    }
    int iErr = std::fflush(fpRowProfile.get()) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (iErr == 0) iErr = iWriteAll(stFile.iFd(), pstProfileData->sData.data(), pstProfileData->sData.size());
    if (iErr == 0) iErr = stFile.iCommit();
    if (iErr != 0) {
        std::fprintf(stderr, "Couldn't write file '%s': %s\n", pcOut, std::strerror(iErr));
        return false;
    }
    if (!bSilent) std::printf("Output file '%s' was successfully generated.\n", pcOut);
    return true;
}

// ---------------------------------------------------------------------------
// Messages between the parent and a worker
//
// parent -> worker: a run of rows to make: the first row's index and the
// number of rows (8 bytes each).
// worker -> parent, once the run is made: for each row of it, the row index
// (8 bytes), the result (4 bytes: 0 made, 1 failed), the length of the
// captured output (4 bytes), the output. Rows go out in runs so that the
// parent and the workers exchange a few messages per run, not per row.

constexpr std::size_t RESULT_HEADER_LEN = 16;

bool bSendAll(int iFd, const char* pc, std::size_t uiLen) {
    while (uiLen > 0) {
        const ssize_t iSent = send(iFd, pc, uiLen, MSG_NOSIGNAL);
        if (iSent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        pc += iSent;
        uiLen -= static_cast<std::size_t>(iSent);
    }
    return true;
}

// The worker's loop: rows until the parent closes the channel or goes away.
// Returns the worker's exit status.
int iWorkerMain(const BATCH_RUN& stRun, int iChannel) {
    signal(SIGPIPE, SIG_IGN);

    std::string sCaptured;
    std::size_t uiLastChunk = std::string::npos;
    CAPTURE stOut{&sCaptured, 1, &uiLastChunk};
    CAPTURE stErr{&sCaptured, 2, &uiLastChunk};
    const cookie_io_functions_t stFuncs{nullptr, iCaptureWrite, nullptr, nullptr};
    std::FILE* fpCapOut = fopencookie(&stOut, "w", stFuncs);
    std::FILE* fpCapErr = fopencookie(&stErr, "w", stFuncs);
    if (fpCapOut == nullptr || fpCapErr == nullptr) {
        if (fpCapOut != nullptr) std::fclose(fpCapOut);
        if (fpCapErr != nullptr) std::fclose(fpCapErr);
        return 2;
    }
    setvbuf(fpCapOut, nullptr, _IONBF, 0);
    setvbuf(fpCapErr, nullptr, _IONBF, 0);
    std::FILE* const fpRealOut = stdout;
    std::FILE* const fpRealErr = stderr;
    stdout = fpCapOut;
    stderr = fpCapErr;
    // The XML library's own reports go to the stream that stderr is now.
    if (xmlGenericErrorContext == nullptr || xmlGenericErrorContext == fpRealErr)
        xmlSetGenericErrorFunc(stderr, xmlGenericError);

    bUnnamedFiles = access("/proc/self/fd", X_OK) == 0;
    ROW_TREE stRowTree;
    pstRowTree = &stRowTree;
    std::string sDoc;
    psRowDoc = &sDoc;
    MEM_STREAM stTmpData;
    pstTmpData = &stTmpData;
    MEM_STREAM stProfileData;
    pstProfileData = &stProfileData;
    int iStatus = 0;
    std::string sResults;  // the results of the rows done, not yet sent
    for (;;) {
        std::uint64_t auiRun[2] = {0, 0};  // first row, number of rows
        const ssize_t iGot = recv(iChannel, auiRun, sizeof auiRun, MSG_WAITALL);
        if (iGot < 0 && errno == EINTR) continue;
        if (iGot != static_cast<ssize_t>(sizeof auiRun)) break;  // the parent is done, or gone
        if (auiRun[0] >= stRun.stRows.uiCount() || auiRun[1] > stRun.stRows.uiCount() - auiRun[0]) {
            iStatus = 2;
            break;
        }
        sResults.clear();
        for (std::uint64_t uiRow = auiRun[0]; uiRow < auiRun[0] + auiRun[1]; ++uiRow) {
            sCaptured.clear();
            uiLastChunk = std::string::npos;
            bool bMade = false;
            try {
                bMade = bRunRow(stRun, static_cast<std::size_t>(uiRow));
            } catch (const std::bad_alloc&) {
                std::fputs("Fatal error: out of memory\n", stderr);
            }
            const std::uint32_t uiResult = bMade ? 0 : 1;
            const std::uint32_t uiLen = static_cast<std::uint32_t>(sCaptured.size());
            char acHeader[RESULT_HEADER_LEN];
            std::memcpy(acHeader, &uiRow, 8);
            std::memcpy(acHeader + 8, &uiResult, 4);
            std::memcpy(acHeader + 12, &uiLen, 4);
            sResults.append(acHeader, sizeof acHeader);
            sResults += sCaptured;
        }
        if (!bSendAll(iChannel, sResults.data(), sResults.size())) break;
    }
    psRowDoc = nullptr;
    fpTmp.reset();
    pstTmpData = nullptr;
    fpRowProfile.reset();
    pstProfileData = nullptr;
    pstRowTree = nullptr;
    stdout = fpRealOut;
    stderr = fpRealErr;
    if (xmlGenericErrorContext == fpCapErr) xmlSetGenericErrorFunc(stderr, xmlGenericError);
    std::fclose(fpCapOut);
    std::fclose(fpCapErr);
    return iStatus;
}

// ---------------------------------------------------------------------------
// The parent

// A worker is handed a run of rows when it has at most one run left to
// make, so that it never waits for the parent between runs (a loaded
// machine would make each wait long). Runs are long enough to keep the
// messages few and short enough that each worker gets many of them.
constexpr std::size_t MAX_RUN = 32;

std::size_t uiRunLength(std::size_t uiRows, int iJobs) {
    return std::max<std::size_t>(1, std::min(MAX_RUN, uiRows / (16 * static_cast<std::size_t>(iJobs))));
}

struct WORKER {
    pid_t pid = -1;
    int iChannel = -1;
    std::deque<std::size_t> dRows;  // rows handed to it and not yet answered, in order
    std::string sInbox;
};

struct ROW_RESULT {
    bool bMade = false;
    std::string sOutput;  // chunks as captured
};

double dNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string sDuration(double dSeconds) {
    const long iSec = static_cast<long>(dSeconds + 0.5);
    char ac[32];
    if (iSec >= 3600)
        std::snprintf(ac, sizeof ac, "%ld:%02ld:%02ld", iSec / 3600, iSec / 60 % 60, iSec % 60);
    else
        std::snprintf(ac, sizeof ac, "%ld:%02ld", iSec / 60, iSec % 60);
    return ac;
}

class Fleet {
public:
    Fleet(BATCH_RUN* pstRun, bool bProgress) : m_pstRun(pstRun), m_bProgress(bProgress) {
        // The signal mask while waiting: the stop signals let through.
        sigprocmask(SIG_SETMASK, nullptr, &m_setUnblocked);
        sigdelset(&m_setUnblocked, SIGINT);
        sigdelset(&m_setUnblocked, SIGTERM);
    }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Runs every row. In a worker process it returns that worker's exit
    // status with *pbWorker set; in the parent, the run's exit status.
    int iRun(bool* pbWorker) {
        const std::size_t uiRows = m_pstRun->stRows.uiCount();
        const int iJobs = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(m_pstRun->iJobs), uiRows));
        m_dStart = dNow();
        for (int i = 0; i < iJobs; ++i) {
            const int iRes = iStartWorker(pbWorker);
            if (*pbWorker) return iRes;
        }
        if (m_vWorkers.empty() && uiRows > 0) {
            std::fprintf(stderr, "Couldn't start a worker process: %s\n", std::strerror(m_iForkErr));
            return 1;
        }
        // Results wait to be printed in table order; rows are handed out at
        // most this far ahead of the next row to print, so the waiting
        // results stay few, whatever the table's size.
        const std::size_t uiRun = uiRunLength(uiRows, iJobs);
        const std::size_t uiWindow = 3 * uiRun * static_cast<std::size_t>(iJobs) + 4;

        while (m_uiPrinted < uiRows) {
            if (iStopSignal != 0) m_bStopping = true;
            if (!m_bStopping) {
                for (std::size_t i = 0; i < m_vWorkers.size(); ++i) {
                    WORKER& stWorker = m_vWorkers[i];
                    bool bEnded = false;
                    while (stWorker.dRows.size() <= uiRun) {
                        // A row to do again goes alone; others in runs.
                        std::uint64_t auiRun[2] = {0, 0};
                        if (!m_dRedo.empty()) {
                            auiRun[0] = m_dRedo.front();
                            auiRun[1] = 1;
                        } else if (m_uiNext < uiRows && m_uiNext < m_uiPrinted + uiWindow) {
                            auiRun[0] = m_uiNext;
                            auiRun[1] = std::min({uiRun, uiRows - m_uiNext, m_uiPrinted + uiWindow - m_uiNext});
                        } else {
                            break;
                        }
                        if (!bSendAll(stWorker.iChannel, reinterpret_cast<const char*>(auiRun), sizeof auiRun)) {
                            bEnded = true;
                            break;
                        }
                        if (!m_dRedo.empty())
                            m_dRedo.pop_front();
                        else
                            m_uiNext += auiRun[1];
                        for (std::uint64_t uiRow = auiRun[0]; uiRow < auiRun[0] + auiRun[1]; ++uiRow)
                            stWorker.dRows.push_back(static_cast<std::size_t>(uiRow));
                    }
                    if (!bEnded) continue;
                    // It has ended: another takes its place.
                    vWorkerEnded(i);
                    iStartWorker(pbWorker);
                    if (*pbWorker) return m_iWorkerStatus;
                    break;
                }
            }
            vPrintReadyRows();
            vDrawProgress(false);
            if (m_uiPrinted >= uiRows) break;
            bool bBusy = false;
            for (const WORKER& stWorker : m_vWorkers) bBusy = bBusy || !stWorker.dRows.empty();
            if (!bBusy && (m_bStopping || m_vWorkers.empty())) break;
            if (!bBusy) continue;
            vWaitForResults(pbWorker);
            if (*pbWorker) return m_iWorkerStatus;
        }
        vPrintReadyRows();
        vDrawProgress(true);
        return iFinish(uiRows);
    }

private:
    BATCH_RUN* m_pstRun;
    bool m_bProgress;
    sigset_t m_setUnblocked;
    std::vector<WORKER> m_vWorkers;
    std::map<std::size_t, ROW_RESULT> m_mDone;  // finished rows not yet printed
    std::deque<std::size_t> m_dRedo;             // rows to hand out again (their worker ended)
    std::size_t m_uiNext = 0;      // the next row to hand out
    std::size_t m_uiPrinted = 0;   // rows printed (a prefix of the table)
    std::size_t m_uiMade = 0;
    std::size_t m_uiFailed = 0;
    bool m_bStopping = false;
    bool m_bWorkerTrouble = false;
    int m_iForkErr = 0;
    int m_iWorkerStatus = 0;
    double m_dStart = 0;
    double m_dLastDraw = -1;
    bool m_bProgressShown = false;
    bool m_bStdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
    std::string m_sProgress;  // the progress line as last drawn

    int iStartWorker(bool* pbWorker) {
        int aiFd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFd) != 0) {
            m_iForkErr = errno;
            return 0;
        }
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            m_iForkErr = errno;
            close(aiFd[0]);
            close(aiFd[1]);
            return 0;
        }
        if (pid == 0) {
            // Only its own channel stays open, so that every other worker
            // sees the parent's end of its channel close when the parent
            // closes it or ends.
            close(aiFd[0]);
            for (WORKER& stWorker : m_vWorkers) close(stWorker.iChannel);
            m_vWorkers.clear();
            m_mDone.clear();
            // Stopping is the parent's decision: a worker finishes the row
            // it has and ends when its channel closes, so that no row is
            // left half done, whoever receives the signal.
            signal(SIGINT, SIG_IGN);
            signal(SIGTERM, SIG_IGN);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            sigprocmask(SIG_UNBLOCK, &set, nullptr);
            *pbWorker = true;
            m_iWorkerStatus = iWorkerMain(*m_pstRun, aiFd[1]);
            close(aiFd[1]);
            return m_iWorkerStatus;
        }
        close(aiFd[1]);
        fcntl(aiFd[0], F_SETFL, fcntl(aiFd[0], F_GETFL) | O_NONBLOCK);
        WORKER stWorker;
        stWorker.pid = pid;
        stWorker.iChannel = aiFd[0];
        m_vWorkers.push_back(std::move(stWorker));
        return 0;
    }

    // Waits for results (or a signal, or the progress line's next redraw)
    // and takes them in. A worker that ended is replaced while rows are
    // left; in the replacement's process this returns with *pbWorker set,
    // once that worker has finished.
    void vWaitForResults(bool* pbWorker) {
        std::vector<pollfd> vPoll;
        for (const WORKER& stWorker : m_vWorkers) vPoll.push_back(pollfd{stWorker.iChannel, POLLIN, 0});
        timespec tsWait{0, 200 * 1000 * 1000};
        const int iReady = ppoll(vPoll.data(), vPoll.size(), m_bProgress ? &tsWait : nullptr, &m_setUnblocked);
        if (iReady <= 0) return;
        std::vector<std::size_t> vGone;
        for (std::size_t i = 0; i < vPoll.size(); ++i) {
            if (vPoll[i].revents == 0) continue;
            if (!bReceive(&m_vWorkers[i])) vGone.push_back(i);
        }
        for (auto it = vGone.rbegin(); it != vGone.rend(); ++it) {
            vWorkerEnded(*it);
            if (!m_bStopping && m_uiNext < m_pstRun->stRows.uiCount()) {
                iStartWorker(pbWorker);
                if (*pbWorker) return;
            }
        }
    }

    // Reads what the worker sent; false when its channel closed.
    bool bReceive(WORKER* pstWorker) {
        char acBuf[64 * 1024];
        for (;;) {
            const ssize_t iGot = recv(pstWorker->iChannel, acBuf, sizeof acBuf, 0);
            if (iGot > 0) {
                pstWorker->sInbox.append(acBuf, static_cast<std::size_t>(iGot));
                if (static_cast<std::size_t>(iGot) < sizeof acBuf) break;  // all there is for now
                continue;
            }
            if (iGot < 0 && errno == EINTR) continue;
            if (iGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            vTakeResults(pstWorker);
            return false;
        }
        vTakeResults(pstWorker);
        return true;
    }

    void vTakeResults(WORKER* pstWorker) {
        std::string& sIn = pstWorker->sInbox;
        std::size_t uiAt = 0;
        while (sIn.size() - uiAt >= RESULT_HEADER_LEN) {
            std::uint64_t uiRow = 0;
            std::uint32_t uiResult = 0, uiLen = 0;
            std::memcpy(&uiRow, sIn.data() + uiAt, 8);
            std::memcpy(&uiResult, sIn.data() + uiAt + 8, 4);
            std::memcpy(&uiLen, sIn.data() + uiAt + 12, 4);
            if (sIn.size() - uiAt - RESULT_HEADER_LEN < uiLen) break;
            if (!pstWorker->dRows.empty() && uiRow == pstWorker->dRows.front()) {
                ROW_RESULT& stResult = m_mDone[uiRow];
                stResult.bMade = uiResult == 0;
                stResult.sOutput.assign(sIn, uiAt + RESULT_HEADER_LEN, uiLen);
                pstWorker->dRows.pop_front();
            }
            uiAt += RESULT_HEADER_LEN + uiLen;
        }
        sIn.erase(0, uiAt);
    }

    // A worker's channel closed: it ended. The first row it had not answered
    // fails (it may have been working on it); its other rows go to another
    // worker (one it had made but not yet reported is simply made again).
    void vWorkerEnded(std::size_t uiIndex) {
        WORKER stWorker = std::move(m_vWorkers[uiIndex]);
        m_vWorkers.erase(m_vWorkers.begin() + static_cast<long>(uiIndex));
        close(stWorker.iChannel);
        const std::string sHow = sReap(stWorker.pid);
        if (!stWorker.dRows.empty()) {
            m_dRedo.insert(m_dRedo.end(), stWorker.dRows.begin() + 1, stWorker.dRows.end());
            std::sort(m_dRedo.begin(), m_dRedo.end());
            ROW_RESULT& stResult = m_mDone[stWorker.dRows.front()];
            stResult.bMade = false;
            const std::string sLine = "The worker process for this row ended unexpectedly (" + sHow + ")\n";
            stResult.sOutput.push_back(2);
            stResult.sOutput.append(4, '\0');
            vPutLength(&stResult.sOutput, 1, static_cast<std::uint32_t>(sLine.size()));
            stResult.sOutput += sLine;
        }
    }

    // Waits for the worker; a description of how it ended when that was not
    // a normal end, which makes the run fail.
    std::string sReap(pid_t pid) {
        int iStatus = 0;
        while (waitpid(pid, &iStatus, 0) < 0) {
            if (errno != EINTR) return "not seen";
        }
        if (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) return "exit status 0";
        m_bWorkerTrouble = true;
        char ac[64];
        if (WIFSIGNALED(iStatus))
            std::snprintf(ac, sizeof ac, "signal %d", WTERMSIG(iStatus));
        else
            std::snprintf(ac, sizeof ac, "exit status %d", WEXITSTATUS(iStatus));
        return ac;
    }

    void vClearProgress() {
        if (m_bProgressShown) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            m_bProgressShown = false;
        }
    }

    // Shows the progress line again as it was, below lines just printed.
    void vRestoreProgress() {
        if (m_bProgress && !m_bProgressShown && !m_sProgress.empty()) {
            std::fputs(m_sProgress.c_str(), stderr);
            std::fflush(stderr);
            m_bProgressShown = true;
        }
    }

    void vDrawProgress(bool bFinal) {
        if (!m_bProgress) return;
        if (bFinal) {
            vClearProgress();
            return;
        }
        const double dNowS = dNow();
        if (m_dLastDraw >= 0 && dNowS - m_dLastDraw < 0.2) return;
        m_dLastDraw = dNowS;
        const std::size_t uiRows = m_pstRun->stRows.uiCount();
        const double dElapsed = dNowS - m_dStart;
        const double dRate = dElapsed > 0 ? static_cast<double>(m_uiPrinted) / dElapsed : 0;
        std::string sLeft = "--:--";
        if (dRate > 0) sLeft = sDuration(static_cast<double>(uiRows - m_uiPrinted) / dRate);
        char acLine[128];
        std::snprintf(acLine, sizeof acLine, "%zu/%zu phones, %.0f/s, %s left", m_uiPrinted, uiRows, dRate,
                      sLeft.c_str());
        m_sProgress = std::string("\r\033[K") + acLine;
        m_bProgressShown = false;
        vRestoreProgress();
    }

    void vPrintRow(std::size_t uiRow, const ROW_RESULT& stResult) {
        const ROWS& stRows = m_pstRun->stRows;
        char acHeader[64];
        std::snprintf(acHeader, sizeof acHeader, "Table line %ld, output file '", stRows.vLines[uiRow]);
        const std::string sHeader = std::string(acHeader) + stRows.pcCell(uiRow, m_pstRun->uiOutputColumn) + "':\n";
        bool abHeaderShown[3] = {false, false, false};
        const std::string& s = stResult.sOutput;
        for (std::size_t uiAt = 0; uiAt + CHUNK_HEADER_LEN <= s.size();) {
            const int iStream = s[uiAt] == 1 ? 1 : 2;
            const std::uint32_t uiLen = uiGetLength(s.data() + uiAt + 1);
            std::FILE* fp = iStream == 1 ? stdout : stderr;
            if (!abHeaderShown[iStream]) {
                std::fputs(sHeader.c_str(), fp);
                abHeaderShown[iStream] = true;
            }
            std::fwrite(s.data() + uiAt + CHUNK_HEADER_LEN, 1, std::min<std::size_t>(uiLen, s.size() - uiAt - CHUNK_HEADER_LEN), fp);
            std::fflush(fp);
            uiAt += CHUNK_HEADER_LEN + uiLen;
        }
        if (!stResult.bMade && !abHeaderShown[2]) {
            std::fputs(sHeader.c_str(), stderr);
            std::fflush(stderr);
        }
    }

    // True when the row prints something to the terminal that shows the
    // progress line.
    bool bReachesTerminal(const ROW_RESULT& stResult) const {
        if (!stResult.bMade) return true;
        const std::string& s = stResult.sOutput;
        for (std::size_t uiAt = 0; uiAt + CHUNK_HEADER_LEN <= s.size();
             uiAt += CHUNK_HEADER_LEN + uiGetLength(s.data() + uiAt + 1)) {
            if (s[uiAt] != 1 || m_bStdoutIsTerminal) return true;
        }
        return false;
    }

    void vPrintReadyRows() {
        for (auto it = m_mDone.find(m_uiPrinted); it != m_mDone.end(); it = m_mDone.find(m_uiPrinted)) {
            if (bReachesTerminal(it->second)) vClearProgress();
            vPrintRow(m_uiPrinted, it->second);
            if (it->second.bMade)
                ++m_uiMade;
            else
                ++m_uiFailed;
            m_mDone.erase(it);
            ++m_uiPrinted;
        }
        if (m_uiPrinted < m_pstRun->stRows.uiCount()) vRestoreProgress();
    }

    int iFinish(std::size_t uiRows) {
        for (WORKER& stWorker : m_vWorkers) close(stWorker.iChannel);
        for (WORKER& stWorker : m_vWorkers) {
            const std::string sHow = sReap(stWorker.pid);
            if (sHow != "exit status 0")
                std::fprintf(stderr, "A worker process ended unexpectedly (%s)\n", sHow.c_str());
        }
        m_vWorkers.clear();
        // After a stop, rows done behind one that was not are printed too.
        for (const auto& stDone : m_mDone) {
            vPrintRow(stDone.first, stDone.second);
            ++(stDone.second.bMade ? m_uiMade : m_uiFailed);
        }
        m_mDone.clear();
        const std::size_t uiNotDone = uiRows - m_uiMade - m_uiFailed;
        const bool bAllMade = m_uiFailed == 0 && uiNotDone == 0;
        if (!bSilent || uiNotDone > 0) {
            std::FILE* fp = bAllMade ? stdout : stderr;
            std::fprintf(fp, "Profiles generated: %zu, rows failed: %zu", m_uiMade, m_uiFailed);
            if (uiNotDone > 0)
                std::fprintf(fp, ", rows not done: %zu (stopped by %s)", uiNotDone,
                             iStopSignal == SIGTERM ? "SIGTERM" : iStopSignal == SIGINT ? "SIGINT" : "an error");
            std::fputs("\n", fp);
        }
        return bAllMade && !m_bWorkerTrouble ? 0 : 1;
    }
};

int iBatch(int argc, char* argv[]) {
    BATCH_RUN stRun;
    const KEY_WIPE_GUARD wipeKey{&stRun};
    const CMDLINE eCmd = eReadCommandLine(argc, argv, &stRun);
    if (eCmd != CMDLINE::RUN) return eCmd == CMDLINE::EXIT_OK ? 0 : 1;
    // The XML library never reads the key file or the password file, as in
    // the generator (a schema or an entity could name them).
    vProtectSecretFiles(fpKey.get(), !fpKey && !bDontEncryptOutputFile ? "key" : nullptr);

    if (!bReadWholeFile(stRun.pcTemplateName, &stRun.sTemplate)) return 1;
    std::string sTableText;
    if (!bReadWholeFile(stRun.pcTableName, &sTableText)) return 1;
    std::string sError;
    if (iParseDeviceTable(&sTableText, &stRun.stRows, &sError) != 0) {
        std::fprintf(stderr, "Device table '%s', %s\n", stRun.pcTableName, sError.c_str());
        return 1;
    }

    XmlDocPtr xTemplate;
    if (!bCheckTemplateAndColumns(&stRun, &xTemplate)) return 1;
    if (!bDontValidate && iCompileDocSchema(xTemplate.get(), &stRun.xSchema) != 0) return 1;
    // VELMORA_BATCH_ROWS=parse: every row's document is parsed from its
    // text (for comparing the two ways).
    const char* pcRows = std::getenv("VELMORA_BATCH_ROWS");
    if (stRun.bTreeRows && (pcRows == nullptr || std::strcmp(pcRows, "parse") != 0))
        stRun.xTemplate = std::move(xTemplate);
    xTemplate.reset();
    if (!bDontEncryptOutputFile && !bLoadKeySchedule(&stRun)) return 1;
    if (!bCheckOutputs(&stRun)) return 1;

    stRun.iUmask = umask(0);
    umask(stRun.iUmask);

    // Stop signals are taken only where the parent waits for results, so a
    // signal never cuts into the printing of a row.
    vSetStopHandlers();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigset_t setOld;
    sigprocmask(SIG_BLOCK, &set, &setOld);

    // What the checks freed goes back to the system before the workers
    // start, rather than being copied into each of them.
    malloc_trim(0);
    const bool bProgress = !bSilent && isatty(STDERR_FILENO) == 1;
    bool bWorker = false;
    int iRes = 0;
    {
        Fleet fleet(&stRun, bProgress);
        iRes = fleet.iRun(&bWorker);
    }
    if (!bWorker) sigprocmask(SIG_SETMASK, &setOld, nullptr);
    return iRes;
}

void vResetSettings() {
    bSilent = 0;
    bDontEncryptOutputFile = 0;
    bDontConvertToBinary = 0;
    bDontValidate = 0;
    fpKey.reset();
    fpTmp.reset();
    fpOut.reset();
}

}  // namespace

int iProfileBatchMain(int argc, char* argv[]) {
    vResetSettings();
    vRestrictXmlToLocalFiles();
    int iRes = 1;
    try {
        iRes = iBatch(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("Fatal error: out of memory\n", stderr);
        iRes = 1;
    }
    vResetSettings();
    return iRes;
}
