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
#include "batch/template_set.h"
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

XmlDocPtr xParseTemplate(const BATCH_RUN& stRun, const RUN_TEMPLATE& stTemplate, bool* pbSilentParse) {
    const char* pcTemplate = stTemplate.sName.c_str();
    XmlDocPtr xTemplate = xParseDocMemory(stTemplate.sBytes.data(), stTemplate.sBytes.size(), pcTemplate, pbSilentParse);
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
            const std::string sIconv = sConvertingCommand("UTF-8", "ISO-8859-1", pcTemplate, "-latin1", &sCopy);
            stRun.sink().vErr("(a template saved as UTF-8: %s && sed -i '1s/encoding=.UTF-8./encoding=\"ISO-8859-1\"/I' "
                              "%s makes an ISO-8859-1 copy)\n",
                              sIconv.c_str(), sShellWord(sCopy).c_str());
        }
        return nullptr;
    }
    return xTemplate;
}

bool bLocateParameters(const BATCH_RUN& stRun, const RUN_TEMPLATE& stTemplate, const xmlDoc* xDoc,
                       TEMPLATE_PARAMS* pstParams) {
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
    bool bScanned = iScanParameterTags(stTemplate.sBytes.data(), stTemplate.sBytes.size(), &vTags, &sError) == 0 &&
                    vTags.size() == vParams.size();
    for (std::size_t i = 0; bScanned && i < vParams.size(); ++i)
        bScanned = bSameLocalName(vTags[i].sName, pcName(vParams[i]->name));
    if (!bScanned) {
        stRun.sink().vErr("Template '%s': its parameters could not be located in its text\n", stTemplate.sName.c_str());
        return false;
    }
    return true;
}

