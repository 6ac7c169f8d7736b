// Decoding of tag-length-value records, and the listing and document forms
// of the decoded records.

#include "decoding.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "encryption.h"
#include "owned.h"
#include "production.h"

namespace {

// ---------------------------------------------------------------------------
// Messages

std::string sPrintf(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));

// The result is cut at 255 characters, the buffer's size less its final zero. It therefore suits
// fixed wording and numbers; texts of open length, such as names and values, are joined with +
// outside it, as sLine and bFail do.
std::string sPrintf(const char* pcFormat, ...) {
    char ac[256];
    va_list args;
    va_start(args, pcFormat);
    std::vsnprintf(ac, sizeof ac, pcFormat, args);
    va_end(args);
    return ac;
}

// "<what> at offset 37 (0x25): <detail>"
bool bFail(std::string* psError, const char* pcWhat, std::size_t uiOffset, const std::string& sDetail) {
    *psError = sPrintf("%s at offset %zu (0x%zx): ", pcWhat, uiOffset, uiOffset) + sDetail;
    // The constant false lets a reader or writer give its message and fail in a single return
    // statement.
    return false;
}

// For bytes that break the record format; the decoder's functions fail through this one.
bool bMalformed(std::string* psError, std::size_t uiOffset, const std::string& sDetail) {
    return bFail(psError, "Malformed profile", uiOffset, sDetail);
}

// For records that decoded well but have no faithful form in the document; the functions that
// write XML fail through this one.
bool bNotWritable(std::string* psError, std::size_t uiOffset, const std::string& sDetail) {
    return bFail(psError, "Profile not writable as a document", uiOffset, sDetail);
}

// ---------------------------------------------------------------------------
// Elements

// The bytes of the profile from offset uiBase on, addressed by their offset
// in the profile: the decoder sees the same offsets, and writes them in its
// messages, whether it has the whole profile or a part read from a file.
struct WINDOW {
    // Borrowed: the caller's buffer must outlive the window. Neither accessor checks bounds, so
    // each reader first compares its position with the end it was given.
    const BYTE* pbData;  // the byte at offset uiBase
    std::size_t uiBase;
    // With uiBase 100, position 103 reads pbData[3]; a position below uiBase would wrap around, as
    // the subtraction is unsigned.
    BYTE operator[](std::size_t uiPos) const { return pbData[uiPos - uiBase]; }
    const BYTE* pbAt(std::size_t uiPos) const { return pbData + (uiPos - uiBase); }
};

// One element: its tag, and where its value lies in the profile.
struct TLV {
    std::size_t uiOffset;  // the tag
    BYTE bTag;
    // Also an offset in the profile, not in the buffer: the tag's offset plus 2, 3 or 4, depending
    // on the size of the length field.
    std::size_t uiValOffset;
    std::size_t uiValLen;
};

// One past the last byte of the value, which is where the next element starts if one follows. An
// element at 10 with a one-byte length of 5 has its value at 12 and ends at 17.
std::size_t uiEndOf(const TLV& td) {
    return td.uiValOffset + td.uiValLen;
}

// Reads the element whose tag is at uiPos; it must end by uiEnd, the end of
// what holds it (pcWithin: "the profile", "its record", "its array").
// The caller guarantees uiPos < uiEnd.
bool bReadTlv(const WINDOW& stWin, std::size_t uiPos, std::size_t uiEnd, const char* pcWithin, TLV* ptd,
              std::string* psError) {
    // Offset and tag are stored before any check because bCutOff reads ptd->bTag for its message.
    // The two value fields are set only on success.
    ptd->uiOffset = uiPos;
    ptd->bTag = stWin[uiPos];
    const std::size_t uiLenPos = uiPos + 1;
    // Cannot wrap, since uiPos < uiEnd; it is 0 when the tag is the last byte of what holds it.
    const std::size_t uiLeft = uiEnd - uiLenPos;
    const auto bCutOff = [&]() {
        return bMalformed(psError, uiPos,
                          sPrintf("the length field of tag 0x%02x is cut off by the end of %s",
                                  ptd->bTag, pcWithin));
    };
    if (uiLeft == 0) return bCutOff();

    const BYTE bFirst = stWin[uiLenPos];
    // A first byte below 0x80 is the length itself. 0x81 announces one length byte after it and
    // 0x82 two, high byte first: 82 01 2C means 0x01 << 8 | 0x2C = 300.
    std::size_t uiLenBytes = 1;
    std::size_t uiValLen = bFirst;
    if (bFirst == 0x81 || bFirst == 0x82) {
        uiLenBytes = bFirst == 0x81 ? 2 : 3;
        // Must come before the further length bytes are read, or they could lie past the end.
        if (uiLeft < uiLenBytes) return bCutOff();
        uiValLen = bFirst == 0x81 ? stWin[uiLenPos + 1]
                                  : static_cast<std::size_t>(stWin[uiLenPos + 1]) << 8 | stWin[uiLenPos + 2];
        // Lengths up to 127 take one byte, 128 to 255 two and from 256 on three. Thus 81 7F is
        // refused, because 127 fits in the first byte alone, and a given length has exactly one
        // accepted spelling.
        const std::size_t uiShortest = uiValLen < 128 ? 1 : uiValLen < 256 ? 2 : 3;
        if (uiLenBytes != uiShortest)
            return bMalformed(psError, uiLenPos,
                              sPrintf("length %zu is not written in its shortest form", uiValLen));
    } else if (bFirst >= 0x80) {
        // What is left here is 0x80 and 0x83 to 0xFF, so the longest value an element can have is
        // 65535 bytes.
        return bMalformed(psError, uiLenPos, sPrintf("invalid length field 0x%02x", bFirst));
    }
    // uiLeft is at least uiLenBytes by now, so the subtraction cannot wrap. Equality is allowed:
    // the element may end exactly at uiEnd.
    if (uiValLen > uiLeft - uiLenBytes)
        return bMalformed(psError, uiPos,
                          sPrintf("the length %zu of tag 0x%02x runs past the end of %s", uiValLen,
                                  ptd->bTag, pcWithin));
    ptd->uiValOffset = uiLenPos + uiLenBytes;
    ptd->uiValLen = uiValLen;
    return true;
}

