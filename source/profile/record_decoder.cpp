// Decoding of tag-length-value records.

#include "profile/record_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "profile/record_text.h"
#include "crypto/key_sizes.h"
#include "profile/record_encoder.h"

namespace {

// Decodes and checks a profile made of nested tag-length-value elements. bReadTlv bounds each
// element by the end of its container, and the readers built on it then check the form of the
// value, so no value is touched before its length is known to fit. The value and record readers
// accept a null output and then only validate, which lets decoding and checking share one path
// through iReadRecordAt. Inner errors travel up as false plus a message with the profile offset,
// and that function turns them into return codes.
bool bMalformed(std::string* psError, std::size_t uiOffset, const std::string& sDetail) {
    return bFail(psError, "Malformed profile", uiOffset, sDetail);
}

// ---------------------------------------------------------------------------
// Elements

// The bytes of the profile from offset uiBase on, addressed by their offset
// in the profile: the decoder sees the same offsets, and writes them in its
// messages, whether it has the whole profile or a part read from a file.
struct WINDOW {
    const BYTE* pbData;  // the byte at offset uiBase
    std::size_t uiBase;
    // uiPos must not be below uiBase: the subtraction is unsigned and unchecked. With uiBase 100,
    // position 103 reads pbData[3].
    BYTE operator[](std::size_t uiPos) const { return pbData[uiPos - uiBase]; }
    const BYTE* pbAt(std::size_t uiPos) const { return pbData + (uiPos - uiBase); }
};

// One element: its tag, and where its value lies in the profile.
struct TLV {
    std::size_t uiOffset;  // the tag
    BYTE bTag;
    std::size_t uiValOffset;
    std::size_t uiValLen;
};

// One past the value's last byte, which is also where a following element's tag would be.
std::size_t uiEndOf(const TLV& td) {
    return td.uiValOffset + td.uiValLen;
}

// Reads the element whose tag is at uiPos; it must end by uiEnd, the end of
// what holds it (pcWithin: "the profile", "its record", "its array").
// The caller guarantees uiPos < uiEnd. *pbCut, where given, tells that the
// element failed only because it runs past uiEnd (its length field or its
// value is cut off there).
bool bReadTlv(const WINDOW& stWin, std::size_t uiPos, std::size_t uiEnd, const char* pcWithin, TLV* ptd,
              std::string* psError, bool* pbCut = nullptr) {
    ptd->uiOffset = uiPos;
    ptd->bTag = stWin[uiPos];
    const std::size_t uiLenPos = uiPos + 1;
    // Cannot wrap, because uiPos < uiEnd. It counts the bytes left for the length field and the
    // value together.
    const std::size_t uiLeft = uiEnd - uiLenPos;
    const auto bCutOff = [&]() {
        if (pbCut != nullptr) *pbCut = true;
        return bMalformed(psError, uiPos,
                          sPrintf("the length field of tag 0x%02x is cut off by the end of %s",
                                  ptd->bTag, pcWithin));
    };
    if (uiLeft == 0) return bCutOff();

    const BYTE bFirst = stWin[uiLenPos];
    std::size_t uiLenBytes = 1;
    std::size_t uiValLen = bFirst;
    // 0x81 announces one length byte and 0x82 two, high byte first: 0x82 0x01 0x2C gives 300. A
    // first byte below 0x80 is the length itself.
    if (bFirst == 0x81 || bFirst == 0x82) {
        uiLenBytes = bFirst == 0x81 ? 2 : 3;
        if (uiLeft < uiLenBytes) return bCutOff();
        uiValLen = bFirst == 0x81 ? stWin[uiLenPos + 1]
                                  : static_cast<std::size_t>(stWin[uiLenPos + 1]) << 8 | stWin[uiLenPos + 2];
        // Each length has just one accepted encoding: 0x81 0x05 is refused because 5 fits in a
        // single byte, and 0x82 0x00 0xC8 because 200 needs only the 0x81 form.
        const std::size_t uiShortest = uiValLen < 128 ? 1 : uiValLen < 256 ? 2 : 3;
        if (uiLenBytes != uiShortest)
            return bMalformed(psError, uiLenPos,
                              sPrintf("length %zu is not written in its shortest form", uiValLen));
    } else if (bFirst >= 0x80) {
        return bMalformed(psError, uiLenPos, sPrintf("invalid length field 0x%02x", bFirst));
    }
    // uiLenBytes is at most uiLeft here, so the subtraction cannot wrap. A value that ends exactly
    // at uiEnd is accepted.
    if (uiValLen > uiLeft - uiLenBytes) {
        // Flagged as cut like a shortened length field, since further bytes could complete either.
        // A bad or overlong length form is not flagged: no further bytes would mend it.
        if (pbCut != nullptr) *pbCut = true;
        return bMalformed(psError, uiPos,
                          sPrintf("the length %zu of tag 0x%02x runs past the end of %s", uiValLen,
                                  ptd->bTag, pcWithin));
    }
    ptd->uiValOffset = uiLenPos + uiLenBytes;
    ptd->uiValLen = uiValLen;
    return true;
}

// A text: its bytes, then exactly one zero byte, which ends the value
// (kept in *psText unless it is null).
bool bReadText(const WINDOW& stWin, const TLV& td, std::string* psText, std::string* psError) {
    // Even an empty text takes one byte, its zero. The length is tested first, because for length
    // 0 the byte looked at next would lie before the value.
    if (td.uiValLen == 0 || stWin[uiEndOf(td) - 1] != 0)
        return bMalformed(psError, td.uiOffset, "a text without its terminating zero");
    const BYTE* pbText = stWin.pbAt(td.uiValOffset);
    // The search leaves out the final byte, which is the permitted zero. For an empty text it
    // covers 0 bytes and finds nothing.
    const void* pZero = std::memchr(pbText, 0, td.uiValLen - 1);
    if (pZero != nullptr)
        return bMalformed(psError, td.uiValOffset + (static_cast<const BYTE*>(pZero) - pbText),
                          "a zero byte inside a text");
    if (psText != nullptr) psText->assign(reinterpret_cast<const char*>(pbText), td.uiValLen - 1);
    return true;
}

bool bReadFlag(const WINDOW& stWin, const TLV& td, const char* pcWhat, UINT* puiValue, std::string* psError) {
    if (td.uiValLen != 1)
        return bMalformed(psError, td.uiOffset, sPrintf("a %s of %zu bytes (it takes 1)", pcWhat, td.uiValLen));
    const BYTE bFlag = stWin[td.uiValOffset];
    // Any other nonzero byte is refused instead of being read as true, so a flag has one encoding
    // for each state.
    if (bFlag > 1)
        return bMalformed(psError, td.uiValOffset,
                          sPrintf("%s value 0x%02x (only 0x00 and 0x01 are allowed)", pcWhat, bFlag));
    if (puiValue != nullptr) *puiValue = bFlag;
    return true;
}

bool bReadInteger(const WINDOW& stWin, const TLV& td, UINT* puiValue, std::string* psError) {
    if (td.uiValLen != 4)
        return bMalformed(psError, td.uiOffset, sPrintf("an integer of %zu bytes (it takes 4)", td.uiValLen));
    const BYTE* pbVal = stWin.pbAt(td.uiValOffset);
    // High byte first: 00 00 01 2C is 300. The casts make the shifts unsigned, as a first byte of
    // 0x80 or more shifted by 24 would not fit a signed int.
    if (puiValue != nullptr)
        *puiValue = static_cast<UINT>(pbVal[0]) << 24 | static_cast<UINT>(pbVal[1]) << 16 |
                    static_cast<UINT>(pbVal[2]) << 8 | pbVal[3];
    return true;
}

// A boolean, integer or string element into ptdRec, whose bValueTag is set
// (null: only read).
bool bReadTypedValue(const WINDOW& stWin, const TLV& td, DECODED_RECORD* ptdRec, std::string* psError) {
    switch (td.bTag) {
        case BOOLEAN_TAG:
            return bReadFlag(stWin, td, "boolean", ptdRec != nullptr ? &ptdRec->uiValue : nullptr, psError);
        case INTEGER_TAG:
            return bReadInteger(stWin, td, ptdRec != nullptr ? &ptdRec->uiValue : nullptr, psError);
        // Strings. Both callers let only the three tags of bIsTypedValueTag through, so no other
        // tag arrives here.
        default:
            if (ptdRec != nullptr) ptdRec->uiTextOffset = td.uiValOffset;
            return bReadText(stWin, td, ptdRec != nullptr ? &ptdRec->sText : nullptr, psError);
    }
}

// The array tag is left out on purpose of the rule that bReadArray enforces with this test: arrays
// do not nest.
bool bIsTypedValueTag(BYTE bTag) {
    return bTag == BOOLEAN_TAG || bTag == INTEGER_TAG || bTag == STRING_TAG;
}

// The elements of an array into *pvElements (null: only read).
bool bReadArray(const WINDOW& stWin, const TLV& td, std::vector<DECODED_RECORD>* pvElements,
                std::string* psError) {
    // An empty array is valid and skips the loop. Otherwise the loop ends exactly at the array's
    // end, since bReadTlv lets no element run past it and each element moves uiPos on by at least
    // its tag and length byte.
    for (std::size_t uiPos = td.uiValOffset; uiPos < uiEndOf(td);) {
        TLV tdElem;
        // No cut flag is passed for nested elements. The enclosing record is already known to be
        // complete, so an overrun in here is malformed data and not input that ended early.
        if (!bReadTlv(stWin, uiPos, uiEndOf(td), "its array", &tdElem, psError)) return false;
        if (!bIsTypedValueTag(tdElem.bTag))
            return bMalformed(psError, uiPos,
                              sPrintf("tag 0x%02x inside an array (an array holds only boolean, "
                                      "integer and string elements)",
                                      tdElem.bTag));
        if (pvElements == nullptr) {
            if (!bReadTypedValue(stWin, tdElem, nullptr, psError)) return false;
            uiPos = uiEndOf(tdElem);
            continue;
        }
        DECODED_RECORD tdRec;
        tdRec.uiOffset = uiPos;
        tdRec.uiLen = uiEndOf(tdElem) - uiPos;
        // An element has no record around it, so its own tag serves as both the record tag and the
        // value tag.
        tdRec.bTag = tdRec.bValueTag = tdElem.bTag;
        if (!bReadTypedValue(stWin, tdElem, &tdRec, psError)) return false;
        pvElements->push_back(std::move(tdRec));
        uiPos = uiEndOf(tdElem);
    }
    return true;
}

// A parameter into ptdRec (null: only read), and so the readers below.
bool bReadParameter(const WINDOW& stWin, const TLV& td, DECODED_RECORD* ptdRec, std::string* psError) {
    // bReadTlv requires at least one byte to read the tag from, so an empty record has to be
    // caught before the call.
    if (td.uiValLen == 0) return bMalformed(psError, td.uiOffset, "a parameter record without a name element");
    TLV tdName;
    if (!bReadTlv(stWin, td.uiValOffset, uiEndOf(td), "its record", &tdName, psError)) return false;
    if (tdName.bTag != PARAMETER_ID_TAG)
        return bMalformed(psError, tdName.uiOffset,
                          sPrintf("tag 0x%02x where the parameter's name element (0x02) belongs",
                                  tdName.bTag));
    if (ptdRec != nullptr) ptdRec->uiNameOffset = tdName.uiValOffset;
    if (!bReadText(stWin, tdName, ptdRec != nullptr ? &ptdRec->sName : nullptr, psError)) return false;

    const std::size_t uiValuePos = uiEndOf(tdName);
    // The name may end exactly where the record does. Testing for that gives a clearer message and
    // keeps bReadTlv's precondition that a tag byte is there to read.
    if (uiValuePos == uiEndOf(td))
        return bMalformed(psError, td.uiOffset, "a parameter record without a value element");
    TLV tdValue;
    if (!bReadTlv(stWin, uiValuePos, uiEndOf(td), "its record", &tdValue, psError)) return false;
    // Replaces the record tag that bReadRecord stored here as a default. The listing picks the
    // class name and the value format by this field.
    if (ptdRec != nullptr) ptdRec->bValueTag = tdValue.bTag;
    if (tdValue.bTag == ARRAY_TAG) {
        if (!bReadArray(stWin, tdValue, ptdRec != nullptr ? &ptdRec->vElements : nullptr, psError)) return false;
    } else if (bIsTypedValueTag(tdValue.bTag)) {
        if (!bReadTypedValue(stWin, tdValue, ptdRec, psError)) return false;
    } else {
        return bMalformed(psError, uiValuePos,
                          sPrintf("tag 0x%02x where the parameter's value element (boolean, "
                                  "integer, string or array) belongs",
                                  tdValue.bTag));
    }
    // bReadTlv only guarantees that the value does not run past the record; this also refuses
    // bytes left over behind it.
    if (uiEndOf(tdValue) != uiEndOf(td))
        return bMalformed(psError, uiEndOf(tdValue),
                          "more after the parameter's value (a parameter record holds one name "
                          "and one value)");
    return true;
}

bool bReadSymbolicItem(const WINDOW& stWin, const TLV& td, DECODED_RECORD* ptdRec, std::string* psError) {
    if (td.uiValLen == 0)
        return bMalformed(psError, td.uiOffset, "a symbolic item without its identifier element");
    TLV tdId;
    if (!bReadTlv(stWin, td.uiValOffset, uiEndOf(td), "its record", &tdId, psError)) return false;
    if (tdId.bTag != PARAMETER_ID_TAG)
        return bMalformed(psError, tdId.uiOffset,
                          sPrintf("tag 0x%02x where the symbolic item's identifier element (0x02) "
                                  "belongs",
                                  tdId.bTag));
    std::string sJoined;
    // sJoined is filled only when decoding. The search for '=' below works on the profile's own
    // bytes, so a check without output applies the same rule.
    if (!bReadText(stWin, tdId, ptdRec != nullptr ? &sJoined : nullptr, psError)) return false;
    // The text's bytes, without its zero.
    const BYTE* pbJoined = stWin.pbAt(tdId.uiValOffset);
    // The first '=' separates the two, so the value may hold more of them: "a=b=c" gives the name
    // "a" and the text "b=c". Either side may be empty.
    const void* pEquals = std::memchr(pbJoined, '=', tdId.uiValLen - 1);
    if (pEquals == nullptr)
        return bMalformed(psError, tdId.uiValOffset,
                          "a symbolic item without '=' between its identifier and its value");
    if (uiEndOf(tdId) != uiEndOf(td))
        return bMalformed(psError, uiEndOf(tdId),
                          "more after the symbolic item's identifier element (a symbolic item "
                          "holds only that)");
    if (ptdRec == nullptr) return true;
    const std::size_t uiEquals = static_cast<std::size_t>(static_cast<const BYTE*>(pEquals) - pbJoined);
    ptdRec->sName = sJoined.substr(0, uiEquals);
    ptdRec->uiNameOffset = tdId.uiValOffset;
    ptdRec->sText = sJoined.substr(uiEquals + 1);
    // Points at the byte after '='. For "ab=cd" with its value at offset 40, uiEquals is 2 and the
    // text starts at 43.
    ptdRec->uiTextOffset = tdId.uiValOffset + uiEquals + 1;
    return true;
}

// Has to stay in step with bReadRecord, whose default case reads whatever remains as a text. A new
// record tag that is added only here would be decoded as a text record.
bool bIsRecordTag(BYTE bTag) {
    switch (bTag) {
        case VERSION_TAG:
        case PARAMETER_TAG:
        case SYMB_ITEM_TAG:
        case MAC_ADDR_TAG:
        case ACT_CODE_TAG:
        case PROF_NAME_TAG:
        case REBOOT_TAG:
            return true;
        default:
            return false;
    }
}

bool bReadRecord(const WINDOW& stWin, const TLV& td, DECODED_RECORD* ptdRec, std::string* psError) {
    // Set before the readers below run, because bReadParameter overwrites bValueTag with the tag
    // of the parameter's value.
    if (ptdRec != nullptr) {
        ptdRec->uiOffset = td.uiOffset;
        ptdRec->uiLen = uiEndOf(td) - td.uiOffset;
        ptdRec->bTag = ptdRec->bValueTag = td.bTag;
    }
    switch (td.bTag) {
        case PARAMETER_TAG:
            return bReadParameter(stWin, td, ptdRec, psError);
        case SYMB_ITEM_TAG:
            return bReadSymbolicItem(stWin, td, ptdRec, psError);
        case MAC_ADDR_TAG:
            if (td.uiValLen != sizeof DECODED_RECORD::aucMac)
                return bMalformed(psError, td.uiOffset,
                                  sPrintf("a MAC address of %zu bytes (it takes 6)", td.uiValLen));
            if (ptdRec != nullptr) std::memcpy(ptdRec->aucMac, stWin.pbAt(td.uiValOffset), sizeof ptdRec->aucMac);
            return true;
        case REBOOT_TAG:
            return bReadFlag(stWin, td, "reboot flag", ptdRec != nullptr ? &ptdRec->uiValue : nullptr, psError);
        default:  // version, activation code, profile name
            if (ptdRec != nullptr) ptdRec->uiTextOffset = td.uiValOffset;
            return bReadText(stWin, td, ptdRec != nullptr ? &ptdRec->sText : nullptr, psError);
    }
}

bool bAllZero(const BYTE* pb, std::size_t uiLen) {
    return std::all_of(pb, pb + uiLen, [](BYTE b) { return b == 0; });
}

// iDecodeRecord, and with ptdRec null iCheckRecord: the record's length
// in *puiRecordLen.
int iReadRecordAt(const BYTE* pb, std::size_t uiLen, std::size_t uiOffset, bool bPadded, DECODED_RECORD* ptdRec,
                  std::size_t* puiRecordLen, std::string* psError) {
    // No record is all zero bytes (a version needs its text's zero as well),
    // so a short tail of zeros can only be the padding.
    if (uiLen == 0 || (bPadded && uiLen < static_cast<std::size_t>(AES_BLOCK_LEN) && bAllZero(pb, uiLen)))
        return 0;
    try {
        // The tag is tested before the length field, so an unknown byte is reported as such even
        // when nothing follows it. Zeros that were not taken as padding above are decoded like any
        // other bytes.
        if (!bIsRecordTag(pb[0])) {
            bMalformed(psError, uiOffset, sPrintf("unknown record tag 0x%02x", pb[0]));
            return -1;
        }
        // pb already points at the record, so the window's base is the record's offset in the
        // profile. Positions in messages therefore stay profile offsets even when pb holds only a
        // part.
        const WINDOW stWin{pb, uiOffset};
        TLV td;
        bool bCut = false;
        // Only the outermost element can report a cut: it alone is bounded by the data passed in,
        // so only its overrun gives DECODE_CUT instead of -1.
        if (!bReadTlv(stWin, uiOffset, uiOffset + uiLen, "the profile", &td, psError, &bCut))
            return bCut ? DECODE_CUT : -1;
        if (ptdRec == nullptr) {
            if (!bReadRecord(stWin, td, nullptr, psError)) return -1;
        } else {
            // Decoded into a local record first, so *ptdRec changes only when the whole record is
            // good.
            DECODED_RECORD tdRec;
            if (!bReadRecord(stWin, td, &tdRec, psError)) return -1;
            *ptdRec = std::move(tdRec);
        }
        *puiRecordLen = uiEndOf(td) - td.uiOffset;
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while decoding the profile";
        return -1;
    }
    // 1 means one record was read, while 0 above means that the data or its padding ended, in
    // which case *puiRecordLen is left unset.
    return 1;
}

}  // namespace

