// The template and the table's columns.

#include "batch/template_columns.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <libxml/parser.h>

#include "batch/column_checks.h"
#include "batch/output_pattern.h"
#include "common/shown_text.h"
#include "profile/latin1.h"
#include "xml/document_parse.h"

// The name as the tree keeps it: without the prefix when it has one.
bool bSameLocalName(const std::string& sWritten, const char* pcTreeName) {
    const std::string sUtf8 = sLatin1ToUtf8(sWritten);
    if (sUtf8 == pcTreeName) return true;
    const std::size_t uiColon = sUtf8.find(':');
    return uiColon != std::string::npos && sUtf8.compare(uiColon + 1, std::string::npos, pcTreeName) == 0;
}

std::vector<std::string> vsHeaderCells(const DEVICE_TABLE& stRows) {
    std::vector<std::string> vHeader;
    for (std::size_t iCol = 0; iCol < stRows.uiColumns; ++iCol)
        vHeader.emplace_back(stRows.pcHeader(iCol), stRows.uiHeaderLen(iCol));
    return vHeader;
}

namespace {

// After a header without an output column: when its names hold another
// separator than the one the table was read with, a hint to give it.
void vHintSeparator(MESSAGE_SINK& sink, const DEVICE_TABLE& stRows, const std::vector<std::string>& vHeader) {
    struct SEPARATOR {
        char c;
        const char* pcHolds;
        const char* pcSeparated;
        const char* pcOption;
    };
    static const SEPARATOR astSeparators[] = {
        {';', "';'", "';'", "-sep ';'"},
        {'\t', "a tab", "tabs", "-sep tab"},
        {',', "','", "commas", "-sep ','"},
    };
    for (const SEPARATOR& stSep : astSeparators) {
        if (stSep.c == stRows.cSeparator) continue;
        for (const std::string& sName : vHeader) {
            if (sName.find(stSep.c) == std::string::npos) continue;
            sink.vErr("(the header holds %s: if the table is separated by %s, say %s)\n", stSep.pcHolds,
                         stSep.pcSeparated, stSep.pcOption);
            return;
        }
    }
}

}  // namespace

bool bFindOutputColumn(const BATCH_RUN& stRun, const std::vector<std::string>& vHeader,
                       std::size_t* puiOutputColumn) {
    const char* pcTable = stRun.stOptions.pcTableName;
    const long iHeaderLine = stRun.stRows.iHeaderLine;
    bool bHaveOutput = false;
    std::unordered_map<std::string, std::size_t> mColumns;
    // The unnamed columns at the header's end are no columns to compare.
    const std::size_t uiNamed = std::min(stRun.stRows.uiNamedColumns, vHeader.size());
    for (std::size_t i = 0; i < uiNamed; ++i) {
        if (!mColumns.emplace(vHeader[i], i).second) {
            stRun.sink().vErr("Device table '%s', line %ld: the column '%s' occurs more than once\n", pcTable,
                         iHeaderLine, sShownTableText(vHeader[i].data(), vHeader[i].size()).c_str());
            return false;
        }
        if (vHeader[i] == OUTPUT_COLUMN) {
            bHaveOutput = true;
            *puiOutputColumn = i;
        }
    }
    if (stRun.stOptions.pcOutputPattern != nullptr) {
        if (bHaveOutput) {
            stRun.sink().vErr("Device table '%s', line %ld: the column '%s' names each phone's profile file, and so "
                              "does -output: give one of them\n",
                              pcTable, iHeaderLine, OUTPUT_COLUMN);
            return false;
        }
        *puiOutputColumn = NO_OUTPUT_COLUMN;
        return true;
    }
    if (!bHaveOutput) {
        stRun.sink().vErr("Device table '%s', line %ld: no column '%s' names the profile file of each phone\n",
                     pcTable, iHeaderLine, OUTPUT_COLUMN);
        vHintSeparator(stRun.sink(), stRun.stRows, vHeader);
        return false;
    }
    return true;
}

