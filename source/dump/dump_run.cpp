// The profile dump's run: command line, reading and decrypting the profile,
// decoding it, and writing the result.

#include "dump/dump_run.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "profile/record_decoder.h"
#include "dump/document_writer.h"
#include "profile/listing.h"
#include "crypto/key_file.h"
#include "crypto/key_sizes.h"
#include "common/secret_memory.h"
#include "crypto/key_check.h"
#include "common/option_words.h"
#include "common/owned.h"
#include "common/message_sink.h"
#include "common/std_streams.h"
#include "profile/protected_inputs.h"
#include "xml/xml_guard.h"

namespace {

struct DUMP_OPTIONS {
    bool bNoEncrypt = false;  // "-noencrypt": the file is an unencrypted binary profile
    bool bXml = false;        // "-xml": a profile document instead of the listing
    FilePtr fpKey;            // "-key": the key file, opened at once
    const char* pcKeyName = nullptr;  // its name
};

// Reads the option words after the profile path, as the generator does:
// whole words without regard to case, unknown words ignored, and the word
// after "-key" both the key file's name and an option word in its own turn.
// False after a message when a "-key" file cannot be opened.
bool bReadOptions(MESSAGE_SINK& sink, int argc, char* argv[], DUMP_OPTIONS* pstOptions) {
    return bReadOptionWords(
        argc, argv, 2,
        {
            {"-noencrypt", [pstOptions](const char*) { pstOptions->bNoEncrypt = true; return true; }},
            {"-xml", [pstOptions](const char*) { pstOptions->bXml = true; return true; }},
            {"-key",
             [pstOptions, &sink](const char* pcNext) {
                 pstOptions->pcKeyName = pcNext;
                 return static_cast<bool>(pstOptions->fpKey = fpOpenKeyFile(sink, pcNext));
             }},
        });
}

// ---------------------------------------------------------------------------
// Reading

// The profile is read through a window that always holds the next record
// whole: at least MAX_RECORD_LEN decoded bytes from the next record on, or
// the rest of the profile. Memory stays the same whatever the profile's
// size, so no size is refused.
constexpr std::size_t READ_CHUNK_LEN = 64 * 1024;
constexpr std::size_t WINDOW_LEN = MAX_RECORD_LEN + READ_CHUNK_LEN;
static_assert(READ_CHUNK_LEN >= static_cast<std::size_t>(AES_BLOCK_LEN), "a full window has a record's bytes decrypted");

struct PROFILE_READER {
    MESSAGE_SINK* pstSink = nullptr;  // where the messages go
    std::FILE* fp = nullptr;
    const char* pcPath = nullptr;
    const aes_ctx* pcx = nullptr;  // an encrypted profile is decrypted under this
    std::string sKeyCheck;         // and this is its key's check value
    std::vector<BYTE> vWindow = std::vector<BYTE>(WINDOW_LEN);
    std::size_t uiStart = 0;   // the next record's tag
    std::size_t uiReady = 0;   // the end of the bytes ready to decode (decrypted when encrypted)
    std::size_t uiFilled = 0;  // the end of the bytes read
    std::size_t uiOffset = 0;  // the offset of vWindow[uiStart] in the profile
    std::size_t uiRead = 0;    // bytes read from the file so far
    bool bEnd = false;         // the file is read to its end
};

// Reads on unless the window holds MAX_RECORD_LEN bytes ready to decode from
// the next record on, or the file is read to its end. The bytes read are not
// yet decrypted; a window filled up leaves fewer than 16 of them, so that
// enough are ready once they are. False after a message.
bool bFillWindow(PROFILE_READER* pstIn) {
    if (pstIn->bEnd || pstIn->uiReady - pstIn->uiStart >= MAX_RECORD_LEN) return true;
    BYTE* pbWindow = pstIn->vWindow.data();
    std::memmove(pbWindow, pbWindow + pstIn->uiStart, pstIn->uiFilled - pstIn->uiStart);
    pstIn->uiReady -= pstIn->uiStart;
    pstIn->uiFilled -= pstIn->uiStart;
    pstIn->uiStart = 0;
    const std::size_t uiWanted = pstIn->vWindow.size() - pstIn->uiFilled;
    const std::size_t uiGot = std::fread(pbWindow + pstIn->uiFilled, 1, uiWanted, pstIn->fp);
    pstIn->uiFilled += uiGot;
    pstIn->uiRead += uiGot;
    if (uiGot < uiWanted) {
        if (std::ferror(pstIn->fp)) {
            pstIn->pstSink->vErr("Couldn't read file '%s': %s\n", pstIn->pcPath, std::strerror(errno));
            return false;
        }
        pstIn->bEnd = true;
    }
    return true;
}

bool bReportBlockSize(MESSAGE_SINK& sink, std::size_t uiSize) {
    sink.vErr("Malformed profile: its size of %zu bytes is not a whole number of "
              "16-byte blocks, as an encrypted profile's is\n",
              uiSize);
    return false;
}

// Makes the bytes read ready to decode: decrypts the whole blocks among them
// when the profile is encrypted. False after a message, also when the file
// ends in a part of a block.
bool bDecryptWindow(PROFILE_READER* pstIn) {
    if (pstIn->pcx == nullptr) {
        pstIn->uiReady = pstIn->uiFilled;
        return true;
    }
    for (; pstIn->uiFilled - pstIn->uiReady >= static_cast<std::size_t>(AES_BLOCK_LEN);
         pstIn->uiReady += AES_BLOCK_LEN) {
        BYTE* pbBlock = pstIn->vWindow.data() + pstIn->uiReady;
        if (aes_dec_blk(pbBlock, pbBlock, pstIn->pcx) != aes_good) {
            pstIn->pstSink->vErr("Fatal Error while decrypting file\n");
            return false;
        }
    }
    // Whole blocks are read as they come; a part of one is left only at the end.
    if (pstIn->bEnd && pstIn->uiReady != pstIn->uiFilled) return bReportBlockSize(*pstIn->pstSink, pstIn->uiRead);
    return true;
}

// The profile's size when it is known before it is read through: a regular
// file's, or that of a profile that the first window holds whole.
bool bKnownSize(const PROFILE_READER& stIn, std::size_t* puiSize) {
    if (stIn.bEnd) {
        *puiSize = stIn.uiRead;
        return true;
    }
    struct stat st;
    if (fstat(fileno(stIn.fp), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *puiSize = static_cast<std::size_t>(st.st_size);
    return true;
}

// The decryption key schedule, made from the key file's profile key; wiped
// when it goes, as is the key.
struct DECRYPTION {
    aes_ctx cx;
    WipeOnExit wipe{&cx, sizeof cx};
};

// The schedule, and the key's check value for the output, which is
// compared with VELMORA_KEY_CHECK_VALUE when that is set. False after a
// message.
bool bPrepareDecryption(MESSAGE_SINK& sink, std::FILE* fpKey, const char* pcKeyName, DECRYPTION* pstDecryption,
                        std::string* psKeyCheck) {
    KEY_CHECK_VALUE stCheck;
    KEY_REQUEST stRequest;
    stRequest.pcKeyName = pcKeyName;
    stRequest.pcxDecrypt = &pstDecryption->cx;
    stRequest.pstCheck = &stCheck;
    bool bLoaded = false;
    if (!bLoadProgramKey(sink, fpKey, stRequest, &bLoaded)) return false;
    *psKeyCheck = sFormatKeyCheckValue(stCheck);
    return true;
}

// ---------------------------------------------------------------------------
// Writing

// The output is held back while it is short: a profile whose listing or
// document stays within HOLD_LEN bytes (every profile a phone is given) is
// decoded whole before anything is written, so that a failure leaves the
// output empty. Longer output is written record by record as it is made.
constexpr std::size_t HOLD_LEN = 1u << 20;

struct PROFILE_WRITER {
    MESSAGE_SINK* pstSink = nullptr;  // where the messages go
    std::FILE* fp = nullptr;
    std::string sPending;   // made, not yet written
    bool bFlowing = false;  // output has been written: write each record as it comes
};

// Writes what is pending unless it is still held back; with bLast, all of it,
// and flushes. False after a message.
bool bWritePending(PROFILE_WRITER* pstOut, bool bLast) {
    if (!bLast && !pstOut->bFlowing && pstOut->sPending.size() <= HOLD_LEN) return true;
    pstOut->bFlowing = true;
    const std::string& s = pstOut->sPending;
    const bool bWritten = std::fwrite(s.data(), 1, s.size(), pstOut->fp) == s.size();
    pstOut->sPending.clear();
    if (bFlushStdout(*pstOut->pstSink, STDOUT_REASON::LAST_ERROR, bWritten, bLast, pstOut->fp)) return true;
    std::clearerr(pstOut->fp);
    return false;
}

// ---------------------------------------------------------------------------
// The run

// Reads, decrypts, decodes and writes, record by record. *psDocumentError
// keeps the first record that cannot be written as a document; the rest of
// the profile is then still decoded, without output, since a malformed
// profile is reported as that first. False after a message.
bool bDumpRecords(PROFILE_READER* pstIn, bool bXml, PROFILE_WRITER* pstOut) {
    std::string sError;
    std::string sDocumentError;
    std::size_t uiRecords = 0;
    const bool bEncrypted = pstIn->pcx != nullptr;
    const char* pcKeyCheck = bEncrypted ? pstIn->sKeyCheck.c_str() : nullptr;
    pstOut->sPending = bXml ? sDocumentHead(pcKeyCheck) : sListingHeader(pcKeyCheck);
    for (;;) {
        if (!bFillWindow(pstIn) || !bDecryptWindow(pstIn)) return false;
        DECODED_RECORD td;
        const int iRes = iDecodeRecord(pstIn->vWindow.data() + pstIn->uiStart, pstIn->uiReady - pstIn->uiStart,
                                       pstIn->uiOffset, bEncrypted, &td, &sError);
        if (iRes < 0) {
            // Decrypted under a key other than its own, a profile is noise.
            pstOut->pstSink->vErr("%s%s\n", sError.c_str(),
                                  bEncrypted ? " (a wrong key file or password also gives this)" : "");
            return false;
        }
        if (iRes == 0) break;
        pstIn->uiStart += td.uiLen;
        pstIn->uiOffset += td.uiLen;
        ++uiRecords;
        if (!sDocumentError.empty()) continue;
        const int iFormatted = bXml ? iFormatDocumentRecord(td, &pstOut->sPending, &sError)
                                    : iFormatListingRecord(td, &pstOut->sPending, &sError);
        if (iFormatted != 0) {
            sDocumentError = sError;
        } else if (!bWritePending(pstOut, false)) {
            return false;
        }
    }
    if (!sDocumentError.empty()) {
        pstOut->pstSink->vErr("%s\n", sDocumentError.c_str());
        return false;
    }
    pstOut->sPending += bXml ? sDocumentTail() : sListingFooter(uiRecords, pstIn->uiOffset, pstIn->uiRead);
    return bWritePending(pstOut, true);
}

constexpr const char* USAGE_ARGUMENTS = "ProfileFile [-noencrypt] [-xml] [-key path/keyfile]";

// The text of "-h"/"--help" or "--version" into *psText; false for any
// other word. Only the first argument is looked at: after the profile path
// every word is an option word or ignored, as always.
bool bInfoText(const char* pcWord, const char* pcProgram, std::string* psText) {
    if (std::strcmp(pcWord, "--version") == 0) {
        *psText = std::string("velmora_profile_dump ") + VELMORA_PROJECT_VERSION + "\n";
    } else if (std::strcmp(pcWord, "-h") == 0 || std::strcmp(pcWord, "--help") == 0) {
        *psText = std::string("Usage: ") + pcProgram + " " + USAGE_ARGUMENTS + "\n" +
                  "Shows what a profile file holds, as a listing or as a profile document.\n"
                  "\n"
                  "  -noencrypt         the file is an unencrypted binary profile\n"
                  "  -xml               write a profile document instead of the listing\n"
                  "  -key path/keyfile  the key file (default: key in the current directory)\n"
                  "  -h, --help         show this help and exit\n"
                  "  --version          show the version and exit\n"
                  "\n"
                  "The key-file password is taken from VELMORA_KEYFILE_PASSWORD or\n"
                  "VELMORA_KEYFILE_PASSWORD_FILE; a key whose check value is not\n"
                  "VELMORA_KEY_CHECK_VALUE (when set) is refused. See velmora_profile_dump(1).\n";
    } else {
        return false;
    }
    return true;
}

int iDump(MESSAGE_SINK& sink, int argc, char* argv[]) {
    const char* pcProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "velmora_profile_dump";
    std::string sInfo;
    if (argc >= 2 && bInfoText(argv[1], pcProgram, &sInfo)) {
        PROFILE_WRITER stOut;
        stOut.pstSink = &sink;
        stOut.fp = stdout;
        stOut.sPending = std::move(sInfo);
        return bWritePending(&stOut, true) ? 0 : 1;
    }
    if (argc < 2) {
        sink.vErr("Usage: %s %s; -h for the options\n", pcProgram, USAGE_ARGUMENTS);
        return 1;
    }
    const XML_SCOPE stScope(sink);
    DUMP_OPTIONS stOptions;
    if (!bReadOptions(sink, argc, argv, &stOptions)) return 1;
    // The key file (the one given, else the default one, whatever the
    // switches), the password file and the kernel's files (the environment
    // may hold the password) are never read as a profile: a listing or an
    // error would show their bytes.
    vProtectSecretFiles(stOptions.fpKey.get(), !stOptions.fpKey ? "key" : nullptr);

    const char* pcProfileName = argv[1];
    const FilePtr fp(std::fopen(pcProfileName, "rb"));
    if (!fp) {
        sink.vErr("Couldn't open file '%s'\n", pcProfileName);
        return 1;
    }
    if (!bMayReadNamedInput(fileno(fp.get()), pcProfileName)) return 1;
    return iDumpProfile(sink, fp.get(), pcProfileName, stOptions.bNoEncrypt, stOptions.bXml, stOptions.fpKey.get(),
                        stOptions.pcKeyName, stdout);
}

}  // namespace

int iDumpProfile(MESSAGE_SINK& sink, std::FILE* fpProfile, const char* pcPath, bool bNoEncrypt, bool bXml,
                 std::FILE* fpKey, const char* pcKeyName, std::FILE* fpOut) {
    PROFILE_READER stIn;
    stIn.pstSink = &sink;
    stIn.fp = fpProfile;
    stIn.pcPath = pcPath;
    PROFILE_WRITER stOut;
    stOut.pstSink = &sink;
    stOut.fp = fpOut;
    // A file that cannot be read, and an encrypted profile of a size that no
    // encrypted profile has, are reported before the key file is needed.
    if (!bFillWindow(&stIn)) return 1;
    DECRYPTION stDecryption;
    if (!bNoEncrypt) {
        std::size_t uiSize = 0;
        if (bKnownSize(stIn, &uiSize) && uiSize % AES_BLOCK_LEN != 0) {
            bReportBlockSize(sink, uiSize);
            return 1;
        }
        FilePtr fpDefaultKey;
        if (fpKey == nullptr) {
            fpDefaultKey = fpOpenDefaultKeyFile(sink);
            if (!fpDefaultKey) return 1;
            fpKey = fpDefaultKey.get();
            pcKeyName = "key";
        }
        if (!bPrepareDecryption(sink, fpKey, pcKeyName != nullptr ? pcKeyName : "key", &stDecryption, &stIn.sKeyCheck))
            return 1;
        stIn.pcx = &stDecryption.cx;
    }
    return bDumpRecords(&stIn, bXml, &stOut) ? 0 : 1;
}

int iProfileDumpMain(int argc, char* argv[]) {
    try {
        return iDump(stdSink(), argc, argv);
    } catch (const std::bad_alloc&) {
        stdSink().vErr("Fatal error: out of memory\n");
        return 1;
    }
}
