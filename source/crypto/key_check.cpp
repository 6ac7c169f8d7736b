// Key check values.

#include "crypto/key_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aes/aes.h"
#include "common/secret_memory.h"
#include "crypto/password.h"
#include "common/message_sink.h"

// Encrypts the zero block in place and keeps its first three bytes. *pstCheck is written only when
// both cipher calls succeed, while the wiping below runs on either outcome.
int iKeyCheckValue(const BYTE aucKey[PROFILE_KEY_LEN], KEY_CHECK_VALUE* pstCheck) {
    aes_ctx cx;
    BYTE aucBlock[AES_BLOCK_LEN] = {};
    const bool bDone = aes_enc_key(aucKey, PROFILE_KEY_LEN, &cx) == aes_good &&
                       aes_enc_blk(aucBlock, aucBlock, &cx) == aes_good;
    if (bDone) std::memcpy(pstCheck->auc, aucBlock, KEY_CHECK_LEN);
    // The rest of the block would tell more about the key than the check
    // value does.
    vWipe(aucBlock, sizeof aucBlock);
    // The schedule is derived from the key and would reveal it, so it must not stay on the stack.
    vWipe(&cx, sizeof cx);
    return bDone ? 0 : -1;
}

std::string sFormatKeyCheckValue(const KEY_CHECK_VALUE& stCheck) {
    static const char acDigits[] = "0123456789ABCDEF";
    std::string s;
    for (const BYTE uc : stCheck.auc) {
        // The high half comes first, so byte 0x1A becomes "1A"; bParseKeyCheckValue reads the
        // digits back in the same order.
        s.push_back(acDigits[uc >> 4]);
        s.push_back(acDigits[uc & 0x0F]);
    }
    return s;
}

bool bParseKeyCheckValue(const char* pcText, KEY_CHECK_VALUE* pstCheck) {
    // Checking the length first keeps the highest index below, 2 * 2 + 1 = 5, inside the text.
    if (pcText == nullptr || std::strlen(pcText) != 2 * KEY_CHECK_LEN) return false;
    // Parsed into a local value, so a bad digit further on leaves the caller's *pstCheck
    // untouched.
    KEY_CHECK_VALUE stCheck;
    for (int i = 0; i < KEY_CHECK_LEN; ++i) {
        const int iHigh = iHexValue(pcText[2 * i]);
        const int iLow = iHexValue(pcText[2 * i + 1]);
        if (iHigh < 0 || iLow < 0) return false;
        stCheck.auc[i] = static_cast<BYTE>(iHigh << 4 | iLow);
    }
    *pstCheck = stCheck;
    return true;
}

bool bSameKeyCheckValue(const KEY_CHECK_VALUE& stA, const KEY_CHECK_VALUE& stB) {
    // Equal values don't prove equal keys: only three bytes of the encrypted block are compared.
    return std::memcmp(stA.auc, stB.auc, KEY_CHECK_LEN) == 0;
}

int iReadExpectedKeyCheckValue(MESSAGE_SINK& sink, KEY_CHECK_VALUE* pstCheck) {
    const char* pcValue = std::getenv(KEY_CHECK_VALUE_ENV);
    // An empty setting counts as none, and *pstCheck is then left alone, so callers must use it
    // only after a result of 1.
    if (pcValue == nullptr || *pcValue == '\0') return 0;
    if (!bParseKeyCheckValue(pcValue, pstCheck)) {
        sink.vErr("%s is malformed: it must hold exactly 6 hexadecimal digits\n", KEY_CHECK_VALUE_ENV);
        return -1;
    }
    return 1;
}

bool bIsExpectedKey(MESSAGE_SINK& sink, const char* pcKeyName, const KEY_CHECK_VALUE& stCheck, const KEY_CHECK_VALUE& stExpected) {
    // Compares bytes, not text, so the case in which the setting was typed doesn't matter; the
    // message shows both in upper case.
    if (bSameKeyCheckValue(stCheck, stExpected)) return true;
    sink.vErr(
                 "The key check value of key file '%s' is %s, not %s as %s expects: the key file or the "
                 "key-file password is wrong\n",
                 pcKeyName, sFormatKeyCheckValue(stCheck).c_str(), sFormatKeyCheckValue(stExpected).c_str(),
                 KEY_CHECK_VALUE_ENV);
    return false;
}