XmlDocPtr xParseTemplate(const BATCH_RUN& stRun, bool* pbSilentParse) {
    XmlDocPtr xTemplate =
        xParseDocMemory(stRun.sTemplate.data(), stRun.sTemplate.size(), stRun.stOptions.pcTemplateName, pbSilentParse);
    const xmlDoc* xDoc = xTemplate.get();
    if (xDoc == nullptr) {
        stRun.sink().vText(MESSAGE_STREAM::ERR, "XML document not parsed successfully\n");
        return nullptr;
    }
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    if (xRoot == nullptr) {
        stRun.sink().vText(MESSAGE_STREAM::ERR, "XML document is empty!\n");
        return nullptr;
    }
    if (xmlStrcmp(xRoot->name, xName("ProviderFrame")) != 0) {
        stRun.sink().vText(MESSAGE_STREAM::ERR, "XML document of the wrong type, root node is not 'ProviderFrame'!\n");
        return nullptr;
    }
    if (xDoc->encoding == nullptr || xmlStrcmp(xDoc->encoding, xName("ISO-8859-1")) != 0) {
        stRun.sink().vText(MESSAGE_STREAM::ERR, "Error: This program only processes XML documents with encoding='ISO-8859-1'\n");
        // A template an editor saved as UTF-8: how to make the copy that is
        // read, its declaration too.
        if (xDoc->encoding != nullptr && xmlStrcasecmp(xDoc->encoding, xName("UTF-8")) == 0) {
            std::string sCopy;
            const std::string sIconv =
                sConvertingCommand("UTF-8", "ISO-8859-1", stRun.stOptions.pcTemplateName, "-latin1", &sCopy);
            stRun.sink().vErr("(a template saved as UTF-8: %s && sed -i '1s/encoding=.UTF-8./encoding=\"ISO-8859-1\"/I' "
                              "%s makes an ISO-8859-1 copy)\n",
                              sIconv.c_str(), sShellWord(sCopy).c_str());
        }
        return nullptr;
    }
    return xTemplate;
}

bool bLocateParameters(const BATCH_RUN& stRun, const xmlDoc* xDoc, TEMPLATE_PARAMS* pstParams) {
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    std::vector<const xmlNode*>& vParams = pstParams->vParams;
    const xmlNode* xProvider = xRoot->children;
    while (xProvider != nullptr && xProvider->type != XML_ELEMENT_NODE) xProvider = xProvider->next;
    if (xProvider != nullptr && xmlStrcmp(xProvider->name, xName("Provider")) == 0) {
        for (const xmlNode* x = xProvider->children; x != nullptr; x = x->next)
            if (x->type == XML_ELEMENT_NODE) vParams.push_back(x);
    }
    std::vector<RAW_ELEMENT>& vTags = pstParams->vTags;
    std::string sError;
    bool bScanned = iScanParameterTags(stRun.sTemplate.data(), stRun.sTemplate.size(), &vTags, &sError) == 0 &&
                    vTags.size() == vParams.size();
    for (std::size_t i = 0; bScanned && i < vParams.size(); ++i)
        bScanned = bSameLocalName(vTags[i].sName, pcName(vParams[i]->name));
    if (!bScanned) {
        stRun.sink().vErr("Template '%s': its parameters could not be located in its text\n",
                     stRun.stOptions.pcTemplateName);
        return false;
    }
    return true;
}

