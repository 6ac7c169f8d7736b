// Key files and the profile key they hold.

#include "crypto/key_file.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "aes/aes.h"
#include "common/secret_memory.h"
#include "crypto/password.h"
#include "crypto/secret_input.h"
#include "common/message_sink.h"
#include "common/shown_text.h"

namespace {

// The key file at pcPath as a stream, opened strictly; null after a line
// that names it as pcShown says ("" for the default key file).
FilePtr fpOpenStrictly(MESSAGE_SINK& sink, const char* pcPath, const char* pcShown) {
    // Stays null unless iOpenSecretInput gives a reason for refusing the path; that decides
    // between the "Refused" and "Couldn't open" lines below.
    const char* pcWhy = nullptr;
    const int iFd = iOpenSecretInput(pcPath, &pcWhy);
    // Once fdopen succeeds, the stream owns iFd and closes it; the number may still be used for
    // checks but must not be closed separately.
    FilePtr fpKey(iFd >= 0 ? fdopen(iFd, "rb") : nullptr);
    std::string sRefusal;
    // The check gets the descriptor already open, before a byte of the key is read from it.
    if (fpKey && bSecretFileMayBeRead(sink, iFd, pcPath, SECRET_FILE::KEY, ("key file " + sQuotedText(pcPath)).c_str(),
                                      &sRefusal))
        return fpKey;
    if (fpKey) {
        sink.vErr("Refused to read key file '%s': %s\n", pcPath, sRefusal.c_str());
        return nullptr;
    }
    // A valid iFd gets here only when fdopen failed, so no stream owns it and it must be closed by
    // hand.
    if (iFd >= 0) ::close(iFd);
    if (pcWhy != nullptr) {
        sink.vErr("Refused to read key file '%s': %s\n", pcPath, pcWhy);
    } else if (*pcShown != '\0') {
        sink.vErr("Couldn't open key file '%s'\n", pcShown);
    } else {
        sink.vErr("Couldn't open key file\n");
    }
    return nullptr;
}

}  // namespace

FilePtr fpOpenKeyFile(MESSAGE_SINK& sink, const char* pcKeyName) {
    // Handled here because fpOpenStrictly dereferences the shown name and builds text from the
    // path.
    if (pcKeyName == nullptr) {
        sink.vErr("Couldn't open key file '(null)'\n");
        return nullptr;
    }
    return fpOpenStrictly(sink, pcKeyName, pcKeyName);
}

FilePtr fpOpenDefaultKeyFile(MESSAGE_SINK& sink) {
    // The empty shown name selects the "Couldn't open key file" line without a name; a refusal
    // still names "key".
    return fpOpenStrictly(sink, "key", "");
}

int iDecryptKeyFile(std::FILE* fpKey, const BYTE aucPassword[PROFILE_KEY_LEN], BYTE aucPlain[KEY_FILE_LEN]) {
    aes_ctx cx;
    BYTE aucAesInBuf[KEY_FILE_LEN];
    // Set up before the schedule is filled, so that each return below wipes it.
    const WipeOnExit wipeContext(&cx, sizeof cx);
    if (aes_dec_key(aucPassword, PROFILE_KEY_LEN, &cx) != aes_good) return -1;
    // Reads from the stream's current position, so a caller must hand it over at the start of the
    // key file. Bytes after the first 128 are ignored.
    if (std::fread(aucAesInBuf, 1, KEY_FILE_LEN, fpKey) != static_cast<std::size_t>(KEY_FILE_LEN))
        return -1;
    // 128 / 16 = 8 blocks, each decrypted on its own with no chaining. A failure midway leaves the
    // earlier blocks in aucPlain, so the caller has to wipe that buffer on failure too.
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
    // The whole content goes through in one call of 128 / 16 = 8 blocks.
    return aes_enc_blks(aucPlain, aucCipher, KEY_FILE_LEN / AES_BLOCK_LEN, &cx) == aes_good ? 0 : -1;
}

int iLoadKey(MESSAGE_SINK& sink, std::FILE* fpKey, BYTE* pucKey, int iKeySize, const PASSWORD_SETTING& stPassword) {
    // Before the password and the key file are read.
    vKeepSecretsOutOfCoreDumps();
    // Any other size is refused without a message before anything secret is read, which also
    // bounds the copy into pucKey below.
    if (iKeySize != PROFILE_KEY_LEN) return -1;

    BYTE aucPassword[PROFILE_KEY_LEN];
    BYTE aucAesOutBuf[KEY_FILE_LEN];
    // Both guards stand before the buffers are filled, so failed returns wipe the password and the
    // decrypted content as well.
    const WipeOnExit wipePassword(aucPassword, sizeof aucPassword);
    const WipeOnExit wipeOut(aucAesOutBuf, sizeof aucAesOutBuf);

    // The password comes first: when its setting is wrong, the key file's stream is left unread.
    if (iReadPasswordSetting(sink, stPassword, aucPassword) != 0) return -1;
    if (iDecryptKeyFile(fpKey, aucPassword, aucAesOutBuf) != 0) return -1;
    // Only the first 16 of the 128 decrypted bytes are the key; pucKey is untouched on any
    // failure.
    std::memcpy(pucKey, aucAesOutBuf, static_cast<std::size_t>(iKeySize));
    return 0;
}

