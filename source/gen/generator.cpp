// The profile generator's run: command line, streams, the stages in order,
// and the exit status. Also the schema validation and the document walk.

#include "gen/generator.h"
#include "profile/stage_settings.h"
#include "common/message_sink.h"
#include "profile/copy.h"
#include "profile/validation.h"
#include "profile/conversion.h"
#include "profile/protected_inputs.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "common/link_rule.h"
#include "common/option_words.h"
#include "profile/record_encoder.h"
#include "common/compressed.h"
#include "common/link_rule.h"
#include "common/shown_text.h"
#include "common/unique_fd.h"
#include "xml/xml_guard.h"

namespace {

// What the command line asks: the two paths, the switches, and the key file
// "-key" names (opened as the word is read).
struct GEN_OPTIONS {
    const char* pcInName = nullptr;
    const char* pcOutName = nullptr;
    bool bSilent = false;                 // "-s"
    bool bDontEncryptOutputFile = false;  // "-noencrypt"
    bool bDontConvertToBinary = false;    // "-noconvert"
    bool bDontValidate = false;           // "-novalidation"
    const char* pcKeyFileName = nullptr;  // "-key" (null: none was given)
    FilePtr fpKey;
};

// ---------------------------------------------------------------------------
// Banner and usage

const char sSignonDeli[] =
    "----------------------------------------------------------------------";
const char sSignonBody[] =
    " velmora_profile_gen - provisioning profiles for Velmora VoIP desk phones\n"
    " Copyright (c) 2009-2015 Velmora. All rights reserved.\n"
    " Licensed to Velmora service providers only.\n";

void vPrintBanner(MESSAGE_SINK& sink, MESSAGE_STREAM eStream, const char* sVersion) {
    sink.vPrint(eStream, "%s\n%s\n%s\n%s\n", sSignonDeli, sSignonBody, sVersion, sSignonDeli);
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

std::string sFileDesc(const char* pcPath) {
    return "file " + sQuotedText(pcPath);
}

// The output must not be a file the run reads, whose content its emptying
// would destroy: looked at by name before it is opened (the input
// document, the key file, the password file). 0 when it is none of them (or
// does not exist yet), -1 after the message.
int iCheckOutputName(MESSAGE_SINK& sink, const char* pcOutName, const struct stat* pstIn) {
    struct stat st {};
    if (stat(pcOutName, &st) != 0) return 0;
    const char* pcWhat = pcSecretFileKind(st);
    if (pstIn != nullptr && st.st_dev == pstIn->st_dev && st.st_ino == pstIn->st_ino)
        pcWhat = "the input document";
    if (pcWhat == nullptr) return 0;
    sink.vErr("Refused to overwrite '%s': it is %s\n", pcOutName, pcWhat);
    return -1;
}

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
bool bCheckKeyFirst(MESSAGE_SINK& sink, STAGE_SETTINGS* pstSettings, const char* pcKeyFileName, CHECKED_KEY* pstKey) {
    if (pstSettings->bDontEncryptOutputFile) return true;
    KEY_REQUEST stRequest;
    stRequest.pcKeyName = pcKeyFileName != nullptr ? pcKeyFileName : "key";
    stRequest.bOnlyWhenExpected = true;
    stRequest.pcxEncrypt = &pstKey->cx;
    return bLoadProgramKey(sink, pstSettings->fpKey.get(), stRequest, &pstKey->bLoaded);
}

// The encryption stage under a key checked before the output was opened.
int iEncryptChecked(const STAGE_SETTINGS& stSettings, MESSAGE_SINK& sink, const CHECKED_KEY& stKey) {
    const long iPaddedLen = iPadForEncryption(sink, stSettings.fpTmp.get());
    if (iPaddedLen < 0) return -1;
    return iEncryptPadded(sink, stSettings.fpTmp.get(), iPaddedLen, stSettings.fpOut.get(), &stKey.cx);
}

// Reads the command line into *pstOptions. Option words follow the two
// paths. The word after "-key" names the key file and is then looked at as
// an option word in its own turn. False after the usage or a message.
bool bReadCommandLine(MESSAGE_SINK& sink, int argc, char* argv[], const char* sVersion, GEN_OPTIONS* pstOptions) {
    if (argc <= 2) {
        vPrintBanner(sink, MESSAGE_STREAM::ERR, sVersion);
        sink.vErr("Usage: %s [xml]InputFile binOutputFile [-s] [-noencrypt] [-noconvert] "
                  "[-novalidation] [-key path/keyfile]\n",
                  argc > 0 && argv[0] != nullptr ? argv[0] : "velmora_profile_gen");
        sink.vErr("   -s = silent operation\n");
        return false;
    }
    pstOptions->pcInName = argv[1];
    pstOptions->pcOutName = argv[2];
    GEN_OPTIONS& st = *pstOptions;
    const std::vector<OPTION_WORD> vOptions = {
        {"-s", [&st](const char*) { st.bSilent = true; return true; }},
        {"-noencrypt", [&st](const char*) { st.bDontEncryptOutputFile = true; return true; }},
        {"-noconvert", [&st](const char*) { st.bDontConvertToBinary = true; return true; }},
        {"-novalidation", [&st](const char*) { st.bDontValidate = true; return true; }},
        {"-key",
         [&st, &sink](const char* pcNext) {
             st.pcKeyFileName = pcNext;
             return static_cast<bool>(st.fpKey = fpOpenKeyFile(sink, pcNext));
         }},
    };
    return bReadOptionWords(argc, argv, 3, vOptions);
}

// The stages' record of the run the options ask for.
void vTakeOptions(GEN_OPTIONS* pstOptions, STAGE_SETTINGS* pstSettings) {
    pstSettings->bSilent = pstOptions->bSilent;
    pstSettings->bDontEncryptOutputFile = pstOptions->bDontEncryptOutputFile;
    pstSettings->bDontConvertToBinary = pstOptions->bDontConvertToBinary;
    pstSettings->bDontValidate = pstOptions->bDontValidate;
    pstSettings->fpKey = std::move(pstOptions->fpKey);
}

}  // namespace

// The run

namespace {

// What the XML library read for the run, so that the output is never one
// of those files; and, while the output's stream is closed, a descriptor of
// the same file, by which a close that fails can still empty it.
struct GEN_OUTPUT {
    LOADED_FILES vReadFiles;    // every file the loader opened in the run
    LOADED_FILES vSchemaFiles;  // those the schema compile opened, the schema first
    bool bRefused = false;      // the output was refused as one of them (the message is out)
    UNIQUE_FD fdClosing;
};

// Opens the output for writing, creating it (mode 0666 less the umask) when
// it is not there, without emptying it: what it holds is only destroyed once
// it is known not to be a file the run reads. A symbolic link on its path is
// followed only under the link rule (common/link_rule.h). The stream in
// *pfpOut. False after the message.
bool bOpenGeneratorOutput(MESSAGE_SINK& sink, const char* pcOutName, FilePtr* pfpOut) {
    UNIQUE_FD fdOut;
    if (!bOpenOutputUnderLinkRule(sink, pcOutName, 0666, &fdOut)) return false;
    pfpOut->reset(fdopen(fdOut.get(), "wb"));
    if (!*pfpOut) {
        sink.vErr("Couldn't open file '%s'\n", pcOutName);
        return false;
    }
    fdOut.release();  // the stream's now
    return true;
}

// What the output (open as iOutFd) is among the files the XML library read
// for the run: "the schema", "a file the schema reads", "a file the input
// document reads", or null when it is none of them.
const char* pcReadFileKind(const GEN_OUTPUT& stOutput, int iOutFd) {
    struct stat st {};
    if (fstat(iOutFd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    if (const LOADED_FILE* pstFile = pstLoadedFileAt(stOutput.vSchemaFiles, st))
        return pstFile == &stOutput.vSchemaFiles.front() ? "the schema" : "a file the schema reads";
    return pstLoadedFileAt(stOutput.vReadFiles, st) != nullptr ? "a file the input document reads" : nullptr;
}

// False, after the message (once), when the output is a file the XML
// library read for the run (a schema, a file a schema or the document
// reads): it is neither written nor emptied, and keeps its content.
bool bOutputIsNoReadFile(MESSAGE_SINK& sink, GEN_OUTPUT* pstOutput, std::FILE* fpOut, const char* pcOutName) {
    if (pstOutput->bRefused) return false;
    const char* pcWhat = pcReadFileKind(*pstOutput, fileno(fpOut));
    if (pcWhat == nullptr) return true;
    sink.vErr("Refused to overwrite '%s': it is %s\n", pcOutName, pcWhat);
    pstOutput->bRefused = true;
    return false;
}

// Empties the output through a descriptor of it (never by its name again,
// which may lead elsewhere by now). What is not a regular file, a device or
// a pipe, is left: it holds nothing of the run. 0, or the error number.
int iEmptyOutput(int iOutFd) {
    struct stat st {};
    if (fstat(iOutFd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return 0;
    return ftruncate(iOutFd, 0) == 0 ? 0 : errno;
}

// Flushes and closes the output; true when every byte reached the file. A
// flush that fails leaves the stream open; a close that fails leaves a
// descriptor of the file in stOutput.fdClosing. The temporary stream is
// closed first: it is no longer needed, and its descriptor is free for
// that copy.
bool bCloseOutput(STAGE_SETTINGS* pstSettings, MESSAGE_SINK& sink, const char* pcOutName, GEN_OUTPUT* pstOutput) {
    std::FILE* fpOut = pstSettings->fpOut.get();
    int iErr = 0;
    if (std::fflush(fpOut) != 0 || std::ferror(fpOut)) iErr = errno != 0 ? errno : EIO;
    if (iErr == 0) {
        pstSettings->fpTmp.reset();
        pstOutput->fdClosing.reset(fcntl(fileno(fpOut), F_DUPFD_CLOEXEC, 0));
        if (std::fclose(pstSettings->fpOut.release()) != 0) iErr = errno;
    }
    if (iErr != 0) {
        sink.vErr("Couldn't write file '%s': %s\n", pcOutName, std::strerror(iErr));
        return false;
    }
    pstOutput->fdClosing.reset();
    return true;
}

// After a failure: the output emptied (unless bMayEmpty is false: it is a
// file the run read), whatever the stream still held dropped, and closed.
void vEmptyFailedOutput(STAGE_SETTINGS* pstSettings, GEN_OUTPUT* pstOutput, bool bMayEmpty) {
    std::FILE* fpOut = pstSettings->fpOut.get();
    if (fpOut != nullptr) {
        __fpurge(fpOut);
        if (bMayEmpty) iEmptyOutput(fileno(fpOut));
        pstSettings->fpOut.reset();
    } else if (bMayEmpty && pstOutput->fdClosing.bValid()) {
        iEmptyOutput(pstOutput->fdClosing.get());
    }
    pstOutput->fdClosing.reset();
}

// Opens the input, the output and the temporary stream: the input in
// *pfpIn, the others in *pstSettings. False after the message.
bool bOpenRunStreams(const GEN_OPTIONS& stOptions, STAGE_SETTINGS* pstSettings, MESSAGE_SINK& sink, FilePtr* pfpIn) {
    const char* pcInName = stOptions.pcInName;
    const char* pcOutName = stOptions.pcOutName;
    pfpIn->reset(std::fopen(pcInName, "r"));
    if (!*pfpIn) {
        sink.vErr("Couldn't open file '%s'\n", pcInName);
        return false;
    }
    // Never parsed, copied or encrypted: the secrets, and the kernel's
    // files (the environment may hold the password).
    if (!bMayReadNamedInput(fileno(pfpIn->get()), pcInName)) return false;
    struct stat stIn {};
    const bool bInputKnown = fstat(fileno(pfpIn->get()), &stIn) == 0;
    if (iCheckOutputName(sink, pcOutName, bInputKnown ? &stIn : nullptr) != 0) return false;
    if (!bOpenGeneratorOutput(sink, pcOutName, &pstSettings->fpOut)) return false;
    pstSettings->fpTmp.reset(std::tmpfile());
    if (!pstSettings->fpTmp) {
        sink.vErr("Couldn't open temp file\n");
        return false;
    }
    return true;
}

// The validation and the conversion (or the copy that stands in for it)
// into the temporary stream: 0, or 1 after the messages.
//
// The document is read from the stream opened before, never again by its
// path, so that a pipe or /dev/stdin works and the tree converted is the
// tree validated. A regular file is parsed a second time for the
// conversion only where the validation's parse reported something (the
// reports then come again, as for any parse of the document); otherwise
// the validation hands its tree over. An input that gives its content
// only once is parsed once, and for "-noconvert" its bytes are kept as
// they are read. The tree is released when the run ends (*pxValidatedDoc):
// released before the encryption, its many small blocks would all be swept
// by the allocator (malloc_consolidate) at the encryption's first buffer.
//
// Once the schema is compiled, before the document is checked against it,
// an output that is the schema or a file it reads ends the run (*pstOutput).
int iMakeIntermediate(const STAGE_SETTINGS& stSettings, MESSAGE_SINK& sink, std::FILE* fpIn, const char* pcInName,
                      XmlDocPtr* pxValidatedDoc, GEN_OUTPUT* pstOutput, const char* pcOutName) {
    const bool bRegularInput = bIsRegularFile(fpIn);
    std::string sInputCopy;
    if (!stSettings.bDontValidate) {
        bool bSilentParse = false;
        std::string* psCopy = stSettings.bDontConvertToBinary && !bRegularInput ? &sInputCopy : nullptr;
        const auto fnSchemaCompiled = [&] {
            return bOutputIsNoReadFile(sink, pstOutput, stSettings.fpOut.get(), pcOutName);
        };
        if (iValidateDoc(stSettings, sink, fpIn, pcInName, pxValidatedDoc, &bSilentParse, psCopy,
                         &pstOutput->vSchemaFiles, fnSchemaCompiled) != 0)
            return 1;
        if (stSettings.bDontConvertToBinary || (bRegularInput && !bSilentParse)) pxValidatedDoc->reset();
    }
    if (stSettings.bDontConvertToBinary) {
        // An input read once already is copied from what was kept of it
        // (all of it: its parse succeeded).
        const bool bFromCopy = !stSettings.bDontValidate && !bRegularInput;
        const FilePtr fpCopy(bFromCopy ? fmemopen(&sInputCopy[0], sInputCopy.size(), "rb") : nullptr);
        std::FILE* fpFrom = bFromCopy ? fpCopy.get() : fpIn;
        if (fpFrom == nullptr || iCopyFile(fpFrom, stSettings.fpTmp.get()) != 0) {
            const int iErr = errno;
            vReportCopyFailure(sink, fpFrom != nullptr ? fpFrom : fpIn, sFileDesc(pcInName), "temp file", iErr);
            return 1;
        }
        return 0;
    }
    const int iRes = *pxValidatedDoc ? iConvertDoc(stSettings, sink, pxValidatedDoc->get())
                                     : iParseDoc(stSettings, sink, fpIn, pcInName);
    return iRes != 0 ? 1 : 0;
}

// The encryption (or the copy that stands in for it) into the output: 0, or
// 1 after the messages.
int iMakeOutput(STAGE_SETTINGS* pstSettings, MESSAGE_SINK& sink, const char* pcOutName,
                const CHECKED_KEY& stCheckedKey) {
    STAGE_SETTINGS& st = *pstSettings;
    if (st.bDontEncryptOutputFile) {
        if (iCopyFile(st.fpTmp.get(), st.fpOut.get()) != 0) {
            const int iErr = errno;
            vReportCopyFailure(sink, st.fpTmp.get(), "temp file", sFileDesc(pcOutName), iErr);
            return 1;
        }
        return 0;
    }
    if (stCheckedKey.bLoaded) return iEncryptChecked(st, sink, stCheckedKey) != 0 ? 1 : 0;
    if (!st.fpKey) {
        st.fpKey = fpOpenDefaultKeyFile(sink);
        if (!st.fpKey) return -1;  // as before: ends the run, the output left empty
    }
    return iEncrypt(sink, st.fpTmp.get(), st.fpOut.get(), st.fpKey.get()) != 0 ? 1 : 0;
}

}  // namespace

int iProfileGenMain(int argc, char* argv[], const char* sVersion) {
    MESSAGE_SINK& sink = stdSink();
    XML_SCOPE stScope(sink);
    GEN_OUTPUT stOutput;
    stScope.pvLoadedFiles = &stOutput.vReadFiles;
    vRestrictXmlToLocalFiles();

    GEN_OPTIONS stOptions;
    if (!bReadCommandLine(sink, argc, argv, sVersion, &stOptions)) return 1;
    STAGE_SETTINGS stSettings;
    vTakeOptions(&stOptions, &stSettings);

    // The key file this run uses (the default one only when the run will
    // encrypt) and the password file are never read by the XML library.
    vProtectSecretFiles(stSettings.fpKey.get(),
                        !stSettings.fpKey && !stSettings.bDontEncryptOutputFile ? "key" : nullptr);
    CHECKED_KEY stCheckedKey;
    if (!bCheckKeyFirst(sink, &stSettings, stOptions.pcKeyFileName, &stCheckedKey)) return 1;

    if (!stSettings.bSilent) vPrintBanner(sink, MESSAGE_STREAM::OUT, sVersion);

    const char* pcOutName = stOptions.pcOutName;
    FilePtr fpIn;
    const bool bOpened = bOpenRunStreams(stOptions, &stSettings, sink, &fpIn);
    if (!stSettings.fpOut) return 1;  // stopped before the output was opened: it is as it was

    XmlDocPtr xValidatedDoc;
    int iRet = bOpened ? iMakeIntermediate(stSettings, sink, fpIn.get(), stOptions.pcInName, &xValidatedDoc,
                                           &stOutput, pcOutName)
                       : 1;
    // The output is emptied just before the profile is written: never when
    // it is a file the run read (the conversion's parse may have read more).
    const bool bMayEmpty = bOutputIsNoReadFile(sink, &stOutput, stSettings.fpOut.get(), pcOutName);
    if (iRet == 0 && !bMayEmpty) iRet = 1;
    if (iRet == 0) {
        const int iErr = iEmptyOutput(fileno(stSettings.fpOut.get()));
        if (iErr != 0) {
            sink.vErr("Couldn't write file '%s': %s\n", pcOutName, std::strerror(iErr));
            iRet = 1;
        }
    }
    if (iRet == 0) iRet = iMakeOutput(&stSettings, sink, pcOutName, stCheckedKey);

    // Success is only reported once the output is completely on file.
    if (iRet == 0 && !bCloseOutput(&stSettings, sink, pcOutName, &stOutput)) iRet = 1;

    if (iRet != 0) {
        // A failed run leaves the output empty, through what was opened.
        vEmptyFailedOutput(&stSettings, &stOutput, bMayEmpty);
        return 1;
    }
    if (!stSettings.bSilent) sink.vOut("Output file '%s' was successfully generated.\n", pcOutName);
    return 0;
}
