// The rule by which links on an output's path are followed.

#include "common/link_rule.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "common/atomic_file.h"
#include "common/shown_text.h"
#include "common/trusted_places.h"

namespace {

// How a user's name is found, where a program has a name service to ask.
USER_NAME_LOOKUP pfnUserNameLookup = nullptr;

// The components of pcPath in order, empty ones (of "a//b") left out.
void vPushComponents(const std::string& sPath, std::deque<std::string>* pdqParts, bool bFront) {
    std::vector<std::string> vParts;
    std::size_t uiStart = 0;
    while (uiStart <= sPath.size()) {
        std::size_t uiEnd = sPath.find('/', uiStart);
        if (uiEnd == std::string::npos) uiEnd = sPath.size();
        if (uiEnd > uiStart) vParts.push_back(sPath.substr(uiStart, uiEnd - uiStart));
        uiStart = uiEnd + 1;
    }
    // A path that ends in a slash names a directory: "dir/" is "dir/.".
    if (!sPath.empty() && sPath.back() == '/') vParts.emplace_back(".");
    if (bFront)
        pdqParts->insert(pdqParts->begin(), vParts.begin(), vParts.end());
    else
        pdqParts->insert(pdqParts->end(), vParts.begin(), vParts.end());
}

std::string sJoin(const std::string& sDir, const std::string& sName) {
    if (sDir.empty()) return sName;
    if (sDir.back() == '/') return sDir + sName;
    return sDir + "/" + sName;
}

// Reads the link pcName in iDir. 0, or the error number.
int iReadLink(int iDir, const char* pcName, std::string* psTarget) {
    std::vector<char> vBuf(PATH_MAX);
    const ssize_t iLen = readlinkat(iDir, pcName, vBuf.data(), vBuf.size());
    if (iLen < 0) return errno;
    if (static_cast<std::size_t>(iLen) >= vBuf.size()) return ENAMETOOLONG;
    psTarget->assign(vBuf.data(), static_cast<std::size_t>(iLen));
    return psTarget->empty() ? ENOENT : 0;
}

// What ends a walk besides an error number.
constexpr int WALK_REFUSED = -1;    // a link the rule does not follow: the refusal says which
constexpr int WALK_OUTSIDE = -2;    // a walk beneath its start would leave it
constexpr int WALK_UNTRUSTED = -3;  // a trusted walk met a place others can change

// The walk of one path: where it is, and what it has followed.
struct WALK {
    UNIQUE_FD fdDir;
    std::string sShown;  // the directory's path as the walk reached it, for messages
    std::deque<std::string> dqParts;
    int iLinks = 0;
    // The links followed whose targets are being walked, each as shown with
    // the number of parts that were left to walk after it.
    std::vector<std::pair<std::string, std::size_t>> vLinksWalked;
    bool bBeneath = false;
    bool bStartIsRoot = false;  // beneath "/" itself, where an absolute target stays beneath
    bool bTrusted = false;
    uid_t uiUser = 0;
    // Beneath: the directories entered on the way to fdDir, from the start
    // down, each with how it is shown; a ".." goes back to the last.
    std::vector<std::pair<UNIQUE_FD, std::string>> vEntered;
};

// Starts at the root, as an absolute path begins (a walk beneath its start
// may not, unless it started at the root: it is back at its start then).
int iStartAtRoot(WALK* pstWalk) {
    if (pstWalk->bBeneath && !pstWalk->bStartIsRoot) return WALK_OUTSIDE;
    pstWalk->vEntered.clear();
    pstWalk->fdDir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    pstWalk->sShown = "/";
    return pstWalk->fdDir.bValid() ? 0 : errno;
}

// Whether the directory open as iFd is the file system's root.
bool bIsRootDirectory(int iFd) {
    struct stat stDir {}, stRoot {};
    return fstat(iFd, &stDir) == 0 && stat("/", &stRoot) == 0 && stDir.st_dev == stRoot.st_dev &&
           stDir.st_ino == stRoot.st_ino;
}

// A walk beneath its start that leaves it, by a ".." of the path or of a
// link's target (that link is named then), after which uiPartsLeft parts are
// still to walk: a link whose target is walked to its end by then left
// nothing.
int iLeaves(WALK* pstWalk, std::size_t uiPartsLeft, LINK_REFUSAL* pstRefusal) {
    std::vector<std::pair<std::string, std::size_t>>& vLinks = pstWalk->vLinksWalked;
    while (!vLinks.empty() && uiPartsLeft < vLinks.back().second) vLinks.pop_back();
    pstRefusal->sLink = vLinks.empty() ? std::string() : vLinks.back().first;
    return WALK_OUTSIDE;
}

// The entry stEntry (named sName in the walk's directory) of a trusted walk:
// 0 when nobody but the run's user and root can replace it and, with
// bItself, change it; WALK_UNTRUSTED with the place described otherwise.
int iJudgeTrust(const WALK& stWalk, const std::string& sName, const struct stat& stEntry, bool bItself,
                LINK_REFUSAL* pstRefusal) {
    if (!stWalk.bTrusted) return 0;
    struct stat stDir {};
    if (fstat(stWalk.fdDir.get(), &stDir) != 0) return errno;
    const std::string sEntry = sName == "." ? stWalk.sShown : sJoin(stWalk.sShown, sName);
    const std::string sDir = stWalk.sShown.empty() ? "." : stWalk.sShown;
    if (sName != "." && !bEntryKeptFromOthers(stDir, stEntry, stWalk.uiUser)) {
        // A sticky directory of a trusted user keeps what trusted users own:
        // the entry's owner is what is wrong then.
        const bool bEntryOwner = (stDir.st_mode & S_ISVTX) != 0 && bTrustedOwner(stDir.st_uid, stWalk.uiUser);
        if (bEntryOwner)
            vDescribeUntrusted(sEntry, stEntry, OTHERS_MAY::OWN_IT, "", &pstRefusal->stUntrusted);
        else
            vDescribeUntrusted(sDir, stDir, eOthersMayChange(stDir, stWalk.uiUser), sEntry, &pstRefusal->stUntrusted);
        return WALK_UNTRUSTED;
    }
    const OTHERS_MAY eItself = eOthersMayChange(stEntry, stWalk.uiUser);
    if (bItself && eItself != OTHERS_MAY::NOTHING) {
        vDescribeUntrusted(sName == "." ? sDir : sEntry, stEntry, eItself, "", &pstRefusal->stUntrusted);
        return WALK_UNTRUSTED;
    }
    return 0;
}

// The directory of a trusted walk whose final name sName is not there: 0
// when nobody but the run's user and root can put an entry of theirs at that
// name (the directory is theirs alone, or sticky and a trusted user's, where
// what they make stays theirs); WALK_UNTRUSTED with the directory described
// otherwise.
int iJudgeHolder(const WALK& stWalk, const std::string& sName, LINK_REFUSAL* pstRefusal) {
    if (!stWalk.bTrusted || sName == "." || sName == "..") return 0;
    struct stat stDir {};
    if (fstat(stWalk.fdDir.get(), &stDir) != 0) return errno;
    const OTHERS_MAY eDir = eOthersMayChange(stDir, stWalk.uiUser);
    if (eDir == OTHERS_MAY::NOTHING || (eDir != OTHERS_MAY::OWN_IT && (stDir.st_mode & S_ISVTX) != 0)) return 0;
    vDescribeUntrusted(stWalk.sShown.empty() ? "." : stWalk.sShown, stDir, eDir, sJoin(stWalk.sShown, sName),
                       &pstRefusal->stUntrusted);
    return WALK_UNTRUSTED;
}

// The link pcName in the walk's directory, judged: 0 when it may be
// followed (its target then goes before the parts still to walk),
// WALK_REFUSED with *pstRefusal when not, WALK_OUTSIDE for an absolute
// target beneath the start, or an error number.
int iFollowLink(WALK* pstWalk, const std::string& sName, const struct stat& stLink, LINK_REFUSAL* pstRefusal) {
    const uid_t uiUser = pstWalk->uiUser;
    struct stat stDir {};
    if (fstat(pstWalk->fdDir.get(), &stDir) != 0) return errno;
    if (!bLinkMayBeFollowed(stLink, stDir, uiUser)) {
        pstRefusal->sLink = sJoin(pstWalk->sShown, sName);
        pstRefusal->uiOwner = stLink.st_uid;
        pstRefusal->uiNames = stLink.st_nlink;
        pstRefusal->bOwnerTrusted = bTrustedOwner(stLink.st_uid, uiUser);
        return WALK_REFUSED;
    }
    const int iTrust = iJudgeTrust(*pstWalk, sName, stLink, false, pstRefusal);
    if (iTrust != 0) return iTrust;
    if (++pstWalk->iLinks > MAX_LINKS_FOLLOWED) return ELOOP;
    std::string sTarget;
    const int iErr = iReadLink(pstWalk->fdDir.get(), sName.c_str(), &sTarget);
    if (iErr != 0) return iErr;
    pstWalk->vLinksWalked.emplace_back(sJoin(pstWalk->sShown, sName), pstWalk->dqParts.size());
    vPushComponents(sTarget, &pstWalk->dqParts, true);
    if (sTarget[0] != '/') return 0;
    const int iRoot = iStartAtRoot(pstWalk);
    return iRoot == WALK_OUTSIDE ? iLeaves(pstWalk, pstWalk->dqParts.size(), pstRefusal) : iRoot;
}

// Goes up to the directory that holds the walk's directory: beneath its
// start, back to the one entered before (no ".." is ever opened); otherwise
// by its "..". uiPartsLeft: the parts still to walk after this "..". 0,
// WALK_OUTSIDE, or the error number.
int iGoUp(WALK* pstWalk, std::size_t uiPartsLeft, LINK_REFUSAL* pstRefusal) {
    if (pstWalk->bBeneath) {
        if (pstWalk->vEntered.empty()) return iLeaves(pstWalk, uiPartsLeft, pstRefusal);
        pstWalk->fdDir = std::move(pstWalk->vEntered.back().first);
        pstWalk->sShown = std::move(pstWalk->vEntered.back().second);
        pstWalk->vEntered.pop_back();
        return 0;
    }
    UNIQUE_FD fdUp(openat(pstWalk->fdDir.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fdUp.bValid()) return errno;
    pstWalk->fdDir = std::move(fdUp);
    pstWalk->sShown = sJoin(pstWalk->sShown, "..");
    return 0;
}

// Walks every part but the last. 0, or what ended the walk (see above).
int iWalkDirectories(WALK* pstWalk, LINK_REFUSAL* pstRefusal) {
    while (pstWalk->dqParts.size() > 1) {
        const std::string sName = pstWalk->dqParts.front();
        pstWalk->dqParts.pop_front();
        if (sName == ".") continue;
        if (sName == "..") {
            const int iErr = iGoUp(pstWalk, pstWalk->dqParts.size(), pstRefusal);
            if (iErr != 0) return iErr;
            continue;
        }
        struct stat st {};
        if (fstatat(pstWalk->fdDir.get(), sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (S_ISLNK(st.st_mode)) {
            const int iErr = iFollowLink(pstWalk, sName, st, pstRefusal);
            if (iErr != 0) return iErr;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        // A directory on the way is judged as what holds the next entry.
        const int iTrust = iJudgeTrust(*pstWalk, sName, st, false, pstRefusal);
        if (iTrust != 0) return iTrust;
        // Opened without following: a link put here since is not entered.
        UNIQUE_FD fdNext(openat(pstWalk->fdDir.get(), sName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fdNext.bValid()) return errno;
        if (pstWalk->bBeneath) pstWalk->vEntered.emplace_back(std::move(pstWalk->fdDir), pstWalk->sShown);
        pstWalk->fdDir = std::move(fdNext);
        pstWalk->sShown = sJoin(pstWalk->sShown, sName);
    }
    // A final ".." beneath the start is the directory gone back to.
    if (pstWalk->bBeneath && pstWalk->dqParts.front() == "..") {
        const int iErr = iGoUp(pstWalk, 0, pstRefusal);
        if (iErr != 0) return iErr;
        pstWalk->dqParts.front() = ".";
    }
    return 0;
}

// Walks pcPath to its last part, which is then the only one left.
int iWalkToLast(const WALK_FROM& stFrom, const std::string& sPath, WALK* pstWalk, LINK_REFUSAL* pstRefusal) {
    if (sPath.empty()) return ENOENT;
    pstWalk->bBeneath = stFrom.bBeneath;
    pstWalk->bTrusted = stFrom.bTrusted;
    pstWalk->uiUser = geteuid();
    int iErr = 0;
    // (An absolute path of a walk that need not stay beneath its start
    // never looks at the start.)
    if (sPath[0] != '/' || pstWalk->bBeneath) {
        pstWalk->fdDir.reset(openat(stFrom.iDirFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        pstWalk->sShown = stFrom.sShown;
        if (!pstWalk->fdDir.bValid()) return errno;
        pstWalk->bStartIsRoot = pstWalk->bBeneath && bIsRootDirectory(pstWalk->fdDir.get());
    }
    if (sPath[0] == '/') {
        iErr = iStartAtRoot(pstWalk);
        if (iErr == WALK_OUTSIDE) return iLeaves(pstWalk, 0, pstRefusal);
    }
    if (iErr != 0) return iErr;
    vPushComponents(sPath, &pstWalk->dqParts, false);
    if (pstWalk->dqParts.empty()) pstWalk->dqParts.emplace_back(".");  // "/"
    return iWalkDirectories(pstWalk, pstRefusal);
}

LINK_WALK eResult(int iErr, int* piErr) {
    *piErr = iErr;
    switch (iErr) {
    case 0: return LINK_WALK::DONE;
    case WALK_REFUSED: *piErr = EPERM; return LINK_WALK::REFUSED;
    case WALK_OUTSIDE: *piErr = EXDEV; return LINK_WALK::OUTSIDE;
    case WALK_UNTRUSTED: *piErr = EACCES; return LINK_WALK::UNTRUSTED;
    default: return LINK_WALK::FAILED;
    }
}

}  // namespace

bool bLinkMayBeFollowed(const struct stat& stLink, const struct stat& stDir, uid_t uiUser) {
    if (bTrustedOwner(stLink.st_uid, uiUser) && stLink.st_nlink == 1) return true;
    return bTrustedOwner(stDir.st_uid, uiUser) && (stDir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void vSetUserNameLookup(USER_NAME_LOOKUP pfnLookup) {
    pfnUserNameLookup = pfnLookup;
}

std::string sKnownUserName(uid_t uiUid) {
    return pfnUserNameLookup == nullptr ? std::string() : pfnUserNameLookup(uiUid);
}

std::string sUidText(uid_t uiUid) {
    std::string s = "uid " + std::to_string(uiUid);
    const std::string sName = sKnownUserName(uiUid);
    if (!sName.empty()) s += " (" + sName + ")";
    return s;
}

std::string sLinkRefusal(const LINK_REFUSAL& stRefusal) {
    std::string s = sQuotedText(stRefusal.sLink) + " is a symbolic link owned by " + sUidText(stRefusal.uiOwner);
    if (stRefusal.bOwnerTrusted) s += " with " + std::to_string(stRefusal.uiNames) + " names";
    return s + " in a directory others can write";
}

LINK_WALK eResolveUnderLinkRule(const WALK_FROM& stFrom, const char* pcPath, bool bFollowFinal,
                                RULED_PLACE* pstPlace, LINK_REFUSAL* pstRefusal, int* piErr) {
    WALK stWalk;
    int iErr = iWalkToLast(stFrom, pcPath, &stWalk, pstRefusal);
    if (iErr != 0) return eResult(iErr, piErr);
    const std::string sLast = stWalk.dqParts.front();
    struct stat st {};
    const bool bExists = sLast != ".." && fstatat(stWalk.fdDir.get(), sLast.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool bLink = bExists && S_ISLNK(st.st_mode);
    pstPlace->bFollowedLink = false;
    pstPlace->bDanglingLink = false;
    if (!bLink || !bFollowFinal) {
        if (bExists && (iErr = iJudgeTrust(stWalk, sLast, st, !bLink, pstRefusal)) != 0) return eResult(iErr, piErr);
        if (!bExists && (iErr = iJudgeHolder(stWalk, sLast, pstRefusal)) != 0) return eResult(iErr, piErr);
        pstPlace->fdDir = std::move(stWalk.fdDir);
        pstPlace->sName = sLast;
        return eResult(0, piErr);
    }
    // The link itself stays the place where its target cannot be reached.
    UNIQUE_FD fdLinkDir(dup(stWalk.fdDir.get()));
    if (!fdLinkDir.bValid()) return eResult(errno, piErr);
    // A chain of links: each judged, until what they lead to is no link.
    std::string sName = sLast;
    struct stat stNow = st;
    while (true) {
        stWalk.dqParts.clear();
        iErr = iFollowLink(&stWalk, sName, stNow, pstRefusal);
        if (iErr == 0) iErr = iWalkDirectories(&stWalk, pstRefusal);
        if (iErr < 0 || iErr == ELOOP) return eResult(iErr, piErr);
        if (iErr != 0) break;
        sName = stWalk.dqParts.front();
        if (sName == "." || sName == ".." ||
            fstatat(stWalk.fdDir.get(), sName.c_str(), &stNow, AT_SYMLINK_NOFOLLOW) != 0) {
            iErr = sName == "." || sName == ".." ? EISDIR : errno;
            break;
        }
        if (!S_ISLNK(stNow.st_mode)) {
            if ((iErr = iJudgeTrust(stWalk, sName, stNow, true, pstRefusal)) != 0) return eResult(iErr, piErr);
            pstPlace->fdDir = std::move(stWalk.fdDir);
            pstPlace->sName = sName;
            pstPlace->bFollowedLink = true;
            return eResult(0, piErr);
        }
    }
    if (iErr == EISDIR) return eResult(iErr, piErr);
    pstPlace->fdDir = std::move(fdLinkDir);
    pstPlace->sName = sLast;
    pstPlace->bDanglingLink = true;
    return eResult(0, piErr);
}

LINK_WALK eResolveUnderLinkRule(const char* pcPath, bool bFollowFinal, RULED_PLACE* pstPlace,
                                LINK_REFUSAL* pstRefusal, int* piErr) {
    return eResolveUnderLinkRule(WALK_FROM(), pcPath, bFollowFinal, pstPlace, pstRefusal, piErr);
}

bool bOpenOutputUnderLinkRule(MESSAGE_SINK& sink, const char* pcPath, mode_t iMode, UNIQUE_FD* pFd,
                              const std::function<void()>& fnBeforeOpen) {
    // A name in the current directory that is no link (the common case) is
    // opened there at once, without a handle of the directory: a run with
    // few descriptors to spare opens its output as it always did. A link
    // put at the name since it was looked at fails (O_NOFOLLOW).
    struct stat stName {};
    if (std::strchr(pcPath, '/') == nullptr && std::strcmp(pcPath, ".") != 0 && std::strcmp(pcPath, "..") != 0 &&
        pcPath[0] != '\0' &&
        (fstatat(AT_FDCWD, pcPath, &stName, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISLNK(stName.st_mode) : errno == ENOENT)) {
        if (fnBeforeOpen) fnBeforeOpen();
        pFd->reset(openat(AT_FDCWD, pcPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, iMode));
        if (pFd->bValid()) return true;
        sink.vErr("Couldn't open file '%s'\n", pcPath);
        return false;
    }
    RULED_PLACE stPlace;
    LINK_REFUSAL stRefusal;
    int iErr = 0;
    const LINK_WALK eWalk = eResolveUnderLinkRule(pcPath, true, &stPlace, &stRefusal, &iErr);
    if (eWalk == LINK_WALK::REFUSED) {
        sink.vErr("Output file '%s' is refused: %s\n", pcPath, sLinkRefusal(stRefusal).c_str());
        return false;
    }
    if (eWalk == LINK_WALK::DONE && fnBeforeOpen) fnBeforeOpen();
    const int iDir = stPlace.fdDir.get();
    const char* pcName = stPlace.sName.c_str();
    struct statfs stFs {};
    if (eWalk == LINK_WALK::DONE && stPlace.bDanglingLink && fstatfs(iDir, &stFs) == 0 &&
        stFs.f_type == PROC_SUPER_MAGIC) {
        // A descriptor's link of the kernel's (/dev/stdout leads to
        // /proc/self/fd/1): its text names no path ("pipe:[...]"), and only
        // the kernel can open what it stands for, which nobody can swap.
        pFd->reset(openat(iDir, pcName, O_WRONLY | O_NOCTTY | O_CLOEXEC));
        iErr = pFd->bValid() ? 0 : errno;
    } else if (eWalk == LINK_WALK::DONE && stPlace.bDanglingLink) {
        // The link is replaced by an empty file of the output's own.
        TEMP_NAMES stNames;
        stNames.sPid = std::to_string(getpid());
        std::string sTemp;
        UNIQUE_FD fdNew;
        iErr = iMakeTempName("", stPlace.sName, true, &stNames, &sTemp, [&](const char* pcTemp) {
            fdNew.reset(openat(iDir, pcTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, iMode));
            return fdNew.bValid() ? 0 : -1;
        });
        if (iErr == 0 && renameat(iDir, sTemp.c_str(), iDir, pcName) != 0) {
            iErr = errno;
            unlinkat(iDir, sTemp.c_str(), 0);
        }
        if (iErr == 0) *pFd = std::move(fdNew);
    } else if (eWalk == LINK_WALK::DONE) {
        // Not following: a link put at the name since it was judged fails.
        pFd->reset(openat(iDir, pcName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, iMode));
        iErr = pFd->bValid() ? 0 : errno;
    }
    if (eWalk != LINK_WALK::DONE || iErr != 0) {
        sink.vErr("Couldn't open file '%s'\n", pcPath);
        return false;
    }
    return true;
}
