// The columns the command line names and the checks of the rows against
// them.

#include "batch/column_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "common/shown_text.h"
#include "profile/latin1.h"
#include "profile/record_encoder.h"

// Turns the column names of the command line into flags and indices on the batch run, then holds
// the phones' rows against them. Names are first collected as text, later looked up in the header
// by the two resolve functions, which fill the ignored, secret and report columns of the run. The
// row check and the MAC hint read the secret flags before they quote a cell, so the secret names
// have to be resolved first, or the values are printed openly. PHASE_PROBLEMS is shared by the
// checks of a phase and limits how many messages they print, while each problem still makes its
// check fail.
bool bAddColumnNames(const char* pcValue, std::vector<std::string>* pvNames) {
    std::vector<std::string> vNew;
    const char* pc = pcValue;
    for (;;) {
        const char* pcComma = std::strchr(pc, ',');
        const std::size_t uiLen = pcComma != nullptr ? static_cast<std::size_t>(pcComma - pc) : std::strlen(pc);
        // An empty name can come from an empty value, a leading or trailing comma or two in a row:
        // "a,,b" stops here at its second name.
        if (uiLen == 0) return false;
        vNew.emplace_back(pc, uiLen);
        if (pcComma == nullptr) break;
        pc = pcComma + 1;
    }
    // The caller's list is touched only after the whole value has been split, so a bad value
    // leaves it as it was. Searching it again for each name also drops a repeat within the same
    // value: "a,b,a" adds a and b.
    for (std::string& sName : vNew)
        if (std::find(pvNames->begin(), pvNames->end(), sName) == pvNames->end()) pvNames->push_back(std::move(sName));
    return true;
}

// Converts the cell to ISO-8859-1, has the record encoder build its MAC address record and packs
// the record's payload into one number, so that two spellings compare equal when they yield the
// same bytes. *puiBytes is written only on success.
bool bMacAddressBytes(const char* pcCell, std::size_t uiLen, std::uint64_t* puiBytes) {
    // The cell as the conversion hands it to the record builder: ISO-8859-1.
    std::string sLatin1;
    sLatin1.reserve(uiLen);
    const auto* pc = reinterpret_cast<const xmlChar*>(pcCell);
    for (std::size_t i = 0; i < uiLen;) {
        UINT uiSeq = 1;
        const BYTE uc = ucUtf8ToIso8859_1(pc + i, &uiSeq);
        // Zero stands for a refused character. It also means that no NUL gets into sLatin1, so
        // c_str() below hands over the whole text.
        if (uc == 0) return false;
        sLatin1.push_back(static_cast<char>(uc));
        i += uiSeq;
    }
    // Six bytes always fit in a record: only an exhausted heap could make
    // the builder say something, on standard error as the parent's lines.
    RECORD_ENCODER stEncoder(stdSink());
    UINT uiRecordLen = 0;
    const ByteBuf pbRecord = stEncoder.pbBuildMacAddressTlv(sLatin1.c_str(), &uiRecordLen);
    if (!pbRecord || uiRecordLen != 8) return false;  // tag, length, six bytes
    std::uint64_t uiBytes = 0;
    // Skips tag and length and shifts the first byte in highest: the bytes 00 1a e8 4c 02 7f
    // become 0x001ae84c027f. Six bytes take 48 of the 64 bits, so nothing is shifted out.
    for (UINT i = 2; i < uiRecordLen; ++i) uiBytes = uiBytes << 8 | pbRecord.get()[i];
    *puiBytes = uiBytes;
    return true;
}

void PHASE_PROBLEMS::vBeforeCheck() {
    // At a count of ten the ten allowed problems have been printed, so the next check is the first
    // to run hidden. Without a sink object there is nothing to redirect, and m_bHiding stays
    // false.
    if (m_uiCount < MAX_SHOWN_VIOLATIONS || m_stRun.pstSink == nullptr) return;
    m_stRun.pstSink->vCaptureInto(&m_sHidden);
    m_bHiding = true;
}

