// "-output PATTERN": the rows' output paths made from their cells.

#include "batch/output_pattern.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "batch/column_checks.h"
#include "batch/output_checks.h"

namespace {

// Turns an -output pattern into literal, cell and MAC parts, builds one path per row from them,
// and tests whether a file name could have come from such parts. Parsing makes the part list that
// the other two steps read, so stRun.vPattern must be filled before the rows' paths are made. The
// paths lie one after another in stRun.sMadeOutputs, each ended by a NUL, and vuiMadeStarts holds
// where each row's path begins. Making and matching must agree on the digits' case and the colons
// of a MAC form, or names the pattern made would not be recognised.
struct FORM_NAME {
    const char* pcName;
    PATTERN_FORM eForm;
};

constexpr FORM_NAME astForms[] = {
    {"hex", PATTERN_FORM::MAC_HEX},
    {"HEX", PATTERN_FORM::MAC_HEX_UPPER},
    {"colons", PATTERN_FORM::MAC_COLONS},
};

// The six bytes of a MAC address in a form.
std::string sMacForm(std::uint64_t uiBytes, PATTERN_FORM eForm) {
    const char* pcDigits = eForm == PATTERN_FORM::MAC_HEX_UPPER ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    // Bits 47 to 40 come out first: 0x001A2B3C4D5E gives 001a2b3c4d5e, or 00:1a:2b:3c:4d:5e with
    // colons. Higher bits are dropped.
    for (int i = 5; i >= 0; --i) {
        const unsigned uiByte = static_cast<unsigned>(uiBytes >> (8 * i)) & 0xFFu;
        s += pcDigits[uiByte >> 4];
        s += pcDigits[uiByte & 0xFu];
        if (eForm == PATTERN_FORM::MAC_COLONS && i > 0) s += ':';
    }
    return s;
}

void vAddLiteral(std::vector<PATTERN_PART>* pvParts, char c) {
    // Neighbouring characters share one part, and a new one starts only after a field. This relies
    // on a default PATTERN_PART being a LITERAL.
    if (pvParts->empty() || pvParts->back().eForm != PATTERN_FORM::LITERAL) pvParts->emplace_back();
    pvParts->back().sText += c;
}

// Whether pc starts with a hex digit of the form's case.
bool bFormDigit(char c, PATTERN_FORM eForm) {
    if (c >= '0' && c <= '9') return true;
    if (eForm == PATTERN_FORM::MAC_HEX_UPPER) return c >= 'A' && c <= 'F';
    // The colons form falls here too, since sMacForm writes it in lower case.
    return c >= 'a' && c <= 'f';
}

// Whether the parts from uiPart on make exactly the text at pc (no '/').
bool bPartsMatch(const std::vector<PATTERN_PART>& vParts, std::size_t uiPart, const char* pc) {
    // The name must end where the parts end: a name with text left over does not match.
    if (uiPart == vParts.size()) return *pc == '\0';
    const PATTERN_PART& stPart = vParts[uiPart];
    switch (stPart.eForm) {
    case PATTERN_FORM::LITERAL:
        // strncmp stops at the name's NUL, so a name shorter than the literal fails before pc is
        // moved past its end. An empty literal matches and passes on.
        return std::strncmp(pc, stPart.sText.c_str(), stPart.sText.size()) == 0 &&
               bPartsMatch(vParts, uiPart + 1, pc + stPart.sText.size());
    case PATTERN_FORM::TEXT: {
        // A cell of one character or more; which length is found by trying.
        const std::size_t uiLen = std::strlen(pc);
        // Tries the shortest cell first and backs up when the rest fails. For {A}-{B} and "x-y-z",
        // A takes "x", the literal takes "-", and B grows to "y-z", where the name ends.
        for (std::size_t ui = 1; ui <= uiLen; ++ui)
            if (bPartsMatch(vParts, uiPart + 1, pc + ui)) return true;
        return false;
    }
    case PATTERN_FORM::MAC_HEX:
    case PATTERN_FORM::MAC_HEX_UPPER:
    case PATTERN_FORM::MAC_COLONS: {
        const bool bColons = stPart.eForm == PATTERN_FORM::MAC_COLONS;
        std::size_t ui = 0;
        for (int iByte = 0; iByte < 6; ++iByte) {
            if (bColons && iByte > 0 && pc[ui++] != ':') return false;
            // The order keeps the reads inside the name: a NUL at pc[ui] is no digit, so pc[ui +
            // 1] is then not read.
            if (!bFormDigit(pc[ui], stPart.eForm) || !bFormDigit(pc[ui + 1], stPart.eForm)) return false;
            ui += 2;
        }
        return bPartsMatch(vParts, uiPart + 1, pc + ui);
    }
    }
    return false;
}

}  // namespace

