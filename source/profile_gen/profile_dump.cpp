// The profile dump's run: command line, reading and decrypting the profile,
// decoding it, and writing the result.

#include "profile_dump.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "aes.h"
#include "decoding.h"
#include "encryption.h"
#include "owned.h"

namespace {

struct DUMP_SETTINGS {
    bool bNoEncrypt = false;  // "-noencrypt": the file is an unencrypted binary profile
    bool bXml = false;        // "-xml": a profile document instead of the listing
    FilePtr fpKey;            // "-key": the key file, opened at once
};

// Reads the option words after the profile path, as the generator does:
// whole words without regard to case, unknown words ignored, and the word
// after "-key" both the key file's name and an option word in its own turn.
// False after a message when a "-key" file cannot be opened.
bool bReadOptions(int argc, char* argv[], DUMP_SETTINGS* pstSettings) {
    for (int i = 2; i < argc; ++i) {
        const char* pcWord = argv[i];
        if (strcasecmp(pcWord, "-noencrypt") == 0) {
            pstSettings->bNoEncrypt = true;
        } else if (strcasecmp(pcWord, "-xml") == 0) {
            pstSettings->bXml = true;
        } else if (strcasecmp(pcWord, "-key") == 0) {
            pstSettings->fpKey = fpOpenKeyFile(i + 1 < argc ? argv[i + 1] : nullptr);
            if (!pstSettings->fpKey) return false;
        }
    }
    return true;
}

// No profile comes near this size; a longer input (an endless device or
// pipe, a wrong file) is refused rather than read into memory.
constexpr std::size_t MAX_PROFILE_LEN = 256u << 20;

// The whole file into *pvContent. False after a message.
bool bReadProfileFile(const char* pcPath, std::vector<BYTE>* pvContent) {
    const FilePtr fp(std::fopen(pcPath, "rb"));
    if (!fp) {
        std::fprintf(stderr, "Couldn't open file '%s'\n", pcPath);
        return false;
    }
    BYTE aucChunk[64 * 1024];
    for (;;) {
        const std::size_t uiRead = std::fread(aucChunk, 1, sizeof aucChunk, fp.get());
        if (pvContent->size() + uiRead > MAX_PROFILE_LEN) {
            std::fprintf(stderr, "Couldn't read file '%s': longer than %zu MiB, which no profile is\n",
                         pcPath, MAX_PROFILE_LEN >> 20);
            return false;
        }
        pvContent->insert(pvContent->end(), aucChunk, aucChunk + uiRead);
        if (uiRead < sizeof aucChunk) break;
    }
    if (std::ferror(fp.get())) {
        std::fprintf(stderr, "Couldn't read file '%s': %s\n", pcPath, std::strerror(errno));
        return false;
    }
    return true;
}

// Decrypts the encrypted profile in place under the profile key of the key
// file. False after a message. The key and its schedule are wiped.
bool bDecryptProfile(std::vector<BYTE>* pvProfile, std::FILE* fpKey) {
    BYTE aucKey[PROFILE_KEY_LEN];
    aes_ctx cx;
    const bool bKeyLoaded = iLoadKey(fpKey, aucKey, PROFILE_KEY_LEN) == 0;
    const bool bContextReady = bKeyLoaded && aes_dec_key(aucKey, PROFILE_KEY_LEN, &cx) == aes_good;
    vWipe(aucKey, sizeof aucKey);
    bool bDecrypted = bContextReady;
    for (std::size_t i = 0; bDecrypted && i < pvProfile->size(); i += AES_BLOCK_LEN) {
        BYTE* pbBlock = pvProfile->data() + i;
        bDecrypted = aes_dec_blk(pbBlock, pbBlock, &cx) == aes_good;
    }
    vWipe(&cx, sizeof cx);

    if (!bKeyLoaded) {
        std::fputs("Fatal Error: Could not load the secret key\n", stderr);
    } else if (!bContextReady) {
        std::fputs("Fatal Error while preparing decryption context\n", stderr);
    } else if (!bDecrypted) {
        std::fputs("Fatal Error while decrypting file\n", stderr);
    }
    return bDecrypted;
}

// Writes the whole output to standard output. False after a message.
bool bWriteOutput(const std::string& sOutput) {
    const bool bWritten = std::fwrite(sOutput.data(), 1, sOutput.size(), stdout) == sOutput.size();
    const int iErr = errno;
    if (bWritten && std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    std::fprintf(stderr, "Couldn't write standard output: %s\n",
                 std::strerror(bWritten ? errno : iErr));
    std::clearerr(stdout);
    return false;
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
                  "VELMORA_KEYFILE_PASSWORD_FILE. See velmora_profile_dump(1).\n";
    } else {
        return false;
    }
    return true;
}

int iDump(int argc, char* argv[]) {
    const char* pcProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "velmora_profile_dump";
    std::string sInfo;
    if (argc >= 2 && bInfoText(argv[1], pcProgram, &sInfo)) return bWriteOutput(sInfo) ? 0 : 1;
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s %s\n", pcProgram, USAGE_ARGUMENTS);
        return 1;
    }
    DUMP_SETTINGS stSettings;
    if (!bReadOptions(argc, argv, &stSettings)) return 1;

    const char* pcProfileName = argv[1];
    std::vector<BYTE> vProfile;
    if (!bReadProfileFile(pcProfileName, &vProfile)) return 1;

    if (!stSettings.bNoEncrypt) {
        if (vProfile.size() % AES_BLOCK_LEN != 0) {
            std::fprintf(stderr,
                         "Malformed profile: its size of %zu bytes is not a whole number of "
                         "16-byte blocks, as an encrypted profile's is\n",
                         vProfile.size());
            return 1;
        }
        if (!stSettings.fpKey) {
            stSettings.fpKey = fpOpenDefaultKeyFile();
            if (!stSettings.fpKey) return 1;
        }
        if (!bDecryptProfile(&vProfile, stSettings.fpKey.get())) return 1;
    }

    std::vector<DECODED_RECORD> vRecords;
    std::string sError;
    if (iDecodeProfile(vProfile.data(), vProfile.size(), !stSettings.bNoEncrypt, &vRecords, &sError) != 0) {
        // Decrypted under a key other than its own, a profile is noise.
        std::fprintf(stderr, "%s%s\n", sError.c_str(),
                     stSettings.bNoEncrypt ? "" : " (a wrong key file or password also gives this)");
        return 1;
    }
    std::string sOutput;
    const int iRes = stSettings.bXml ? iFormatProfileDocument(vRecords, &sOutput, &sError)
                                     : iFormatListing(vRecords, vProfile.size(), &sOutput, &sError);
    if (iRes != 0) {
        std::fprintf(stderr, "%s\n", sError.c_str());
        return 1;
    }
    return bWriteOutput(sOutput) ? 0 : 1;
}

}  // namespace

int iProfileDumpMain(int argc, char* argv[]) {
    try {
        return iDump(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("Fatal error: out of memory\n", stderr);
        return 1;
    }
}