// A text: its bytes, then exactly one zero byte, which ends the value.
bool bReadText(const WINDOW& stWin, const TLV& td, std::string* psText, std::string* psError) {
    // The test for an empty value must come first: without it, the byte before the value's end
    // would be part of the length field.
    if (td.uiValLen == 0 || stWin[uiEndOf(td) - 1] != 0)
        return bMalformed(psError, td.uiOffset, "a text without its terminating zero");
    const BYTE* pbText = stWin.pbAt(td.uiValOffset);
    // The search leaves out the terminating zero. For an empty text, a value of the single byte
    // 00, it covers no bytes and finds nothing.
    const void* pZero = std::memchr(pbText, 0, td.uiValLen - 1);
    if (pZero != nullptr)
        return bMalformed(psError, td.uiValOffset + (static_cast<const BYTE*>(pZero) - pbText),
                          "a zero byte inside a text");
    // The terminating zero is checked but not kept: 41 42 00 gives "AB".
    psText->assign(reinterpret_cast<const char*>(pbText), td.uiValLen - 1);
    return true;
}

// Serves both the boolean value and the reboot flag; pcWhat is the word for it in the messages.
// The first message points at the tag, the second at the offending byte itself.
bool bReadFlag(const WINDOW& stWin, const TLV& td, const char* pcWhat, UINT* puiValue, std::string* psError) {
    if (td.uiValLen != 1)
        return bMalformed(psError, td.uiOffset, sPrintf("a %s of %zu bytes (it takes 1)", pcWhat, td.uiValLen));
    const BYTE bFlag = stWin[td.uiValOffset];
    // Strict on purpose of the format: a nonzero byte other than 1 is an error and is not taken as
    // true.
    if (bFlag > 1)
        return bMalformed(psError, td.uiValOffset,
                          sPrintf("%s value 0x%02x (only 0x00 and 0x01 are allowed)", pcWhat, bFlag));
    *puiValue = bFlag;
    return true;
}

// Four bytes, the highest first: 00 00 01 02 gives 258. The bytes are put together one by one, so
// neither the host's byte order nor the alignment of the value matters.
bool bReadInteger(const WINDOW& stWin, const TLV& td, UINT* puiValue, std::string* psError) {
    if (td.uiValLen != 4)
        return bMalformed(psError, td.uiOffset, sPrintf("an integer of %zu bytes (it takes 4)", td.uiValLen));
    // The bytes are widened to UINT before they are shifted; as plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    const BYTE* pbVal = stWin.pbAt(td.uiValOffset);
    *puiValue = static_cast<UINT>(pbVal[0]) << 24 | static_cast<UINT>(pbVal[1]) << 16 |
                static_cast<UINT>(pbVal[2]) << 8 | pbVal[3];
    return true;
}

// A boolean, integer or string element into ptdRec, whose bValueTag is set.
bool bReadTypedValue(const WINDOW& stWin, const TLV& td, DECODED_RECORD* ptdRec, std::string* psError) {
    // The default case stands for a string and does not check the tag, so callers must have asked
    // bIsTypedValueTag first, as bReadArray and bReadParameter do.
    switch (td.bTag) {
        case BOOLEAN_TAG:
            return bReadFlag(stWin, td, "boolean", &ptdRec->uiValue, psError);
        case INTEGER_TAG:
            return bReadInteger(stWin, td, &ptdRec->uiValue, psError);
        default:
            // Kept so that the document writer can name the exact offset of a byte it cannot
            // write.
            ptdRec->uiTextOffset = td.uiValOffset;
            return bReadText(stWin, td, &ptdRec->sText, psError);
    }
}

// The tags an array element may have, and a parameter's value besides the array. A type added here
// also needs a case in bReadTypedValue, pcClassName and sTypedValue, whose defaults would
// otherwise take it for something else.
bool bIsTypedValueTag(BYTE bTag) {
    return bTag == BOOLEAN_TAG || bTag == INTEGER_TAG || bTag == STRING_TAG;
}

// Elements are added in their order in the profile. An array with an empty value is valid and
// gives none. Since ARRAY_TAG is no typed value tag, arrays cannot be nested.
bool bReadArray(const WINDOW& stWin, const TLV& td, std::vector<DECODED_RECORD>* pvElements,
                std::string* psError) {
    // The loop condition is also what bReadTlv demands of its caller, a position before the end.
    // An element takes at least two bytes, tag and length, so the position moves on in each round.
    for (std::size_t uiPos = td.uiValOffset; uiPos < uiEndOf(td);) {
        TLV tdElem;
        if (!bReadTlv(stWin, uiPos, uiEndOf(td), "its array", &tdElem, psError)) return false;
        if (!bIsTypedValueTag(tdElem.bTag))
            return bMalformed(psError, uiPos,
                              sPrintf("tag 0x%02x inside an array (an array holds only boolean, "
                                      "integer and string elements)",
                                      tdElem.bTag));
        DECODED_RECORD tdRec;
        tdRec.uiOffset = uiPos;
        // Counts the whole element, from its tag to the end of its value.
        tdRec.uiLen = uiEndOf(tdElem) - uiPos;
        // An element has no wrapper around its value, so both tags are the same; in a parameter
        // record they differ.
        tdRec.bTag = tdRec.bValueTag = tdElem.bTag;
        if (!bReadTypedValue(stWin, tdElem, &tdRec, psError)) return false;
        pvElements->push_back(std::move(tdRec));
        uiPos = uiEndOf(tdElem);
    }
    return true;
}