bool bParseOutputPattern(const BATCH_RUN& stRun, const std::vector<std::string>& vHeader,
                         std::vector<PATTERN_PART>* pvParts) {
    MESSAGE_SINK& sink = stRun.sink();
    const std::string sPattern = stRun.stOptions.pcOutputPattern;
    const std::string sShown = sShownTableText(sPattern.data(), sPattern.size());
    const char* pcTable = stRun.stOptions.pcTableName;
    const std::size_t uiNamed = std::min(stRun.stRows.uiNamedColumns, vHeader.size());
    // A refusal leaves the parts read so far in *pvParts, so they count only after a return of
    // true.
    pvParts->clear();
    for (std::size_t ui = 0; ui < sPattern.size(); ++ui) {
        const char c = sPattern[ui];
        // Doubled braces are taken before fields, from left to right: {{{A}}} is a literal {, the
        // field A and a literal }.
        if ((c == '{' || c == '}') && ui + 1 < sPattern.size() && sPattern[ui + 1] == c) {
            vAddLiteral(pvParts, c);
            ++ui;
            continue;
        }
        if (c == '}') {
            sink.vErr("-output '%s': the '}' at character %zu closes no field (a brace of the path is written {{ "
                      "or }})\n",
                      sShown.c_str(), ui + 1);
            return false;
        }
        if (c != '{') {
            vAddLiteral(pvParts, c);
            continue;
        }
        // Looking for either brace refuses a { inside a field, as in {A{B}. The first } closes the
        // field even when another follows, so {A}} ends in a stray brace and is refused.
        const std::size_t uiClose = sPattern.find_first_of("{}", ui + 1);
        if (uiClose == std::string::npos || sPattern[uiClose] != '}') {
            sink.vErr("-output '%s': the '{' at character %zu opens a field that no '}' closes (a brace of the path "
                      "is written {{ or }})\n",
                      sShown.c_str(), ui + 1);
            return false;
        }
        const std::string sField = sPattern.substr(ui + 1, uiClose - ui - 1);
        const std::size_t uiColon = sField.find(':');
        // Split at the first colon; without one, uiColon is npos and the whole field is the
        // column's name.
        const std::string sColumn = sField.substr(0, uiColon);
        PATTERN_PART stPart;
        // Without a form even the MAC address column is plain text, and its cell goes into the
        // path as written.
        stPart.eForm = PATTERN_FORM::TEXT;
        std::size_t uiCol = 0;
        while (uiCol < uiNamed && vHeader[uiCol] != sColumn) ++uiCol;
        if (uiCol == uiNamed) {
            sink.vErr("-output '%s': the device table '%s' has no column '%s'\n", sShown.c_str(), pcTable,
                      sShownTableText(sColumn.data(), sColumn.size()).c_str());
            return false;
        }
        stPart.uiColumn = uiCol;
        if (uiColon != std::string::npos) {
            const std::string sForm = sField.substr(uiColon + 1);
            bool bKnown = false;
            for (const FORM_NAME& stForm : astForms) {
                if (sForm != stForm.pcName) continue;
                bKnown = true;
                stPart.eForm = stForm.eForm;
            }
            // An empty form, as in {MAC_ADDRESS:}, is unknown and refused too.
            if (!bKnown || sColumn != MAC_COLUMN) {
                sink.vErr("-output '%s': '%s' is no form of the column '%s' (the forms are those of the column '%s': "
                          "hex, HEX and colons)\n",
                          sShown.c_str(), sShownTableText(sForm.data(), sForm.size()).c_str(),
                          sShownTableText(sColumn.data(), sColumn.size()).c_str(), MAC_COLUMN);
                return false;
            }
        }
        // A column beyond the end of vbSecretColumns counts as not secret, so the vector must be
        // filled before the pattern is parsed.
        if (uiCol < stRun.vbSecretColumns.size() && stRun.vbSecretColumns[uiCol]) {
            sink.vErr("-output '%s': the column '%s' is secret (-secret), and an output path is named in every "
                      "message\n",
                      sShown.c_str(), sShownTableText(sColumn.data(), sColumn.size()).c_str());
            return false;
        }
        pvParts->push_back(std::move(stPart));
        // The loop's own step then moves past the closing brace.
        ui = uiClose;
    }
    return true;
}

