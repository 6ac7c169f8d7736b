// Decoding of binary profiles: the records of a profile as plain data. The
// two ways of showing them are in decoding_listing.h (a listing for people)
// and decoding_document.h (a profile document that the generator turns back
// into the same bytes).
//
// The decoder reads any byte buffer and never past its end. It accepts only
// what the record builders write (the shortest length form, exact value
// sizes, texts with exactly one terminating zero), so that every profile it
// decodes is encoded again into the same bytes.
#ifndef VELMORA_DECODING_H
#define VELMORA_DECODING_H

#include <cstddef>
#include <string>
#include <vector>

#include "common/types.h"

// One record of a profile, or one element of an array parameter. Offsets are
// byte offsets from the start of the profile.
struct DECODED_RECORD {
    std::size_t uiOffset = 0;  // the tag
    std::size_t uiLen = 0;     // tag, length field and value
    // The record's tag (VERSION_TAG, PARAMETER_TAG, SYMB_ITEM_TAG, MAC_ADDR_TAG,
    // ACT_CODE_TAG, PROF_NAME_TAG, REBOOT_TAG), or an array element's
    // (BOOLEAN_TAG, INTEGER_TAG, STRING_TAG).
    BYTE bTag = 0;
    // What the value is: for a parameter the tag of its value element
    // (BOOLEAN_TAG, INTEGER_TAG, STRING_TAG or ARRAY_TAG); otherwise bTag.
    BYTE bValueTag = 0;
    // Parameter: its name as written (UTF-8). Symbolic item: its identifier,
    // the text before the first '='. Without the terminating zero.
    std::string sName;
    std::size_t uiNameOffset = 0;  // the name's first byte
    // String, version, activation code, profile name; a symbolic item's
    // value (the text after the first '='). Without the terminating zero.
    std::string sText;
    std::size_t uiTextOffset = 0;  // the text's first byte
    UINT uiValue = 0;              // boolean or reboot flag (0 or 1), integer
    BYTE aucMac[6] = {};           // MAC address
    std::vector<DECODED_RECORD> vElements;  // the elements of an array parameter
};

// The longest record: its tag, a length field of three bytes and 65535
// bytes of value.
constexpr std::size_t MAX_RECORD_LEN = 1 + 3 + 0xFFFF;

// Decodes the one record whose tag is the first of the uiLen bytes at pb
// (pb may be null when uiLen is 0); uiOffset is that byte's offset in the
// profile, and every offset in *ptdRec and in messages counts from the start
// of the profile. The bytes at pb must be all the rest of the profile, or at
// least MAX_RECORD_LEN bytes of it: a record never reaches further, so the
// result is the same either way, and a profile can be decoded record by
// record from a window that holds no more than that.
// 1: a record, in *ptdRec; its uiLen says where the next one starts.
// 0: nothing is left, or, with bPadded, what is left is fewer than 16 zero
//    bytes: the padding of an encrypted profile.
// -1: one line in *psError (without a line feed) that names the byte offset.
// DECODE_CUT: as -1, where the record is malformed only in that it runs past
//    the end of the uiLen bytes (its length field or its value is cut off
//    there). When the bytes are all of the profile, that is as malformed as
//    anything else; when they are only a part read from its start, more of
//    the profile would tell.
constexpr int DECODE_CUT = -2;
int iDecodeRecord(const BYTE* pb, std::size_t uiLen, std::size_t uiOffset, bool bPadded,
                  DECODED_RECORD* ptdRec, std::string* psError);

// As iDecodeRecord, without keeping what the record holds (which is what
// takes the time): whether it decodes, and where it does, its length (tag,
// length field and value) in *puiRecordLen. The same bytes give the same
// result, and the same message, as iDecodeRecord.
int iCheckRecord(const BYTE* pb, std::size_t uiLen, std::size_t uiOffset, bool bPadded, std::size_t* puiRecordLen,
                 std::string* psError);

// Decodes the whole profile of uiLen bytes at pb (pb may be null when uiLen
// is 0) into *pvRecords, record by record as iDecodeRecord. 0 on success;
// -1 with one line in *psError (without a line feed) that names the byte
// offset, and *pvRecords left empty.
int iDecodeProfile(const BYTE* pb, std::size_t uiLen, bool bPadded,
                   std::vector<DECODED_RECORD>* pvRecords, std::string* psError);

#endif
