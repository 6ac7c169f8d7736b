// Where the templates the table names may be (see template_places.h).

#include "batch/template_places.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "batch/output_checks.h"
#include "common/trusted_places.h"

namespace {

// The template column's name as the messages show it.
std::string sColumnShown(const BATCH_RUN& stRun) {
    const DEVICE_TABLE& stRows = stRun.stRows;
    return sShownTableText(stRows.pcHeader(stRun.uiTemplateColumn), stRows.uiHeaderLen(stRun.uiTemplateColumn));
}

// Why others can change a directory, and for a root run over one that
// another user owns (and only that user can write), who to run as instead.
std::string sUntrustedWithOwner(const UNTRUSTED_PLACE& stPlace) {
    std::string s = sUntrustedText(stPlace);
    if (geteuid() == 0 && stPlace.eWhy == OTHERS_MAY::OWN_IT && (stPlace.iMode & (S_IWGRP | S_IWOTH)) == 0)
        s += "; run the batch as its owner, " + sUidText(stPlace.uiOwner) + ", or make it root's";
    return s;
}

// The real path of the directory open as iFd (absolute, no link): as the
// kernel names it, or else the given text's.
std::string sRealPathOf(int iFd, const std::string& sGiven) {
    char acPath[PATH_MAX];
    const std::string sLink = "/proc/self/fd/" + std::to_string(iFd);
    const ssize_t iLen = readlink(sLink.c_str(), acPath, sizeof acPath);
    if (iLen > 0 && static_cast<std::size_t>(iLen) < sizeof acPath && acPath[0] == '/')
        return std::string(acPath, static_cast<std::size_t>(iLen));
    return realpath(sGiven.c_str(), acPath) != nullptr ? std::string(acPath) : std::string();
}

// The current directory's real path ("" when it has none).
std::string sCurrentDirectory() {
    char acCwd[PATH_MAX];
    return getcwd(acCwd, sizeof acCwd) != nullptr ? std::string(acCwd) : std::string();
}

// Whether the place st is the same file as the open iFd.
bool bSameFile(const struct stat& st, int iFd) {
    struct stat stOpen {};
    return fstat(iFd, &stOpen) == 0 && stOpen.st_dev == st.st_dev && stOpen.st_ino == st.st_ino;
}

}  // namespace

const char* pcFileKind(mode_t iMode) {
    if (S_ISFIFO(iMode)) return "a FIFO";
    if (S_ISDIR(iMode)) return "a directory";
    if (S_ISCHR(iMode)) return "a character device";
    if (S_ISBLK(iMode)) return "a block device";
    if (S_ISSOCK(iMode)) return "a socket";
    if (S_ISLNK(iMode)) return "a symbolic link";
    return "not a regular file";
}

RESULT_FILE_IDS vstResultFileIds(const BATCH_OPTIONS& stOptions) {
    RESULT_FILE_IDS vIds;
    const std::pair<const char*, const char*> aFiles[] = {{stOptions.pcReportName, "the report file"},
                                                          {stOptions.pcSummaryName, "the summary file"},
                                                          {stOptions.pcMetricsName, "the metrics file"}};
    for (const auto& prFile : aFiles) {
        if (prFile.first == nullptr) continue;
        struct stat st {};
        if (lstat(prFile.first, &st) == 0) vIds.push_back(RESULT_FILE_ID{st.st_dev, st.st_ino, prFile.second});
        if (stat(prFile.first, &st) == 0) vIds.push_back(RESULT_FILE_ID{st.st_dev, st.st_ino, prFile.second});
    }
    return vIds;
}