// The value of a parameter record is two elements back to back, the name and then the value, and
// they must fill the record exactly. The name's bytes are taken as they are; whether they make an
// XML name matters only when a document is written.
bool bReadParameter(const WINDOW& stWin, const TLV& td, DECODED_RECORD* ptdRec, std::string* psError) {
    // Besides giving the clearer message, this ensures that bReadTlv starts before the record's
    // end.
    if (td.uiValLen == 0) return bMalformed(psError, td.uiOffset, "a parameter record without a name element");
    TLV tdName;
    if (!bReadTlv(stWin, td.uiValOffset, uiEndOf(td), "its record", &tdName, psError)) return false;
    if (tdName.bTag != PARAMETER_ID_TAG)
        return bMalformed(psError, tdName.uiOffset,
                          sPrintf("tag 0x%02x where the parameter's name element (0x02) belongs",
                                  tdName.bTag));
    // Points at the first byte of the name, not at its tag, so that an index into the name can be
    // added to it.
    ptdRec->uiNameOffset = tdName.uiValOffset;
    if (!bReadText(stWin, tdName, &ptdRec->sName, psError)) return false;

    const std::size_t uiValuePos = uiEndOf(tdName);
    // The name may end just where the record does; bReadTlv must not be called at that position.
    if (uiValuePos == uiEndOf(td))
        return bMalformed(psError, td.uiOffset, "a parameter record without a value element");
    TLV tdValue;
    if (!bReadTlv(stWin, uiValuePos, uiEndOf(td), "its record", &tdValue, psError)) return false;
    // Replaces the PARAMETER_TAG that bReadRecord put there. The listing and the document pick the
    // class and the form of the value by this field.
    ptdRec->bValueTag = tdValue.bTag;
    if (tdValue.bTag == ARRAY_TAG) {
        if (!bReadArray(stWin, tdValue, &ptdRec->vElements, psError)) return false;
    } else if (bIsTypedValueTag(tdValue.bTag)) {
        if (!bReadTypedValue(stWin, tdValue, ptdRec, psError)) return false;
    } else {
        return bMalformed(psError, uiValuePos,
                          sPrintf("tag 0x%02x where the parameter's value element (boolean, "
                                  "integer, string or array) belongs",
                                  tdValue.bTag));
    }
    // The value cannot run beyond the record, as bReadTlv has checked that, so a difference means
    // bytes left over.
    if (uiEndOf(tdValue) != uiEndOf(td))
        return bMalformed(psError, uiEndOf(tdValue),
                          "more after the parameter's value (a parameter record holds one name "
                          "and one value)");
    return true;
}

// The record holds a single text with identifier and value joined by '='. It is split at the first
// one: "a=b=c" gives the name "a" and the text "b=c". Either side may be empty.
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
    if (!bReadText(stWin, tdId, &sJoined, psError)) return false;
    const std::size_t uiEquals = sJoined.find('=');
    // Without this check, npos + 1 would wrap to 0 further down, and the whole text would be taken
    // for both identifier and value.
    if (uiEquals == std::string::npos)
        return bMalformed(psError, tdId.uiValOffset,
                          "a symbolic item without '=' between its identifier and its value");
    if (uiEndOf(tdId) != uiEndOf(td))
        return bMalformed(psError, uiEndOf(tdId),
                          "more after the symbolic item's identifier element (a symbolic item "
                          "holds only that)");
    ptdRec->sName = sJoined.substr(0, uiEquals);
    ptdRec->uiNameOffset = tdId.uiValOffset;
    ptdRec->sText = sJoined.substr(uiEquals + 1);
    // Both parts lie in one run of bytes: with the text at offset 20 and "ab=cd" in it, the name
    // is at 20 and the value at 20 + 2 + 1 = 23.
    ptdRec->uiTextOffset = tdId.uiValOffset + uiEquals + 1;
    return true;
}

// The tags allowed at the top level of a profile. iDecodeRecord asks this before anything else,
// because bReadRecord would read a tag it does not know as a text. A new kind of record needs its
// case in both, and in the listing and the document.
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
    ptdRec->uiOffset = td.uiOffset;
    ptdRec->uiLen = uiEndOf(td) - td.uiOffset;
    // For records other than parameters the two tags stay equal; bReadParameter overwrites the
    // second one.
    ptdRec->bTag = ptdRec->bValueTag = td.bTag;
    switch (td.bTag) {
        case PARAMETER_TAG:
            return bReadParameter(stWin, td, ptdRec, psError);
        case SYMB_ITEM_TAG:
            return bReadSymbolicItem(stWin, td, ptdRec, psError);
        case MAC_ADDR_TAG:
            // The exact length is checked before the copy, which takes the size of aucMac and not
            // that of the value.
            if (td.uiValLen != sizeof ptdRec->aucMac)
                return bMalformed(psError, td.uiOffset,
                                  sPrintf("a MAC address of %zu bytes (it takes 6)", td.uiValLen));
            std::memcpy(ptdRec->aucMac, stWin.pbAt(td.uiValOffset), sizeof ptdRec->aucMac);
            return true;
        case REBOOT_TAG:
            return bReadFlag(stWin, td, "reboot flag", &ptdRec->uiValue, psError);
        default:  // version, activation code, profile name
            ptdRec->uiTextOffset = td.uiValOffset;
            return bReadText(stWin, td, &ptdRec->sText, psError);
    }
}

