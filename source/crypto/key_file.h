// Key files: opening them, and recovering the profile key they hold under
// the key-file password into the AES schedules a run needs.
#ifndef VELMORA_CRYPTO_KEY_FILE_H
#define VELMORA_CRYPTO_KEY_FILE_H

#include <cstdio>

#include "aes/aes.h"
#include "common/owned.h"
#include "common/types.h"
#include "crypto/key_check.h"
#include "crypto/password.h"
#include "crypto/key_sizes.h"
#include "common/message_sink.h"

// The key file named after "-key" (pcKeyName is null when "-key" was the
// last word), or the default key file "key" in the current directory; both
// opened with mode "rb". Null after the message that says which could not
// be opened. The generator and the dump open their key files alike.
FilePtr fpOpenKeyFile(MESSAGE_SINK& sink, const char* pcKeyName);
FilePtr fpOpenDefaultKeyFile(MESSAGE_SINK& sink);

// Decrypts the first KEY_FILE_LEN bytes of the key file under the password
// into aucPlain (the profile key is its first PROFILE_KEY_LEN bytes). 0, or
// -1 without a message when the file holds fewer bytes or cannot be read
// (ferror tells which).
int iDecryptKeyFile(std::FILE* fpKey, const BYTE aucPassword[PROFILE_KEY_LEN], BYTE aucPlain[KEY_FILE_LEN]);

// The key file's bytes for the content aucPlain under the password, into
// aucCipher. 0, or -1 when the cipher refuses.
int iEncryptKeyFile(const BYTE aucPlain[KEY_FILE_LEN], const BYTE aucPassword[PROFILE_KEY_LEN],
                    BYTE aucCipher[KEY_FILE_LEN]);

// Recovers the profile key: decrypts the first 128 bytes of the key file
// under the key-file password (or the password stPassword sets) and stores
// the first iKeySize (16) bytes at pucKey. 0 on success, -1 otherwise.
int iLoadKey(MESSAGE_SINK& sink, std::FILE* fpKey, BYTE* pucKey, int iKeySize,
             const PASSWORD_SETTING& stPassword = KEYFILE_PASSWORD);

// What a key schedule is made for.
enum class KEY_USE { ENCRYPT, DECRYPT };

// Loads the profile key from fpKey into the AES schedule *pcx for eUse, the
// key itself wiped. False after "Fatal Error: Could not load the secret key"
// or "Fatal Error while preparing encryption context" ("decryption" for
// DECRYPT). Every program loads its key this way.
bool bLoadKeySchedule(MESSAGE_SINK& sink, std::FILE* fpKey, KEY_USE eUse, aes_ctx* pcx);

// The same with what else a run needs of the key, each where it is asked
// for (non-null): the encryption schedule, the decryption schedule, and the
// key check value (see key_check.h). The messages are bLoadKeySchedule's,
// and "Fatal Error while computing the key check value".
// The key file's password is the one stPassword sets.
bool bLoadKeySchedules(MESSAGE_SINK& sink, std::FILE* fpKey, aes_ctx* pcxEncrypt, aes_ctx* pcxDecrypt, KEY_CHECK_VALUE* pstCheck,
                       const PASSWORD_SETTING& stPassword = KEYFILE_PASSWORD);

// Loads the profile key of the key file fpKey (named pcKeyName) as
// bLoadKeySchedules does, its check value into *pstCheck when that is not
// null. With pstExpected (the value of VELMORA_KEY_CHECK_VALUE), a key of
// another check value is refused with bIsExpectedKey's line, and the
// schedules are wiped. False after the message.
bool bLoadExpectedKey(MESSAGE_SINK& sink, std::FILE* fpKey, const char* pcKeyName, const KEY_CHECK_VALUE* pstExpected,
                      aes_ctx* pcxEncrypt, aes_ctx* pcxDecrypt, KEY_CHECK_VALUE* pstCheck,
                      const PASSWORD_SETTING& stPassword = KEYFILE_PASSWORD);

// What a program asks of the key it loads with bLoadProgramKey: each
// schedule and the check value where it is asked for (non-null).
struct KEY_REQUEST {
    const char* pcKeyName = "key";  // the key file's name in messages
    const PASSWORD_SETTING* pstPassword = &KEYFILE_PASSWORD;
    // Load the key only when VELMORA_KEY_CHECK_VALUE is set (the generator
    // checks its key before it opens its output only then).
    bool bOnlyWhenExpected = false;
    aes_ctx* pcxEncrypt = nullptr;
    aes_ctx* pcxDecrypt = nullptr;
    KEY_CHECK_VALUE* pstCheck = nullptr;
};

// The loading of the profile key by the generator, the dump and the batch:
// reads VELMORA_KEY_CHECK_VALUE (a malformed value is refused); with
// bOnlyWhenExpected and the setting not set, stops there (*pbLoaded false,
// nothing opened); otherwise opens the default key file "key" when fpKey is
// null (closed again once read) and loads its key as bLoadExpectedKey does,
// against the setting's value when it is set (*pbLoaded true). False after
// the message.
bool bLoadProgramKey(MESSAGE_SINK& sink, std::FILE* fpKey, const KEY_REQUEST& stRequest, bool* pbLoaded);

#endif
