// The template column and the templates its cells name.

#include "batch/template_set.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "batch/column_checks.h"
#include "batch/input_file.h"
#include "common/protected_files.h"
#include "common/shown_text.h"

bool bFindTemplateColumn(BATCH_RUN* pstRun, const std::vector<std::string>& vHeader, PHASE_PROBLEMS* pstProblems) {
    BATCH_RUN& stRun = *pstRun;
    const char* pcTable = stRun.stOptions.pcTableName;
    const char* pcNamed = stRun.stOptions.pcTemplateColumn;
    const std::string sWanted = pcNamed != nullptr ? pcNamed : TEMPLATE_COLUMN;
    const std::size_t uiNamed = std::min(stRun.stRows.uiNamedColumns, vHeader.size());
    std::size_t uiCol = 0;
    while (uiCol < uiNamed && vHeader[uiCol] != sWanted) ++uiCol;
    const bool bIgnored = uiCol < stRun.vbIgnoredColumns.size() && stRun.vbIgnoredColumns[uiCol];
    if (pcNamed == nullptr) {
        // The default name is a parameter's where the template has one, as
        // before there were template columns.
        const std::vector<std::string>& vsParams = stRun.vTemplates.front().vsParams;
        if (uiCol == uiNamed || bIgnored || std::find(vsParams.begin(), vsParams.end(), sWanted) != vsParams.end())
            return false;
        stRun.uiTemplateColumn = uiCol;
        return true;
    }
    const std::string sShown = sShownTableText(sWanted.data(), sWanted.size());
    if (uiCol == uiNamed) {
        if (pstProblems->bShow())
            stRun.sink().vErr("-templatecolumn takes a column of the device table '%s'; it has no column '%s'\n",
                              pcTable, sShown.c_str());
        return false;
    }
    if (uiCol == stRun.uiOutputColumn || bIgnored) {
        if (pstProblems->bShow())
            stRun.sink().vErr("-templatecolumn takes a column of the device table '%s' other than '%s', which %s\n",
                              pcTable, sShown.c_str(),
                              uiCol == stRun.uiOutputColumn ? "names each phone's profile file" : "-ignore names");
        return false;
    }
    stRun.uiTemplateColumn = uiCol;
    return true;
}

