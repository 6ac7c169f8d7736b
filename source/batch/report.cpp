// The report of a fleet run (see report.h).

#include "batch/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "batch/output_checks.h"
#include "batch/profile_file.h"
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

REPORT_FILE::~REPORT_FILE() {
    if (m_iFd >= 0) close(m_iFd);
    if (m_iDir >= 0) {
        if (!m_sTempName.empty()) unlinkat(m_iDir, m_sTempName.c_str(), 0);
        close(m_iDir);
    }
}

bool REPORT_FILE::bOpen(const BATCH_RUN& stRun, const char* pcPath) {
    m_sPath = pcPath;
    const std::size_t uiSlash = m_sPath.rfind('/');
    const std::string sDir =
        uiSlash == std::string::npos ? std::string(".") : (uiSlash == 0 ? std::string("/") : m_sPath.substr(0, uiSlash));
    m_sName = uiSlash == std::string::npos ? m_sPath : m_sPath.substr(uiSlash + 1);
    if (m_sName.empty() || m_sName == "." || m_sName == "..") {
        stRun.sink().vErr("Report file '%s' names a directory, not a file\n", pcPath);
        return false;
    }
    m_iDir = open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_iDir < 0) {
        stRun.sink().vErr("Couldn't open report file '%s': %s\n", pcPath, std::strerror(errno));
        return false;
    }
    // What the report's name is now: it is replaced, so only a regular file
    // (or a link, which is replaced rather than followed) may be there, and
    // not one of the run's inputs under another name.
    struct stat st {};
    if (fstatat(m_iDir, m_sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            stRun.sink().vErr("Report file '%s' is not a regular file\n", pcPath);
            return false;
        }
        if (const FILE_ID* pstInput = pstInputAt(stRun, st)) {
            stRun.sink().vErr("Report file '%s' is %s, which is not overwritten\n", pcPath, pstInput->pcWhat);
            return false;
        }
    }
    // Nor any row's profile: compared by directory and name, as the rows'
    // files are made.
    struct stat stDir {};
    if (fstat(m_iDir, &stDir) != 0) {
        stRun.sink().vErr("Couldn't open report file '%s': %s\n", pcPath, std::strerror(errno));
        return false;
    }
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
        const char* pcOut = stRun.stRows.pcCell(uiRow, stRun.uiOutputColumn);
        const char* pcSlash = std::strrchr(pcOut, '/');
        if (!bSame && m_sName == (pcSlash != nullptr ? pcSlash + 1 : pcOut)) {
            const std::string sOutDir =
                pcSlash == nullptr ? std::string(".") : (pcSlash == pcOut ? std::string("/") : std::string(pcOut, pcSlash));
            struct stat stOutDir {};
            bSame = stat(sOutDir.c_str(), &stOutDir) == 0 && stOutDir.st_dev == stDir.st_dev &&
                    stOutDir.st_ino == stDir.st_ino;
        }
        if (!bSame) continue;
        stRun.sink().vErr("Report file '%s' is the output of device table '%s', line %ld, which is not overwritten\n",
                     pcPath, stRun.stOptions.pcTableName, stRun.stRows.vLines[uiRow]);
        return false;
    }
    TEMP_NAMES stNames;
    stNames.sPid = std::to_string(getpid());
    const int iErr = iMakeTempName(m_sName, &stNames, &m_sTempName, [this](const char* pcTemp) {
        m_iFd = openat(m_iDir, pcTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
        return m_iFd >= 0 ? 0 : -1;
    });
    if (iErr != 0) {
        m_sTempName.clear();
        stRun.sink().vErr("Couldn't open report file '%s': %s\n", pcPath, std::strerror(iErr));
        return false;
    }
    return true;
}

bool REPORT_FILE::bWrite(const BATCH_RUN& stRun, const FLEET_OUTCOMES& stOutcomes) {
    const ROWS& stRows = stRun.stRows;
    const char cSep = stRows.cSeparator;
    std::string s;
    s.append("line").append(1, cSep).append("output").append(1, cSep).append("outcome").append(1, cSep);
    s.append("message\n");
    for (std::size_t ui = 0; ui < stOutcomes.veOutcomes.size(); ++ui) {
        const std::size_t uiRow = stRun.uiFirstRow + ui;
        const ROW_OUTCOME eOutcome = stOutcomes.veOutcomes[ui];
        s.append(std::to_string(stRows.vLines[uiRow])).append(1, cSep);
        s.append(sReportField(stRows.pcCell(uiRow, stRun.uiOutputColumn), stRows.uiCellLen(uiRow, stRun.uiOutputColumn),
                              cSep));
        s.append(1, cSep).append(sReportField(pcOutcomeWord(eOutcome), std::strlen(pcOutcomeWord(eOutcome)), cSep));
        s.append(1, cSep);
        const auto it = stOutcomes.mFirstLines.find(uiRow);
        if (it != stOutcomes.mFirstLines.end()) s.append(sReportField(it->second.data(), it->second.size(), cSep));
        s.append(1, '\n');
    }
    // Its bytes are durable before its name is: a crash never leaves an
    // empty report in place of the old one.
    int iErr = iWriteAll(m_iFd, s.data(), s.size());
    if (iErr == 0 && fsync(m_iFd) != 0) iErr = errno;
    if (close(m_iFd) != 0 && iErr == 0) iErr = errno;
    m_iFd = -1;
    if (iErr == 0 && renameat(m_iDir, m_sTempName.c_str(), m_iDir, m_sName.c_str()) != 0) iErr = errno;
    if (iErr == 0) {
        m_sTempName.clear();
        if (stRun.stOptions.bSync) iErr = iSyncDirectory(m_iDir);
    }
    if (iErr != 0) {
        stRun.sink().vErr("Couldn't write report file '%s': %s\n", m_sPath.c_str(), std::strerror(iErr));
        return false;
    }
    return true;
}