// True for an empty range as well; iDecodeRecord deals with that case before it asks.
bool bAllZero(const BYTE* pb, std::size_t uiLen) {
    return std::all_of(pb, pb + uiLen, [](BYTE b) { return b == 0; });
}

}  // namespace

// Returns 1 with a record, 0 at the end of the records and -1 after a message. pb points at the
// record's tag, uiOffset says where that lies in the profile, and uiLen is what there is from pb
// on, which may hold more than this record. *ptdRec is changed only when 1 is returned, and its
// uiLen tells the caller how far to advance.
int iDecodeRecord(const BYTE* pb, std::size_t uiLen, std::size_t uiOffset, bool bPadded,
                  DECODED_RECORD* ptdRec, std::string* psError) {
    // No record is all zero bytes (a version needs its text's zero as well),
    // so a short tail of zeros can only be the padding.
    if (uiLen == 0 || (bPadded && uiLen < static_cast<std::size_t>(AES_BLOCK_LEN) && bAllZero(pb, uiLen)))
        return 0;
    try {
        // The tag byte exists here, since a length of 0 has already returned.
        if (!bIsRecordTag(pb[0])) {
            bMalformed(psError, uiOffset, sPrintf("unknown record tag 0x%02x", pb[0]));
            return -1;
        }
        // The window's base is this record's offset, so records read one at a time from a buffer
        // get the same offsets and messages as those decoded from a whole profile.
        const WINDOW stWin{pb, uiOffset};
        TLV td;
        DECODED_RECORD tdRec;
        // The limit is the end of the bytes at hand: a record that continues beyond them is
        // reported as malformed, so a caller that reads in parts must supply the whole record.
        if (!bReadTlv(stWin, uiOffset, uiOffset + uiLen, "the profile", &td, psError) ||
            !bReadRecord(stWin, td, &tdRec, psError))
            return -1;
        *ptdRec = std::move(tdRec);
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while decoding the profile";
        return -1;
    }
    return 1;
}