bool bLoadKeySchedule(MESSAGE_SINK& sink, std::FILE* fpKey, KEY_USE eUse, aes_ctx* pcx) {
    // The schedule that isn't wanted is passed as null and skipped; the password is the default
    // KEYFILE_PASSWORD.
    return eUse == KEY_USE::ENCRYPT ? bLoadKeySchedules(sink, fpKey, pcx, nullptr, nullptr)
                                    : bLoadKeySchedules(sink, fpKey, nullptr, pcx, nullptr);
}

bool bLoadKeySchedules(MESSAGE_SINK& sink, std::FILE* fpKey, aes_ctx* pcxEncrypt, aes_ctx* pcxDecrypt, KEY_CHECK_VALUE* pstCheck,
                       const PASSWORD_SETTING& stPassword) {
    BYTE aucKey[PROFILE_KEY_LEN];
    // The raw key lives only in this function; callers receive the schedules and the check value
    // derived from it.
    const WipeOnExit wipeKey(aucKey, sizeof aucKey);
    if (iLoadKey(sink, fpKey, aucKey, PROFILE_KEY_LEN, stPassword) != 0) {
        sink.vErr("Fatal Error: Could not load the secret key\n");
        return false;
    }
    if (pcxEncrypt != nullptr && aes_enc_key(aucKey, PROFILE_KEY_LEN, pcxEncrypt) != aes_good) {
        sink.vErr("Fatal Error while preparing encryption context\n");
        return false;
    }
    if (pcxDecrypt != nullptr && aes_dec_key(aucKey, PROFILE_KEY_LEN, pcxDecrypt) != aes_good) {
        sink.vErr("Fatal Error while preparing decryption context\n");
        return false;
    }
    if (pstCheck != nullptr && iKeyCheckValue(aucKey, pstCheck) != 0) {
        sink.vErr("Fatal Error while computing the key check value\n");
        return false;
    }
    return true;
}

bool bLoadExpectedKey(MESSAGE_SINK& sink, std::FILE* fpKey, const char* pcKeyName, const KEY_CHECK_VALUE* pstExpected,
                      aes_ctx* pcxEncrypt, aes_ctx* pcxDecrypt, KEY_CHECK_VALUE* pstCheck,
                      const PASSWORD_SETTING& stPassword) {
    // A local value, so the comparison works even when the caller passes a null pstCheck, and the
    // caller receives the value only of an accepted key.
    KEY_CHECK_VALUE stCheck;
    if (!bLoadKeySchedules(sink, fpKey, pcxEncrypt, pcxDecrypt, &stCheck, stPassword)) return false;
    if (pstExpected != nullptr && !bIsExpectedKey(sink, pcKeyName, stCheck, *pstExpected)) {
        // The check value is known only after the schedules have been filled, so a refused key
        // must be wiped out of them.
        if (pcxEncrypt != nullptr) vWipe(pcxEncrypt, sizeof *pcxEncrypt);
        if (pcxDecrypt != nullptr) vWipe(pcxDecrypt, sizeof *pcxDecrypt);
        return false;
    }
    if (pstCheck != nullptr) *pstCheck = stCheck;
    return true;
}

bool bLoadProgramKey(MESSAGE_SINK& sink, std::FILE* fpKey, const KEY_REQUEST& stRequest, bool* pbLoaded) {
    *pbLoaded = false;
    KEY_CHECK_VALUE stExpected;
    // Read before any file is opened, so a malformed setting ends the load with no key file or
    // password touched.
    const int iExpected = iReadExpectedKeyCheckValue(sink, &stExpected);
    if (iExpected < 0) return false;
    // This is a success without a key: callers must look at *pbLoaded as well as the result before
    // they use a schedule.
    if (iExpected == 0 && stRequest.bOnlyWhenExpected) return true;
    // Declared outside the block below because fpKey borrows its stream until the load is done. A
    // stream passed in by the caller is not closed here.
    FilePtr fpDefaultKey;
    if (fpKey == nullptr) {
        fpDefaultKey = fpOpenDefaultKeyFile(sink);
        if (!fpDefaultKey) return false;
        fpKey = fpDefaultKey.get();
    }
    // Without a setting, stExpected holds just its initial zeros, so null is passed to skip the
    // comparison.
    if (!bLoadExpectedKey(sink, fpKey, stRequest.pcKeyName, iExpected > 0 ? &stExpected : nullptr,
                          stRequest.pcxEncrypt, stRequest.pcxDecrypt, stRequest.pstCheck, *stRequest.pstPassword))
        return false;
    *pbLoaded = true;
    return true;
}
