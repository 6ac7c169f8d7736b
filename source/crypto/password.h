// The deployment settings that supply a key-file password, and their
// reading.
#ifndef VELMORA_CRYPTO_PASSWORD_H
#define VELMORA_CRYPTO_PASSWORD_H

#include "common/types.h"
#include "crypto/key_sizes.h"
#include "common/message_sink.h"

// The deployment settings that supply the key-file password: either the
// password itself as 32 hexadecimal digits, or the path of a file holding
// those digits (one trailing line feed allowed).
constexpr const char* KEYFILE_PASSWORD_ENV = "VELMORA_KEYFILE_PASSWORD";
constexpr const char* KEYFILE_PASSWORD_FILE_ENV = "VELMORA_KEYFILE_PASSWORD_FILE";
// The same two forms for the password a key file is moved to
// (velmora_profile_key rewrap).
constexpr const char* NEW_KEYFILE_PASSWORD_ENV = "VELMORA_NEW_KEYFILE_PASSWORD";
constexpr const char* NEW_KEYFILE_PASSWORD_FILE_ENV = "VELMORA_NEW_KEYFILE_PASSWORD_FILE";

// The same two forms for the password of the key file a fleet moves away
// from (velmora_profile_batch -oldkey); when neither is set, that key file
// is read under the key-file password.
constexpr const char* OLD_KEYFILE_PASSWORD_ENV = "VELMORA_OLD_KEYFILE_PASSWORD";
constexpr const char* OLD_KEYFILE_PASSWORD_FILE_ENV = "VELMORA_OLD_KEYFILE_PASSWORD_FILE";

// One password setting: its two variables, and what the messages call it.
struct PASSWORD_SETTING {
    const char* pcEnv;
    const char* pcFileEnv;
    const char* pcWhat;  // "key-file password"
};
extern const PASSWORD_SETTING KEYFILE_PASSWORD;
extern const PASSWORD_SETTING NEW_KEYFILE_PASSWORD;
extern const PASSWORD_SETTING OLD_KEYFILE_PASSWORD;

// The setting of the old key file's password: OLD_KEYFILE_PASSWORD when
// either of its variables is set (not empty), else KEYFILE_PASSWORD.
const PASSWORD_SETTING& stOldKeyFilePasswordSetting();

// Fills aucPassword with the key-file password from the deployment settings.
// 0 on success; -1 after one line on standard error that names the setting
// and the expected form (never the value).
int iReadKeyFilePassword(MESSAGE_SINK& sink, BYTE aucPassword[PROFILE_KEY_LEN]);

// The same for any password setting, with the same rules and messages.
int iReadPasswordSetting(MESSAGE_SINK& sink, const PASSWORD_SETTING& stSetting, BYTE aucPassword[PROFILE_KEY_LEN]);

// The value of a hexadecimal digit of either case, or -1.
int iHexValue(char c);

#endif