// All or nothing: *pvRecords is emptied first and filled only when the last record has been
// decoded, so after -1 it holds no records.
int iDecodeProfile(const BYTE* pb, std::size_t uiLen, bool bPadded,
                   std::vector<DECODED_RECORD>* pvRecords, std::string* psError) {
    pvRecords->clear();
    try {
        std::vector<DECODED_RECORD> vRecords;
        std::size_t uiPos = 0;
        for (;;) {
            DECODED_RECORD tdRec;
            // At the very end a null pointer goes in with length 0, which iDecodeRecord answers
            // with 0 without looking at the pointer.
            const int iRes = iDecodeRecord(uiPos < uiLen ? pb + uiPos : nullptr, uiLen - uiPos, uiPos,
                                           bPadded, &tdRec, psError);
            if (iRes < 0) return -1;
            // Reached at the end of the data or, with bPadded, at a short tail of zeros; uiPos
            // then stays where the records end.
            if (iRes == 0) break;
            // A record is at least two bytes long, tag and length, so the loop comes to an end.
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

// ---------------------------------------------------------------------------
// The listing

namespace {

// The widths count the space between columns too; header and lines share them and so stay aligned.
constexpr std::size_t KIND_COLUMN = 17;
constexpr std::size_t NAME_COLUMN = 22;
constexpr std::size_t CLASS_COLUMN = 11;

// Bytes as a person can read them on any terminal: printable ASCII as it
// is, backslash and double quote escaped, every other byte as \xhh (always
// two digits). Texts are quoted; names are not, except an empty one.
std::string sShown(const std::string& s, bool bQuoted) {
    // An empty name would leave its column blank, so it is shown as "" whether quoting was asked
    // for or not.
    if (s.empty()) return "\"\"";
    std::string sOut = bQuoted ? "\"" : "";
    for (const char c : s) {
        const BYTE b = static_cast<BYTE>(c);
        // Inside quotes a space is plain; in an unquoted name it is escaped, so that the name does
        // not look like two columns: the name "my id" is shown as my\x20id. The cast to BYTE above
        // keeps bytes from 0x80 on from turning negative and being taken for control characters.
        const bool bPlain = b < 0x7F && (bQuoted ? b >= 0x20 : b > 0x20);
        // Must come before the plain case, which both characters would meet too. With the
        // backslash doubled, \x41 in the listing can only mean an escaped byte and not four
        // characters of the text.
        if (c == '\\' || c == '"') {
            sOut += '\\';
            sOut += c;
        } else if (bPlain) {
            sOut += c;
        } else {
            sOut += sPrintf("\\x%02x", b);
        }
    }
    if (bQuoted) sOut += '"';
    return sOut;
}

// Pads to uiWidth but leaves at least one space, so a long text pushes the next column to the
// right and does not run into it. For width 11, "boolean" gets 4 spaces, while a text of 20
// characters gets 1.
std::string sColumn(const std::string& s, std::size_t uiWidth) {
    return s + std::string(s.size() + 1 < uiWidth ? uiWidth - s.size() : 1, ' ');
}

// These words serve as the class column of the listing and as the class attribute of the document,
// so a change for one changes the other.
const char* pcClassName(BYTE bValueTag) {
    switch (bValueTag) {
        case BOOLEAN_TAG:
            return "boolean";
        case INTEGER_TAG:
            return "integer";
        case STRING_TAG:
            return "string";
        default:
            return "array";
    }
}

// The value column of a parameter or an array element.
std::string sTypedValue(const DECODED_RECORD& td) {
    switch (td.bValueTag) {
        case BOOLEAN_TAG:
            return sPrintf("%u", td.uiValue);
        case INTEGER_TAG:
            return sPrintf("%u (0x%08x)", td.uiValue, td.uiValue);
        case STRING_TAG:
            return sShown(td.sText, true);
        default:
            return sPrintf("%zu element%s", td.vElements.size(), td.vElements.size() == 1 ? "" : "s");
    }
}

// Two lower-case digits per byte, as in 00:1a:2b:3c:4d:5e. The result has no character that needs
// escaping, so the document uses it directly as an attribute value.
std::string sMacText(const BYTE aucMac[6]) {
    return sPrintf("%02x:%02x:%02x:%02x:%02x:%02x", aucMac[0], aucMac[1], aucMac[2], aucMac[3],
                   aucMac[4], aucMac[5]);
}

// The offset takes six hex digits and two spaces, as wide as "offset  " in the header; beyond
// 0xFFFFFF it grows and shifts the line. Empty names and classes are padded too, which keeps the
// values in one column.
std::string sLine(std::size_t uiOffset, const char* pcKind, const std::string& sName,
                  const char* pcClass, const std::string& sValue) {
    return sPrintf("%06zx  ", uiOffset) + sColumn(pcKind, KIND_COLUMN) + sColumn(sName, NAME_COLUMN) +
           sColumn(pcClass, CLASS_COLUMN) + sValue + "\n";
}

// One line per record, except that an array parameter is followed by a line for each of its
// elements, with the element's own offset.
std::string sRecordLines(const DECODED_RECORD& td) {
    switch (td.bTag) {
        case VERSION_TAG:
            return sLine(td.uiOffset, "version", "", "", sShown(td.sText, true));
        case ACT_CODE_TAG:
            return sLine(td.uiOffset, "activation-code", "", "", sShown(td.sText, true));
        case PROF_NAME_TAG:
            return sLine(td.uiOffset, "profile-name", "", "", sShown(td.sText, true));
        case MAC_ADDR_TAG:
            return sLine(td.uiOffset, "mac-address", "", "", sMacText(td.aucMac));
        case REBOOT_TAG:
            return sLine(td.uiOffset, "reboot", "", "", sPrintf("%u", td.uiValue));
        case SYMB_ITEM_TAG:
            return sLine(td.uiOffset, "symbolic-item", sShown(td.sName, false), "symb_item",
                         sShown(td.sText, true));
        default: {
            std::string sLines = sLine(td.uiOffset, "parameter", sShown(td.sName, false),
                                       pcClassName(td.bValueTag), sTypedValue(td));
            // Only arrays have elements; for other parameters the vector is empty and the first
            // line is all there is.
            for (const DECODED_RECORD& tdElem : td.vElements)
                sLines += sLine(tdElem.uiOffset, "  element", "", pcClassName(tdElem.bValueTag),
                                sTypedValue(tdElem));
            return sLines;
        }
    }
}

}  // namespace

std::string sListingHeader() {
    return "offset  " + sColumn("kind", KIND_COLUMN) + sColumn("name", NAME_COLUMN) +
           sColumn("class", CLASS_COLUMN) + "value\n";
}

// Adds to what *psListing already holds, so a listing can be made record by record between
// sListingHeader and sListingFooter. The lines are complete before they are appended; when memory
// runs out, the listing is left as it was.
int iFormatListingRecord(const DECODED_RECORD& td, std::string* psListing, std::string* psError) {
    try {
        *psListing += sRecordLines(td);
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while writing the listing";
        return -1;
    }
    return 0;
}

// Takes plain numbers and not the records, so it also works for a caller that has kept none. With
// 3 records ending at 90 in a profile of 96 bytes it gives "3 records in 90 bytes, then 6 bytes of
// zero padding".
std::string sListingFooter(std::size_t uiRecords, std::size_t uiRecordsEnd, std::size_t uiProfileLen) {
    std::string sOut = sPrintf("%zu record%s in %zu bytes", uiRecords, uiRecords == 1 ? "" : "s", uiRecordsEnd);
    if (uiProfileLen > uiRecordsEnd) sOut += sPrintf(", then %zu bytes of zero padding", uiProfileLen - uiRecordsEnd);
    return sOut + "\n";
}

// Builds the listing aside and hands it over at the end, so *psListing keeps its former content
// after a failure.
int iFormatListing(const std::vector<DECODED_RECORD>& vRecords, std::size_t uiProfileLen,
                   std::string* psListing, std::string* psError) {
    try {
        std::string sOut = sListingHeader();
        for (const DECODED_RECORD& td : vRecords)
            if (iFormatListingRecord(td, &sOut, psError) != 0) return -1;
        // The end of the last record is the end of all of them, as they lie one after another:
        // offset 80 and length 10 give 90. The test for an empty vector is needed because back()
        // may not be called on one.
        const std::size_t uiRecordsEnd = vRecords.empty() ? 0 : vRecords.back().uiOffset + vRecords.back().uiLen;
        sOut += sListingFooter(vRecords.size(), uiRecordsEnd, uiProfileLen);
        *psListing = std::move(sOut);
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while writing the listing";
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The profile document

namespace {

// The element that stands for a symbolic item, whose record carries no name.
constexpr const char* SYMB_ITEM_ELEMENT = "SymbolicItem";

// The XML name start characters up to 0xFF, which is enough because bElementName refuses higher
// ones first. 0xD7 and 0xF7, the multiplication and division signs, sit among the letters but are
// none.
bool bIsNameStartChar(UINT uiChar) {
    return uiChar == ':' || uiChar == '_' || (uiChar >= 'A' && uiChar <= 'Z') ||
           (uiChar >= 'a' && uiChar <= 'z') || (uiChar >= 0xC0 && uiChar <= 0xFF && uiChar != 0xD7 &&
                                                 uiChar != 0xF7);
}

// What may follow the first character: digits, hyphen, full stop and the middle dot 0xB7 are
// allowed here but cannot start a name.
bool bIsNameChar(UINT uiChar) {
    return bIsNameStartChar(uiChar) || uiChar == '-' || uiChar == '.' || uiChar == 0xB7 ||
           (uiChar >= '0' && uiChar <= '9');
}

// The character of the UTF-8 sequence at s[uiPos] and its length in
// *puiLen; false for a byte sequence that is no UTF-8.
bool bNextUtf8Char(const std::string& s, std::size_t uiPos, UINT* puiChar, std::size_t* puiLen) {
    // The caller guarantees that uiPos is inside s. The lead byte sets the length, the bits it
    // contributes and the smallest character that needs this length.
    const BYTE bLead = static_cast<BYTE>(s[uiPos]);
    std::size_t uiLen = 1;
    UINT uiChar = bLead;
    UINT uiMin = 0;
    if (bLead >= 0xC2 && bLead <= 0xDF) {
        uiLen = 2;
        uiChar = bLead & 0x1Fu;
        uiMin = 0x80;
    } else if (bLead >= 0xE0 && bLead <= 0xEF) {
        uiLen = 3;
        uiChar = bLead & 0x0Fu;
        uiMin = 0x800;
    } else if (bLead >= 0xF0 && bLead <= 0xF4) {
        uiLen = 4;
        uiChar = bLead & 0x07u;
        uiMin = 0x10000;
    } else if (bLead >= 0x80) {
        // Continuation bytes without a lead, 0xC0 and 0xC1, which could only begin overlong forms,
        // and 0xF5 upwards, which would pass U+10FFFF.
        return false;
    }
    if (s.size() - uiPos < uiLen) return false;
    for (std::size_t i = 1; i < uiLen; ++i) {
        const BYTE b = static_cast<BYTE>(s[uiPos + i]);
        if ((b & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: for C3 A9, 3 << 6 | 0x29 gives 0xE9.
        uiChar = uiChar << 6 | (b & 0x3Fu);
    }
    // Refuses overlong forms, characters beyond Unicode's range and surrogates. E0 80 80, for
    // example, has the right shape but gives 0, below the 0x800 that three bytes are for.
    if (uiChar < uiMin || uiChar > 0x10FFFF || (uiChar >= 0xD800 && uiChar <= 0xDFFF)) return false;
    *puiChar = uiChar;
    *puiLen = uiLen;
    return true;
}

// A profile document that holds one parameter element of the given name.
std::string sDocumentAround(const std::string& sProviderContent) {
    // Uses the head and tail of the real document, so the name is tried under the same encoding
    // declaration and at the same depth.
    return sDocumentHead() + sProviderContent + sDocumentTail();
}

// Steps over the text nodes that the line breaks and indentation of the document turn into.
// Returns null when no element is left, and accepts null.
const xmlNode* xFirstElement(const xmlNode* xNode) {
    while (xNode != nullptr && xNode->type != XML_ELEMENT_NODE) xNode = xNode->next;
    return xNode;
}

// Whether the XML parser reads the element name sLatin1 (ISO-8859-1) back
// as exactly sUtf8. A valid name can still come back otherwise: the parser
// binds the reserved prefix "xml:" and drops it, and it refuses names
// beyond its length limits. Only the parser itself knows these rules
// exactly, so it is asked, in the place where the generator meets the name.
bool bParserGivesBackName(const std::string& sLatin1, const std::string& sUtf8) {
    const std::string sDoc = sDocumentAround("<" + sLatin1 + "/>\n");
    const XmlDocPtr xDoc(xmlReadMemory(sDoc.data(), static_cast<int>(sDoc.size()), nullptr, nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!xDoc) return false;
    // Goes from the root to its first child element and on to that one's first child, the two
    // levels sDocumentHead opens. Each step allows for a missing element.
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc.get());
    const xmlNode* xProvider = xRoot != nullptr ? xFirstElement(xRoot->children) : nullptr;
    const xmlNode* xParam = xProvider != nullptr ? xFirstElement(xProvider->children) : nullptr;
    // libxml2 keeps names in UTF-8 whatever the document's encoding, so the comparison is with the
    // record's own bytes and not with sLatin1. For "xml:a" the parser's name is "a", which
    // differs.
    return xParam != nullptr && sUtf8 == reinterpret_cast<const char*>(xParam->name);
}

// The parameter name (UTF-8 in the record) as the ISO-8859-1 bytes of an
// element name that the XML parser gives back unchanged.
bool bElementName(const DECODED_RECORD& td, std::string* psLatin1, std::string* psError) {
    const std::string& sName = td.sName;
    if (sName.empty())
        return bNotWritable(psError, td.uiNameOffset, "the parameter name is empty");
    std::string sLatin1;
    // uiLen comes from bNextUtf8Char and moves the position by whole characters, one or more bytes
    // each. The offset for the messages thus counts bytes of the profile.
    for (std::size_t uiPos = 0, uiLen = 0; uiPos < sName.size(); uiPos += uiLen) {
        const std::size_t uiOffset = td.uiNameOffset + uiPos;
        UINT uiChar = 0;
        if (!bNextUtf8Char(sName, uiPos, &uiChar, &uiLen))
            return bNotWritable(psError, uiOffset, "the parameter name is no valid UTF-8");
        // Must stand before the name checks, which know only characters up to 0xFF, and before the
        // cast to a single byte, which would drop the higher bits.
        if (uiChar > 0xFF)
            return bNotWritable(psError, uiOffset,
                                sPrintf("the parameter name holds U+%04X, which an ISO-8859-1 "
                                        "document cannot carry",
                                        uiChar));
        if (uiPos == 0 && !bIsNameStartChar(uiChar))
            return bNotWritable(psError, uiOffset,
                                sPrintf("the parameter name starts with U+%04X, which cannot start "
                                        "an XML name",
                                        uiChar));
        if (!bIsNameChar(uiChar))
            return bNotWritable(psError, uiOffset,
                                sPrintf("the parameter name holds U+%04X, which no XML name may hold",
                                        uiChar));
        // One byte per character: the two bytes C3 A9 of the name become the single byte E9.
        sLatin1 += static_cast<char>(uiChar);
    }
    // Comes last because it costs a parse and because the name goes into the trial document
    // unescaped: by now it holds only name characters, so it cannot break the markup around it.
    if (!bParserGivesBackName(sLatin1, sName))
        return bNotWritable(psError, td.uiNameOffset,
                            "the XML parser would not give this parameter name back unchanged (a "
                            "reserved prefix \"xml:\", or longer than the parser accepts)");
    *psLatin1 = std::move(sLatin1);
    return true;
}

// Appends sText (ISO-8859-1 bytes, the first at uiOffset in the profile) as
// an attribute value that the XML parser gives back byte for byte. Tab, line
// feed and carriage return become character references, since the parser
// turns them into spaces otherwise; so do DEL and the C1 controls (0x7F to
// 0x9F), so that a document shown on a terminal cannot carry control
// sequences.
bool bAppendAttributeText(std::string* psOut, const std::string& sText, std::size_t uiOffset,
                          std::string* psError) {
    // The limit is on the text itself, before escaping; a '&' counts as one character although it
    // takes five in the document.
    if (sText.size() > MAX_TEXT_LEN)
        return bNotWritable(psError, uiOffset,
                            sPrintf("a text of %zu characters (a document value holds at most %u)",
                                    sText.size(), MAX_TEXT_LEN));
    for (std::size_t i = 0; i < sText.size(); ++i) {
        // Unsigned, so that the range tests below work for bytes from 0x80 on where char is
        // signed.
        const BYTE b = static_cast<BYTE>(sText[i]);
        switch (b) {
            case '&':
                *psOut += "&amp;";
                break;
            case '<':
                *psOut += "&lt;";
                break;
            case '>':
                *psOut += "&gt;";
                break;
            case '"':
                *psOut += "&quot;";
                break;
            case '\t':
                *psOut += "&#9;";
                break;
            case '\n':
                *psOut += "&#10;";
                break;
            case '\r':
                *psOut += "&#13;";
                break;
            default:
                // Tab, line feed and carriage return have had their cases above. XML 1.0 has no
                // form for the other control characters, not even as references, so the text is
                // refused and the message points at the byte.
                if (b < 0x20)
                    return bNotWritable(psError, uiOffset + i,
                                        sPrintf("a text holds the byte 0x%02x, which no XML document can carry", b));
                // A byte 0x85 is written as &#133;. Bytes from 0xA0 on go out unchanged, since the
                // document declares ISO-8859-1, where byte and character number are the same.
                if (b >= 0x7F && b <= 0x9F) {
                    *psOut += sPrintf("&#%u;", static_cast<UINT>(b));
                } else {
                    *psOut += static_cast<char>(b);
                }
        }
    }
    return true;
}

// On failure *psOut keeps the part written so far, an unfinished element. A caller has to drop the
// text then, as iFormatProfileDocument does.
bool bAppendAttribute(std::string* psOut, const char* pcAttr, const std::string& sText,
                      std::size_t uiOffset, std::string* psError) {
    *psOut += sPrintf(" %s=\"", pcAttr);
    if (!bAppendAttributeText(psOut, sText, uiOffset, psError)) return false;
    *psOut += '"';
    return true;
}

// The value of a typed element as the generator reads it back.
bool bAppendTypedValue(std::string* psOut, const DECODED_RECORD& td, std::string* psError) {
    *psOut += sPrintf(" class=\"%s\"", pcClassName(td.bValueTag));
    // Only strings need the checks and the escaping; what the other types write consists of
    // digits.
    if (td.bValueTag == STRING_TAG) return bAppendAttribute(psOut, "value", td.sText, td.uiTextOffset, psError);
    // Booleans are 0 or 1; integers in decimal, which cannot be read as octal.
    *psOut += sPrintf(" value=\"%u\"", td.uiValue);
    return true;
}

// A special record: the element of that name with its value.
bool bAppendSpecial(std::string* psOut, const char* pcElement, const DECODED_RECORD& td,
                    std::string* psError) {
    *psOut += sPrintf("    <%s", pcElement);
    switch (td.bTag) {
        case MAC_ADDR_TAG:
            *psOut += " value=\"" + sMacText(td.aucMac) + "\"";
            break;
        case REBOOT_TAG:
            *psOut += sPrintf(" value=\"%u\"", td.uiValue);
            break;
        // Version, activation code and profile name, the records whose value is a text.
        default:
            if (!bAppendAttribute(psOut, "value", td.sText, td.uiTextOffset, psError)) return false;
    }
    *psOut += "/>\n";
    return true;
}

// A symbolic item: the generator joins identifier, "=" and value, so any
// "=" of the text may serve as the split. The first one is taken unless
// identifier or value would then be longer than a document value may be.
bool bAppendSymbolicItem(std::string* psOut, const DECODED_RECORD& td, std::string* psError) {
    // Undoes the decoder's split, so that the choice can be made again on the record's full text.
    // Byte i of sJoined lies at uiNameOffset + i in the profile, which is how the offsets further
    // down are found.
    const std::string sJoined = td.sName + "=" + td.sText;
    std::size_t uiEquals = sJoined.find('=');
    // Moves to the next '=' while a side is too long. Say the limit is M and the text has M + 5
    // characters with '=' at 2 and 10: the first split leaves M + 2 for the value, too many, and
    // the second leaves M - 6, which fits.
    while (uiEquals != std::string::npos &&
           (uiEquals > MAX_TEXT_LEN || sJoined.size() - uiEquals - 1 > MAX_TEXT_LEN))
        uiEquals = sJoined.find('=', uiEquals + 1);
    if (uiEquals == std::string::npos)
        return bNotWritable(psError, td.uiNameOffset,
                            sPrintf("no '=' splits the symbolic item's text of %zu characters into "
                                    "an identifier and a value of at most %u characters each",
                                    sJoined.size(), MAX_TEXT_LEN));
    *psOut += sPrintf("    <%s class=\"symb_item\"", SYMB_ITEM_ELEMENT);
    // Both parts are within the limit now, so what can still fail is a byte that XML cannot carry.
    if (!bAppendAttribute(psOut, "ID", sJoined.substr(0, uiEquals), td.uiNameOffset, psError) ||
        !bAppendAttribute(psOut, "value", sJoined.substr(uiEquals + 1), td.uiNameOffset + uiEquals + 1,
                          psError))
        return false;
    *psOut += "/>\n";
    return true;
}

// The name is converted and tried before anything is appended, so a bad name leaves *psOut
// untouched; a bad value does not.
bool bAppendParameter(std::string* psOut, const DECODED_RECORD& td, std::string* psError) {
    std::string sName;
    if (!bElementName(td, &sName, psError)) return false;
    if (td.bValueTag != ARRAY_TAG) {
        *psOut += "    <" + sName;
        if (!bAppendTypedValue(psOut, td, psError)) return false;
        *psOut += "/>\n";
        return true;
    }
    *psOut += "    <" + sName + " class=\"array\"";
    // An empty array becomes an element without content, still marked by its class, so it is not
    // lost.
    if (td.vElements.empty()) {
        *psOut += "/>\n";
        return true;
    }
    *psOut += ">\n";
    // Elements carry no name in the profile, so they share one fixed element name and are told
    // apart by their order alone.
    for (const DECODED_RECORD& tdElem : td.vElements) {
        *psOut += "      <ARRAYELEMENT";
        if (!bAppendTypedValue(psOut, tdElem, psError)) return false;
        *psOut += "/>\n";
    }
    *psOut += "    </" + sName + ">\n";
    return true;
}

// Picks the fixed element name for the special records. The default is the parameter, the one kind
// left of those bIsRecordTag admits.
bool bAppendRecord(std::string* psOut, const DECODED_RECORD& td, std::string* psError) {
    switch (td.bTag) {
        case VERSION_TAG:
            return bAppendSpecial(psOut, "VERSION", td, psError);
        case MAC_ADDR_TAG:
            return bAppendSpecial(psOut, "MAC_ADDRESS", td, psError);
        case ACT_CODE_TAG:
            return bAppendSpecial(psOut, "ACTIVATION_CODE", td, psError);
        case PROF_NAME_TAG:
            return bAppendSpecial(psOut, "PROFILE_NAME", td, psError);
        case REBOOT_TAG:
            return bAppendSpecial(psOut, "REBOOT", td, psError);
        case SYMB_ITEM_TAG:
            return bAppendSymbolicItem(psOut, td, psError);
        default:
            return bAppendParameter(psOut, td, psError);
    }
}

}  // namespace

// Leaves ProviderFrame and Provider open: the records' elements go in next, and sDocumentTail
// closes both. The encoding declared here must match the single bytes that bElementName and
// bAppendAttributeText write.
std::string sDocumentHead() {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
           "<!-- Made from a binary profile by velmora_profile_dump. It names no schema: "
           "convert it with velmora_profile_gen -novalidation. -->\n"
           "<ProviderFrame>\n"
           "  <Provider>\n";
}

std::string sDocumentTail() {
    return "  </Provider>\n"
           "</ProviderFrame>\n";
}

// Appends one record to a document begun with sDocumentHead, so a caller can write it piece by
// piece. After -1 the text may end in the middle of an element and is not to be used.
int iFormatDocumentRecord(const DECODED_RECORD& td, std::string* psDocument, std::string* psError) {
    try {
        if (!bAppendRecord(psDocument, td, psError)) return -1;
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while writing the profile document";
        return -1;
    }
    return 0;
}

// Puts head, records and tail together in a local string, so a record that cannot be written
// leaves *psDocument as it was and no half document gets out.
int iFormatProfileDocument(const std::vector<DECODED_RECORD>& vRecords, std::string* psDocument,
                           std::string* psError) {
    try {
        std::string sDocument = sDocumentHead();
        // A failing record has already set *psError, running out of memory included; the handler
        // below covers the head, the tail and the string that holds them.
        for (const DECODED_RECORD& td : vRecords)
            if (iFormatDocumentRecord(td, &sDocument, psError) != 0) return -1;
        sDocument += sDocumentTail();
        *psDocument = std::move(sDocument);
    } catch (const std::bad_alloc&) {
        *psError = "Out of memory while writing the profile document";
        return -1;
    }
    return 0;
}