void PHASE_PROBLEMS::vAfterCheck(bool bGood) {
    // The capture ends before the result is counted, whatever the result was, so that output
    // between two checks is printed again.
    vStopHiding();
    if (!bGood) ++m_uiCount;
}

void PHASE_PROBLEMS::vStopHiding() {
    // Makes the call harmless when nothing is hidden, which matters because vAfterCheck, bEnd and
    // the destructor all call it. m_bHiding is set only after pstSink was found non-null, so the
    // pointer can be used below.
    if (!m_bHiding) return;
    m_stRun.pstSink->vCaptureInto(nullptr);
    m_sHidden.clear();
    m_bHiding = false;
}

bool PHASE_PROBLEMS::bEnd() {
    vStopHiding();
    // With 13 problems the line says 3 more; with exactly ten there is no line, as all were shown.
    if (m_uiCount > MAX_SHOWN_VIOLATIONS)
        m_stRun.sink().vErr("Device table '%s': %zu more of these, not shown\n", m_stRun.stOptions.pcTableName,
                            m_uiCount - MAX_SHOWN_VIOLATIONS);
    return m_uiCount == 0;
}

// Looks up every name of the four lists and goes on after a bad one, so that one run reports them
// all. The run's vectors are rebuilt from scratch, but after a false result they hold just the
// names that passed.
bool bResolveColumnRules(BATCH_RUN* pstRun, const std::vector<std::string>& vHeader, PHASE_PROBLEMS* pstProblems) {
    const DEVICE_TABLE& stRows = pstRun->stRows;
    const std::size_t uiNamed = std::min(stRows.uiNamedColumns, vHeader.size());
    pstRun->vbIgnoredColumns.assign(vHeader.size(), false);
    // Unnamed columns at the header's end are treated as ignored: with 5 header cells of which 3
    // are named, columns 3 and 4 are set.
    for (std::size_t iCol = uiNamed; iCol < vHeader.size(); ++iCol) pstRun->vbIgnoredColumns[iCol] = true;
    std::unordered_map<std::string, std::size_t> mColumns;
    // emplace keeps the entry that is already there, so a name that occurs twice in the header
    // stands for its first column.
    for (std::size_t iCol = 0; iCol < uiNamed; ++iCol) mColumns.emplace(vHeader[iCol], iCol);
    const COLUMN_RULES& stRules = pstRun->stOptions.stRules;
    // Each list is paired with its option for the message. The loop below also compares the list's
    // address to tell which option it is handling, so these must stay pointers to the rules' own
    // vectors, not to copies.
    const std::pair<const char*, const std::vector<std::string>*> aLists[] = {
        {"-required", &stRules.vRequired}, {"-unique", &stRules.vUnique}, {"-ignore", &stRules.vIgnored},
        {"-reportcolumns", &stRules.vReportColumns}};
    pstRun->vuiReportColumns.clear();
    bool bGood = true;
    for (const auto& stList : aLists) {
        for (const std::string& sName : *stList.second) {
            const auto it = mColumns.find(sName);
            if (it == mColumns.end()) {
                // bShow also counts the problem, so it has to be called once for each one, and the
                // result must turn false even when nothing is printed.
                if (pstProblems->bShow())
                    pstRun->sink().vErr("%s takes columns of the device table '%s'; it has no column '%s'\n",
                                        stList.first, pstRun->stOptions.pcTableName,
                                        sShownTableText(sName.data(), sName.size()).c_str());
                bGood = false;
                continue;
            }
            // Pushed in the order in which the command line gives the names, not in the header's
            // order.
            if (stList.second == &stRules.vReportColumns) pstRun->vuiReportColumns.push_back(it->second);
            if (stList.second != &stRules.vIgnored) continue;
            // Tested after the lookup, so a table without this column gets the message about an
            // unknown column instead.
            if (sName == OUTPUT_COLUMN) {
                if (pstProblems->bShow())
                    pstRun->sink().vErr("-ignore takes columns of the device table '%s' other than '%s', which names "
                                        "each phone's profile file\n",
                                        pstRun->stOptions.pcTableName, OUTPUT_COLUMN);
                bGood = false;
                continue;
            }
            pstRun->vbIgnoredColumns[it->second] = true;
        }
    }
    return bGood;
}

