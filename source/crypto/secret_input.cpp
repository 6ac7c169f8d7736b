// Key files and password files, opened strictly.

#include "crypto/secret_input.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <limits.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/link_rule.h"
#include "common/named_input.h"
#include "common/path_split.h"
#include "common/trusted_places.h"
#include "common/unique_fd.h"

namespace {

// True when the open FIFO is a pipe (made by pipe(2), as a pipeline or a
// process substitution makes them) rather than a FIFO on disk.
bool bIsPipe(int iFd) {
    struct statfs stFs {};
    return fstatfs(iFd, &stFs) == 0 && stFs.f_type == PIPEFS_MAGIC;
}

const char* pcRefusal(int iFd, const struct stat& st) {
    if (bIsOnSystemFs(iFd)) return "nothing on the proc or sys file systems is read";
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
    if (S_ISFIFO(st.st_mode)) return bIsPipe(iFd) ? nullptr : "a FIFO is not read (give the file itself, or a pipe)";
    return "only a regular file or a pipe is read";
}

// sName as shown beside the directory sDir holds it ("." for the current
// one): an absolute name stays as it is.
std::string sShownIn(const std::string& sDir, const std::string& sName) {
    if (sName.empty() || sName[0] == '/' || sDir.empty() || sDir == ".") return sName;
    return sDir.back() == '/' ? sDir + sName : sDir + "/" + sName;
}

// The target of the link pcName in iDir; false when it cannot be read.
bool bLinkTarget(int iDir, const char* pcName, std::string* psTarget) {
    std::vector<char> vBuf(PATH_MAX);
    const ssize_t iLen = readlinkat(iDir, pcName, vBuf.data(), vBuf.size());
    if (iLen <= 0 || static_cast<std::size_t>(iLen) >= vBuf.size()) return false;
    psTarget->assign(vBuf.data(), static_cast<std::size_t>(iLen));
    return true;
}

bool bOnProc(int iFd) {
    struct statfs stFs {};
    return fstatfs(iFd, &stFs) == 0 && stFs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

int iOpenSecretInput(const char* pcPath, const char** ppcWhy) {
    *ppcWhy = nullptr;
    const int iFd = ::open(pcPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0) return -1;
    struct stat st {};
    if (fstat(iFd, &st) != 0) {
        ::close(iFd);
        return -1;
    }
    *ppcWhy = pcRefusal(iFd, st);
    if (*ppcWhy != nullptr) {
        ::close(iFd);
        return -1;
    }
    const int iFlags = fcntl(iFd, F_GETFL);
    if (iFlags >= 0) fcntl(iFd, F_SETFL, iFlags & ~O_NONBLOCK);
    return iFd;
}

unsigned iExposedModeBits(SECRET_FILE eKind, unsigned iMode) {
    const unsigned iBits = eKind == SECRET_FILE::KEY ? (S_IWGRP | S_IWOTH) : (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    return iMode & iBits;
}

void vWarnIfExposed(MESSAGE_SINK& sink, int iFd, SECRET_FILE eKind, const char* pcWhat) {
    struct stat st {};
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (iExposedModeBits(eKind, st.st_mode) == 0) return;
    // Once per file in a run, whichever path led to it.
    static std::set<std::pair<dev_t, ino_t>> s_setWarned;
    if (!s_setWarned.insert({st.st_dev, st.st_ino}).second) return;
    sink.vErr("Warning: %s can be %s by other users (mode %04o)\n", pcWhat,
              eKind == SECRET_FILE::KEY ? "written" : "read or written", static_cast<unsigned>(st.st_mode & 07777));
}

std::string sOthersMayChangeSecret(int iFd, const char* pcPath) {
    struct stat stFile {};
    if (fstat(iFd, &stFile) != 0 || !S_ISREG(stFile.st_mode)) return "";
    const uid_t uiUser = geteuid();
    UNTRUSTED_PLACE stPlace;
    if (!bTrustedOwner(stFile.st_uid, uiUser)) {
        vDescribeUntrusted(pcPath, stFile, OTHERS_MAY::OWN_IT, "", &stPlace);
        return sUntrustedText(stPlace);
    }
    // Each name that leads to the file, in the directory that holds it: the
    // path's own final name, then each link's target in turn, walked as the
    // link rule walks (the directories on the way are not judged).
    WALK_FROM stFrom;
    UNIQUE_FD fdFrom;
    std::string sWalked = pcPath;  // the text walked from stFrom
    std::string sShown = pcPath;   // the name as the messages show it
    for (int iStep = 0; iStep <= MAX_LINKS_FOLLOWED; ++iStep) {
        RULED_PLACE stRuled;
        LINK_REFUSAL stRefusal;
        int iErr = 0;
        const LINK_WALK eWalk = eResolveUnderLinkRule(stFrom, sWalked.c_str(), false, &stRuled, &stRefusal, &iErr);
        if (eWalk == LINK_WALK::REFUSED) return sLinkRefusal(stRefusal);
        // Gone or changed since it was opened: what was read was judged by
        // its owner. A descriptor's link of the kernel's names what an
        // earlier open chose.
        if (eWalk != LINK_WALK::DONE || bOnProc(stRuled.fdDir.get())) return "";
        struct stat stDir {};
        struct stat stEntry {};
        if (fstat(stRuled.fdDir.get(), &stDir) != 0 ||
            fstatat(stRuled.fdDir.get(), stRuled.sName.c_str(), &stEntry, AT_SYMLINK_NOFOLLOW) != 0)
            return "";
        const std::string sDir = stSplitPath(sShown).sDir;
        if (!bEntryKeptFromOthers(stDir, stEntry, uiUser)) {
            // A sticky directory of a trusted user keeps what trusted users
            // own: the entry's owner is what is wrong then.
            if ((stDir.st_mode & S_ISVTX) != 0 && bTrustedOwner(stDir.st_uid, uiUser))
                vDescribeUntrusted(sShown, stEntry, OTHERS_MAY::OWN_IT, "", &stPlace);
            else
                vDescribeUntrusted(sDir, stDir, eOthersMayChange(stDir, uiUser), sShown, &stPlace);
            return sUntrustedText(stPlace);
        }
        std::string sTarget;
        if (!S_ISLNK(stEntry.st_mode) || !bLinkTarget(stRuled.fdDir.get(), stRuled.sName.c_str(), &sTarget)) return "";
        sShown = sShownIn(sDir, sTarget);
        sWalked = sTarget;
        fdFrom = std::move(stRuled.fdDir);
        stFrom.iDirFd = fdFrom.get();
        stFrom.sShown = sDir == "." ? "" : sDir;
    }
    return "";
}

bool bSecretFileMayBeRead(MESSAGE_SINK& sink, int iFd, const char* pcPath, SECRET_FILE eKind, const char* pcWhat,
                          std::string* psRefusal) {
    const std::string sWhy = sOthersMayChangeSecret(iFd, pcPath);
    if (!sWhy.empty() && geteuid() == 0) {
        *psRefusal = sWhy + "; as root, no " + (eKind == SECRET_FILE::KEY ? "key file" : "password file") +
                     " that other users can change is read";
        return false;
    }
    vWarnIfExposed(sink, iFd, eKind, pcWhat);
    if (sWhy.empty()) return true;
    // Once per file in a run, whichever path led to it.
    struct stat st {};
    static std::set<std::pair<dev_t, ino_t>> s_setWarned;
    if (fstat(iFd, &st) == 0 && s_setWarned.insert({st.st_dev, st.st_ino}).second)
        sink.vErr("Warning: %s can be changed by other users: %s\n", pcWhat, sWhy.c_str());
    return true;
}