bool bMapParameterColumns(const BATCH_RUN& stRun, const std::vector<std::string>& vHeader,
                          const TEMPLATE_PARAMS& stParams, COLUMN_MAP* pstColumns, PHASE_PROBLEMS* pstProblems) {
    const char* pcTable = stRun.stOptions.pcTableName;
    const long iHeaderLine = stRun.stRows.iHeaderLine;
    const std::vector<const xmlNode*>& vParams = stParams.vParams;
    const std::vector<RAW_ELEMENT>& vTags = stParams.vTags;
    pstColumns->vColumnSpans.assign(vHeader.size(), VALUE_REPLACEMENT());
    pstColumns->vParamIndex.assign(vHeader.size(), 0);
    pstColumns->vAttrIndex.assign(vHeader.size(), 0);
    std::vector<std::pair<std::size_t, std::size_t>> vByPosition;  // (value start, column)
    bool bGood = true;
    // Each parameter name once: its first parameter and how often it occurs
    // (so that a header of many columns costs no more than reading it).
    std::unordered_map<std::string, std::pair<std::size_t, int>> mParams;
    for (std::size_t i = 0; i < vParams.size(); ++i) {
        auto stIns = mParams.emplace(pcName(vParams[i]->name), std::make_pair(i, 0));
        ++stIns.first->second.second;
    }
    for (std::size_t iCol = 0; iCol < vHeader.size(); ++iCol) {
        if (iCol == stRun.uiOutputColumn) continue;
        if (iCol < stRun.vbIgnoredColumns.size() && stRun.vbIgnoredColumns[iCol]) continue;
        const std::string sColumn = sShownTableText(vHeader[iCol].data(), vHeader[iCol].size());
        const auto itParam = mParams.find(vHeader[iCol]);
        const std::size_t uiFound = itParam == mParams.end() ? vParams.size() : itParam->second.first;
        const int iCount = itParam == mParams.end() ? 0 : itParam->second.second;
        if (iCount == 0) {
            // -ignore can name every column but one whose name is empty or
            // holds a comma (its names are separated by commas).
            const bool bIgnorable = !vHeader[iCol].empty() && vHeader[iCol].find(',') == std::string::npos;
            const std::string sRemedy =
                bIgnorable ? " (-ignore " + sShellWord(sColumn) + " keeps it out of the profiles)" : "";
            if (pstProblems->bShow())
                stRun.sink().vErr("Device table '%s', line %ld: the column '%s' names no parameter of the template "
                                  "'%s'%s\n",
                                  pcTable, iHeaderLine, sColumn.c_str(), stRun.stOptions.pcTemplateName,
                                  sRemedy.c_str());
            bGood = false;
            continue;
        }
        if (iCount > 1) {
            if (pstProblems->bShow())
                stRun.sink().vErr("Device table '%s', line %ld: the column '%s' names a parameter that occurs %d times "
                                  "in the template '%s'\n",
                                  pcTable, iHeaderLine, sColumn.c_str(), iCount, stRun.stOptions.pcTemplateName);
            bGood = false;
            continue;
        }
        const xmlNode* xParam = vParams[uiFound];
        const XmlCharPtr xClass(xmlGetProp(xParam, xName("class")));
        if (xClass && std::strcmp(pcText(xClass), "array") == 0) {
            if (pstProblems->bShow())
                stRun.sink().vErr("Device table '%s', line %ld: the column '%s' names an array parameter, which has no "
                                  "value of its own to replace\n",
                                  pcTable, iHeaderLine, sColumn.c_str());
            bGood = false;
            continue;
        }
        // The first attribute named value, as the conversion reads it, and
        // its place among the attributes written in the start tag.
        std::size_t uiAttr = 0;
        const xmlAttr* xAttr = xParam->properties;
        while (xAttr != nullptr && xmlStrcmp(xAttr->name, xName("value")) != 0) {
            xAttr = xAttr->next;
            ++uiAttr;
        }
        const std::vector<RAW_ATTRIBUTE>& vAttrs = vTags[uiFound].vAttributes;
        if (xAttr == nullptr) {
            if (pstProblems->bShow())
                stRun.sink().vErr("Device table '%s', line %ld: the parameter '%s' has no value attribute written in "
                                  "the template '%s' to replace\n",
                                  pcTable, iHeaderLine, sColumn.c_str(), stRun.stOptions.pcTemplateName);
            bGood = false;
            continue;
        }
        if (uiAttr >= vAttrs.size() || !bSameLocalName(vAttrs[uiAttr].sName, "value")) {
            stRun.sink().vErr("Template '%s': its parameters could not be located in its text\n",
                         stRun.stOptions.pcTemplateName);
            return false;
        }
        pstColumns->vParamIndex[iCol] = uiFound;
        pstColumns->vAttrIndex[iCol] = uiAttr;
        pstColumns->vColumnSpans[iCol].uiValueStart = vAttrs[uiAttr].uiValueStart;
        pstColumns->vColumnSpans[iCol].uiValueEnd = vAttrs[uiAttr].uiValueEnd;
        vByPosition.emplace_back(vAttrs[uiAttr].uiValueStart, iCol);
    }
    std::sort(vByPosition.begin(), vByPosition.end());
    for (const auto& stPos : vByPosition) pstColumns->vParamColumns.push_back(stPos.second);
    return bGood;
}

bool bTreeRowsPossible(const xmlDoc* xDoc, bool bSilentParse) {
    // A row's substituted text parses into the template's tree with the
    // row's values in place of the template's, as long as nothing in the
    // parse depends on the values: no document type declaration (whose
    // attribute declarations would normalise a value, or add one), and a
    // parse that reports nothing (its reports would come for every row).
    // Then rows are made from copies of this tree, without parsing.
    return bSilentParse && xDoc->intSubset == nullptr && xDoc->extSubset == nullptr;
}

bool bMapTemplateColumns(BATCH_RUN* pstRun, XmlDocPtr* pxTemplate) {
    const std::vector<std::string> vHeader = vsHeaderCells(pstRun->stRows);
    if (!bFindOutputColumn(*pstRun, vHeader, &pstRun->uiOutputColumn)) return false;
    // Every problem of the header and its columns is named in one run: the
    // template is read even when the names of the options are wrong.
    PHASE_PROBLEMS stProblems(*pstRun);
    bResolveColumnRules(pstRun, vHeader, &stProblems);
    bool bSilentParse = false;
    *pxTemplate = xParseTemplate(*pstRun, &bSilentParse);
    if (!*pxTemplate) return false;
    TEMPLATE_PARAMS stParams;
    if (!bLocateParameters(*pstRun, pxTemplate->get(), &stParams)) return false;
    std::vector<std::string> vParamNames;
    for (const xmlNode* xParam : stParams.vParams) vParamNames.emplace_back(pcName(xParam->name));
    bResolveSecretNames(pstRun, vHeader, vParamNames, &stProblems);
    bMapParameterColumns(*pstRun, vHeader, stParams, &pstRun->stColumns, &stProblems);
    if (!stProblems.bEnd()) return false;
    if (pstRun->stOptions.pcOutputPattern != nullptr && !bParseOutputPattern(*pstRun, vHeader, &pstRun->vPattern))
        return false;
    pstRun->bTreeRows = bTreeRowsPossible(pxTemplate->get(), bSilentParse);
    return true;
}