bool bMakePatternOutputs(BATCH_RUN* pstRun) {
    BATCH_RUN& stRun = *pstRun;
    const DEVICE_TABLE& stRows = stRun.stRows;
    // With an output column the paths come from the table, and the made paths are left untouched.
    if (stRun.uiOutputColumn != NO_OUTPUT_COLUMN) return true;
    stRun.sMadeOutputs.clear();
    stRun.vuiMadeStarts.assign(stRows.uiCount(), 0);
    // Every cell that makes no path is named (ten, then their count).
    PHASE_PROBLEMS stProblems(stRun);
    std::string sPath;
    for (std::size_t uiRow = 0; uiRow < stRows.uiCount(); ++uiRow) {
        sPath.clear();
        for (const PATTERN_PART& stPart : stRun.vPattern) {
            if (stPart.eForm == PATTERN_FORM::LITERAL) {
                sPath += stPart.sText;
                continue;
            }
            const std::string sCell(stRows.pcCell(uiRow, stPart.uiColumn), stRows.uiCellLen(uiRow, stPart.uiColumn));
            const char* pcWhy = nullptr;
            std::uint64_t uiMac = 0;
            // Only the first reason that fits is told. A cell of '.' or '..' is refused even where
            // literal text around it would make a different name.
            if (sCell.empty())
                pcWhy = "its cell is empty";
            else if (sCell == "." || sCell == "..")
                pcWhy = sCell == "." ? "its cell is '.'" : "its cell is '..'";
            else if (stPart.eForm == PATTERN_FORM::TEXT && sCell.find('/') != std::string::npos)
                pcWhy = "its cell holds '/'";
            else if (stPart.eForm == PATTERN_FORM::TEXT && bHasControlCharacter(sCell))
                pcWhy = "its cell holds a control character";
            else if (stPart.eForm != PATTERN_FORM::TEXT && !bMacAddressBytes(sCell.data(), sCell.size(), &uiMac))
                pcWhy = "its cell is no MAC address the generator writes";
            if (pcWhy != nullptr) {
                const char* pcName = stRows.pcHeader(stPart.uiColumn);
                if (stProblems.bShow())
                    stRun.sink().vErr(
                        "Device table '%s', line %ld: the column '%s' makes no output path (-output): %s\n",
                        stRun.stOptions.pcTableName, stRows.vLines[uiRow],
                        sShownTableText(pcName, std::strlen(pcName)).c_str(), pcWhy);
                // Goes on with the row's next part, so one row can report several cells. The
                // shortened path is still stored, but counts only if the function returns true.
                continue;
            }
            // For a MAC form, uiMac was filled by the last test of the chain above.
            sPath += stPart.eForm == PATTERN_FORM::TEXT ? sCell : sMacForm(uiMac, stPart.eForm);
        }
        // Offsets stay valid when the string grows and moves, as pointers would not. Paths "a.bin"
        // and "b.bin" start at 0 and 6, the NUL included.
        stRun.vuiMadeStarts[uiRow] = stRun.sMadeOutputs.size();
        stRun.sMadeOutputs.append(sPath).append(1, '\0');
    }
    return stProblems.bEnd();
}

bool bPatternCouldName(const std::vector<PATTERN_PART>& vParts, const char* pcName) {
    // The parts after the last '/' of the pattern, the last one cut at it.
    std::vector<PATTERN_PART> vLast;
    // Only literals are searched for '/', because a cell holding one makes no path. For
    // www/{A}/cfg-{B}.bin, "cfg-", B and ".bin" remain.
    for (const PATTERN_PART& stPart : vParts) {
        const std::size_t uiSlash =
            stPart.eForm == PATTERN_FORM::LITERAL ? stPart.sText.rfind('/') : std::string::npos;
        if (uiSlash != std::string::npos) {
            vLast.clear();
            PATTERN_PART stRest;
            stRest.sText = stPart.sText.substr(uiSlash + 1);
            vLast.push_back(std::move(stRest));
            continue;
        }
        vLast.push_back(stPart);
    }
    // A text field would match "." and "..", which no single cell may be, so they are ruled out
    // first.
    return std::strcmp(pcName, ".") != 0 && std::strcmp(pcName, "..") != 0 && bPartsMatch(vLast, 0, pcName);
}
