// -diff: a row's old and new profile compared record by record.

#include "batch/row_diff.h"

#include <map>
#include <tuple>
#include <utility>

#include "crypto/key_sizes.h"
#include "profile/listing.h"
#include "profile/record_encoder.h"

bool bDecodeWholeProfile(const BYTE* pb, std::size_t uiLen, const aes_ctx* pcx, std::vector<DECODED_RECORD>* pvRecords) {
    pvRecords->clear();
    std::string sError;
    if (pcx == nullptr) return iDecodeProfile(pb, uiLen, false, pvRecords, &sError) == 0;
    if (uiLen % AES_BLOCK_LEN != 0) return false;
    std::vector<BYTE> vPlain(uiLen);
    for (std::size_t ui = 0; ui < uiLen; ui += AES_BLOCK_LEN) {
        if (aes_dec_blk(pb + ui, vPlain.data() + ui, pcx) != aes_good) return false;
    }
    return iDecodeProfile(vPlain.data(), vPlain.size(), true, pvRecords, &sError) == 0;
}

namespace {

// The name a record has in a profile document: a parameter's own, and for
// the records that a parameter without a class makes, that parameter's.
// A symbolic item's element name is not in the profile: empty.
std::string sDocumentName(const DECODED_RECORD& td) {
    switch (td.bTag) {
        case VERSION_TAG:
            return "VERSION";
        case ACT_CODE_TAG:
            return "ACTIVATION_CODE";
        case PROF_NAME_TAG:
            return "PROFILE_NAME";
        case MAC_ADDR_TAG:
            return "MAC_ADDRESS";
        case REBOOT_TAG:
            return "REBOOT";
        case SYMB_ITEM_TAG:
            return "";
        default:
            return td.sName;
    }
}

// What the diff prints in place of the secret values of records.
class SECRET_MASK {
public:
    SECRET_MASK(const std::vector<DECODED_RECORD>* pvOld, const std::vector<DECODED_RECORD>& vNew,
                const std::vector<SECRET_NAME>& vSecrets)
        : m_vSecrets(vSecrets) {
        for (const SECRET_NAME& stSecret : vSecrets) {
            bool bPlaced = bNamesRecord(vNew, stSecret.sName);
            if (!bPlaced && pvOld != nullptr) bPlaced = bNamesRecord(*pvOld, stSecret.sName);
            if (!bPlaced) m_bSymbolicMasked = true;
        }
    }

    // The marker of the record's value, or null when it may be shown.
    const std::string* psMarker(const DECODED_RECORD& td) const {
        const std::string sName = td.bTag == SYMB_ITEM_TAG ? td.sName : sDocumentName(td);
        for (const SECRET_NAME& stSecret : m_vSecrets)
            if (stSecret.sName == sName) return &stSecret.sMarker;
        if (td.bTag == SYMB_ITEM_TAG && m_bSymbolicMasked) return &m_sAnySecret;
        return nullptr;
    }

private:
    static bool bNamesRecord(const std::vector<DECODED_RECORD>& vRecords, const std::string& sName) {
        for (const DECODED_RECORD& td : vRecords)
            if (td.bTag != SYMB_ITEM_TAG && sDocumentName(td) == sName) return true;
        return false;
    }