namespace {

// How a column stands to one template.
enum class COLUMN_FIT {
    MAPPED,     // it sets one parameter's value
    ABSENT,     // the template has no parameter of its name
    REFUSED,    // it names one it cannot set (after the message, counted)
    UNLOCATED,  // the parameter's value could not be found in the text (after the message)
};

// Each parameter name once: its first parameter and how often it occurs
// (so that a header of many columns costs no more than reading it).
using PARAM_NAMES = std::unordered_map<std::string, std::pair<std::size_t, int>>;

PARAM_NAMES mParamNames(const TEMPLATE_PARAMS& stParams) {
    PARAM_NAMES mParams;
    for (std::size_t i = 0; i < stParams.vParams.size(); ++i) {
        auto stIns = mParams.emplace(pcName(stParams.vParams[i]->name), std::make_pair(i, 0));
        ++stIns.first->second.second;
    }
    return mParams;
}

// The column iCol (named sName, shown as sColumn) mapped to the value
// attribute of the one parameter of the template it names; sIn names the
// template in the messages that would not name it otherwise (empty with
// one template).
COLUMN_FIT eFitColumn(const BATCH_RUN& stRun, std::size_t iCol, const std::string& sName, const std::string& sColumn,
                      const std::string& sIn, RUN_TEMPLATE* pstTemplate, const TEMPLATE_PARAMS& stParams,
                      const PARAM_NAMES& mParams, PHASE_PROBLEMS* pstProblems) {
    const char* pcTable = stRun.stOptions.pcTableName;
    const long iHeaderLine = stRun.stRows.iHeaderLine;
    const char* pcTemplate = pstTemplate->sName.c_str();
    const auto itParam = mParams.find(sName);
    if (itParam == mParams.end()) return COLUMN_FIT::ABSENT;
    const std::size_t uiFound = itParam->second.first;
    if (itParam->second.second > 1) {
        if (pstProblems->bShow())
            stRun.sink().vErr("Device table '%s', line %ld: the column '%s' names a parameter that occurs %d times "
                              "in the template '%s'\n",
                              pcTable, iHeaderLine, sColumn.c_str(), itParam->second.second, pcTemplate);
        return COLUMN_FIT::REFUSED;
    }
    const xmlNode* xParam = stParams.vParams[uiFound];
    const XmlCharPtr xClass(xmlGetProp(xParam, xName("class")));
    if (xClass && std::strcmp(pcText(xClass), "array") == 0) {
        if (pstProblems->bShow())
            stRun.sink().vErr("Device table '%s', line %ld: the column '%s' names an array parameter%s, which has no "
                              "value of its own to replace\n",
                              pcTable, iHeaderLine, sColumn.c_str(), sIn.c_str());
        return COLUMN_FIT::REFUSED;
    }
    // The first attribute named value, as the conversion reads it, and
    // its place among the attributes written in the start tag.
    std::size_t uiAttr = 0;
    const xmlAttr* xAttr = xParam->properties;
    while (xAttr != nullptr && xmlStrcmp(xAttr->name, xName("value")) != 0) {
        xAttr = xAttr->next;
        ++uiAttr;
    }
    const std::vector<RAW_ATTRIBUTE>& vAttrs = stParams.vTags[uiFound].vAttributes;
    if (xAttr == nullptr) {
        if (pstProblems->bShow())
            stRun.sink().vErr("Device table '%s', line %ld: the parameter '%s' has no value attribute written in "
                              "the template '%s' to replace\n",
                              pcTable, iHeaderLine, sColumn.c_str(), pcTemplate);
        return COLUMN_FIT::REFUSED;
    }
    if (uiAttr >= vAttrs.size() || !bSameLocalName(vAttrs[uiAttr].sName, "value")) {
        stRun.sink().vErr("Template '%s': its parameters could not be located in its text\n", pcTemplate);
        return COLUMN_FIT::UNLOCATED;
    }
    COLUMN_MAP& stColumns = pstTemplate->stColumns;
    stColumns.vParamIndex[iCol] = uiFound;
    stColumns.vAttrIndex[iCol] = uiAttr;
    stColumns.vColumnSpans[iCol].uiValueStart = vAttrs[uiAttr].uiValueStart;
    stColumns.vColumnSpans[iCol].uiValueEnd = vAttrs[uiAttr].uiValueEnd;
    return COLUMN_FIT::MAPPED;
}

// The names of the templates in use, quoted, for a message: "'a.xml' and
// 'b.xml'", "'a.xml', 'b.xml' and 'c.xml'".
std::string sTemplateNames(const BATCH_RUN& stRun) {
    std::vector<std::string> vsNames;
    for (const RUN_TEMPLATE& stTemplate : stRun.vTemplates)
        if (stTemplate.bInUse) vsNames.push_back("'" + sShownTableText(stTemplate.sName.data(), stTemplate.sName.size()) + "'");
    std::string s;
    for (std::size_t i = 0; i < vsNames.size(); ++i)
        s += (i == 0 ? "" : i + 1 == vsNames.size() ? " and " : ", ") + vsNames[i];
    return s;
}

// The problem of a column that names no parameter of any template in use.
void vNoParameter(const BATCH_RUN& stRun, const std::string& sHeader, const std::string& sColumn,
                  PHASE_PROBLEMS* pstProblems) {
    if (!pstProblems->bShow()) return;
    // -ignore can name every column but one whose name is empty or holds a
    // comma (its names are separated by commas).
    const bool bIgnorable = !sHeader.empty() && sHeader.find(',') == std::string::npos;
    const std::string sRemedy = bIgnorable ? " (-ignore " + sShellWord(sColumn) + " keeps it out of the profiles)" : "";
    const char* pcTable = stRun.stOptions.pcTableName;
    const long iHeaderLine = stRun.stRows.iHeaderLine;
    if (uiTemplatesInUse(stRun) > 1) {
        stRun.sink().vErr("Device table '%s', line %ld: the column '%s' names no parameter of the templates %s%s\n",
                          pcTable, iHeaderLine, sColumn.c_str(), sTemplateNames(stRun).c_str(), sRemedy.c_str());
        return;
    }
    for (const RUN_TEMPLATE& stTemplate : stRun.vTemplates) {
        if (!stTemplate.bInUse) continue;
        stRun.sink().vErr("Device table '%s', line %ld: the column '%s' names no parameter of the template '%s'%s\n",
                          pcTable, iHeaderLine, sColumn.c_str(), stTemplate.sName.c_str(), sRemedy.c_str());
    }
}

}  // namespace

