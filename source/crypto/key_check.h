// The key check value of a profile key: the first three bytes of the AES
// encryption of a block of zeros under the key, shown as six hexadecimal
// digits in upper case. It tells which key a key file holds without showing
// anything of the key itself.
#ifndef VELMORA_KEY_CHECK_H
#define VELMORA_KEY_CHECK_H

#include <cstdio>
#include <string>

#include "aes/aes.h"
#include "crypto/key_sizes.h"
#include "common/types.h"
#include "common/message_sink.h"

// The deployment setting that names the profile key a run must work with,
// by its check value (six hexadecimal digits, either case).
constexpr const char* KEY_CHECK_VALUE_ENV = "VELMORA_KEY_CHECK_VALUE";

constexpr int KEY_CHECK_LEN = 3;  // bytes

struct KEY_CHECK_VALUE {
    BYTE auc[KEY_CHECK_LEN] = {};
};

// The check value of a profile key: 0, or -1 when the cipher refuses.
int iKeyCheckValue(const BYTE aucKey[PROFILE_KEY_LEN], KEY_CHECK_VALUE* pstCheck);

// "1A2B3C".
std::string sFormatKeyCheckValue(const KEY_CHECK_VALUE& stCheck);

// Exactly six hexadecimal digits of either case; false for anything else.
bool bParseKeyCheckValue(const char* pcText, KEY_CHECK_VALUE* pstCheck);

bool bSameKeyCheckValue(const KEY_CHECK_VALUE& stA, const KEY_CHECK_VALUE& stB);

// The expected check value from VELMORA_KEY_CHECK_VALUE: 1 when it is set
// (*pstCheck holds it), 0 when it is not set or empty, -1 after one line on
// standard error when it is malformed.
int iReadExpectedKeyCheckValue(MESSAGE_SINK& sink, KEY_CHECK_VALUE* pstCheck);

// True when stCheck is stExpected; otherwise false after one line on
// standard error that names the key file pcKeyName, both values, and that
// the key file or the key-file password is wrong.
bool bIsExpectedKey(MESSAGE_SINK& sink, const char* pcKeyName, const KEY_CHECK_VALUE& stCheck, const KEY_CHECK_VALUE& stExpected);


#endif
