// Encoding of profile parameters as tag-length-value records.

#include "profile/record_encoder.h"

#include <cstdio>
#include <cstring>

namespace {

// Used as a printf format whose single %s takes the parameter name.
constexpr const char* MSG_TOO_LONG =
    "Fatal error while processing Parameter %s: TLV with length > 0xffff seen\n";
constexpr const char* MSG_MALLOC = "Fatal error while processing Parameter %s: malloc error\n";

// Tests the six characters itself instead of calling isspace, so the result does not depend on the
// process locale.
bool bIsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int iDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 is above every base in use (8, 10, 16), so any other character, the terminating zero
    // included, ends the digit loop in tdReadNumber. Letters after f give 16 to 35 and end it too.
    return 99;
}

// The front end shared by both number readers: white space, sign, base
// prefix and digits, accumulated with an overflow flag at 32 bits.
// iBase 0 picks the base from the prefix; iBase 16 accepts an optional "0x".
struct NUMBER_TEXT {
    bool bNegative;
    // A flag of its own, because 0xFFFFFFFF is also a valid magnitude and a clamped number could
    // not be told from it.
    bool bOverflow;
    UINT uiMagnitude;
};

NUMBER_TEXT tdReadNumber(const char* s, int iBase) {
    NUMBER_TEXT td{false, false, 0};
    while (bIsSpace(*s)) ++s;
    if (*s == '-') {
        td.bNegative = true;
        ++s;
    } else if (*s == '+') {
        ++s;
    }
    if (*s == '0') {
        // Reading s[1] stays inside the text: *s is '0' here, so s[1] is at worst the terminating
        // zero.
        if ((iBase == 0 || iBase == 16) && (s[1] == 'x' || s[1] == 'X')) {
            // "0x" not followed by a digit reads as the number 0, which the
            // digit loop below gives as well.
            s += 2;
            iBase = 16;
        } else if (iBase == 0) {
            // The leading zero is left for the digit loop, so a lone "0" still reads as 0. "010"
            // gives 8, and "09" stops at the 9 and gives 0.
            iBase = 8;
        }
    } else if (iBase == 0) {
        iBase = 10;
    }
    // 64 bits hold the largest step, 0xFFFFFFFF * 16 + 15, so an overflow past 32 bits is seen
    // after the multiplication and not lost in it.
    std::uint64_t ulValue = 0;
    for (int iDigit; (iDigit = iDigitValue(*s)) < iBase; ++s) {
        ulValue = ulValue * static_cast<unsigned>(iBase) + static_cast<unsigned>(iDigit);
        if (ulValue > 0xFFFFFFFFu) {
            td.bOverflow = true;
            ulValue = 0xFFFFFFFFu;  // keeps the product small; digits are still consumed
        }
    }
    td.uiMagnitude = static_cast<UINT>(ulValue);
    return td;
}

}  // namespace

BYTE ucFlagFromText(const char* sValue) {
    // The whole text is compared, with case: "False", "00" and an empty text all give 1.
    return (std::strcmp(sValue, "false") == 0 || std::strcmp(sValue, "0") == 0) ? 0 : 1;
}

UINT uiUIntFromText(const char* sValue) {
    const NUMBER_TEXT td = tdReadNumber(sValue, 0);
    // Tested before the sign, so "-4294967296" saturates to 0xFFFFFFFF, while "-2" wraps to
    // 0xFFFFFFFE.
    if (td.bOverflow) return 0xFFFFFFFFu;
    return td.bNegative ? static_cast<UINT>(0u - td.uiMagnitude) : td.uiMagnitude;
}

UINT uiHexFieldFromText(const char* sValue) {
    const NUMBER_TEXT td = tdReadNumber(sValue, 16);
    if (td.bNegative) {
        // A magnitude of exactly 0x80000000 needs no clamping, as its negation modulo 2^32 is the
        // same bit pattern.
        if (td.bOverflow || td.uiMagnitude > 0x80000000u) return 0x80000000u;
        return 0u - td.uiMagnitude;
    }
    if (td.bOverflow || td.uiMagnitude > 0x7FFFFFFFu) return 0x7FFFFFFFu;
    return td.uiMagnitude;
}