bool bMapParameterColumns(BATCH_RUN* pstRun, const std::vector<std::string>& vHeader,
                          const std::vector<TEMPLATE_PARAMS>& vParams, PHASE_PROBLEMS* pstProblems) {
    BATCH_RUN& stRun = *pstRun;
    const bool bSeveral = uiTemplatesInUse(stRun) > 1;
    std::vector<PARAM_NAMES> vNames(vParams.size());
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> vByPosition(vParams.size());  // (value start, column)
    for (std::size_t uiT = 0; uiT < vParams.size(); ++uiT) {
        if (!stRun.vTemplates[uiT].bInUse) continue;
        vNames[uiT] = mParamNames(vParams[uiT]);
        COLUMN_MAP& stColumns = stRun.vTemplates[uiT].stColumns;
        stColumns.vColumnSpans.assign(vHeader.size(), VALUE_REPLACEMENT());
        stColumns.vParamIndex.assign(vHeader.size(), 0);
        stColumns.vAttrIndex.assign(vHeader.size(), 0);
    }
    bool bGood = true;
    for (std::size_t iCol = 0; iCol < vHeader.size(); ++iCol) {
        if (iCol == stRun.uiOutputColumn || iCol == stRun.uiTemplateColumn) continue;
        if (iCol < stRun.vbIgnoredColumns.size() && stRun.vbIgnoredColumns[iCol]) continue;
        const std::string sColumn = sShownTableText(vHeader[iCol].data(), vHeader[iCol].size());
        bool bAnywhere = false;
        std::vector<std::size_t> vAbsent;
        for (std::size_t uiT = 0; uiT < vParams.size(); ++uiT) {
            RUN_TEMPLATE& stTemplate = stRun.vTemplates[uiT];
            if (!stTemplate.bInUse) continue;
            const std::string sIn =
                bSeveral ? " in the template '" + sShownTableText(stTemplate.sName.data(), stTemplate.sName.size()) + "'"
                         : "";
            const COLUMN_FIT eFit =
                eFitColumn(stRun, iCol, vHeader[iCol], sColumn, sIn, &stTemplate, vParams[uiT], vNames[uiT], pstProblems);
            if (eFit == COLUMN_FIT::UNLOCATED) return false;
            if (eFit == COLUMN_FIT::ABSENT) vAbsent.push_back(uiT);
            bAnywhere = bAnywhere || eFit != COLUMN_FIT::ABSENT;
            if (eFit == COLUMN_FIT::REFUSED) bGood = false;
            if (eFit == COLUMN_FIT::MAPPED)
                vByPosition[uiT].emplace_back(stTemplate.stColumns.vColumnSpans[iCol].uiValueStart, iCol);
        }
        if (!bAnywhere) {
            vNoParameter(stRun, vHeader[iCol], sColumn, pstProblems);
            bGood = false;
            continue;
        }
        for (const std::size_t uiT : vAbsent) stRun.vTemplates[uiT].stColumns.vMissingColumns.push_back(iCol);
    }
    for (std::size_t uiT = 0; uiT < vParams.size(); ++uiT) {
        std::sort(vByPosition[uiT].begin(), vByPosition[uiT].end());
        for (const auto& stPos : vByPosition[uiT]) stRun.vTemplates[uiT].stColumns.vParamColumns.push_back(stPos.second);
    }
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

bool bMapTemplateColumns(BATCH_RUN* pstRun) {
    const std::vector<std::string> vHeader = vsHeaderCells(pstRun->stRows);
    if (!bFindOutputColumn(*pstRun, vHeader, &pstRun->uiOutputColumn)) return false;
    // Every problem of the header and its columns is named in one run: the
    // template is read even when the names of the options are wrong.
    PHASE_PROBLEMS stProblems(*pstRun);
    bResolveColumnRules(pstRun, vHeader, &stProblems);
    std::vector<TEMPLATE_PARAMS> vParams(1);
    {
        RUN_TEMPLATE& stFirst = pstRun->vTemplates.front();
        bool bSilentParse = false;
        stFirst.xTree = xParseTemplate(*pstRun, stFirst, &bSilentParse);
        if (!stFirst.xTree) return false;
        if (!bLocateParameters(*pstRun, stFirst, stFirst.xTree.get(), &vParams.front())) return false;
        for (const xmlNode* xParam : vParams.front().vParams) stFirst.vsParams.emplace_back(pcName(xParam->name));
        stFirst.bTreeRows = bTreeRowsPossible(stFirst.xTree.get(), bSilentParse);
    }
    // The template column, and each row's template read (each file once).
    // Cells refused before any template was read leave nothing to map.
    if (!bFindTemplateColumn(pstRun, vHeader, &stProblems))
        pstRun->vTemplates.front().bInUse = true;
    else if (!bReadRowTemplates(pstRun, &vParams, &stProblems)) {
        stProblems.bEnd();
        return false;
    }
    std::vector<std::string> vParamNames;
    for (const RUN_TEMPLATE& stTemplate : pstRun->vTemplates) {
        if (!stTemplate.bInUse) continue;
        for (const std::string& sParam : stTemplate.vsParams)
            if (std::find(vParamNames.begin(), vParamNames.end(), sParam) == vParamNames.end())
                vParamNames.push_back(sParam);
    }
    bResolveSecretNames(pstRun, vHeader, vParamNames, &stProblems);
    bMapParameterColumns(pstRun, vHeader, vParams, &stProblems);
    if (!stProblems.bEnd()) return false;
    return pstRun->stOptions.pcOutputPattern == nullptr || bParseOutputPattern(*pstRun, vHeader, &pstRun->vPattern);
}
