// Encryption of the intermediate result into the profile the phones read,
// under the profile key recovered from the key file.
#ifndef VELMORA_ENCRYPTION_H
#define VELMORA_ENCRYPTION_H

#include <cstddef>
#include <cstdio>

#include "aes.h"
#include "owned.h"
#include "types.h"

// The deployment settings that supply the key-file password: either the
// password itself as 32 hexadecimal digits, or the path of a file holding
// those digits (one trailing line feed allowed).
constexpr const char* KEYFILE_PASSWORD_ENV = "VELMORA_KEYFILE_PASSWORD";
constexpr const char* KEYFILE_PASSWORD_FILE_ENV = "VELMORA_KEYFILE_PASSWORD_FILE";
// The same two forms for the password a key file is moved to
// (velmora_profile_key rewrap).
constexpr const char* NEW_KEYFILE_PASSWORD_ENV = "VELMORA_NEW_KEYFILE_PASSWORD";
constexpr const char* NEW_KEYFILE_PASSWORD_FILE_ENV = "VELMORA_NEW_KEYFILE_PASSWORD_FILE";

// One password setting: its two variables, and what the messages call it.
struct PASSWORD_SETTING {
    const char* pcEnv;
    const char* pcFileEnv;
    const char* pcWhat;  // "key-file password"
};
extern const PASSWORD_SETTING KEYFILE_PASSWORD;
extern const PASSWORD_SETTING NEW_KEYFILE_PASSWORD;

constexpr int KEY_FILE_LEN = 128;     // bytes of the key file that are read
constexpr int PROFILE_KEY_LEN = 16;   // AES-128
constexpr int AES_BLOCK_LEN = 16;

// The key file named after "-key" (pcKeyName is null when "-key" was the
// last word), or the default key file "key" in the current directory; both
// opened with mode "rb". Null after the message that says which could not
// be opened. The generator and the dump open their key files alike.
FilePtr fpOpenKeyFile(const char* pcKeyName);
FilePtr fpOpenDefaultKeyFile();

// Marks the process as not dumpable (prctl PR_SET_DUMPABLE 0) for the rest of
// its life: a crash then writes no core dump, and other processes of the
// same user may no longer attach to it or read its memory. Called before the
// password or the key file is read, by iReadKeyFilePassword and iLoadKey, so
// that every program that loads a key has it in force.
void vKeepSecretsOutOfCoreDumps();

// Fills aucPassword with the key-file password from the deployment settings.
// 0 on success; -1 after one line on standard error that names the setting
// and the expected form (never the value).
int iReadKeyFilePassword(BYTE aucPassword[PROFILE_KEY_LEN]);

// The same for any password setting, with the same rules and messages.
int iReadPasswordSetting(const PASSWORD_SETTING& stSetting, BYTE aucPassword[PROFILE_KEY_LEN]);

// The value of a hexadecimal digit of either case, or -1.
int iHexValue(char c);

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
// under the key-file password and stores the first iKeySize (16) bytes at
// pucKey. 0 on success, -1 otherwise.
int iLoadKey(std::FILE* fpKey, BYTE* pucKey, int iKeySize);

// What a key schedule is made for.
enum class KEY_USE { ENCRYPT, DECRYPT };

// Loads the profile key from fpKey into the AES schedule *pcx for eUse, the
// key itself wiped. False after "Fatal Error: Could not load the secret key"
// or "Fatal Error while preparing encryption context" ("decryption" for
// DECRYPT). Every program loads its key this way.
bool bLoadKeySchedule(std::FILE* fpKey, KEY_USE eUse, aes_ctx* pcx);

struct KEY_CHECK_VALUE;

// The same with what else a run needs of the key, each where it is asked
// for (non-null): the encryption schedule, the decryption schedule, and the
// key check value (see key_check.h). The messages are bLoadKeySchedule's,
// and "Fatal Error while computing the key check value".
bool bLoadKeySchedules(std::FILE* fpKey, aes_ctx* pcxEncrypt, aes_ctx* pcxDecrypt, KEY_CHECK_VALUE* pstCheck);

// Pads fpIn (positioned at its end) with zero bytes to whole 16-byte blocks
// and writes its AES-128 encryption under the profile key to fpOut.
// 0 on success, -1 after a message on standard error.
int iEncrypt(std::FILE* fpIn, std::FILE* fpOut, std::FILE* fpKey);

// The two halves of iEncrypt, for callers that hold an encryption schedule
// of the profile key already (and so encrypt many profiles under one key).
// iPadForEncryption pads fpIn (positioned at its end) with zero bytes to
// whole blocks and flushes it: its padded length, or -1 after the message.
// iEncryptPadded writes the AES-128 encryption of the first iPaddedLen bytes
// of fpIn under the schedule pcx to fpOut: 0, or -1 after the message (also
// when iPaddedLen is not a whole number of blocks).
long iPadForEncryption(std::FILE* fpIn);
int iEncryptPadded(std::FILE* fpIn, long iPaddedLen, std::FILE* fpOut, const aes_ctx* pcx);

// Overwrites secret material in a way the compiler may not leave out.
void vWipe(void* p, std::size_t uiLen);

#endif