bool bOpenTemplateRoot(const BATCH_RUN& stRun, TEMPLATE_ROOT* pstRoot) {
    MESSAGE_SINK& sink = stRun.sink();
    const BATCH_OPTIONS& stOptions = stRun.stOptions;
    pstRoot->bDefault = stOptions.pcTemplateDir == nullptr;
    if (pstRoot->bDefault && stRun.bTemplateFromPipe) {
        sink.vErr("Device table '%s': the column '%s' names templates, and the template '%s' is read from a pipe or "
                  "a device, which has no directory for them to lie beneath: -templatedir DIR names one\n",
                  stOptions.pcTableName, sColumnShown(stRun).c_str(), stOptions.pcTemplateName);
        return false;
    }
    pstRoot->sGiven = pstRoot->bDefault ? stSplitPath(stOptions.pcTemplateName).sDir : stOptions.pcTemplateDir;
    const char* pcDir = pstRoot->sGiven.c_str();
    // The directory as the operator named it, a link on the way followed
    // only under the link rule.
    RULED_PLACE stPlace;
    LINK_REFUSAL stRefusal;
    int iErr = 0;
    const LINK_WALK eWalk = eResolveUnderLinkRule((pstRoot->sGiven + "/.").c_str(), true, &stPlace, &stRefusal, &iErr);
    if (eWalk == LINK_WALK::REFUSED) {
        sink.vErr("Template directory '%s' is refused: %s\n", pcDir, sLinkRefusal(stRefusal).c_str());
        return false;
    }
    if (eWalk == LINK_WALK::DONE) {
        pstRoot->fdDir.reset(openat(stPlace.fdDir.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        iErr = pstRoot->fdDir.bValid() ? 0 : errno;
    }
    if (iErr != 0) {
        sink.vErr("Couldn't open the template directory '%s': %s\n", pcDir, std::strerror(iErr));
        return false;
    }
    pstRoot->stTexts.sGiven = pstRoot->sGiven;
    pstRoot->stTexts.sReal = sRealPathOf(pstRoot->fdDir.get(), pstRoot->sGiven);
    pstRoot->stTexts.sCwdReal = sCurrentDirectory();
    pstRoot->sShown = pstRoot->sGiven == "." ? "" : pstRoot->sGiven;
    // Who can change it: its real path walked from "/", every directory on
    // the way judged as the holder of the next, and the directory itself.
    WALK_FROM stTrusted;
    stTrusted.bTrusted = true;
    RULED_PLACE stReal;
    const LINK_WALK eTrust = pstRoot->stTexts.sReal.empty()
                                 ? LINK_WALK::FAILED
                                 : eResolveUnderLinkRule(stTrusted, (pstRoot->stTexts.sReal + "/.").c_str(), true,
                                                         &stReal, &stRefusal, &iErr);
    if (eTrust == LINK_WALK::UNTRUSTED) {
        sink.vErr("Template directory '%s' is refused, as others can change it: %s\n", pcDir,
                  sUntrustedWithOwner(stRefusal.stUntrusted).c_str());
        return false;
    }
    if (eTrust == LINK_WALK::REFUSED) {
        sink.vErr("Template directory '%s' is refused: %s\n", pcDir, sLinkRefusal(stRefusal).c_str());
        return false;
    }
    if (eTrust != LINK_WALK::DONE) {
        sink.vErr("Couldn't open the template directory '%s' by its real path '%s': %s\n", pcDir,
                  pstRoot->stTexts.sReal.c_str(), std::strerror(pstRoot->stTexts.sReal.empty() ? ENOENT : iErr));
        return false;
    }
    // What the walk from "/" reached is what the operator's path led to.
    struct stat stReached {};
    if (fstatat(stReal.fdDir.get(), ".", &stReached, 0) != 0 || !bSameFile(stReached, pstRoot->fdDir.get())) {
        sink.vErr("Template directory '%s' changed while it was looked at\n", pcDir);
        return false;
    }
    return true;
}

CELL_PLACE eReachTemplateCell(const BATCH_RUN& stRun, const TEMPLATE_ROOT& stRoot, const RESULT_FILE_IDS& vResults,
                              const std::string& sCell, long iLine, RULED_PLACE* pstPlace, int* piErr) {
    MESSAGE_SINK& sink = stRun.sink();
    const char* pcTable = stRun.stOptions.pcTableName;
    const char* pcCell = sCell.c_str();
    if (bHasControlCharacter(sCell)) {
        sink.vErr("Device table '%s', line %ld: the template path holds a control character\n", pcTable, iLine);
        return CELL_PLACE::REFUSED;
    }
    const std::string sColumn = sColumnShown(stRun);
    const char* pcColumn = sColumn.c_str();
    const char* pcRoot = stRoot.sGiven.c_str();
    std::string sRest;
    if (!bTextBeneath(sCell, stRoot.stTexts, &sRest)) {
        const std::string sWhich = stRoot.bDefault ? " (the directory of the template '" +
                                                         std::string(stRun.stOptions.pcTemplateName) +
                                                         "'; -templatedir names another)"
                                                   : "";
        sink.vErr("Device table '%s', line %ld: the template '%s' that the column '%s' names is not beneath the "
                  "template directory '%s'%s\n",
                  pcTable, iLine, pcCell, pcColumn, pcRoot, sWhich.c_str());
        return CELL_PLACE::REFUSED;
    }
    WALK_FROM stFrom;
    stFrom.iDirFd = stRoot.fdDir.get();
    stFrom.sShown = stRoot.sShown;
    stFrom.bBeneath = true;
    stFrom.bTrusted = true;
    LINK_REFUSAL stRefusal;
    switch (eResolveUnderLinkRule(stFrom, sRest.c_str(), true, pstPlace, &stRefusal, piErr)) {
    case LINK_WALK::DONE: break;
    case LINK_WALK::FAILED: return CELL_PLACE::MISSING;
    case LINK_WALK::OUTSIDE: {
        const std::string sThrough = stRefusal.sLink.empty() ? "" : " through the symbolic link '" + stRefusal.sLink + "'";
        sink.vErr("Device table '%s', line %ld: the template '%s' that the column '%s' names leads out of the "
                  "template directory '%s'%s\n",
                  pcTable, iLine, pcCell, pcColumn, pcRoot, sThrough.c_str());
        return CELL_PLACE::REFUSED;
    }
    case LINK_WALK::REFUSED:
        sink.vErr("Device table '%s', line %ld: the template '%s' that the column '%s' names is refused: %s\n",
                  pcTable, iLine, pcCell, pcColumn, sLinkRefusal(stRefusal).c_str());
        return CELL_PLACE::REFUSED;
    case LINK_WALK::UNTRUSTED:
        sink.vErr("Device table '%s', line %ld: the template '%s' that the column '%s' names is refused, as others "
                  "can change it: %s\n",
                  pcTable, iLine, pcCell, pcColumn, sUntrustedText(stRefusal.stUntrusted).c_str());
        return CELL_PLACE::REFUSED;
    }
    // A link that leads to nothing names no template.
    if (pstPlace->bDanglingLink) {
        *piErr = ENOENT;
        return CELL_PLACE::MISSING;
    }
    // The run's own result files are written, never read as a template.
    struct stat st {};
    if (!vResults.empty() && fstatat(pstPlace->fdDir.get(), pstPlace->sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        for (const RESULT_FILE_ID& stId : vResults) {
            if (stId.dev != st.st_dev || stId.ino != st.st_ino) continue;
            sink.vErr("Device table '%s', line %ld: the template '%s' that the column '%s' names is %s, which is "
                      "never read as a template\n",
                      pcTable, iLine, pcCell, pcColumn, stId.pcWhat);
            return CELL_PLACE::REFUSED;
        }
    }
    return CELL_PLACE::FOUND;
}

bool bOpenTemplateAt(const BATCH_RUN& stRun, const RULED_PLACE& stPlace, const std::string& sCell, long iLine,
                     UNIQUE_FD* pFd) {
    MESSAGE_SINK& sink = stRun.sink();
    const char* pcCell = sCell.c_str();
    const int iDir = stPlace.fdDir.get();
    const char* pcName = stPlace.sName.c_str();
    // Looked at first: nothing but a regular file is opened (opening a
    // device may act on it, a FIFO may block).
    struct stat st {};
    if (fstatat(iDir, pcName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        sink.vErr("Couldn't open file '%s'\n", pcCell);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        // Without following a link put at the name since, and without
        // blocking on a FIFO put there.
        pFd->reset(openat(iDir, pcName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (!pFd->bValid()) {
            sink.vErr("Couldn't open file '%s'\n", pcCell);
            return false;
        }
        if (fstat(pFd->get(), &st) != 0) st.st_mode = 0;
        if (S_ISREG(st.st_mode)) return true;
        pFd->reset();
    }
    sink.vErr("Template '%s' (line %ld) is refused: it is %s\n", pcCell, iLine, pcFileKind(st.st_mode));
    return false;
}