std::string sSecretMarker(const std::string& sName) {
    return "<secret " + sShownTableText(sName.data(), sName.size()) + ">";
}

// Refuses the output and template columns first, since their values are printed elsewhere, then
// looks for each name among the columns and the parameters. A name may be both; one that is
// neither is a problem. Only names that pass every test reach vSecrets.
bool bResolveSecretNames(BATCH_RUN* pstRun, const std::vector<std::string>& vHeader,
                         const std::vector<std::string>& vParams, PHASE_PROBLEMS* pstProblems) {
    const DEVICE_TABLE& stRows = pstRun->stRows;
    const std::size_t uiNamed = std::min(stRows.uiNamedColumns, vHeader.size());
    pstRun->vbSecretColumns.assign(vHeader.size(), false);
    pstRun->vSecrets.clear();
    bool bGood = true;
    for (const std::string& sName : pstRun->stOptions.stRules.vSecret) {
        const std::string sShown = sShownTableText(sName.data(), sName.size());
        if (sName == OUTPUT_COLUMN) {
            if (pstProblems->bShow())
                pstRun->sink().vErr("-secret takes columns of the device table '%s' other than '%s': the output "
                                    "paths are named in every message\n",
                                    pstRun->stOptions.pcTableName, OUTPUT_COLUMN);
            bGood = false;
            continue;
        }
        const std::size_t uiTemplateColumn = pstRun->uiTemplateColumn;
        // An index at or past the header's end means that no column chooses the template, so the
        // bound is tested before the header is read.
        if (uiTemplateColumn < vHeader.size() && sName == vHeader[uiTemplateColumn]) {
            if (pstProblems->bShow())
                pstRun->sink().vErr("-secret takes columns of the device table '%s' other than '%s': the templates "
                                    "are named in the report and the summary\n",
                                    pstRun->stOptions.pcTableName, sShown.c_str());
            bGood = false;
            continue;
        }
        SECRET_NAME stSecret;
        stSecret.sName = sName;
        stSecret.sMarker = sSecretMarker(sName);
        // The loop ends at the first column with the name, the same choice as in
        // bResolveColumnRules.
        for (std::size_t iCol = 0; iCol < uiNamed && !stSecret.bColumn; ++iCol) {
            if (vHeader[iCol] != sName) continue;
            stSecret.bColumn = true;
            stSecret.uiColumn = iCol;
            pstRun->vbSecretColumns[iCol] = true;
        }
        stSecret.bParameter = std::find(vParams.begin(), vParams.end(), sName) != vParams.end();
        // With several templates in use no single one can be named in the message, hence the two
        // wordings of the same problem.
        if (!stSecret.bColumn && !stSecret.bParameter && uiTemplatesInUse(*pstRun) > 1) {
            if (pstProblems->bShow())
                pstRun->sink().vErr("-secret takes columns of the device table '%s' or parameters of the templates "
                                    "in use; none has '%s'\n",
                                    pstRun->stOptions.pcTableName, sShown.c_str());
            bGood = false;
            continue;
        }
        if (!stSecret.bColumn && !stSecret.bParameter) {
            if (pstProblems->bShow())
                pstRun->sink().vErr("-secret takes columns of the device table '%s' or parameters of the template "
                                    "'%s'; neither has '%s'\n",
                                    pstRun->stOptions.pcTableName, pstRun->stOptions.pcTemplateName, sShown.c_str());
            bGood = false;
            continue;
        }
        pstRun->vSecrets.push_back(std::move(stSecret));
    }
    return bGood;
}

