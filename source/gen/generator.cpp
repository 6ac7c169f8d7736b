// The profile generator's run: command line, streams, the stages in order,
// and the exit status. Also the schema validation and the document walk.

#include "gen/generator.h"
#include "profile/stage_settings.h"
#include "profile/copy.h"
#include "profile/validation.h"
#include "profile/conversion.h"
#include "profile/protected_inputs.h"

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

#include "profile/latin1.h"
#include "crypto/key_file.h"
#include "crypto/profile_cipher.h"
#include "common/secret_memory.h"
#include "crypto/key_check.h"
#include "common/option_words.h"
#include "profile/record_encoder.h"
#include "common/compressed.h"
#include "xml/xml_guard.h"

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
    WipeOnExit wipe{&cx, sizeof cx};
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