ByteBuf RECORD_ENCODER::pbMakeTlv(BYTE bTag, UINT uiValLen, const BYTE* pbVal, UINT* puiBufLen) {
    // One length byte up to 127, two up to 255, three above. A value of 200 bytes gets 0x81 0xC8,
    // one of 300 bytes gets 0x82 0x01 0x2C.
    const UINT uiLenBytes = 1 + (uiValLen > 127 ? 1 : 0) + (uiValLen > 255 ? 1 : 0);
    // Must come before pbVal is read: pbStringToTlv passes a length that does not match its text
    // and counts on the refusal here.
    if (uiValLen > MAX_TLV_VALUE_LEN) {
        m_sink.vErr(MSG_TOO_LONG, m_pcCurrentPar);
        return nullptr;
    }
    *puiBufLen = 1 + uiLenBytes + uiValLen;
    ByteBuf pbBuf = pbAllocBuf(*puiBufLen);
    if (!pbBuf) {
        m_sink.vErr(MSG_MALLOC, m_pcCurrentPar);
        return nullptr;
    }
    BYTE* pb = pbBuf.get();
    *pb++ = bTag;
    if (uiLenBytes == 1) {
        *pb++ = static_cast<BYTE>(uiValLen);
    } else if (uiLenBytes == 2) {
        *pb++ = 0x81;
        *pb++ = static_cast<BYTE>(uiValLen);
    } else {
        *pb++ = 0x82;
        *pb++ = static_cast<BYTE>(uiValLen >> 8);
        *pb++ = static_cast<BYTE>(uiValLen & 0xFF);
    }
    // An array without elements has an empty value; memcpy needs valid pointers even for zero
    // bytes, so it is not called then.
    if (uiValLen > 0) std::memcpy(pb, pbVal, uiValLen);
    return pbBuf;
}

ByteBuf RECORD_ENCODER::pbBoolToTlv(BYTE bTag, BYTE bVal, UINT* puiBufLen) {
    // Any nonzero bVal becomes 0x01, the only true value the format has.
    const BYTE bFlag = bVal ? 0x01 : 0x00;
    return pbMakeTlv(bTag, 1, &bFlag, puiBufLen);
}

ByteBuf RECORD_ENCODER::pbInt32ToTlv(BYTE bTag, UINT iVal, UINT* puiBufLen) {
    // Shifting fixes the byte order whatever the machine's own is: 0x12345678 is written as 12 34
    // 56 78.
    const BYTE aucVal[4] = {static_cast<BYTE>(iVal >> 24), static_cast<BYTE>(iVal >> 16),
                            static_cast<BYTE>(iVal >> 8), static_cast<BYTE>(iVal)};
    return pbMakeTlv(bTag, 4, aucVal, puiBufLen);
}

ByteBuf RECORD_ENCODER::pbStringToTlv(BYTE bTag, const char* sString, UINT* puiBufLen) {
    const std::size_t uiTextLen = std::strlen(sString);
    // A text too long for any record is handed on with a length the encoder
    // refuses, so that it reports it in its usual words.
    const UINT uiValLen =
        uiTextLen >= MAX_TLV_VALUE_LEN ? MAX_TLV_VALUE_LEN + 1 : static_cast<UINT>(uiTextLen + 1);
    // The length includes the terminating zero, which is copied from sString with the text. "ab"
    // has a value of 3 bytes, an empty text one of 1, and 65534 characters is the longest text
    // that fits.
    return pbMakeTlv(bTag, uiValLen, reinterpret_cast<const BYTE*>(sString), puiBufLen);
}

