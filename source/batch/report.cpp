// The report of a fleet run (see report.h).

#include "batch/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "batch/output_checks.h"
#include "batch/profile_file.h"
#include "batch/template_columns.h"
#include "common/link_rule.h"
#include "common/path_split.h"
#include "common/protected_files.h"
#include "common/write_all.h"

std::string sReportField(const char* pc, std::size_t uiLen, char cSeparator) {
    bool bQuote = false;
    for (std::size_t ui = 0; ui < uiLen && !bQuote; ++ui)
        bQuote = pc[ui] == cSeparator || pc[ui] == '"' || pc[ui] == '\r' || pc[ui] == '\n';
    if (!bQuote) return std::string(pc, uiLen);
    std::string s = "\"";
    for (std::size_t ui = 0; ui < uiLen; ++ui) {
        if (pc[ui] == '"') s += '"';
        s += pc[ui];
    }
    s += '"';
    return s;
}

namespace {

// Whether sName in the directory stDir is some row's output (*puiRow): compared
// by directory and name, as the rows' files are made.
bool bIsRowOutput(const BATCH_RUN& stRun, const std::string& sName, const struct stat& stDir, std::size_t* puiRow) {
    // (Before the outputs were checked, as when a refused run writes its
    // summary, every row's output is compared by its path.)
    const bool bPlacesKnown = stRun.stPlaces.vuiRowDir.size() == stRun.stRows.uiCount();
    const std::vector<int>& viDirFds = stRun.stPlaces.viDirFds;
    std::vector<bool> vbSameDir(viDirFds.size(), false);
    for (std::size_t ui = 0; ui < viDirFds.size(); ++ui) {
        struct stat stOut {};
        vbSameDir[ui] = fstat(viDirFds[ui], &stOut) == 0 && stOut.st_dev == stDir.st_dev && stOut.st_ino == stDir.st_ino;
    }
    // (Only when the outputs are known, by the table's output column or
    // made by -output's pattern: a run refused before has no outputs.)
    const std::vector<std::string> vHeader = vsHeaderCells(stRun.stRows);
    const bool bOutputsKnown =
        stRun.uiOutputColumn == NO_OUTPUT_COLUMN
            ? stRun.vuiMadeStarts.size() == stRun.stRows.uiCount()
            : stRun.uiOutputColumn < vHeader.size() && vHeader[stRun.uiOutputColumn] == OUTPUT_COLUMN;
    for (std::size_t uiRow = 0; bOutputsKnown && uiRow < stRun.stRows.uiCount(); ++uiRow) {
        // The file written (a link's target, for a link) and the output's
        // own name (the link itself), which the report would replace.
        bool bSame = bPlacesKnown && stRun.stPlaces.vuiRowDir[uiRow] < vbSameDir.size() &&
                     vbSameDir[stRun.stPlaces.vuiRowDir[uiRow]] && sName == pcOutputName(stRun, uiRow);
        const char* pcOut = pcRowOutput(stRun, uiRow);
        if (!bSame && sName == pcFinalName(pcOut)) {
            const std::string sOutDir = stSplitPath(pcOut).sDir;
            struct stat stOutDir {};
            bSame = stat(sOutDir.c_str(), &stOutDir) == 0 && stOutDir.st_dev == stDir.st_dev &&
                    stOutDir.st_ino == stDir.st_ino;
        }
        if (!bSame) continue;
        *puiRow = uiRow;
        return true;
    }
    return false;
}

}  // namespace

