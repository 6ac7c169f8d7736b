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

bool REPORT_FILE::bOpen(const BATCH_RUN& stRun, const char* pcPath) {
    m_sPath = pcPath;
    PATH_PARTS stParts = stSplitPath(m_sPath);
    const std::string& sDir = stParts.sDir;
    m_sName = std::move(stParts.sName);
    if (m_sName.empty() || m_sName == "." || m_sName == "..") {
        stRun.sink().vErr("Report file '%s' names a directory, not a file\n", pcPath);
        return false;
    }
    // The directory is reached from directory handles, a link on the way
    // followed only under the link rule.
    RULED_PLACE stDirPlace;
    LINK_REFUSAL stRefusal;
    int iWalkErr = 0;
    const LINK_WALK eWalk = eResolveUnderLinkRule((sDir + "/.").c_str(), true, &stDirPlace, &stRefusal, &iWalkErr);
    if (eWalk == LINK_WALK::REFUSED) {
        stRun.sink().vErr("Report file '%s' is refused: %s\n", pcPath, sLinkRefusal(stRefusal).c_str());
        return false;
    }
    if (eWalk == LINK_WALK::DONE)
        m_fdDir.reset(openat(stDirPlace.fdDir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    else
        errno = iWalkErr;
    const int iDir = m_fdDir.get();
    if (iDir < 0) {
        stRun.sink().vErr("Couldn't open report file '%s': %s\n", pcPath, std::strerror(errno));
        return false;
    }
    // What the report's name is now: it is replaced, so only a regular file
    // (or a link, which is replaced rather than followed) may be there, and
    // not one of the run's inputs under another name.
    struct stat st {};
    const bool bReplaces = fstatat(iDir, m_sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (bReplaces) {
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            stRun.sink().vErr("Report file '%s' is not a regular file\n", pcPath);
            return false;
        }
        if (const PROTECTED_FILE* pstInput = pstProtectedFileAt(st)) {
            stRun.sink().vErr("Report file '%s' is %s, which is not overwritten\n", pcPath, pstInput->pcWhat);
            return false;
        }
    }
    struct stat stDir {};
    if (fstat(iDir, &stDir) != 0) {
        stRun.sink().vErr("Couldn't open report file '%s': %s\n", pcPath, std::strerror(errno));
        return false;
    }
    // In a sticky directory only the name's owner, the directory's owner
    // and root may rename over a name: another user's would make the report
    // fail only at the end, after every profile.
    const uid_t uiUser = geteuid();
    if (bReplaces && uiUser != 0 && (stDir.st_mode & S_ISVTX) != 0 && st.st_uid != uiUser && stDir.st_uid != uiUser) {
        stRun.sink().vErr("Report file '%s' cannot be replaced: it is owned by %s in a sticky directory that is not "
                          "this user's\n",
                          pcPath, sUidText(st.st_uid).c_str());
        return false;
    }
    // Nor any row's profile: compared by directory and name, as the rows'
    // files are made.
    const std::vector<int>& viDirFds = stRun.stPlaces.viDirFds;
    std::vector<bool> vbSameDir(viDirFds.size(), false);
    for (std::size_t ui = 0; ui < viDirFds.size(); ++ui) {
        struct stat stOut {};
        vbSameDir[ui] = fstat(viDirFds[ui], &stOut) == 0 && stOut.st_dev == stDir.st_dev && stOut.st_ino == stDir.st_ino;
    }
    for (std::size_t uiRow = 0; uiRow < stRun.stRows.uiCount(); ++uiRow) {
        // The file written (a link's target, for a link) and the output's
        // own name (the link itself), which the report would replace.
        bool bSame = vbSameDir[stRun.stPlaces.vuiRowDir[uiRow]] && m_sName == pcOutputName(stRun, uiRow);
        const char* pcOut = pcRowOutput(stRun, uiRow);
        if (!bSame && m_sName == pcFinalName(pcOut)) {
            const std::string sOutDir = stSplitPath(pcOut).sDir;
            struct stat stOutDir {};
            bSame = stat(sOutDir.c_str(), &stOutDir) == 0 && stOutDir.st_dev == stDir.st_dev &&
                    stOutDir.st_ino == stDir.st_ino;
        }
        if (!bSame) continue;
        stRun.sink().vErr("Report file '%s' is the output of device table '%s', line %ld, which is not overwritten\n",
                     pcPath, stRun.stOptions.pcTableName, stRun.stRows.vLines[uiRow]);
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
    FILE_MODE stMode;
    struct stat stTable {};
    if (stat(stRun.stOptions.pcTableName, &stTable) == 0) stMode.iMode &= stTable.st_mode & 0777;
    if (bReplaces && S_ISREG(st.st_mode)) stMode.iMode &= st.st_mode & 0777;
    const int iErr = m_pFile->iCreate(stPlace, false, stMode);
    if (iErr != 0) {
        stRun.sink().vErr("Couldn't open report file '%s': %s\n", pcPath, sNewFileError(iErr, sDir).c_str());
        return false;
    }
    return true;
}

bool REPORT_FILE::bWrite(const BATCH_RUN& stRun, const FLEET_OUTCOMES& stOutcomes) {
    const DEVICE_TABLE& stRows = stRun.stRows;
    const char cSep = stRows.cSeparator;
    std::string s;
    s.append("line").append(1, cSep).append("output").append(1, cSep).append("outcome").append(1, cSep);
    s.append("message\n");
    for (std::size_t ui = 0; ui < stOutcomes.veOutcomes.size(); ++ui) {
        const std::size_t uiRow = stRun.uiFirstRow + ui;
        const ROW_OUTCOME eOutcome = stOutcomes.veOutcomes[ui];
        s.append(std::to_string(stRows.vLines[uiRow])).append(1, cSep);
        s.append(sReportField(pcRowOutput(stRun, uiRow), uiRowOutputLen(stRun, uiRow), cSep));
        s.append(1, cSep).append(sReportField(pcOutcomeWord(eOutcome), std::strlen(pcOutcomeWord(eOutcome)), cSep));
        s.append(1, cSep);
        const auto it = stOutcomes.mFirstLines.find(uiRow);
        if (it != stOutcomes.mFirstLines.end()) s.append(sReportField(it->second.data(), it->second.size(), cSep));
        s.append(1, '\n');
    }
    // The orphans after the rows, with no line of the table.
    for (std::size_t ui = 0; ui < stRun.vOrphans.size(); ++ui) {
        static const char sOrphan[] = "orphan";
        s.append(1, cSep).append(sReportField(stRun.vOrphans[ui].sShown.data(), stRun.vOrphans[ui].sShown.size(), cSep));
        s.append(1, cSep).append(sOrphan).append(1, cSep);
        if (ui < stOutcomes.vsOrphanMessages.size())
            s.append(sReportField(stOutcomes.vsOrphanMessages[ui].data(), stOutcomes.vsOrphanMessages[ui].size(), cSep));
        s.append(1, '\n');
    }
    int iErr = iWriteAll(m_pFile->iFd(), s.data(), s.size());
    if (iErr == 0) iErr = m_pFile->iCommit(ATOMIC_COMMIT::REPLACE);
    if (iErr != 0) {
        stRun.sink().vErr("Couldn't write report file '%s': %s\n", m_sPath.c_str(),
                          sNewFileError(iErr, stSplitPath(m_sPath).sDir).c_str());
        return false;
    }
    return true;
}
