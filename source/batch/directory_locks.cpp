// The advisory locks on the output directories.

#include "batch/directory_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch/column_checks.h"
#include "common/link_rule.h"
#include "common/shown_text.h"
#include "common/trusted_places.h"
#include "common/unique_fd.h"

namespace {

// The lock directory's mode when it is made.
constexpr mode_t LOCK_DIR_MODE = 0700;
constexpr mode_t LOCK_FILE_MODE = 0600;
// How often a lock that -wait waits for is tried.
constexpr long WAIT_STEP_NS = 50L * 1000 * 1000;

// A process as the lock file records it: its id and its start time (in
// clock ticks after boot, as /proc/PID/stat has it), which tells it from a
// later process with the same id.
struct LOCK_HOLDER {
    long iPid = 0;
    unsigned long long ulStart = 0;
};

// The record's fixed width: written whole at the file's start, it never
// leaves a mixture of two records behind.
constexpr int HOLDER_RECORD_LEN = 32;

// The start time of the process iPid; false when it is not there.
bool bStartTime(long iPid, unsigned long long* pulStart) {
    char acPath[64];
    std::snprintf(acPath, sizeof acPath, "/proc/%ld/stat", iPid);
    const UNIQUE_FD fd(open(acPath, O_RDONLY | O_CLOEXEC));
    if (!fd.bValid()) return false;
    char acStat[1024];
    std::size_t uiLen = 0;
    for (;;) {
        const ssize_t iGot = read(fd.get(), acStat + uiLen, sizeof acStat - 1 - uiLen);
        if (iGot < 0 && errno == EINTR) continue;
        if (iGot <= 0) break;
        uiLen += static_cast<std::size_t>(iGot);
        if (uiLen == sizeof acStat - 1) break;
    }
    acStat[uiLen] = '\0';
    // The command's name is in parentheses and may hold anything: the
    // fields are counted after the last ')'. The start time is the 22nd
    // field, the 20th after the name.
    const char* pc = std::strrchr(acStat, ')');
    if (pc == nullptr) return false;
    ++pc;
    for (int iField = 0; iField < 19; ++iField) {
        while (*pc == ' ') ++pc;
        while (*pc != ' ' && *pc != '\0') ++pc;
    }
    char* pcEnd = nullptr;
    errno = 0;
    const unsigned long long ul = std::strtoull(pc, &pcEnd, 10);
    if (pcEnd == pc || errno != 0) return false;
    *pulStart = ul;
    return true;
}

// The holder the lock file records, when it is alive: the same process id
// with the same start time.
bool bLiveHolder(int iLockFd, LOCK_HOLDER* pstHolder) {
    char acRecord[HOLDER_RECORD_LEN + 1];
    const ssize_t iGot = pread(iLockFd, acRecord, HOLDER_RECORD_LEN, 0);
    if (iGot <= 0) return false;
    acRecord[iGot] = '\0';
    LOCK_HOLDER stHolder;
    if (std::sscanf(acRecord, "%ld %llu", &stHolder.iPid, &stHolder.ulStart) != 2 || stHolder.iPid <= 0) return false;
    unsigned long long ulStart = 0;
    if (!bStartTime(stHolder.iPid, &ulStart) || ulStart != stHolder.ulStart) return false;
    *pstHolder = stHolder;
    return true;
}

// Records this process as the lock's holder (a failure only leaves the
// holder unknown).
void vRecordHolder(int iLockFd) {
    unsigned long long ulStart = 0;
    if (!bStartTime(getpid(), &ulStart)) return;
    char acRecord[HOLDER_RECORD_LEN + 1];
    std::snprintf(acRecord, sizeof acRecord, "%10ld %20llu", static_cast<long>(getpid()), ulStart);
    acRecord[HOLDER_RECORD_LEN - 1] = '\n';
    if (pwrite(iLockFd, acRecord, HOLDER_RECORD_LEN, 0) != HOLDER_RECORD_LEN) {
        // The holder stays unknown.
    }
}

// The path of the run's lock directory: -lockdir's, or the user's own (see
// sDefaultLockDir). With bMakeCache, the cache directory of a home that is
// to hold it is made when missing, as private as the lock directory.
std::string sRunLockDir(const BATCH_RUN& stRun, bool bMakeCache) {
    if (stRun.stOptions.pcLockDir != nullptr) return stRun.stOptions.pcLockDir;
    const uid_t iUid = geteuid();
    const char* pcHome = std::getenv("HOME");
    struct stat stHome {};
    const bool bHomeIsTheirs = iUid != 0 && pcHome != nullptr && pcHome[0] == '/' && stat(pcHome, &stHome) == 0 &&
                               S_ISDIR(stHome.st_mode) && stHome.st_uid == iUid;
    // The runtime directory only stands in for /tmp: a login shell and the
    // same user's scheduled job (which has none) meet in the home's cache.
    const char* pcRuntime = std::getenv("XDG_RUNTIME_DIR");
    struct stat stRuntime {};
    const bool bRuntimeIsTheirs = iUid != 0 && !bHomeIsTheirs && pcRuntime != nullptr && pcRuntime[0] == '/' &&
                                  stat(pcRuntime, &stRuntime) == 0 && S_ISDIR(stRuntime.st_mode) &&
                                  stRuntime.st_uid == iUid && (stRuntime.st_mode & 07777) == 0700;
    if (bMakeCache && bHomeIsTheirs) mkdir((std::string(pcHome) + "/.cache").c_str(), LOCK_DIR_MODE);
    return sDefaultLockDir(iUid, pcHome, bHomeIsTheirs, pcRuntime, bRuntimeIsTheirs);
}

// Refuses the lock directory sDir for sWhy. A run as root over a place of
// another user's (uiOwner, not root; root stands for none) is told how to
// run as that user.
void vRefuseLockDir(const BATCH_RUN& stRun, const std::string& sDir, const std::string& sWhy, uid_t uiOwner) {
    std::string sRunAs;
    if (geteuid() == 0 && uiOwner != 0) {
        const std::string sName = sKnownUserName(uiOwner);
        sRunAs = "; run the batch as that user (sudo -u " +
                 sShellWord(sName.empty() ? "#" + std::to_string(uiOwner) : sName) + ")";
    }
    stRun.sink().vErr("Lock directory '%s' is refused: %s%s\n", sDir.c_str(), sWhy.c_str(), sRunAs.c_str());
}

// The owner of a lock directory (lstat's st) that is one, whose owner may
// be what is wrong with it; root (none) for anything else.
uid_t uiDirOwner(const struct stat& st) {
    return S_ISDIR(st.st_mode) ? st.st_uid : 0;
}

// Where the lock directory's path leads: the directory that holds it, and
// its name there; what it is, when it is there.
struct LOCK_DIR_PLACE {
    UNIQUE_FD fdParent;  // an O_PATH handle
    std::string sName;
    bool bThere = false;
    struct stat st {};
};

// Finds the lock directory sDir without making anything (see
// bLookAtLockDir): 0 with *pstPlace; -1 after the refusal; an error number
// when the walk failed (a directory on the way is missing, or is none).
int iFindLockDir(const BATCH_RUN& stRun, const std::string& sDir, LOCK_DIR_PLACE* pstPlace) {
    std::string sPath = sDir;
    while (sPath.size() > 1 && sPath.back() == '/') sPath.pop_back();
    const uid_t iUid = geteuid();
    WALK_FROM stFrom;
    stFrom.bTrusted = true;
    RULED_PLACE stRuled;
    LINK_REFUSAL stRefusal;
    int iErr = 0;
    switch (eResolveUnderLinkRule(stFrom, sPath.c_str(), false, &stRuled, &stRefusal, &iErr)) {
    case LINK_WALK::DONE: break;
    case LINK_WALK::REFUSED:
        stRun.sink().vErr("Lock directory '%s' is refused: %s\n", sDir.c_str(), sLinkRefusal(stRefusal).c_str());
        return -1;
    case LINK_WALK::UNTRUSTED: {
        // The lock directory's own fault, where it has one, is named as the
        // lock directory's rule names it.
        RULED_PLACE stPlain;
        LINK_REFUSAL stPlainRefusal;
        struct stat st {};
        if (eResolveUnderLinkRule(sPath.c_str(), false, &stPlain, &stPlainRefusal, &iErr) == LINK_WALK::DONE &&
            fstatat(stPlain.fdDir.get(), stPlain.sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !sLockDirProblem(st, iUid).empty()) {
            vRefuseLockDir(stRun, sDir, sLockDirProblem(st, iUid), uiDirOwner(st));
            return -1;
        }
        const UNTRUSTED_PLACE& stPlace = stRefusal.stUntrusted;
        vRefuseLockDir(stRun, sDir, sUntrustedText(stPlace), stPlace.eWhy == OTHERS_MAY::OWN_IT ? stPlace.uiOwner : 0);
        return -1;
    }
    case LINK_WALK::OUTSIDE:
    case LINK_WALK::FAILED: return iErr;
    }
    pstPlace->fdParent = std::move(stRuled.fdDir);
    pstPlace->sName = stRuled.sName;
    if (fstatat(pstPlace->fdParent.get(), pstPlace->sName.c_str(), &pstPlace->st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    pstPlace->bThere = true;
    const std::string sProblem = sLockDirProblem(pstPlace->st, iUid);
    if (sProblem.empty()) return 0;
    vRefuseLockDir(stRun, sDir, sProblem, uiDirOwner(pstPlace->st));
    return -1;
}

// The run's lock directory, checked and opened (made when missing); -1
// after the message.
int iOpenLockDir(const BATCH_RUN& stRun, std::string* psDir) {
    const std::string sDir = sRunLockDir(stRun, true);
    *psDir = sDir;
    LOCK_DIR_PLACE stPlace;
    int iErr = iFindLockDir(stRun, sDir, &stPlace);
    if (iErr < 0) return -1;
    if (iErr == 0 && !stPlace.bThere && mkdirat(stPlace.fdParent.get(), stPlace.sName.c_str(), LOCK_DIR_MODE) != 0 &&
        errno != EEXIST)
        iErr = errno;
    if (iErr != 0) {
        stRun.sink().vErr("Couldn't make lock directory '%s': %s\n", sDir.c_str(), std::strerror(iErr));
        return -1;
    }
    // Opened without following: a link put there since it was looked at is
    // refused.
    const int iParent = stPlace.fdParent.get();
    const char* pcName = stPlace.sName.c_str();
    UNIQUE_FD fdDir(openat(iParent, pcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    iErr = errno;
    struct stat st {};
    if (fdDir.bValid() ? fstat(fdDir.get(), &st) != 0 : fstatat(iParent, pcName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        stRun.sink().vErr("Couldn't open lock directory '%s': %s\n", sDir.c_str(),
                          std::strerror(fdDir.bValid() ? errno : iErr));
        return -1;
    }
    const std::string sProblem = sLockDirProblem(st, geteuid());
    if (!sProblem.empty()) {
        vRefuseLockDir(stRun, sDir, sProblem, uiDirOwner(st));
        return -1;
    }
    if (!fdDir.bValid()) {
        stRun.sink().vErr("Couldn't open lock directory '%s': %s\n", sDir.c_str(), std::strerror(iErr));
        return -1;
    }
    return fdDir.release();
}

// Tries to lock until it is locked or the time limit has passed: true when
// it is, false when the time ran out or the lock failed (errno).
bool bWaitForLock(int iLockFd, int iLockKind, unsigned long ulLimit) {
    struct timespec stNow {};
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    const time_t iEnd = stNow.tv_sec + static_cast<time_t>(ulLimit);
    const long iEndNs = stNow.tv_nsec;
    for (;;) {
        if (flock(iLockFd, iLockKind | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        clock_gettime(CLOCK_MONOTONIC, &stNow);
        if (stNow.tv_sec > iEnd || (stNow.tv_sec == iEnd && stNow.tv_nsec >= iEndNs)) {
            errno = EWOULDBLOCK;
            return false;
        }
        const struct timespec stStep {0, WAIT_STEP_NS};
        nanosleep(&stStep, nullptr);
    }
}

// Whether the directory iDirFd is the lock directory (stLock, as it was
// opened), or the one the run's first look found.
bool bIsLockDir(const BATCH_RUN& stRun, const struct stat& stLock, int iDirFd) {
    struct stat st {};
    if (fstat(iDirFd, &st) != 0) return false;
    if (st.st_dev == stLock.st_dev && st.st_ino == stLock.st_ino) return true;
    return stRun.bLockDirSeen && static_cast<std::uint64_t>(st.st_dev) == stRun.uiLockDirDev &&
           static_cast<std::uint64_t>(st.st_ino) == stRun.uiLockDirIno;
}

// No output directory, nor -prune's, is the lock directory (open at
// iLockDir, shown as sLockDir): a profile there could take a lock file's
// place, and a run beside this one would then lock another file. False
// after a message for each row that writes there (ten, then a count) and
// for -prune's.
bool bLockDirApart(const BATCH_RUN& stRun, int iLockDir, const std::string& sLockDir) {
    struct stat stLock {};
    if (fstat(iLockDir, &stLock) != 0) return true;
    const OUTPUT_PLACES& stPlaces = stRun.stPlaces;
    std::vector<bool> vbLockDir(stPlaces.viDirFds.size(), false);
    bool bAny = false;
    for (std::size_t ui = 0; ui < stPlaces.viDirFds.size(); ++ui) {
        vbLockDir[ui] = bIsLockDir(stRun, stLock, stPlaces.viDirFds[ui]);
        bAny = bAny || vbLockDir[ui];
    }
    PHASE_PROBLEMS stProblems(stRun);
    if (stRun.fdPruneDir.bValid() && bIsLockDir(stRun, stLock, stRun.fdPruneDir.get()) && stProblems.bShow())
        stRun.sink().vErr("-prune '%s': the directory is the lock directory '%s', which holds locks, never profiles\n",
                          stRun.stOptions.pcPruneDir, sLockDir.c_str());
    for (std::size_t uiRow = 0; bAny && uiRow < stPlaces.vuiRowDir.size(); ++uiRow) {
        if (!vbLockDir[stPlaces.vuiRowDir[uiRow]] || !stProblems.bShow()) continue;
        const std::string sOut(pcRowOutput(stRun, uiRow), uiRowOutputLen(stRun, uiRow));
        stRun.sink().vErr("Device table '%s', line %ld: the output '%s' is in the lock directory '%s', which holds "
                          "locks, never profiles\n",
                          stRun.stOptions.pcTableName, stRun.stRows.vLines[uiRow], sOut.c_str(), sLockDir.c_str());
    }
    return stProblems.bEnd();
}

}  // namespace

std::string sDefaultLockDir(uid_t iUid, const char* pcHome, bool bHomeIsTheirs, const char* pcRuntimeDir,
                            bool bRuntimeIsTheirs) {
    if (iUid == 0) return ROOT_LOCK_DIR;
    // The directory's path without its final slashes ("" for "/").
    const auto sTrimmed = [](const char* pcDir) {
        std::string sDir = pcDir;
        while (!sDir.empty() && sDir.back() == '/') sDir.pop_back();
        return sDir;
    };
    if (bHomeIsTheirs && pcHome != nullptr && pcHome[0] == '/')
        return sTrimmed(pcHome) + "/.cache/velmora_profile_batch";
    if (bRuntimeIsTheirs && pcRuntimeDir != nullptr && pcRuntimeDir[0] == '/')
        return sTrimmed(pcRuntimeDir) + "/velmora_profile_batch";
    return "/tmp/velmora_profile_batch-" + std::to_string(iUid);
}

bool bLookAtLockDir(BATCH_RUN* pstRun) {
    pstRun->bLockDirSeen = false;
    LOCK_DIR_PLACE stPlace;
    const int iErr = iFindLockDir(*pstRun, sRunLockDir(*pstRun, false), &stPlace);
    if (iErr < 0) return false;
    if (iErr == 0 && stPlace.bThere) {
        pstRun->bLockDirSeen = true;
        pstRun->uiLockDirDev = static_cast<std::uint64_t>(stPlace.st.st_dev);
        pstRun->uiLockDirIno = static_cast<std::uint64_t>(stPlace.st.st_ino);
    }
    return true;
}

std::string sLockDirProblem(const struct stat& st, uid_t iUid) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    if (st.st_uid != iUid)
        return "it belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(iUid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char acMode[8];
        std::snprintf(acMode, sizeof acMode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("others may write to it (mode ") + acMode + ")";
    }
    return "";
}

DIR_LOCKS eLockOutputDirectories(BATCH_RUN* pstRun) {
    const BATCH_RUN& stRun = *pstRun;
    // In one order, by device and inode, so that runs over overlapping sets
    // of directories meet at the same one first.
    struct DIR_LOCK {
        dev_t dev;
        ino_t ino;
        std::size_t uiDir;
    };
    std::vector<DIR_LOCK> vDirs;
    const std::vector<int>& viDirFds = stRun.stPlaces.viDirFds;
    for (std::size_t ui = 0; ui < viDirFds.size(); ++ui) {
        struct stat st {};
        if (fstat(viDirFds[ui], &st) == 0) vDirs.push_back(DIR_LOCK{st.st_dev, st.st_ino, ui});
    }
    // The directory -prune moves the orphans into is locked as an output
    // directory (once, when it is one, which the orphans' check refuses).
    const std::size_t uiPruneDir = viDirFds.size();
    struct stat stPrune {};
    if (stRun.fdPruneDir.bValid() && fstat(stRun.fdPruneDir.get(), &stPrune) == 0 &&
        std::none_of(vDirs.begin(), vDirs.end(), [&stPrune](const DIR_LOCK& stDir) {
            return stDir.dev == stPrune.st_dev && stDir.ino == stPrune.st_ino;
        }))
        vDirs.push_back(DIR_LOCK{stPrune.st_dev, stPrune.st_ino, uiPruneDir});
    std::sort(vDirs.begin(), vDirs.end(), [](const DIR_LOCK& a, const DIR_LOCK& b) {
        return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
    });
    if (vDirs.empty()) return DIR_LOCKS::HELD;
    std::string sLockDir;
    const UNIQUE_FD fdLockDir(iOpenLockDir(stRun, &sLockDir));
    if (!fdLockDir.bValid()) return DIR_LOCKS::REFUSED;
    if (!bLockDirApart(stRun, fdLockDir.get(), sLockDir)) return DIR_LOCKS::REFUSED;
    // The slices of a table make rows of their own, checked against the
    // whole table alike, and a dry run writes nothing: they share the
    // directories with each other, never with a run that writes them all.
    const bool bShared = stRun.stOptions.uiSlices > 0 || stRun.stOptions.bDryRun;
    const int iLockKind = bShared ? LOCK_SH : LOCK_EX;
    std::vector<int>& viLockFds = pstRun->stPlaces.viLockFds;
    for (const DIR_LOCK& stDir : vDirs) {
        char acName[64];
        std::snprintf(acName, sizeof acName, "%" PRIuMAX "-%" PRIuMAX ".lock", static_cast<std::uintmax_t>(stDir.dev),
                      static_cast<std::uintmax_t>(stDir.ino));
        UNIQUE_FD fdLock(openat(fdLockDir.get(), acName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                LOCK_FILE_MODE));
        int iErr = 0;
        if (!fdLock.bValid()) {
            iErr = errno;
        } else if (flock(fdLock.get(), iLockKind | LOCK_NB) == 0) {
            // The first holder records itself; a shared lock's later holders
            // leave a live one's record.
            LOCK_HOLDER stHolder;
            if (!bShared || !bLiveHolder(fdLock.get(), &stHolder)) vRecordHolder(fdLock.get());
            viLockFds.push_back(fdLock.release());
            continue;
        } else {
            iErr = errno;
        }
        if (stDir.uiDir == uiPruneDir) {
            pstRun->sink().vErr("-prune '%s': the directory %s\n", stRun.stOptions.pcPruneDir,
                                iErr == EWOULDBLOCK ? "is being written by another velmora_profile_batch run"
                                                    : (std::string("cannot be locked: ") + std::strerror(iErr)).c_str());
            return DIR_LOCKS::REFUSED;
        }
        // The first row that writes there names it.
        std::size_t uiRow = 0;
        while (uiRow < stRun.stPlaces.vuiRowDir.size() && stRun.stPlaces.vuiRowDir[uiRow] != stDir.uiDir) ++uiRow;
        const std::string sOut(pcRowOutput(stRun, uiRow), uiRowOutputLen(stRun, uiRow));
        const long iLine = stRun.stRows.vLines[uiRow];
        const char* pcTable = stRun.stOptions.pcTableName;
        if (iErr == EWOULDBLOCK && stRun.stOptions.bWaitForLocks) {
            // Waited for holding nothing, and then everything is looked at
            // again: the other run has changed the outputs.
            pstRun->stPlaces.vClose();
            if (bWaitForLock(fdLock.get(), iLockKind, stRun.stOptions.ulWaitLimit)) return DIR_LOCKS::WAITED;
            iErr = errno;
            if (iErr == EWOULDBLOCK) {
                pstRun->sink().vErr("Device table '%s', line %ld: the directory of the output '%s' is still being "
                                    "written by another velmora_profile_batch run after %lu seconds of waiting "
                                    "(-waitlimit)\n",
                                    pcTable, iLine, sOut.c_str(), stRun.stOptions.ulWaitLimit);
                return DIR_LOCKS::REFUSED;
            }
        }
        LOCK_HOLDER stHolder;
        if (iErr == EWOULDBLOCK && bLiveHolder(fdLock.get(), &stHolder)) {
            pstRun->sink().vErr("Device table '%s', line %ld: the directory of the output '%s' is being written by "
                                "another velmora_profile_batch run (pid %ld); -wait waits for it to end\n",
                                pcTable, iLine, sOut.c_str(), stHolder.iPid);
        } else if (iErr == EWOULDBLOCK) {
            pstRun->sink().vErr("Device table '%s', line %ld: the directory of the output '%s' is being written by "
                                "another velmora_profile_batch run; -wait waits for it to end\n",
                                pcTable, iLine, sOut.c_str());
        } else {
            pstRun->sink().vErr("Device table '%s', line %ld: the directory of the output '%s' cannot be locked: %s\n",
                                pcTable, iLine, sOut.c_str(), std::strerror(iErr));
        }
        return DIR_LOCKS::REFUSED;
    }
    return DIR_LOCKS::HELD;
}