namespace {

// The templates read so far: by cell text (-1: a cell refused already)
// and by file.
struct TEMPLATE_INDEX {
    std::unordered_map<std::string_view, long> mByCell;
    std::map<std::pair<std::uint64_t, std::uint64_t>, long> mByFile;
};

// The template the row's cell names, read, parsed and located, or found
// among those read: its index, or -1 after the messages.
long iLoadTemplate(BATCH_RUN* pstRun, std::size_t uiRow, TEMPLATE_INDEX* pstIndex,
                   std::vector<TEMPLATE_PARAMS>* pvParams, PHASE_PROBLEMS* pstProblems) {
    BATCH_RUN& stRun = *pstRun;
    const DEVICE_TABLE& stRows = stRun.stRows;
    const std::size_t uiCol = stRun.uiTemplateColumn;
    RUN_TEMPLATE stTemplate;
    stTemplate.sName.assign(stRows.pcCell(uiRow, uiCol), stRows.uiCellLen(uiRow, uiCol));
    stTemplate.iFirstLine = stRows.vLines[uiRow];
    const char* pcPath = stTemplate.sName.c_str();
    pstProblems->vBeforeCheck();
    struct stat stFile {};
    const INPUT_READ eRead = eReadInputFile(stRun.sink(), pcPath, MAX_TEMPLATE_BYTES, &stTemplate.sBytes, &stFile);
    if (eRead == INPUT_READ::TOO_LARGE)
        stRun.sink().vErr("Template '%s' is larger than %zu MiB, far beyond any profile document: it is not read\n",
                          pcPath, MAX_TEMPLATE_BYTES >> 20);
    bool bGood = eRead == INPUT_READ::OK;
    if (bGood) {
        const auto itFile = pstIndex->mByFile.find({stFile.st_dev, stFile.st_ino});
        if (itFile != pstIndex->mByFile.end()) {
            pstProblems->vAfterCheck(true);
            return itFile->second;
        }
    }
    TEMPLATE_PARAMS stParams;
    bool bSilentParse = false;
    if (bGood) stTemplate.xTree = xParseTemplate(stRun, stTemplate, &bSilentParse);
    bGood = bGood && stTemplate.xTree && bLocateParameters(stRun, stTemplate, stTemplate.xTree.get(), &stParams);
    const bool bRoom = stRun.vTemplates.size() < MAX_TEMPLATES;
    if (!bGood || !bRoom) {
        const std::string sColumn(stRows.pcHeader(uiCol), stRows.uiHeaderLen(uiCol));
        const char* pcWhy = eRead != INPUT_READ::OK ? "could not be read"
                            : bGood                 ? "is one too many (at most 65535 templates)"
                                                    : "is no template the batch can use";
        stRun.sink().vErr("Device table '%s', line %ld: the template '%s' that the column '%s' names %s (an empty "
                          "cell takes the template '%s')\n",
                          stRun.stOptions.pcTableName, stTemplate.iFirstLine, pcPath,
                          sShownTableText(sColumn.data(), sColumn.size()).c_str(), pcWhy,
                          stRun.vTemplates.front().sName.c_str());
        pstProblems->vAfterCheck(false);
        return -1;
    }
    pstProblems->vAfterCheck(true);
    stTemplate.uiDev = stFile.st_dev;
    stTemplate.uiIno = stFile.st_ino;
    for (const xmlNode* xParam : stParams.vParams) stTemplate.vsParams.emplace_back(pcName(xParam->name));
    stTemplate.bTreeRows = bTreeRowsPossible(stTemplate.xTree.get(), bSilentParse);
    stRun.vReadFiles.push_back(PROTECTED_FILE{stFile.st_dev, stFile.st_ino, "a template", PROTECTED_KIND::RUN_INPUT});
    const long iIndex = static_cast<long>(stRun.vTemplates.size());
    pstIndex->mByFile.emplace(std::make_pair(stTemplate.uiDev, stTemplate.uiIno), iIndex);
    stRun.vTemplates.push_back(std::move(stTemplate));
    pvParams->push_back(std::move(stParams));
    return iIndex;
}

}  // namespace

void vReadRowTemplates(BATCH_RUN* pstRun, std::vector<TEMPLATE_PARAMS>* pvParams, PHASE_PROBLEMS* pstProblems) {
    BATCH_RUN& stRun = *pstRun;
    const DEVICE_TABLE& stRows = stRun.stRows;
    const std::size_t uiCol = stRun.uiTemplateColumn;
    TEMPLATE_INDEX stIndex;
    const RUN_TEMPLATE& stFirst = stRun.vTemplates.front();
    stIndex.mByFile.emplace(std::make_pair(stFirst.uiDev, stFirst.uiIno), 0);
    stRun.vuiRowTemplate.assign(stRows.uiCount(), 0);
    if (stRows.uiCount() == 0) stRun.vTemplates.front().bInUse = true;
    for (std::size_t uiRow = 0; uiRow < stRows.uiCount(); ++uiRow) {
        const std::string_view sCell(stRows.pcCell(uiRow, uiCol), stRows.uiCellLen(uiRow, uiCol));
        long iIndex = 0;
        if (!sCell.empty()) {
            const auto itCell = stIndex.mByCell.find(sCell);
            iIndex = itCell != stIndex.mByCell.end() ? itCell->second
                                                     : iLoadTemplate(pstRun, uiRow, &stIndex, pvParams, pstProblems);
            if (itCell == stIndex.mByCell.end()) stIndex.mByCell.emplace(sCell, iIndex);
        }
        if (iIndex < 0) continue;
        stRun.vuiRowTemplate[uiRow] = static_cast<std::uint16_t>(iIndex);
        stRun.vTemplates[static_cast<std::size_t>(iIndex)].bInUse = true;
    }
}
