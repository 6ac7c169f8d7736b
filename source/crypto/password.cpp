// The key-file password settings.

#include "crypto/password.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/secret_memory.h"
#include "common/unique_fd.h"
#include "crypto/secret_input.h"
#include "common/message_sink.h"

// The third text is the wording that iReadPasswordSetting puts into its messages, so the three
// settings can share that code.
const PASSWORD_SETTING KEYFILE_PASSWORD = {KEYFILE_PASSWORD_ENV, KEYFILE_PASSWORD_FILE_ENV, "key-file password"};
const PASSWORD_SETTING NEW_KEYFILE_PASSWORD = {NEW_KEYFILE_PASSWORD_ENV, NEW_KEYFILE_PASSWORD_FILE_ENV,
                                               "new key-file password"};
const PASSWORD_SETTING OLD_KEYFILE_PASSWORD = {OLD_KEYFILE_PASSWORD_ENV, OLD_KEYFILE_PASSWORD_FILE_ENV,
                                               "old key-file password"};

// The result is 0 to 15, or -1 for any other character, a terminating null included; callers test
// for -1 before they shift.
int iHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

// Exactly 2 * PROFILE_KEY_LEN hexadecimal digits into PROFILE_KEY_LEN bytes.
bool bParsePassword(const char* pcText, std::size_t uiLen, BYTE aucPassword[PROFILE_KEY_LEN]) {
    // The length is passed in because text read from a file has no terminating null. Checking it
    // first keeps the indices, up to 31, within the text.
    if (uiLen != 2 * PROFILE_KEY_LEN) return false;
    for (int i = 0; i < PROFILE_KEY_LEN; ++i) {
        const int iHigh = iHexValue(pcText[2 * i]);
        const int iLow = iHexValue(pcText[2 * i + 1]);
        // The bytes before a bad digit have already been stored, so aucPassword is meaningful only
        // after true.
        if (iHigh < 0 || iLow < 0) return false;
        // The first digit is the high half: '7' and 'f' give 7 << 4 | 15 = 0x7F.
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
    // Only the settings that hold a password itself are tested; the file settings hold a path, and
    // iReadPasswordSetting protects the process before it reads that file.
    if (bIsSet(std::getenv(KEYFILE_PASSWORD_ENV)) || bIsSet(std::getenv(NEW_KEYFILE_PASSWORD_ENV)) ||
        bIsSet(std::getenv(OLD_KEYFILE_PASSWORD_ENV)))
        vKeepSecretsOutOfCoreDumps();
}

}  // namespace

const PASSWORD_SETTING& stOldKeyFilePasswordSetting() {
    // Either setting is enough to choose the old password. When both are set, iReadPasswordSetting
    // refuses them rather than falling back to KEYFILE_PASSWORD.
    return bIsSet(std::getenv(OLD_KEYFILE_PASSWORD_ENV)) || bIsSet(std::getenv(OLD_KEYFILE_PASSWORD_FILE_ENV))
               ? OLD_KEYFILE_PASSWORD
               : KEYFILE_PASSWORD;
}

int iReadKeyFilePassword(MESSAGE_SINK& sink, BYTE aucPassword[PROFILE_KEY_LEN]) {
    return iReadPasswordSetting(sink, KEYFILE_PASSWORD, aucPassword);
}

int iReadPasswordSetting(MESSAGE_SINK& sink, const PASSWORD_SETTING& stSetting, BYTE aucPassword[PROFILE_KEY_LEN]) {
    // Comes before the password is parsed or its file read, also for callers that don't come
    // through iLoadKey.
    vKeepSecretsOutOfCoreDumps();
    const char* pcEnv = stSetting.pcEnv;
    const char* pcFileEnv = stSetting.pcFileEnv;
    const char* pcPassword = std::getenv(pcEnv);
    const char* pcPasswordFile = std::getenv(pcFileEnv);
    // Refused rather than ranked, since the two could hold different passwords.
    if (bIsSet(pcPassword) && bIsSet(pcPasswordFile)) {
        sink.vErr(
                     "The %s is set twice: set either %s or %s, not both\n", stSetting.pcWhat,
                     pcEnv, pcFileEnv);
        return -1;
    }
    if (bIsSet(pcPassword)) {
        if (!bParsePassword(pcPassword, std::strlen(pcPassword), aucPassword)) {
            sink.vErr("%s is malformed: it must hold exactly 32 hexadecimal digits\n",
                         pcEnv);
            return -1;
        }
        return 0;
    }
    if (!bIsSet(pcPasswordFile)) {
        sink.vErr(
                     "The %s is not set: set %s to its 32 hexadecimal digits, or "
                     "%s to the path of a file holding them\n",
                     stSetting.pcWhat, pcEnv, pcFileEnv);
        return -1;
    }

    const char* pcWhy = nullptr;
    const int iFd = iOpenSecretInput(pcPasswordFile, &pcWhy);
    // Closes the descriptor on each return below; -1 is held as nothing.
    const UNIQUE_FD closeFd(iFd);
    // A refusal with a reason ends here. An open that merely failed leaves pcWhy null and goes on
    // with iFd at -1 to the error line after the read loop.
    if (pcWhy != nullptr) {
        sink.vErr("The file named by %s is refused: %s\n", pcFileEnv, pcWhy);
        return -1;
    }
    std::string sRefusal;
    if (iFd >= 0 &&
        !bSecretFileMayBeRead(sink, iFd, pcPasswordFile, SECRET_FILE::PASSWORD,
                              (std::string("the password file '") + pcPasswordFile + "' named by " + pcFileEnv).c_str(),
                              &sRefusal)) {
        sink.vErr("The file named by %s is refused: %s\n", pcFileEnv, sRefusal.c_str());
        return -1;
    }
    // 32 digits, a line feed, and one byte more to tell a longer file.
    char acText[2 * PROFILE_KEY_LEN + 2];
    // Covers the malformed and unreadable cases too, when part of a password may already be in the
    // buffer.
    const WipeOnExit wipeText(acText, sizeof acText);
    std::size_t uiLen = 0;
    // For a failed open this is still the errno of iOpenSecretInput, so no call that may change
    // errno belongs between the two on that path.
    int iErr = iFd < 0 ? errno : 0;
    // A read may return less than asked, so it goes on to the end of the file or 34 bytes. An
    // interrupted read leaves iErr at 0 and is tried again.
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
        sink.vErr("The file named by %s cannot be read: %s\n",
                     pcFileEnv, std::strerror(iErr));
        return -1;
    }
    // 33 bytes ending in a line feed become 32 digits. A carriage return and line feed make 34
    // bytes, which keep their length and are refused by bParsePassword, as is any longer file.
    if (uiLen == 2 * PROFILE_KEY_LEN + 1 && acText[2 * PROFILE_KEY_LEN] == '\n') --uiLen;
    if (!bParsePassword(acText, uiLen, aucPassword)) {
        sink.vErr(
                     "The file named by %s is malformed: it must hold exactly 32 hexadecimal "
                     "digits, optionally followed by one line feed\n",
                     pcFileEnv);
        return -1;
    }
    return 0;
}