// The typed value element of a boolean, integer or string; null with no
// message for any other class.
ByteBuf RECORD_ENCODER::pbTypedValueTlv(const char* sClass, const char* sValue, UINT* puiBufLen) {
    if (std::strcmp(sClass, "boolean") == 0)
        return pbBoolToTlv(BOOLEAN_TAG, ucFlagFromText(sValue), puiBufLen);
    if (std::strcmp(sClass, "integer") == 0)
        return pbInt32ToTlv(INTEGER_TAG, uiUIntFromText(sValue), puiBufLen);
    if (std::strcmp(sClass, "string") == 0) return pbStringToTlv(STRING_TAG, sValue, puiBufLen);
    return nullptr;
}

namespace {

// Must accept exactly the classes pbTypedValueTlv encodes. The builders test here first and report
// a bad class themselves; a class accepted here but unknown there would end in a null result
// without a message.
bool bIsTypedClass(const char* sClass) {
    return std::strcmp(sClass, "boolean") == 0 || std::strcmp(sClass, "integer") == 0 ||
           std::strcmp(sClass, "string") == 0;
}

}  // namespace

ByteBuf RECORD_ENCODER::pbBuildParameterTlv(const char* sParName, const char* sClass, const char* sValue,
                            UINT* puiBufLen) {
    // Only the pointer is kept, so the name must outlive its use in messages and through
    // pcCurrentParameter.
    m_pcCurrentPar = sParName;
    // Saved before the next line clears it; otherwise every array would be encoded as empty. The
    // other classes ignore the entry value.
    const UINT uiEntryLen = *puiBufLen;
    *puiBufLen = 0;

    UINT uiValueLen = 0;
    ByteBuf pbValue;
    if (bIsTypedClass(sClass)) {
        pbValue = pbTypedValueTlv(sClass, sValue, &uiValueLen);
    } else if (std::strcmp(sClass, "array") == 0) {
        // sValue holds binary element records here, which can contain zero bytes, so its length
        // must come from the caller and not from strlen.
        pbValue = pbMakeTlv(ARRAY_TAG, uiEntryLen, reinterpret_cast<const BYTE*>(sValue),
                            &uiValueLen);
    } else {
        m_sink.vErr(
                     "Fatal error while processing Parameter %s: illegal class attribute in XML "
                     "file\n",
                     m_pcCurrentPar);
        return nullptr;
    }
    if (!pbValue) return nullptr;

    UINT uiNameLen = 0;
    ByteBuf pbName = pbStringToTlv(PARAMETER_ID_TAG, sParName, &uiNameLen);
    if (!pbName) return nullptr;

    // Both parts are at most 65535 + 4 bytes long, so the sum cannot wrap.
    const UINT uiBodyLen = uiNameLen + uiValueLen;
    ByteBuf pbBody = pbAllocBuf(uiBodyLen);
    if (!pbBody) {
        m_sink.vErr(MSG_MALLOC, m_pcCurrentPar);
        return nullptr;
    }
    std::memcpy(pbBody.get(), pbName.get(), uiNameLen);
    std::memcpy(pbBody.get() + uiNameLen, pbValue.get(), uiValueLen);
    // Name and value may each fit and their sum still exceed 65535; pbMakeTlv then refuses the
    // record. For name "ab" and an integer, the body is 5 + 6 = 11 bytes and the record 13.
    return pbMakeTlv(PARAMETER_TAG, uiBodyLen, pbBody.get(), puiBufLen);
}