int iDecodeRecord(const BYTE* pb, std::size_t uiLen, std::size_t uiOffset, bool bPadded,
                  DECODED_RECORD* ptdRec, std::string* psError) {
    // Needed only to satisfy the shared reader; the decoded record carries the same length in
    // uiLen.
    std::size_t uiRecordLen = 0;
    return iReadRecordAt(pb, uiLen, uiOffset, bPadded, ptdRec, &uiRecordLen, psError);
}

// The null record selects the validating mode: the same rules apply, but no texts or elements are
// stored. *puiRecordLen is written only when the result is 1.
int iCheckRecord(const BYTE* pb, std::size_t uiLen, std::size_t uiOffset, bool bPadded, std::size_t* puiRecordLen,
                 std::string* psError) {
    return iReadRecordAt(pb, uiLen, uiOffset, bPadded, nullptr, puiRecordLen, psError);
}

int iDecodeProfile(const BYTE* pb, std::size_t uiLen, bool bPadded,
                   std::vector<DECODED_RECORD>* pvRecords, std::string* psError) {
    // Emptied before anything can fail, so after an error the caller holds no records, neither
    // those of an earlier call nor a partial list.
    pvRecords->clear();
    try {
        std::vector<DECODED_RECORD> vRecords;
        std::size_t uiPos = 0;
        for (;;) {
            DECODED_RECORD tdRec;
            // At the end of the data the pointer is null and the length 0; the reader returns on
            // the zero length before it looks at the pointer.
            const int iRes = iDecodeRecord(uiPos < uiLen ? pb + uiPos : nullptr, uiLen - uiPos, uiPos,
                                           bPadded, &tdRec, psError);
            if (iRes < 0) return -1;
            // Both an exact end and a tail of padding arrive here, so an empty profile succeeds
            // with no records.
            if (iRes == 0) break;
            // uiLen covers tag, length field and value, so this lands on the next record's tag: a
            // record at offset 0 with a 5-byte value and a one-byte length field moves uiPos to 7.
            uiPos += tdRec.uiLen;
            vRecords.push_back(std::move(tdRec));
        }
        *pvRecords = std::move(vRecords);
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while decoding the profile";
        return -1;
    }
    return 0;
}

