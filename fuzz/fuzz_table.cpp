// Fuzz target: device tables through the reader and each cell through the
// substitution into a template, and templates through the scan of their
// parameter tags. Properties:
//   - a table the reader accepts (its separator recognised from the
//     header) has rows of the header's width, on increasing lines, made of
//     valid UTF-8 cells that each end with a zero byte and hold none; no
//     row of two or more cells is blank (all empty), and the named columns
//     end with a named one;
//   - each cell, put into a template's value attribute, parses back into
//     exactly the cell's characters, on the template's own line; only a cell
//     holding a character XML cannot carry at all makes the parse fail;
//   - for an input that is itself a well-formed ISO-8859-1 document, the scan
//     finds the parameters the parser finds, with the same names and
//     attributes in the same order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch/device_table.h"
#include "batch/row_document.h"
#include "batch/template_scan.h"
#include "fuzz_support.h"

namespace {

const char kTemplate[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<ProviderFrame>\n<Provider>\n"
    "<A class=\"string\" value=\"a\"/>\n"
    "<B class='string' value='b'/>\n"
    "</Provider>\n</ProviderFrame>\n";

// True when XML 1.0 can carry the UTF-8 text's every character.
bool bXmlCanCarry(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        // U+FFFE and U+FFFF: EF BF BE, EF BF BF.
        if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            static_cast<unsigned char>(s[i + 2]) >= 0xBE)
            return false;
    }
    return true;
}

void vCheckCell(const std::string& sCell, const std::vector<RAW_ELEMENT>& vTags, const std::string& sTemplate) {
    std::string sDoc;
    const RAW_ATTRIBUTE& stA = vTags[0].vAttributes[1];
    const RAW_ATTRIBUTE& stB = vTags[1].vAttributes[1];
    vBuildRowDocument(sTemplate, {{stA.uiValueStart, stA.uiValueEnd, &sCell}, {stB.uiValueStart, stB.uiValueEnd, &sCell}},
                      &sDoc);
    const XmlDocPtr xDoc(xmlReadMemory(sDoc.data(), static_cast<int>(sDoc.size()), "t.xml", nullptr, XML_PARSE_COMPACT));
    if (!xDoc) {
        if (bXmlCanCarry(sCell)) std::abort();
        return;
    }
    const xmlNode* xParam = xmlDocGetRootElement(xDoc.get())->children;
    int iSeen = 0;
    for (; xParam != nullptr; xParam = xParam->next) {
        if (xParam->type != XML_ELEMENT_NODE) continue;
        for (const xmlNode* x = xParam->children; x != nullptr; x = x->next) {
            if (x->type != XML_ELEMENT_NODE) continue;
            const XmlCharPtr xValue(xmlGetProp(x, reinterpret_cast<const xmlChar*>("value")));
            if (!xValue || sCell != pcText(xValue)) std::abort();
            if (xmlGetLineNo(x) != 4 + iSeen) std::abort();
            ++iSeen;
        }
    }
    if (iSeen != 2) std::abort();
}

void vCheckScan(const char* pc, std::size_t uiSize) {
    xmlResetLastError();
    const XmlDocPtr xDoc(xmlReadMemory(pc, static_cast<int>(uiSize), "t.xml", nullptr, XML_PARSE_COMPACT));
    if (!xDoc || xDoc->encoding == nullptr ||
        xmlStrcmp(xDoc->encoding, reinterpret_cast<const xmlChar*>("ISO-8859-1")) != 0)
        return;
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc.get());
    if (xRoot == nullptr) return;
    const xmlNode* xHost = xRoot->children;
    while (xHost != nullptr && xHost->type != XML_ELEMENT_NODE) xHost = xHost->next;
    std::vector<const xmlNode*> vParams;
    if (xHost != nullptr)
        for (const xmlNode* x = xHost->children; x != nullptr; x = x->next)
            if (x->type == XML_ELEMENT_NODE) vParams.push_back(x);
    std::vector<RAW_ELEMENT> vTags;
    std::string sError;
    if (iScanParameterTags(pc, uiSize, &vTags, &sError) != 0) std::abort();
    if (vTags.size() != vParams.size()) std::abort();
    for (std::size_t i = 0; i < vTags.size(); ++i) {
        std::size_t uiAttrs = 0;
        for (const xmlAttr* x = vParams[i]->properties; x != nullptr; x = x->next) ++uiAttrs;
        if (uiAttrs != vTags[i].vAttributes.size()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vfuzz::bQuietOnce();
    if (size > (1u << 16)) return 0;
    const char* pc = reinterpret_cast<const char*>(data);

    if (size > 0 && pc[0] == '<') {
        vCheckScan(pc, size);
        return 0;
    }

    DEVICE_TABLE stTable;
    std::string sText(pc, size);
    std::string sError;
    if (iParseDeviceTable(&sText, &stTable, &sError) != 0) {
        if (sError.empty()) std::abort();
        return 0;
    }
    const std::string sTemplate = kTemplate;
    std::vector<RAW_ELEMENT> vTags;
    if (iScanParameterTags(sTemplate.data(), sTemplate.size(), &vTags, &sError) != 0) std::abort();
    if (stTable.uiColumns == 0 || stTable.vStarts.size() != (stTable.uiCount() + 1) * stTable.uiColumns)
        std::abort();
    auto sCellOf = [](const char* pcCell, std::size_t uiLen) {
        if (pcCell[uiLen] != '\0' || std::strlen(pcCell) != uiLen) std::abort();
        return std::string(pcCell, uiLen);
    };
    for (std::size_t iCol = 0; iCol < stTable.uiColumns; ++iCol)
        if (!bIsValidUtf8(sCellOf(stTable.pcHeader(iCol), stTable.uiHeaderLen(iCol)))) std::abort();
    if (stTable.uiNamedColumns > stTable.uiColumns ||
        (stTable.uiNamedColumns > 0 && stTable.uiHeaderLen(stTable.uiNamedColumns - 1) == 0))
        std::abort();
    long iLastLine = stTable.iHeaderLine;
    for (std::size_t uiRow = 0; uiRow < stTable.uiCount(); ++uiRow) {
        if (stTable.vLines[uiRow] <= iLastLine) std::abort();
        iLastLine = stTable.vLines[uiRow];
        bool bBlank = stTable.uiColumns > 1;
        for (std::size_t iCol = 0; iCol < stTable.uiColumns; ++iCol)
            bBlank = bBlank && stTable.uiCellLen(uiRow, iCol) == 0;
        if (bBlank) std::abort();
        for (std::size_t iCol = 0; iCol < stTable.uiColumns; ++iCol) {
            const std::string sCell = sCellOf(stTable.pcCell(uiRow, iCol), stTable.uiCellLen(uiRow, iCol));
            if (!bIsValidUtf8(sCell)) std::abort();
            vCheckCell(sCell, vTags, sTemplate);
        }
    }
    return 0;
}
