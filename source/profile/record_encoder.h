// The binary profile: tag-length-value records, one per parameter of the
// profile document, and the builders that encode them.
//
// Every builder returns a newly allocated buffer holding one complete record
// and stores its length through puiBufLen. A null result means failure; the
// builder has already written its message to its encoder's sink.
#ifndef VELMORA_PRODUCTION_H
#define VELMORA_PRODUCTION_H

#include "common/message_sink.h"
#include "common/owned.h"
#include "common/types.h"

// Record and element tags.
constexpr BYTE VERSION_TAG = 0x00;       // text
constexpr BYTE PARAMETER_TAG = 0x01;     // name element + one typed value element
constexpr BYTE SYMB_ITEM_TAG = 0x02;     // one identifier element ("ID=value")
constexpr BYTE PARAMETER_ID_TAG = 0x02;  // text
constexpr BYTE BOOLEAN_TAG = 0x03;       // 1 byte: 0x00 or 0x01
constexpr BYTE INTEGER_TAG = 0x04;       // 4 bytes, most significant first
constexpr BYTE STRING_TAG = 0x05;        // text
constexpr BYTE ARRAY_TAG = 0x06;         // element records back to back
constexpr BYTE MAC_ADDR_TAG = 0x20;      // 6 bytes
constexpr BYTE ACT_CODE_TAG = 0x30;      // text
constexpr BYTE PROF_NAME_TAG = 0x40;     // text
constexpr BYTE REBOOT_TAG = 0x50;        // 1 byte: 0x00 or 0x01

// The longest value one element can carry (three length bytes: 0x82 hi lo).
constexpr UINT MAX_TLV_VALUE_LEN = 0xFFFF;
// Texts (values, identifiers) carry at most this many characters.
constexpr UINT MAX_TEXT_LEN = 999;

// The record builders of one conversion: where their messages go, and the
// parameter whose record is being built, which the messages name.
class RECORD_ENCODER {
public:
    explicit RECORD_ENCODER(MESSAGE_SINK& sink) : m_sink(sink) {}

    // The parameter the last builder worked on ("" before the first).
    const char* pcCurrentParameter() const { return m_pcCurrentPar; }
    // Names the parameter in the element encoders' messages (a builder sets
    // it itself).
    void vSetCurrentParameter(const char* pcParName) { m_pcCurrentPar = pcParName; }

    // Element encoders.
    ByteBuf pbMakeTlv(BYTE bTag, UINT uiValLen, const BYTE* pbVal, UINT* puiBufLen);
    ByteBuf pbBoolToTlv(BYTE bTag, BYTE bVal, UINT* puiBufLen);
    ByteBuf pbInt32ToTlv(BYTE bTag, UINT iVal, UINT* puiBufLen);
    ByteBuf pbStringToTlv(BYTE bTag, const char* sString, UINT* puiBufLen);

    // Record builders. For sClass "array", pbBuildParameterTlv takes the
    // gathered element records in sValue and their length in *puiBufLen on
    // entry.
    ByteBuf pbBuildParameterTlv(const char* sParName, const char* sClass, const char* sValue, UINT* puiBufLen);
    ByteBuf pbBuildSymbolicParameterTlv(const char* sParName, const char* sClass, const char* sID,
                                        const char* sValue, UINT* puiBufLen);
    ByteBuf pbBuildArrayParameterTlv(const char* sParName, const char* sClass, const char* sValue, UINT* puiBufLen);
    ByteBuf pbBuildVersionTlv(const char* sValue, UINT* puiBufLen);
    ByteBuf pbBuildMacAddressTlv(const char* sValue, UINT* puiBufLen);
    ByteBuf pbBuildActivationCodeTlv(const char* sValue, UINT* puiBufLen);
    ByteBuf pbBuildProfileNameTlv(const char* sValue, UINT* puiBufLen);
    ByteBuf pbBuildRebootTlv(const char* sValue, UINT* puiBufLen);

private:
    ByteBuf pbTypedValueTlv(const char* sClass, const char* sValue, UINT* puiBufLen);

    MESSAGE_SINK& m_sink;
    const char* m_pcCurrentPar = "";
};

// Value texts. A boolean's flag (0 or 1) is 0 only for exactly "false" or "0".
BYTE ucFlagFromText(const char* sValue);
// An integer text read as the C library reads an unsigned long of 32 bits
// with automatic base: white space, sign, "0x" hexadecimal, "0" octal;
// saturates at 0xFFFFFFFF, a minus sign negates modulo 2^32.
UINT uiUIntFromText(const char* sValue);
// A hexadecimal field read as the C library reads a 32-bit long in base 16:
// white space, sign and "0x" accepted; saturates at 0x7FFFFFFF / 0x80000000.
UINT uiHexFieldFromText(const char* sValue);

#endif