    const std::vector<SECRET_NAME>& m_vSecrets;
    bool m_bSymbolicMasked = false;
    const std::string m_sAnySecret = "<secret>";
};

// A record's key: its kind and name, and which of the records with both it
// is (from 0).
using RECORD_KEY = std::tuple<BYTE, std::string, std::size_t>;

std::vector<RECORD_KEY> vKeys(const std::vector<DECODED_RECORD>& vRecords) {
    std::map<std::pair<BYTE, std::string>, std::size_t> mSeen;
    std::vector<RECORD_KEY> v;
    v.reserve(vRecords.size());
    for (const DECODED_RECORD& td : vRecords) {
        std::size_t& uiSeen = mSeen[{td.bTag, td.sName}];
        v.emplace_back(td.bTag, td.sName, uiSeen++);
    }
    return v;
}

void vAddLine(std::string* ps, char cMark, const LISTED_FIELDS& stFields) {
    *ps += cMark;
    *ps += ' ';
    *ps += sListedColumns(stFields);
    *ps += '\n';
}

// An array element's line: named by its parameter and its index.
LISTED_FIELDS stElementFields(const DECODED_RECORD& td, std::size_t uiIndex) {
    LISTED_FIELDS stFields = stListedElement(td.vElements[uiIndex]);
    stFields.sName = stListedRecord(td).sName + "[" + std::to_string(uiIndex) + "]";
    return stFields;
}

// A record that goes ('-') or comes ('+'), with its elements.
void vAddRecord(std::string* ps, char cMark, const DECODED_RECORD& td, const SECRET_MASK& stMask) {
    LISTED_FIELDS stFields = stListedRecord(td);
    const std::string* psMarker = stMask.psMarker(td);
    if (psMarker != nullptr) {
        stFields.sValue = *psMarker;
        vAddLine(ps, cMark, stFields);
        return;
    }
    vAddLine(ps, cMark, stFields);
    for (std::size_t ui = 0; ui < td.vElements.size(); ++ui) vAddLine(ps, cMark, stElementFields(td, ui));
}

// A record found in both profiles: what changes in it.
void vAddChange(std::string* ps, const DECODED_RECORD& tdOld, const DECODED_RECORD& tdNew, const SECRET_MASK& stMask) {
    // Another class: the old record goes and the new one comes.
    if (tdOld.bValueTag != tdNew.bValueTag) {
        vAddRecord(ps, '-', tdOld, stMask);
        vAddRecord(ps, '+', tdNew, stMask);
        return;
    }
    const LISTED_FIELDS stOld = stListedRecord(tdOld);
    LISTED_FIELDS stNew = stListedRecord(tdNew);
    const std::string* psMarker = stMask.psMarker(tdNew);
    if (psMarker == nullptr) psMarker = stMask.psMarker(tdOld);
    if (psMarker != nullptr) {
        // The whole value, elements and all, is the secret.
        bool bSame = stOld.sValue == stNew.sValue && tdOld.vElements.size() == tdNew.vElements.size();
        for (std::size_t ui = 0; bSame && ui < tdNew.vElements.size(); ++ui)
            bSame = stListedElement(tdOld.vElements[ui]).sValue == stListedElement(tdNew.vElements[ui]).sValue &&
                    tdOld.vElements[ui].bValueTag == tdNew.vElements[ui].bValueTag;
        if (bSame) return;
        stNew.sValue = *psMarker + " changed";
        vAddLine(ps, '~', stNew);
        return;
    }
    if (stOld.sValue != stNew.sValue) {
        stNew.sValue = stOld.sValue + " -> " + stNew.sValue;
        vAddLine(ps, '~', stNew);
    }
    const std::size_t uiCommon = std::min(tdOld.vElements.size(), tdNew.vElements.size());
    for (std::size_t ui = 0; ui < uiCommon; ++ui) {
        const LISTED_FIELDS stOldElem = stElementFields(tdOld, ui);
        LISTED_FIELDS stNewElem = stElementFields(tdNew, ui);
        if (stOldElem.sClass != stNewElem.sClass) {
            vAddLine(ps, '-', stOldElem);
            vAddLine(ps, '+', stNewElem);
        } else if (stOldElem.sValue != stNewElem.sValue) {
            stNewElem.sValue = stOldElem.sValue + " -> " + stNewElem.sValue;
            vAddLine(ps, '~', stNewElem);
        }
    }
    for (std::size_t ui = uiCommon; ui < tdOld.vElements.size(); ++ui) vAddLine(ps, '-', stElementFields(tdOld, ui));
    for (std::size_t ui = uiCommon; ui < tdNew.vElements.size(); ++ui) vAddLine(ps, '+', stElementFields(tdNew, ui));
}

}  // namespace

std::string sProfileDiff(const std::vector<DECODED_RECORD>* pvOld, const std::vector<DECODED_RECORD>& vNew,
                         const std::vector<SECRET_NAME>& vSecrets) {
    const SECRET_MASK stMask(pvOld, vNew, vSecrets);
    std::string sDiff;
    if (pvOld == nullptr) {
        for (const DECODED_RECORD& td : vNew) vAddRecord(&sDiff, '+', td, stMask);
        return sDiff;
    }
    const std::vector<RECORD_KEY> vOldKeys = vKeys(*pvOld);
    const std::vector<RECORD_KEY> vNewKeys = vKeys(vNew);
    std::map<RECORD_KEY, std::size_t> mNew;
    for (std::size_t ui = 0; ui < vNewKeys.size(); ++ui) mNew.emplace(vNewKeys[ui], ui);
    std::map<RECORD_KEY, std::size_t> mOld;
    // What goes first, in the old profile's order; then what comes or
    // changes, in the new one's.
    for (std::size_t ui = 0; ui < vOldKeys.size(); ++ui) {
        mOld.emplace(vOldKeys[ui], ui);
        if (mNew.count(vOldKeys[ui]) == 0) vAddRecord(&sDiff, '-', (*pvOld)[ui], stMask);
    }
    for (std::size_t ui = 0; ui < vNewKeys.size(); ++ui) {
        const auto it = mOld.find(vNewKeys[ui]);
        if (it == mOld.end())
            vAddRecord(&sDiff, '+', vNew[ui], stMask);
        else
            vAddChange(&sDiff, (*pvOld)[it->second], vNew[ui], stMask);
    }
    return sDiff;
}