namespace {

// A column that is checked, and how.
struct CHECKED_COLUMN {
    std::size_t uiColumn = 0;
    bool bRequired = false;
    bool bUnique = false;
    bool bMac = false;  // the MAC address column: both, by the bytes
};

// One violation: an empty cell (uiEarlier == uiRow) or a cell with the
// same value as the earlier row's.
struct VIOLATION {
    // Counts the table's data rows from 0; vLines turns it into the line number that is printed.
    std::uint32_t uiRow = 0;
    std::uint32_t uiEarlier = 0;
    std::uint32_t uiCheck = 0;  // index into the checked columns
};

bool bNamed(const std::vector<std::string>& vNames, const std::string& sName) {
    return std::find(vNames.begin(), vNames.end(), sName) != vNames.end();
}

// Finds the violations of one checked column, appended to *pvViolations.
void vCheckColumn(const DEVICE_TABLE& stRows, const CHECKED_COLUMN& stCheck, std::uint32_t uiCheck,
                  std::vector<VIOLATION>* pvViolations) {
    const std::size_t uiCol = stCheck.uiColumn;
    // The keys are views into the table's own cell text, which saves a copy of each cell but
    // requires that the table does not change while the map lives.
    std::unordered_map<std::string_view, std::uint32_t> mTexts;
    std::unordered_map<std::uint64_t, std::uint32_t> mMacs;
    if (stCheck.bUnique && stCheck.bMac) mMacs.reserve(stRows.uiCount());
    if (stCheck.bUnique && !stCheck.bMac) mTexts.reserve(stRows.uiCount());
    for (std::size_t uiRow = 0; uiRow < stRows.uiCount(); ++uiRow) {
        const auto uiRow32 = static_cast<std::uint32_t>(uiRow);
        const std::size_t uiLen = stRows.uiCellLen(uiRow, uiCol);
        if (uiLen == 0) {
            // The row given as its own earlier row marks an empty cell. A real duplicate can't
            // look like this, as its earlier row is always a smaller number.
            if (stCheck.bRequired) pvViolations->push_back(VIOLATION{uiRow32, uiRow32, uiCheck});
            continue;
        }
        // Empty cells have been passed over by now, so several empty cells in a unique column are
        // no duplicates of each other.
        if (!stCheck.bUnique) continue;
        const char* pcCell = stRows.pcCell(uiRow, uiCol);
        std::uint64_t uiMac = 0;
        // A MAC address the conversion refuses fails its row anyway; as a
        // text it is still one phone's.
        std::uint32_t uiEarlier = uiRow32;
        if (stCheck.bMac && bMacAddressBytes(pcCell, uiLen, &uiMac)) {
            // emplace does not replace an existing entry, so each duplicate is paired with the
            // first row that holds the value: the same address in rows 0, 4 and 7 gives the pairs
            // 4 with 0 and 7 with 0.
            const auto stFound = mMacs.emplace(uiMac, uiRow32);
            uiEarlier = stFound.first->second;
        } else {
            const auto stFound = mTexts.emplace(std::string_view(pcCell, uiLen), uiRow32);
            uiEarlier = stFound.first->second;
        }
        // For a value not seen before, the map returns the row just entered, which equals uiRow32
        // and is no violation.
        if (uiEarlier != uiRow32) pvViolations->push_back(VIOLATION{uiRow32, uiEarlier, uiCheck});
    }
}

}  // namespace

