// The column behind a row's failed conversion.

#include "batch/conversion_column.h"

#include <cstdio>
#include <cstring>

#include "batch/messages.h"
#include "profile/record_encoder.h"
#include "xml/report_escaping.h"
#include "xml/xml_scope.h"

namespace {

constexpr UINT TEXT_ROOM = MAX_TEXT_LEN + 1;  // the conversion's buffer

bool bElementNamed(const xmlNode* xNode, const char* pcName) {
    return xNode->type == XML_ELEMENT_NODE && xmlStrcmp(xNode->name, xName(pcName)) == 0;
}

// What the conversion runs into on the attribute's text; false when the
// attribute is missing (the conversion stops there with another message).
bool bCheckAttribute(const xmlNode* xNode, const char* pcAttr, CONVERSION_CHECK* ptd) {
    const XmlCharPtr xText(xmlGetProp(xNode, xName(pcAttr)));
    if (!xText) return false;
    *ptd = tdCheckUtf8ToIso8859_1(xText.get(), TEXT_ROOM);
    return true;
}

// Whether the captured output's last chunk is standard error's and ends
// with the line.
bool bLastErrorLineIs(const std::string& sCaptured, const char* pcLine) {
    OUTPUT_CHUNK stLast;
    bool bAny = false;
    OUTPUT_CHUNK stChunk;
    for (std::size_t uiAt = 0, uiUsed = 0;
         (uiUsed = uiDecodeOutputChunk(sCaptured.data() + uiAt, sCaptured.size() - uiAt, &stChunk)) != 0;
         uiAt += uiUsed) {
        stLast = stChunk;
        bAny = true;
    }
    const std::size_t uiLen = std::strlen(pcLine);
    return bAny && stLast.iStream == 2 && stLast.uiLen >= uiLen &&
           std::memcmp(stLast.pcText + stLast.uiLen - uiLen, pcLine, uiLen) == 0;
}

}  // namespace

bool bFindConversionColumn(const BATCH_RUN& stRun, std::size_t uiRow, const xmlDoc* xDoc, std::size_t* puiColumn,
                           CONVERSION_CHECK* ptdCheck) {
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    if (xRoot == nullptr) return false;
    const xmlNode* xProvider = xRoot->children;
    while (xProvider != nullptr && xProvider->type != XML_ELEMENT_NODE) xProvider = xProvider->next;
    if (xProvider == nullptr || !bElementNamed(xProvider, "Provider")) return false;
    const COLUMN_MAP& stColumns = stRun.stColumns;
    std::size_t uiParam = 0;
    for (const xmlNode* xParam = xProvider->children; xParam != nullptr; xParam = xParam->next) {
        if (xParam->type != XML_ELEMENT_NODE) continue;
        const XmlCharPtr xClass(xmlGetProp(xParam, xName("class")));
        CONVERSION_CHECK td;
        if (xClass && std::strcmp(pcText(xClass), "array") == 0) {
            for (const xmlNode* xElem = xParam->children; xElem != nullptr; xElem = xElem->next) {
                if (!bElementNamed(xElem, "ARRAYELEMENT")) continue;
                if (!bCheckAttribute(xElem, "value", &td)) return false;
                if (td.eFault != CONVERSION_FAULT::NONE) return false;  // no column's
            }
            ++uiParam;
            continue;
        }
        if (xClass && std::strcmp(pcText(xClass), "symb_item") == 0) {
            if (!bCheckAttribute(xParam, "ID", &td)) return false;
            if (td.eFault != CONVERSION_FAULT::NONE) return false;  // no column's
        }
        if (!bCheckAttribute(xParam, "value", &td)) return false;
        if (td.eFault != CONVERSION_FAULT::NONE) {
            // The parameter's value: a cell when a column names the
            // parameter and the row's cell is not empty.
            for (const std::size_t uiCol : stColumns.vParamColumns) {
                if (stColumns.vParamIndex[uiCol] != uiParam) continue;
                if (stRun.stRows.uiCellLen(uiRow, uiCol) == 0) return false;
                *puiColumn = uiCol;
                *ptdCheck = td;
                return true;
            }
            return false;
        }
        ++uiParam;
    }
    return false;
}

std::string sConversionColumnLine(const std::string& sColumn, const CONVERSION_CHECK& tdCheck) {
    char acWhat[160];
    if (tdCheck.eFault == CONVERSION_FAULT::CHARACTER) {
        std::snprintf(acWhat, sizeof acWhat,
                      "the character U+%04lX (character %zu of the value) is not in ISO-8859-1, the only "
                      "characters a profile can hold",
                      tdCheck.ulCode, tdCheck.uiPosition);
    } else {
        std::snprintf(acWhat, sizeof acWhat, "the value has %zu characters; at most %u fit in a profile",
                      tdCheck.uiChars, static_cast<unsigned>(MAX_TEXT_LEN));
    }
    return "Column '" + sColumn + "': " + acWhat;
}

void vExplainConversionFailure(const BATCH_RUN& stRun, std::size_t uiRow, const xmlDoc* xDoc,
                               const std::string& sCaptured) {
    std::size_t uiColumn = 0;
    CONVERSION_CHECK td;
    if (!bFindConversionColumn(stRun, uiRow, xDoc, &uiColumn, &td)) return;
    const char* pcMessage =
        td.eFault == CONVERSION_FAULT::CHARACTER ? CONVERSION_CHARACTER_MSG : CONVERSION_LENGTH_MSG;
    if (!bLastErrorLineIs(sCaptured, pcMessage)) return;
    const std::string sColumn(stRun.stRows.pcHeader(uiColumn), stRun.stRows.uiHeaderLen(uiColumn));
    vReportEscaped(xmlReportSink(), "%s\n", sConversionColumnLine(sColumn, td).c_str());
}