bool REPORT_FILE::bOpen(const BATCH_RUN& stRun, const char* pcPath) {
    const char* const pcWhat = m_pcWhat;
    m_sPath = pcPath;
    PATH_PARTS stParts = stSplitPath(m_sPath);
    const std::string& sDir = stParts.sDir;
    m_sName = std::move(stParts.sName);
    if (m_sName.empty() || m_sName == "." || m_sName == "..") {
        stRun.sink().vErr("%s '%s' names a directory, not a file\n", pcWhat, pcPath);
        return false;
    }
    // The directory is reached from directory handles, a link on the way
    // followed only under the link rule.
    RULED_PLACE stDirPlace;
    LINK_REFUSAL stRefusal;
    int iWalkErr = 0;
    const LINK_WALK eWalk = eResolveUnderLinkRule((sDir + "/.").c_str(), true, &stDirPlace, &stRefusal, &iWalkErr);
    if (eWalk == LINK_WALK::REFUSED) {
        stRun.sink().vErr("%s '%s' is refused: %s\n", pcWhat, pcPath, sLinkRefusal(stRefusal).c_str());
        return false;
    }
    if (eWalk == LINK_WALK::DONE)
        m_fdDir.reset(openat(stDirPlace.fdDir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    else
        errno = iWalkErr;
    const int iDir = m_fdDir.get();
    if (iDir < 0) {
        stRun.sink().vErr("Couldn't open %s '%s': %s\n", m_pcLowerWhat, pcPath, std::strerror(errno));
        return false;
    }
    // What the report's name is now: it is replaced, so only a regular file
    // (or a link, which is replaced rather than followed) may be there, and
    // not one of the run's inputs under another name.
    struct stat st {};
    const bool bReplaces = fstatat(iDir, m_sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (bReplaces) {
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            stRun.sink().vErr("%s '%s' is not a regular file\n", pcWhat, pcPath);
            return false;
        }
        if (const PROTECTED_FILE* pstInput = pstProtectedFileAt(st)) {
            stRun.sink().vErr("%s '%s' is %s, which is not overwritten\n", pcWhat, pcPath, pstInput->pcWhat);
            return false;
        }
    }
    struct stat stDir {};
    if (fstat(iDir, &stDir) != 0) {
        stRun.sink().vErr("Couldn't open %s '%s': %s\n", m_pcLowerWhat, pcPath, std::strerror(errno));
        return false;
    }
    // In a sticky directory only the name's owner, the directory's owner
    // and root may rename over a name: another user's would make the report
    // fail only at the end, after every profile.
    const uid_t uiUser = geteuid();
    if (bReplaces && uiUser != 0 && (stDir.st_mode & S_ISVTX) != 0 && st.st_uid != uiUser && stDir.st_uid != uiUser) {
        stRun.sink().vErr("%s '%s' cannot be replaced: it is owned by %s in a sticky directory that is not "
                          "this user's\n",
                          pcWhat, pcPath, sUidText(st.st_uid).c_str());
        return false;
    }
    // Nor any row's profile.
    std::size_t uiRow = 0;
    if (bIsRowOutput(stRun, m_sName, stDir, &uiRow)) {
        stRun.sink().vErr("%s '%s' is the output of device table '%s', line %ld, which is not overwritten\n",
                     pcWhat, pcPath, stRun.stOptions.pcTableName, stRun.stRows.vLines[uiRow]);
        return false;
    }
    // Its bytes are durable before its name is: a crash never leaves an
    // empty report in place of the old one.
    ATOMIC_POLICY stPolicy;
    stPolicy.bSyncFile = true;
    stPolicy.bSyncDir = stRun.stOptions.bSync;
    m_stTempNames.sPid = std::to_string(getpid());
    m_pFile = std::make_unique<ATOMIC_FILE>(stPolicy, &m_stTempNames);
    ATOMIC_PLACE stPlace;
    stPlace.iDir = iDir;
    stPlace.sTarget = m_sName;
    stPlace.sName = m_sName;
    // No more readable than the table it reports on, nor than the report it
    // replaces: made so, less the umask.
    // Metrics are read by another user's collector: exactly 0644.
    FILE_MODE stMode;
    if (m_bReadableByAll) {
        stMode.eSource = MODE_SOURCE::FIXED;
        stMode.iMode = 0644;
    } else {
        struct stat stTable {};
        if (stat(stRun.stOptions.pcTableName, &stTable) == 0) stMode.iMode &= stTable.st_mode & 0777;
        if (bReplaces && S_ISREG(st.st_mode)) stMode.iMode &= st.st_mode & 0777;
    }
    const int iErr = m_pFile->iCreate(stPlace, false, stMode);
    if (iErr != 0) {
        stRun.sink().vErr("Couldn't open %s '%s': %s\n", m_pcLowerWhat, pcPath, sNewFileError(iErr, sDir).c_str());
        return false;
    }
    return true;
}

bool REPORT_FILE::bApartFrom(const BATCH_RUN& stRun, const REPORT_FILE& stOther) const {
    if (!bIsOpen() || !stOther.bIsOpen() || m_sName != stOther.m_sName) return true;
    struct stat stDir {};
    struct stat stOtherDir {};
    if (fstat(m_fdDir.get(), &stDir) != 0 || fstat(stOther.m_fdDir.get(), &stOtherDir) != 0) return true;
    if (stDir.st_dev != stOtherDir.st_dev || stDir.st_ino != stOtherDir.st_ino) return true;
    stRun.sink().vErr("%s '%s' is the %s '%s', which is not overwritten\n", m_pcWhat, m_sPath.c_str(),
                      stOther.m_pcLowerWhat, stOther.m_sPath.c_str());
    return false;
}

bool REPORT_FILE::bWrite(const BATCH_RUN& stRun, const FLEET_OUTCOMES& stOutcomes) {
    const DEVICE_TABLE& stRows = stRun.stRows;
    const char cSep = stRows.cSeparator;
    std::string s;
    // The cells -reportcolumns names, between output and outcome: as
    // messages show table text (so that no cell breaks the line), a secret
    // column's as its marker.
    const auto fnCell = [&stRun, &stRows](std::size_t uiRow, std::size_t uiColumn) {
        if (uiColumn < stRun.vbSecretColumns.size() && stRun.vbSecretColumns[uiColumn]) {
            for (const SECRET_NAME& stSecret : stRun.vSecrets)
                if (stSecret.bColumn && stSecret.uiColumn == uiColumn) return stSecret.sMarker;
        }
        return sShownTableText(stRows.pcCell(uiRow, uiColumn), stRows.uiCellLen(uiRow, uiColumn));
    };
    const std::vector<std::string>& vsNames = stRun.stOptions.stRules.vReportColumns;
    s.append("line").append(1, cSep).append("output").append(1, cSep);
    for (const std::string& sName : vsNames) {
        const std::string sShown = sShownTableText(sName.data(), sName.size());
        s.append(sReportField(sShown.data(), sShown.size(), cSep)).append(1, cSep);
    }
    // The template of each row, when the table names them.
    const bool bTemplates = stRun.uiTemplateColumn != NO_TEMPLATE_COLUMN;
    if (bTemplates) s.append("template").append(1, cSep);
    s.append("outcome").append(1, cSep).append("message\n");
    for (std::size_t ui = 0; ui < stOutcomes.veOutcomes.size(); ++ui) {
        const std::size_t uiRow = stRun.uiFirstRow + ui;
        const ROW_OUTCOME eOutcome = stOutcomes.veOutcomes[ui];
        s.append(std::to_string(stRows.vLines[uiRow])).append(1, cSep);
        s.append(sReportField(pcRowOutput(stRun, uiRow), uiRowOutputLen(stRun, uiRow), cSep));
        for (const std::size_t uiColumn : stRun.vuiReportColumns) {
            const std::string sCell = fnCell(uiRow, uiColumn);
            s.append(1, cSep).append(sReportField(sCell.data(), sCell.size(), cSep));
        }
        if (bTemplates) {
            const std::string& sName = stRowTemplate(stRun, uiRow).sName;
            const std::string sShown = sShownTableText(sName.data(), sName.size());
            s.append(1, cSep).append(sReportField(sShown.data(), sShown.size(), cSep));
        }
        s.append(1, cSep).append(sReportField(pcOutcomeWord(eOutcome), std::strlen(pcOutcomeWord(eOutcome)), cSep));
        s.append(1, cSep);
        const auto it = stOutcomes.mMessages.find(uiRow);
        if (it != stOutcomes.mMessages.end()) s.append(sReportField(it->second.data(), it->second.size(), cSep));
        s.append(1, '\n');
    }
    // The orphans after the rows, with no line of the table (nor cells of
    // the -reportcolumns, which a row of the table holds).
    for (std::size_t ui = 0; ui < stRun.vOrphans.size(); ++ui) {
        static const char sOrphan[] = "orphan";
        s.append(1, cSep).append(sReportField(stRun.vOrphans[ui].sShown.data(), stRun.vOrphans[ui].sShown.size(), cSep));
        s.append(stRun.vuiReportColumns.size() + (bTemplates ? 1 : 0), cSep);
        s.append(1, cSep).append(sOrphan).append(1, cSep);
        if (ui < stOutcomes.vsOrphanMessages.size())
            s.append(sReportField(stOutcomes.vsOrphanMessages[ui].data(), stOutcomes.vsOrphanMessages[ui].size(), cSep));
        s.append(1, '\n');
    }
    return bWriteText(stRun, s);
}

bool REPORT_FILE::bWriteText(const BATCH_RUN& stRun, const std::string& s) {
    int iErr = iWriteAll(m_pFile->iFd(), s.data(), s.size());
    if (iErr == 0) iErr = m_pFile->iCommit(ATOMIC_COMMIT::REPLACE);
    if (iErr != 0) {
        stRun.sink().vErr("Couldn't write %s '%s': %s\n", m_pcLowerWhat, m_sPath.c_str(),
                          sNewFileError(iErr, stSplitPath(m_sPath).sDir).c_str());
        return false;
    }
    return true;
}