// Chooses the columns to check, gathers the violations column by column, sorts them into table
// order and prints the first ones. It works on every row before it prints, so the final count is
// complete.
bool bCheckColumnRules(const BATCH_RUN& stRun, const std::vector<std::string>& vHeader) {
    const DEVICE_TABLE& stRows = stRun.stRows;
    const COLUMN_RULES& stRules = stRun.stOptions.stRules;
    std::vector<CHECKED_COLUMN> vChecks;
    for (std::size_t iCol = 0; iCol < std::min(stRows.uiNamedColumns, vHeader.size()); ++iCol) {
        CHECKED_COLUMN stCheck;
        stCheck.uiColumn = iCol;
        stCheck.bMac = vHeader[iCol] == MAC_COLUMN;
        stCheck.bRequired = stCheck.bMac || bNamed(stRules.vRequired, vHeader[iCol]);
        stCheck.bUnique = stCheck.bMac || bNamed(stRules.vUnique, vHeader[iCol]);
        if (stCheck.bRequired || stCheck.bUnique) vChecks.push_back(stCheck);
    }
    std::vector<VIOLATION> vViolations;
    for (std::size_t i = 0; i < vChecks.size(); ++i)
        vCheckColumn(stRows, vChecks[i], static_cast<std::uint32_t>(i), &vViolations);
    if (vViolations.empty()) return true;
    // Violations arrive grouped by column. The sort has to be stable so that two in the same row
    // keep the order of their columns in the header.
    std::stable_sort(vViolations.begin(), vViolations.end(),
                     [](const VIOLATION& a, const VIOLATION& b) { return a.uiRow < b.uiRow; });

    const char* pcTable = stRun.stOptions.pcTableName;
    // A value is quoted, a secret one shown as its marker (never in quotes).
    auto sCell = [&stRows, &stRun, &vHeader](std::size_t uiRow, std::size_t uiCol) {
        // A flag vector shorter than the header counts as not secret for the columns it lacks.
        if (uiCol < stRun.vbSecretColumns.size() && stRun.vbSecretColumns[uiCol]) return sSecretMarker(vHeader[uiCol]);
        return "'" + sShownTableText(stRows.pcCell(uiRow, uiCol), stRows.uiCellLen(uiRow, uiCol)) + "'";
    };
    const std::size_t uiShown = std::min(vViolations.size(), MAX_SHOWN_VIOLATIONS);
    for (std::size_t i = 0; i < uiShown; ++i) {
        const VIOLATION& stV = vViolations[i];
        const CHECKED_COLUMN& stCheck = vChecks[stV.uiCheck];
        const std::string& sName = vHeader[stCheck.uiColumn];
        const std::string sColumn = sShownTableText(sName.data(), sName.size());
        const bool bEmpty = stV.uiEarlier == stV.uiRow;
        const std::string sWhy = stCheck.bMac ? "a phone's MAC address is always required and unique"
                                              : (bEmpty ? "-required " : "-unique ") + sColumn;
        if (bEmpty) {
            stRun.sink().vErr("Device table '%s', line %ld: the column '%s' is empty (%s)\n", pcTable,
                         stRows.vLines[stV.uiRow], sColumn.c_str(), sWhy.c_str());
            continue;
        }
        const std::string sValue = sCell(stV.uiRow, stCheck.uiColumn);
        const std::string sEarlier = sCell(stV.uiEarlier, stCheck.uiColumn);
        // The lengths are compared first, so memcmp never reads past the shorter cell. Texts can
        // differ only in the MAC column, where the match is by bytes; then both spellings are
        // shown, since either alone would not explain the message.
        const bool bSameText = stRows.uiCellLen(stV.uiRow, stCheck.uiColumn) ==
                                   stRows.uiCellLen(stV.uiEarlier, stCheck.uiColumn) &&
                               std::memcmp(stRows.pcCell(stV.uiRow, stCheck.uiColumn),
                                           stRows.pcCell(stV.uiEarlier, stCheck.uiColumn),
                                           stRows.uiCellLen(stV.uiRow, stCheck.uiColumn)) == 0;
        const std::string sHolds = bSameText ? "the same value " + sValue
                                             : "the same MAC address, " + sEarlier + " and " + sValue;
        stRun.sink().vErr("Device table '%s', lines %ld and %ld: the column '%s' holds %s (%s)\n", pcTable,
                     stRows.vLines[stV.uiEarlier], stRows.vLines[stV.uiRow], sColumn.c_str(), sHolds.c_str(),
                     sWhy.c_str());
    }
    // 14 violations print ten lines and then a count of 4.
    if (vViolations.size() > uiShown)
        stRun.sink().vErr("Device table '%s': %zu more of these, not shown\n", pcTable,
                     vViolations.size() - uiShown);
    return false;
}

