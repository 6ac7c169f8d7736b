// Key file and profile encryption.

#include "encryption.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "aes.h"
#include "key_check.h"

void vWipe(void* p, std::size_t uiLen) {
    explicit_bzero(p, uiLen);
}

const PASSWORD_SETTING KEYFILE_PASSWORD = {KEYFILE_PASSWORD_ENV, KEYFILE_PASSWORD_FILE_ENV, "key-file password"};
const PASSWORD_SETTING NEW_KEYFILE_PASSWORD = {NEW_KEYFILE_PASSWORD_ENV, NEW_KEYFILE_PASSWORD_FILE_ENV,
                                               "new key-file password"};

int iHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void vKeepSecretsOutOfCoreDumps() {
    // Cannot fail for these arguments on Linux.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

namespace {

// Wipes a piece of secret memory when it goes out of scope, whichever way
// the function is left.
class WipeOnExit {
public:
    WipeOnExit(void* p, std::size_t uiLen) : m_p(p), m_uiLen(uiLen) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { vWipe(m_p, m_uiLen); }

private:
    void* m_p;
    std::size_t m_uiLen;
};

class FdCloser {
public:
    explicit FdCloser(int iFd) : m_iFd(iFd) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() {
        if (m_iFd >= 0) ::close(m_iFd);
    }

private:
    int m_iFd;
};

// Exactly 2 * PROFILE_KEY_LEN hexadecimal digits into PROFILE_KEY_LEN bytes.
bool bParsePassword(const char* pcText, std::size_t uiLen, BYTE aucPassword[PROFILE_KEY_LEN]) {
    if (uiLen != 2 * PROFILE_KEY_LEN) return false;
    for (int i = 0; i < PROFILE_KEY_LEN; ++i) {
        const int iHigh = iHexValue(pcText[2 * i]);
        const int iLow = iHexValue(pcText[2 * i + 1]);
        if (iHigh < 0 || iLow < 0) return false;
        aucPassword[i] = static_cast<BYTE>(iHigh << 4 | iLow);
    }
    return true;
}

bool bIsSet(const char* pcValue) {
    return pcValue != nullptr && *pcValue != '\0';
}

// A password given in the environment is in the process's memory from its
// start, long before it is parsed: such a process is not dumpable from its
// start either. Runs before main in every program that can load a key.
__attribute__((constructor)) void vKeepEnvironmentPasswordOutOfCoreDumps() {
    if (bIsSet(std::getenv(KEYFILE_PASSWORD_ENV)) || bIsSet(std::getenv(NEW_KEYFILE_PASSWORD_ENV)))
        vKeepSecretsOutOfCoreDumps();
}

}  // namespace

FilePtr fpOpenKeyFile(const char* pcKeyName) {
    FilePtr fpKey(pcKeyName != nullptr ? std::fopen(pcKeyName, "rb") : nullptr);
    if (!fpKey)
        std::fprintf(stderr, "Couldn't open key file '%s'\n", pcKeyName != nullptr ? pcKeyName : "(null)");
    return fpKey;
}

FilePtr fpOpenDefaultKeyFile() {
    FilePtr fpKey(std::fopen("key", "rb"));
    if (!fpKey) std::fputs("Couldn't open key file\n", stderr);
    return fpKey;
}

int iReadKeyFilePassword(BYTE aucPassword[PROFILE_KEY_LEN]) {
    return iReadPasswordSetting(KEYFILE_PASSWORD, aucPassword);
}

int iReadPasswordSetting(const PASSWORD_SETTING& stSetting, BYTE aucPassword[PROFILE_KEY_LEN]) {
    vKeepSecretsOutOfCoreDumps();
    const char* pcEnv = stSetting.pcEnv;
    const char* pcFileEnv = stSetting.pcFileEnv;
    const char* pcPassword = std::getenv(pcEnv);
    const char* pcPasswordFile = std::getenv(pcFileEnv);
    if (bIsSet(pcPassword) && bIsSet(pcPasswordFile)) {
        std::fprintf(stderr,
                     "The %s is set twice: set either %s or %s, not both\n", stSetting.pcWhat,
                     pcEnv, pcFileEnv);
        return -1;
    }
    if (bIsSet(pcPassword)) {
        if (!bParsePassword(pcPassword, std::strlen(pcPassword), aucPassword)) {
            std::fprintf(stderr, "%s is malformed: it must hold exactly 32 hexadecimal digits\n",
                         pcEnv);
            return -1;
        }
        return 0;
    }
    if (!bIsSet(pcPasswordFile)) {
        std::fprintf(stderr,
                     "The %s is not set: set %s to its 32 hexadecimal digits, or "
                     "%s to the path of a file holding them\n",
                     stSetting.pcWhat, pcEnv, pcFileEnv);
        return -1;
    }

    const int iFd = ::open(pcPasswordFile, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    const FdCloser closeFd(iFd);
    // 32 digits, a line feed, and one byte more to tell a longer file.
    char acText[2 * PROFILE_KEY_LEN + 2];
    const WipeOnExit wipeText(acText, sizeof acText);
    std::size_t uiLen = 0;
    int iErr = iFd < 0 ? errno : 0;
    while (iErr == 0 && uiLen < sizeof acText) {
        const ssize_t iGot = ::read(iFd, acText + uiLen, sizeof acText - uiLen);
        if (iGot < 0) {
            if (errno != EINTR) iErr = errno;
        } else if (iGot == 0) {
            break;
        } else {
            uiLen += static_cast<std::size_t>(iGot);
        }
    }
    if (iErr != 0) {
        std::fprintf(stderr, "The file named by %s cannot be read: %s\n",
                     pcFileEnv, std::strerror(iErr));
        return -1;
    }
    if (uiLen == 2 * PROFILE_KEY_LEN + 1 && acText[2 * PROFILE_KEY_LEN] == '\n') --uiLen;
    if (!bParsePassword(acText, uiLen, aucPassword)) {
        std::fprintf(stderr,
                     "The file named by %s is malformed: it must hold exactly 32 hexadecimal "
                     "digits, optionally followed by one line feed\n",
                     pcFileEnv);
        return -1;
    }
    return 0;
}

int iDecryptKeyFile(std::FILE* fpKey, const BYTE aucPassword[PROFILE_KEY_LEN], BYTE aucPlain[KEY_FILE_LEN]) {
    aes_ctx cx;
    BYTE aucAesInBuf[KEY_FILE_LEN];
    const WipeOnExit wipeContext(&cx, sizeof cx);
    if (aes_dec_key(aucPassword, PROFILE_KEY_LEN, &cx) != aes_good) return -1;
    if (std::fread(aucAesInBuf, 1, KEY_FILE_LEN, fpKey) != static_cast<std::size_t>(KEY_FILE_LEN))
        return -1;
    for (int iIndex = 0; iIndex < KEY_FILE_LEN; iIndex += AES_BLOCK_LEN) {
        if (aes_dec_blk(aucAesInBuf + iIndex, aucPlain + iIndex, &cx) != aes_good) return -1;
    }
    return 0;
}

int iEncryptKeyFile(const BYTE aucPlain[KEY_FILE_LEN], const BYTE aucPassword[PROFILE_KEY_LEN],
                    BYTE aucCipher[KEY_FILE_LEN]) {
    aes_ctx cx;
    const WipeOnExit wipeContext(&cx, sizeof cx);
    if (aes_enc_key(aucPassword, PROFILE_KEY_LEN, &cx) != aes_good) return -1;
    return aes_enc_blks(aucPlain, aucCipher, KEY_FILE_LEN / AES_BLOCK_LEN, &cx) == aes_good ? 0 : -1;
}

int iLoadKey(std::FILE* fpKey, BYTE* pucKey, int iKeySize) {
    // Before the password and the key file are read.
    vKeepSecretsOutOfCoreDumps();
    if (iKeySize != PROFILE_KEY_LEN) return -1;

    BYTE aucPassword[PROFILE_KEY_LEN];
    BYTE aucAesOutBuf[KEY_FILE_LEN];
    const WipeOnExit wipePassword(aucPassword, sizeof aucPassword);
    const WipeOnExit wipeOut(aucAesOutBuf, sizeof aucAesOutBuf);

    if (iReadKeyFilePassword(aucPassword) != 0) return -1;
    if (iDecryptKeyFile(fpKey, aucPassword, aucAesOutBuf) != 0) return -1;
    std::memcpy(pucKey, aucAesOutBuf, static_cast<std::size_t>(iKeySize));
    return 0;
}

long iPadForEncryption(std::FILE* fpIn) {
    // The intermediate result is padded with zero bytes to whole blocks; all
    // of it must be on file before it is read back.
    static const BYTE aucPad[AES_BLOCK_LEN] = {};
    const long iFileLen = std::ftell(fpIn);
    long iPadLen = 0;
    bool bPrepared = iFileLen >= 0;
    if (bPrepared) {
        iPadLen = (AES_BLOCK_LEN - iFileLen % AES_BLOCK_LEN) % AES_BLOCK_LEN;
        if (iPadLen > 0 && std::fwrite(aucPad, 1, static_cast<std::size_t>(iPadLen), fpIn) !=
                               static_cast<std::size_t>(iPadLen))
            bPrepared = false;
    }
    if (bPrepared && std::fflush(fpIn) != 0) bPrepared = false;
    if (!bPrepared) {
        std::fputs("Fatal Error while trying to prepare file for encryption\n", stderr);
        return -1;
    }
    return iFileLen + iPadLen;
}

int iEncryptPadded(std::FILE* fpIn, long iPaddedLen, std::FILE* fpOut, const aes_ctx* pcx) {
    // Blocks are independent, so they are read, encrypted and written a
    // chunk at a time; the cipher takes a whole chunk at once, which lets it
    // work on several blocks in parallel.
    BYTE aucChunk[64 * 1024];
    std::uint64_t ulLeft = static_cast<std::uint64_t>(iPaddedLen);
    // Only whole blocks are encrypted: a length that is not (a caller that
    // skipped the padding) would leave a plain tail.
    bool bOk = iPaddedLen >= 0 && iPaddedLen % AES_BLOCK_LEN == 0 && std::fseek(fpIn, 0, SEEK_SET) == 0;
    while (bOk && ulLeft > 0) {
        const std::size_t uiChunk =
            ulLeft < sizeof aucChunk ? static_cast<std::size_t>(ulLeft) : sizeof aucChunk;
        if (std::fread(aucChunk, 1, uiChunk, fpIn) != uiChunk ||
            aes_enc_blks(aucChunk, aucChunk, uiChunk / AES_BLOCK_LEN, pcx) != aes_good ||
            std::fwrite(aucChunk, 1, uiChunk, fpOut) != uiChunk) {
            bOk = false;
            break;
        }
        ulLeft -= uiChunk;
    }
    if (!bOk) {
        std::fputs("Fatal Error while encrypting file\n", stderr);
        return -1;
    }
    return 0;
}

bool bLoadKeySchedule(std::FILE* fpKey, KEY_USE eUse, aes_ctx* pcx) {
    return eUse == KEY_USE::ENCRYPT ? bLoadKeySchedules(fpKey, pcx, nullptr, nullptr)
                                    : bLoadKeySchedules(fpKey, nullptr, pcx, nullptr);
}

bool bLoadKeySchedules(std::FILE* fpKey, aes_ctx* pcxEncrypt, aes_ctx* pcxDecrypt, KEY_CHECK_VALUE* pstCheck) {
    BYTE aucKey[PROFILE_KEY_LEN];
    const WipeOnExit wipeKey(aucKey, sizeof aucKey);
    if (iLoadKey(fpKey, aucKey, PROFILE_KEY_LEN) != 0) {
        std::fputs("Fatal Error: Could not load the secret key\n", stderr);
        return false;
    }
    if (pcxEncrypt != nullptr && aes_enc_key(aucKey, PROFILE_KEY_LEN, pcxEncrypt) != aes_good) {
        std::fputs("Fatal Error while preparing encryption context\n", stderr);
        return false;
    }
    if (pcxDecrypt != nullptr && aes_dec_key(aucKey, PROFILE_KEY_LEN, pcxDecrypt) != aes_good) {
        std::fputs("Fatal Error while preparing decryption context\n", stderr);
        return false;
    }
    if (pstCheck != nullptr && iKeyCheckValue(aucKey, pstCheck) != 0) {
        std::fputs("Fatal Error while computing the key check value\n", stderr);
        return false;
    }
    return true;
}

int iEncrypt(std::FILE* fpIn, std::FILE* fpOut, std::FILE* fpKey) {
    // The schedule is made before the padding (the key file is read first,
    // as always; making the schedule of a 16-byte key does not fail).
    aes_ctx cx;
    const WipeOnExit wipeContext(&cx, sizeof cx);
    if (!bLoadKeySchedule(fpKey, KEY_USE::ENCRYPT, &cx)) return -1;

    const long iPaddedLen = iPadForEncryption(fpIn);
    if (iPaddedLen < 0) return -1;

    return iEncryptPadded(fpIn, iPaddedLen, fpOut, &cx);
}
