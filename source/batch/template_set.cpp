// The template column and the templates its cells name.

#include "batch/template_set.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "batch/column_checks.h"
#include "batch/input_file.h"
#include "batch/template_places.h"
#include "common/protected_files.h"
#include "common/shown_text.h"
#include "xml/xml_scope.h"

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

// Where the cells' templates may be: the template directory, and the run's
// result files, which no cell may name.
struct CELL_BOUNDS {
    TEMPLATE_ROOT stRoot;
    RESULT_FILE_IDS vResults;
};

// The template the row's cell names, reached beneath the template
// directory, read, parsed and located, or found among those read: its
// index, or -1 after the messages.
long iLoadTemplate(BATCH_RUN* pstRun, std::size_t uiRow, const CELL_BOUNDS& stBounds, TEMPLATE_INDEX* pstIndex,
                   std::vector<TEMPLATE_PARAMS>* pvParams, PHASE_PROBLEMS* pstProblems) {
    BATCH_RUN& stRun = *pstRun;
    const DEVICE_TABLE& stRows = stRun.stRows;
    const std::size_t uiCol = stRun.uiTemplateColumn;
    RUN_TEMPLATE stTemplate;
    stTemplate.sName.assign(stRows.pcCell(uiRow, uiCol), stRows.uiCellLen(uiRow, uiCol));
    stTemplate.iFirstLine = stRows.vLines[uiRow];
    const char* pcPath = stTemplate.sName.c_str();
    pstProblems->vBeforeCheck();
    // Reached again as the check before found it (a place that changed since
    // is refused as it would have been then), and opened only when it is a
    // regular file.
    RULED_PLACE stPlace;
    int iErr = 0;
    const CELL_PLACE ePlace = eReachTemplateCell(stRun, stBounds.stRoot, stBounds.vResults, stTemplate.sName,
                                                 stTemplate.iFirstLine, &stPlace, &iErr);
    if (ePlace == CELL_PLACE::REFUSED) {
        pstProblems->vAfterCheck(false);
        return -1;
    }
    if (ePlace == CELL_PLACE::MISSING) stRun.sink().vErr("Couldn't open file '%s'\n", pcPath);
    UNIQUE_FD fdTemplate;
    INPUT_READ eRead = INPUT_READ::FAILED;
    struct stat stFile {};
    if (ePlace == CELL_PLACE::FOUND &&
        bOpenTemplateAt(stRun, stPlace, stTemplate.sName, stTemplate.iFirstLine, &fdTemplate) &&
        fstat(fdTemplate.get(), &stFile) == 0)
        eRead = eReadOpenInput(stRun.sink(), fdTemplate.get(), pcPath, MAX_CELL_TEMPLATE_BYTES, &stTemplate.sBytes);
    fdTemplate.reset();
    if (eRead == INPUT_READ::TOO_LARGE)
        stRun.sink().vErr("Template '%s' is larger than %zu MiB, far beyond any profile document: it is not read\n",
                          pcPath, MAX_CELL_TEMPLATE_BYTES >> 20);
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
    if (bGood) {
        // The parser's reports quote no line of a file the table names: it
        // may be anybody's, and its bytes are nobody's to show.
        XML_SCOPE stScope(stRun.sink());
        stScope.bQuoteNoLines = true;
        stTemplate.xTree = xParseTemplate(stRun, stTemplate, &bSilentParse);
    }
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

// The distinct cells of the template column, in table order, each with the
// first row that names it.
std::vector<std::pair<std::string_view, std::size_t>> vDistinctCells(const BATCH_RUN& stRun) {
    const DEVICE_TABLE& stRows = stRun.stRows;
    const std::size_t uiCol = stRun.uiTemplateColumn;
    std::vector<std::pair<std::string_view, std::size_t>> vCells;
    std::unordered_set<std::string_view> setSeen;
    for (std::size_t uiRow = 0; uiRow < stRows.uiCount(); ++uiRow) {
        const std::string_view sCell(stRows.pcCell(uiRow, uiCol), stRows.uiCellLen(uiRow, uiCol));
        if (!sCell.empty() && setSeen.insert(sCell).second) vCells.emplace_back(sCell, uiRow);
    }
    return vCells;
}

// The cells' templates looked at before any is read: the template
// directory opened and held to the trusted users, and each distinct cell
// reached beneath it (see eReachTemplateCell). False after the messages,
// each a problem of the phase; a cell whose template is missing is left to
// its reading, which says so.
bool bCheckTemplateCells(const BATCH_RUN& stRun, const std::vector<std::pair<std::string_view, std::size_t>>& vCells,
                         CELL_BOUNDS* pstBounds, PHASE_PROBLEMS* pstProblems) {
    pstProblems->vBeforeCheck();
    const bool bRoot = bOpenTemplateRoot(stRun, &pstBounds->stRoot);
    pstProblems->vAfterCheck(bRoot);
    if (!bRoot) return false;
    pstBounds->vResults = vstResultFileIds(stRun.stOptions);
    bool bGood = true;
    for (const auto& prCell : vCells) {
        pstProblems->vBeforeCheck();
        RULED_PLACE stPlace;
        int iErr = 0;
        const bool bCell = eReachTemplateCell(stRun, pstBounds->stRoot, pstBounds->vResults, std::string(prCell.first),
                                              stRun.stRows.vLines[prCell.second], &stPlace, &iErr) != CELL_PLACE::REFUSED;
        pstProblems->vAfterCheck(bCell);
        bGood = bGood && bCell;
    }
    return bGood;
}

}  // namespace

bool bReadRowTemplates(BATCH_RUN* pstRun, std::vector<TEMPLATE_PARAMS>* pvParams, PHASE_PROBLEMS* pstProblems) {
    BATCH_RUN& stRun = *pstRun;
    const DEVICE_TABLE& stRows = stRun.stRows;
    const std::size_t uiCol = stRun.uiTemplateColumn;
    TEMPLATE_INDEX stIndex;
    const RUN_TEMPLATE& stFirst = stRun.vTemplates.front();
    stIndex.mByFile.emplace(std::make_pair(stFirst.uiDev, stFirst.uiIno), 0);
    stRun.vuiRowTemplate.assign(stRows.uiCount(), 0);
    if (stRows.uiCount() == 0) stRun.vTemplates.front().bInUse = true;
    // Nothing a cell names is read before every cell was looked at.
    CELL_BOUNDS stBounds;
    const std::vector<std::pair<std::string_view, std::size_t>> vCells = vDistinctCells(stRun);
    if (!vCells.empty() && !bCheckTemplateCells(stRun, vCells, &stBounds, pstProblems)) return false;
    for (std::size_t uiRow = 0; uiRow < stRows.uiCount(); ++uiRow) {
        const std::string_view sCell(stRows.pcCell(uiRow, uiCol), stRows.uiCellLen(uiRow, uiCol));
        long iIndex = 0;
        if (!sCell.empty()) {
            const auto itCell = stIndex.mByCell.find(sCell);
            iIndex = itCell != stIndex.mByCell.end()
                         ? itCell->second
                         : iLoadTemplate(pstRun, uiRow, stBounds, &stIndex, pvParams, pstProblems);
            if (itCell == stIndex.mByCell.end()) stIndex.mByCell.emplace(sCell, iIndex);
        }
        if (iIndex < 0) continue;
        stRun.vuiRowTemplate[uiRow] = static_cast<std::uint16_t>(iIndex);
        stRun.vTemplates[static_cast<std::size_t>(iIndex)].bInUse = true;
    }
    return true;
}