namespace {

bool bHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The twelve hexadecimal digits of a MAC address written in pairs with
// dashes ("00-1a-e8-4c-02-7f") or without separators ("001ae84c027f") into
// *psDigits, and how it is written; null for any other text.
const char* pcOtherMacForm(const char* pc, std::size_t uiLen, std::string* psDigits) {
    const char* pcHow = nullptr;
    if (uiLen == 12) {
        *psDigits = std::string(pc, uiLen);
        pcHow = "without separators";
    } else if (uiLen == 17) {
        // Positions 2, 5, 8, 11 and 14 must be dashes, which leaves twelve digits of the 17
        // characters. The digits are appended, so *psDigits has to be empty on entry. An address
        // with colons has the same length and ends here with null, so it gets no hint.
        for (std::size_t i = 0; i < uiLen; ++i) {
            if (i % 3 == 2) {
                if (pc[i] != '-') return nullptr;
                continue;
            }
            *psDigits += pc[i];
        }
        pcHow = "with dashes";
    } else {
        return nullptr;
    }
    // Checked for both forms at once; after a null result *psDigits may still hold characters that
    // are no digits.
    for (const char c : *psDigits)
        if (!bHexDigit(c)) return nullptr;
    return pcHow;
}

}  // namespace

void vHintMacForm(const BATCH_RUN& stRun, std::size_t uiRow) {
    const DEVICE_TABLE& stRows = stRun.stRows;
    for (std::size_t uiCol = 0; uiCol < stRows.uiNamedColumns; ++uiCol) {
        if (std::string(stRows.pcHeader(uiCol), stRows.uiHeaderLen(uiCol)) != MAC_COLUMN) continue;
        // An ignored column is left without a hint.
        if (uiCol < stRun.vbIgnoredColumns.size() && stRun.vbIgnoredColumns[uiCol]) return;
        std::string sDigits;
        const char* pcHow = pcOtherMacForm(stRows.pcCell(uiRow, uiCol), stRows.uiCellLen(uiRow, uiCol), &sDigits);
        if (pcHow == nullptr) return;
        const bool bSecret = uiCol < stRun.vbSecretColumns.size() && stRun.vbSecretColumns[uiCol];
        // Starts with the texts for a secret column, the marker and a neutral pattern, and
        // replaces them only when the value may be shown. The rewritten address would give the
        // value away just as the cell does.
        std::string sWritten = sSecretMarker(MAC_COLUMN);
        std::string sPairs = "xx:xx:xx:xx:xx:xx";
        if (!bSecret) {
            sWritten = sQuotedText(std::string(stRows.pcCell(uiRow, uiCol), stRows.uiCellLen(uiRow, uiCol)));
            sPairs.clear();
            // Puts a colon before each pair but the first: "001ae84c027f" becomes
            // "00:1a:e8:4c:02:7f".
            for (std::size_t i = 0; i < sDigits.size(); i += 2) sPairs += (i > 0 ? ":" : "") + sDigits.substr(i, 2);
        }
        stRun.sink().vErr("Device table '%s', line %ld, column '%s': the MAC address %s is written %s; the profiles "
                          "take six colon-separated pairs of hexadecimal digits: %s\n",
                          stRun.stOptions.pcTableName, static_cast<long>(stRows.vLines[uiRow]), MAC_COLUMN,
                          sWritten.c_str(), pcHow, sPairs.c_str());
        return;
    }
}