ByteBuf RECORD_ENCODER::pbBuildSymbolicParameterTlv(const char* sParName, const char* sClass, const char* sID,
                                    const char* sValue, UINT* puiBufLen) {
    m_pcCurrentPar = sParName;
    *puiBufLen = 0;
    if (std::strcmp(sClass, "symb_item") != 0) {
        m_sink.vErr(
                     "Fatal error while processing Parameter %s %s: illegal class attribute in "
                     "XML file\n",
                     m_pcCurrentPar, sClass);
        return nullptr;
    }
    const std::size_t uiIdLen = std::strlen(sID);
    const std::size_t uiValueLen = std::strlen(sValue);
    // The 2 extra bytes are for the '=' and the terminating zero.
    ByteBuf pbJoined = pbAllocBuf(uiIdLen + uiValueLen + 2);
    if (!pbJoined) {
        m_sink.vErr(MSG_MALLOC, sID);
        return nullptr;
    }
    char* pcJoined = reinterpret_cast<char*>(pbJoined.get());
    std::memcpy(pcJoined, sID, uiIdLen);
    pcJoined[uiIdLen] = '=';
    // Copies the terminating zero of sValue as well, which pbStringToTlv needs to find the end of
    // the joined text.
    std::memcpy(pcJoined + uiIdLen + 1, sValue, uiValueLen + 1);

    UINT uiIdElemLen = 0;
    ByteBuf pbIdElem = pbStringToTlv(PARAMETER_ID_TAG, pcJoined, &uiIdElemLen);
    if (!pbIdElem) return nullptr;
    // Inner element and outer record both carry 0x02, so only the nesting tells them apart. "a"
    // and "1" join to "a=1": an element of 6 bytes in a record of 8.
    return pbMakeTlv(SYMB_ITEM_TAG, uiIdElemLen, pbIdElem.get(), puiBufLen);
}

ByteBuf RECORD_ENCODER::pbBuildArrayParameterTlv(const char* sParName, const char* sClass, const char* sValue,
                                 UINT* puiBufLen) {
    m_pcCurrentPar = sParName;
    *puiBufLen = 0;
    // "array" is refused too, so arrays cannot be nested.
    if (!bIsTypedClass(sClass)) {
        m_sink.vErr(
                     "Fatal error while processing ArrayParameters %s: illegal class attribute in "
                     "XML file\n",
                     sParName);
        return nullptr;
    }
    // The result is a bare value element without a name, of the kind pbBuildParameterTlv takes,
    // back to back, as the value of class "array".
    return pbTypedValueTlv(sClass, sValue, puiBufLen);
}

ByteBuf RECORD_ENCODER::pbBuildVersionTlv(const char* sValue, UINT* puiBufLen) {
    m_pcCurrentPar = "VERSION";
    return pbStringToTlv(VERSION_TAG, sValue, puiBufLen);
}

ByteBuf RECORD_ENCODER::pbBuildMacAddressTlv(const char* sValue, UINT* puiBufLen) {
    m_pcCurrentPar = "MAC_ADDRESS";
    // Six fields, each read from its fixed offset; a field that would start
    // beyond the end of a short text is 0.
    const std::size_t uiTextLen = std::strlen(sValue);
    BYTE aucMac[6];
    for (std::size_t i = 0; i < 6; ++i) {
        // Fields start at 0, 3, 6, 9, 12 and 15, as in "00:1a:2b:3c:4d:5e". The separator is not
        // checked; it merely ends the digits of the field before it.
        const std::size_t uiOffset = 3 * i;
        // An offset equal to the length points at the terminating zero and reads as 0. Of a longer
        // field the mask keeps the low byte: "1234" gives 0x34.
        aucMac[i] = uiOffset <= uiTextLen
                        ? static_cast<BYTE>(uiHexFieldFromText(sValue + uiOffset) & 0xFF)
                        : 0;
    }
    return pbMakeTlv(MAC_ADDR_TAG, 6, aucMac, puiBufLen);
}

ByteBuf RECORD_ENCODER::pbBuildActivationCodeTlv(const char* sValue, UINT* puiBufLen) {
    m_pcCurrentPar = "ACT_CODE";
    return pbStringToTlv(ACT_CODE_TAG, sValue, puiBufLen);
}

ByteBuf RECORD_ENCODER::pbBuildProfileNameTlv(const char* sValue, UINT* puiBufLen) {
    m_pcCurrentPar = "PROFILE_NAME";
    return pbStringToTlv(PROF_NAME_TAG, sValue, puiBufLen);
}

ByteBuf RECORD_ENCODER::pbBuildRebootTlv(const char* sValue, UINT* puiBufLen) {
    m_pcCurrentPar = "REBOOT";
    return pbBoolToTlv(REBOOT_TAG, ucFlagFromText(sValue), puiBufLen);
}
