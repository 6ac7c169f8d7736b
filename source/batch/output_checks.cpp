// The checks of the outputs before anything is written.

#include "batch/output_checks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "profile/record_decoder.h"
#include "batch/profile_file.h"
#include "crypto/password.h"
#include "crypto/key_sizes.h"

namespace {

// The directory that holds the file sPath names.
std::string sDirectoryOf(const std::string& sPath) {
    const std::size_t uiSlash = sPath.rfind('/');
    return uiSlash == std::string::npos ? "." : uiSlash == 0 ? "/" : sPath.substr(0, uiSlash);
}

// The file an output path names, for comparing outputs with each other: the
// real path of the file when it exists, else the real path of its directory
// and its name; a path whose directory does not exist is taken as written,
// made absolute.
// bIsLink: the path itself is a symbolic link. Directories are resolved once
// each (pmDirs caches them: a fleet's outputs share a few directories).
std::string sResolvedOutput(const std::string& sPath, bool bIsLink,
                            std::unordered_map<std::string, std::string>* pmDirs) {
    char acReal[PATH_MAX];
    if (bIsLink && realpath(sPath.c_str(), acReal) != nullptr) return acReal;
    const std::size_t uiSlash = sPath.rfind('/');
    const std::string sDir = sDirectoryOf(sPath);
    const std::string sName = uiSlash == std::string::npos ? sPath : sPath.substr(uiSlash + 1);
    auto it = pmDirs->find(sDir);
    if (it == pmDirs->end()) {
        std::string sResolved;
        if (realpath(sDir.c_str(), acReal) != nullptr) {
            sResolved = acReal;
        } else if (sDir[0] == '/') {
            sResolved = sDir;
        } else {
            char acCwd[PATH_MAX];
            sResolved = std::string(getcwd(acCwd, sizeof acCwd) != nullptr ? acCwd : ".") + "/" + sDir;
        }
        it = pmDirs->emplace(sDir, sResolved).first;
    }
    return it->second + "/" + sName;
}

// Whether a new file can be made in the directory of sWritten, what is
// written for sOut (the target of a link that leads somewhere, else the path
// itself):
// the directory must be writable and searchable by this process (its
// effective ids, as the kernel will judge). The answer for each directory
// is kept in pmDirErrors (0, or the error number). False after the message.
bool bCanMakeFileBeside(MESSAGE_SINK& sink, const std::string& sOut, const std::string& sWritten, bool bTargetExists,
                        std::unordered_map<std::string, int>* pmDirErrors, const char* pcTable, long iLine) {
    const std::string sDir = sDirectoryOf(sWritten);
    auto it = pmDirErrors->find(sDir);
    if (it == pmDirErrors->end()) {
        // The slash makes a file that is no directory fail as such.
        const int iErr = faccessat(AT_FDCWD, (sDir + "/").c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
        it = pmDirErrors->emplace(sDir, iErr).first;
    }
    const int iErr = it->second;
    if (iErr == 0) return true;
    if (bTargetExists && faccessat(AT_FDCWD, sWritten.c_str(), W_OK, AT_EACCESS) == 0) {
        sink.vErr("Device table '%s', line %ld: the output '%s' is writable but its directory '%s' is not, so no "
                     "new file can be made beside it: %s\n",
                     pcTable, iLine, sOut.c_str(), sDir.c_str(), std::strerror(iErr));
    } else {
        sink.vErr("Device table '%s', line %ld: the output directory '%s' of '%s' cannot be written: %s\n",
                     pcTable, iLine, sDir.c_str(), sOut.c_str(), std::strerror(iErr));
    }
    return false;
}

// A handle of the directory: for reading where that is allowed (it can then
// be locked and synced), else O_PATH. -1 with errno.
int iOpenDirectory(const char* pcDir) {
    const int iFd = open(pcDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (iFd >= 0 || errno != EACCES) return iFd;
    return open(pcDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Opens the directory of the file sWritten once for the run (pmDirs keeps
// the handle's index for each directory) and records it as the row's. False
// after the message.
bool bOpenPlace(MESSAGE_SINK& sink, const std::string& sOut, const std::string& sWritten, std::size_t uiRow,
                std::unordered_map<std::string, std::uint32_t>* pmDirs, OUTPUT_PLACES* pstPlaces,
                const char* pcTable, long iLine) {
    const std::string sDir = sDirectoryOf(sWritten);
    auto it = pmDirs->find(sDir);
    if (it == pmDirs->end()) {
        int iFd = iOpenDirectory(sDir.c_str());
        if (iFd < 0 && errno == EMFILE) {
            // A fleet spread over many directories holds a handle for each:
            // the soft limit of open files is raised as far as it may go.
            struct rlimit stLimit {};
            if (getrlimit(RLIMIT_NOFILE, &stLimit) == 0 && stLimit.rlim_cur < stLimit.rlim_max) {
                stLimit.rlim_cur = stLimit.rlim_max;
                setrlimit(RLIMIT_NOFILE, &stLimit);
            }
            iFd = iOpenDirectory(sDir.c_str());
        }
        if (iFd < 0) {
            const int iErr = errno;
            if (iErr == EMFILE || iErr == ENFILE) {
                sink.vErr("Device table '%s', line %ld: the output directory '%s' of '%s' cannot be opened: %s "
                             "(the run holds every output directory open: %zu so far; raise the limit with "
                             "ulimit -n)\n",
                             pcTable, iLine, sDir.c_str(), sOut.c_str(), std::strerror(iErr),
                             pstPlaces->viDirFds.size());
            } else {
                sink.vErr("Device table '%s', line %ld: the output directory '%s' of '%s' cannot be "
                             "opened: %s\n", pcTable, iLine, sDir.c_str(), sOut.c_str(), std::strerror(iErr));
            }
            return false;
        }
        pstPlaces->viDirFds.push_back(iFd);
        it = pmDirs->emplace(sDir, static_cast<std::uint32_t>(pstPlaces->viDirFds.size() - 1)).first;
    }
    pstPlaces->vuiRowDir[uiRow] = it->second;
    return true;
}

}  // namespace

const char* pcOutputName(const BATCH_RUN& stRun, std::size_t uiRow) {
    const auto it = stRun.stPlaces.mLinkTargets.find(uiRow);
    if (it != stRun.stPlaces.mLinkTargets.end()) return it->second.c_str();
    const char* pcOut = stRun.stRows.pcCell(uiRow, stRun.uiOutputColumn);
    const char* pcSlash = std::strrchr(pcOut, '/');
    return pcSlash != nullptr ? pcSlash + 1 : pcOut;
}

const FILE_ID* pstInputAt(const BATCH_RUN& stRun, const struct stat& st) {
    for (const FILE_ID& stId : stRun.vInputs)
        if (stId.dev == st.st_dev && stId.ino == st.st_ino) return &stId;
    return nullptr;
}

bool bHasControlCharacter(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F in UTF-8 (the table is UTF-8): CSI and the rest.
        if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) return true;
    }
    return false;
}

namespace {

enum class CHECKED { OK, REFUSED, AGAIN };

CHECKED eLockOutputDirectories(BATCH_RUN* pstRun);

CHECKED eCheckOutputsOnce(BATCH_RUN* pstRun) {
    const BATCH_RUN& stRun = *pstRun;
    OUTPUT_PLACES& stPlaces = pstRun->stPlaces;
    stPlaces.vClose();
    stPlaces.vbExisted.assign(stRun.stRows.uiCount(), false);
    stPlaces.vbHeldSomething.assign(stRun.stRows.uiCount(), false);
    stPlaces.vuiRowDir.assign(stRun.stRows.uiCount(), 0);
    std::vector<FILE_ID>& vInputs = pstRun->vInputs;
    vInputs.clear();
    struct stat st {};
    auto vAdd = [&vInputs](const struct stat& stFile, const char* pcWhat) {
        vInputs.push_back(FILE_ID{stFile.st_dev, stFile.st_ino, pcWhat});
    };
    if (stat(stRun.stOptions.pcTemplateName, &st) == 0) vAdd(st, "the template");
    if (stat(stRun.stOptions.pcTableName, &st) == 0) vAdd(st, "the device table");
    // The secrets are never overwritten, whether the run encrypts or not:
    // the key file given, else the default one, and the password file.
    if (stRun.fpKey ? fstat(fileno(stRun.fpKey.get()), &st) == 0 : stat("key", &st) == 0) vAdd(st, "the key file");
    const char* pcPasswordFile = std::getenv(KEYFILE_PASSWORD_FILE_ENV);
    if (pcPasswordFile != nullptr && *pcPasswordFile != '\0' && stat(pcPasswordFile, &st) == 0)
        vAdd(st, "the key-file password file");

    // Outputs are compared by a hash of their resolved path, and the paths
    // of equal hashes then in full, so that only the table grows with the
    // fleet.
    std::unordered_map<std::string, std::string> mDirs;
    std::unordered_map<std::string, int> mDirErrors;
    std::unordered_map<std::string, std::uint32_t> mPlaces;
    std::vector<std::pair<std::size_t, std::size_t>> vHashes;  // (hash, row)
    const ROWS& stRows = stRun.stRows;
    vHashes.reserve(stRows.uiCount());
    const char* pcTable = stRun.stOptions.pcTableName;
    for (std::size_t uiRow = 0; uiRow < stRows.uiCount(); ++uiRow) {
        const long iLine = stRows.vLines[uiRow];
        const std::string sOut(stRows.pcCell(uiRow, stRun.uiOutputColumn),
                               stRows.uiCellLen(uiRow, stRun.uiOutputColumn));
        if (sOut.empty()) {
            stRun.sink().vErr("Device table '%s', line %ld: the output path is empty\n", pcTable, iLine);
            return CHECKED::REFUSED;
        }
        if (bHasControlCharacter(sOut)) {
            stRun.sink().vErr("Device table '%s', line %ld: the output path holds a control character\n",
                         pcTable, iLine);
            return CHECKED::REFUSED;
        }
        const bool bExists = lstat(sOut.c_str(), &st) == 0;
        stPlaces.vbExisted[uiRow] = bExists;
        const bool bIsLink = bExists && S_ISLNK(st.st_mode);
        const bool bTargetExists = bExists && (!bIsLink || stat(sOut.c_str(), &st) == 0);
        if (bTargetExists) {
            // A device, a pipe or a directory would be replaced by a file,
            // not written into.
            if (!S_ISREG(st.st_mode)) {
                stRun.sink().vErr("Device table '%s', line %ld: the output '%s' is not a regular file\n", pcTable,
                             iLine, sOut.c_str());
                return CHECKED::REFUSED;
            }
            if (const FILE_ID* pstInput = pstInputAt(stRun, st)) {
                stRun.sink().vErr("Device table '%s', line %ld: the output '%s' is %s, which is not overwritten\n",
                             pcTable, iLine, sOut.c_str(), pstInput->pcWhat);
                return CHECKED::REFUSED;
            }
            stPlaces.vbHeldSomething[uiRow] = st.st_size > 0;
        }
        // What is written: the file a link leads to, else the path itself
        // (a link to nowhere is replaced).
        std::string sWritten = sOut;
        char acReal[PATH_MAX];
        const bool bLinkResolved = bIsLink && bTargetExists && realpath(sOut.c_str(), acReal) != nullptr;
        if (bLinkResolved) {
            sWritten = acReal;
            stPlaces.mLinkTargets.emplace(uiRow, sWritten.substr(sWritten.rfind('/') + 1));
        }
        if (!bCanMakeFileBeside(pstRun->sink(), sOut, sWritten, bTargetExists, &mDirErrors, pcTable, iLine)) return CHECKED::REFUSED;
        if (!bOpenPlace(pstRun->sink(), sOut, sWritten, uiRow, &mPlaces, &stPlaces, pcTable, iLine)) return CHECKED::REFUSED;
        // A link's real path is what sResolvedOutput would find again.
        const std::string sResolved = bLinkResolved ? sWritten : sResolvedOutput(sOut, bIsLink, &mDirs);
        vHashes.emplace_back(std::hash<std::string>()(sResolved), uiRow);
    }
    std::sort(vHashes.begin(), vHashes.end());
    std::size_t uiFirstDup = stRows.uiCount(), uiEarlier = 0;
    auto sResolvedRow = [&](std::size_t uiRow) {
        const std::string sOut(stRows.pcCell(uiRow, stRun.uiOutputColumn),
                               stRows.uiCellLen(uiRow, stRun.uiOutputColumn));
        struct stat stOut {};
        return sResolvedOutput(sOut, lstat(sOut.c_str(), &stOut) == 0 && S_ISLNK(stOut.st_mode), &mDirs);
    };
    for (std::size_t i = 1; i < vHashes.size(); ++i) {
        if (vHashes[i - 1].first != vHashes[i].first || vHashes[i].second >= uiFirstDup) continue;
        const std::string sPath = sResolvedRow(vHashes[i].second);
        // The nearest earlier row with the same path (distinct paths share
        // a hash only by chance).
        for (std::size_t j = i; j-- > 0 && vHashes[j].first == vHashes[i].first;) {
            if (sResolvedRow(vHashes[j].second) == sPath) {
                uiFirstDup = vHashes[i].second;
                uiEarlier = vHashes[j].second;
                break;
            }
        }
    }
    if (uiFirstDup < stRows.uiCount()) {
        stRun.sink().vErr("Device table '%s', line %ld: the output '%s' is the same file as on line %ld\n", pcTable,
                     stRows.vLines[uiFirstDup], stRows.pcCell(uiFirstDup, stRun.uiOutputColumn),
                     stRows.vLines[uiEarlier]);
        return CHECKED::REFUSED;
    }
    return eLockOutputDirectories(pstRun);
}

CHECKED eLockOutputDirectories(BATCH_RUN* pstRun) {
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
    std::sort(vDirs.begin(), vDirs.end(), [](const DIR_LOCK& a, const DIR_LOCK& b) {
        return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
    });
    // The slices of a table make rows of their own, checked against the
    // whole table alike, and a dry run writes nothing: they share the
    // directories with each other, never with a run that writes them all.
    const int iLockKind = stRun.stOptions.uiSlices > 0 || stRun.stOptions.bDryRun ? LOCK_SH : LOCK_EX;
    for (const DIR_LOCK& stDir : vDirs) {
        const int iFd = viDirFds[stDir.uiDir];
        // A directory opened without the right to read it has no lock.
        if (flock(iFd, iLockKind | LOCK_NB) == 0 || errno == EBADF) continue;
        const int iErr = errno;
        if (iErr == EWOULDBLOCK && stRun.stOptions.bWaitForLocks) {
            // Waited for holding nothing, and then everything is looked at
            // again: the other run has changed the outputs.
            const int iWait = openat(iFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            pstRun->stPlaces.vClose();
            if (iWait >= 0) {
                while (flock(iWait, iLockKind) != 0 && errno == EINTR) {
                }
                close(iWait);
            }
            return CHECKED::AGAIN;
        }
        // The first row that writes there names it.
        std::size_t uiRow = 0;
        while (uiRow < stRun.stPlaces.vuiRowDir.size() && stRun.stPlaces.vuiRowDir[uiRow] != stDir.uiDir) ++uiRow;
        const std::string sOut(stRun.stRows.pcCell(uiRow, stRun.uiOutputColumn),
                               stRun.stRows.uiCellLen(uiRow, stRun.uiOutputColumn));
        if (iErr == EWOULDBLOCK) {
            stRun.sink().vErr("Device table '%s', line %ld: the directory of the output '%s' is being written by another "
                         "velmora_profile_batch run; -wait waits for it to end\n",
                         stRun.stOptions.pcTableName, stRun.stRows.vLines[uiRow], sOut.c_str());
        } else {
            stRun.sink().vErr("Device table '%s', line %ld: the directory of the output '%s' cannot be locked: %s\n",
                         stRun.stOptions.pcTableName, stRun.stRows.vLines[uiRow], sOut.c_str(), std::strerror(iErr));
        }
        return CHECKED::REFUSED;
    }
    return CHECKED::OK;
}

}  // namespace

bool bCheckOutputs(BATCH_RUN* pstRun) {
    CHECKED eChecked;
    while ((eChecked = eCheckOutputsOnce(pstRun)) == CHECKED::AGAIN) {
    }
    return eChecked == CHECKED::OK;
}

namespace {

// The prefix of an existing profile that is read first; when its first
// record is longer, enough for the longest record is read.
constexpr std::size_t FIRST_READ_LEN = 4096;
constexpr std::size_t LONG_READ_LEN = (MAX_RECORD_LEN / AES_BLOCK_LEN + 1) * AES_BLOCK_LEN;
static_assert(FIRST_READ_LEN % AES_BLOCK_LEN == 0, "the prefix is whole blocks");

// Whether the prefix reads as a profile, decrypted in place under pcx
// when that is not null.
bool bPrefixReads(std::vector<BYTE>* pv, bool bWhole, const aes_ctx* pcx) {
    if (pcx != nullptr) {
        if (pv->size() % AES_BLOCK_LEN != 0) return false;  // only at the file's end: no encrypted profile
        for (std::size_t ui = 0; ui < pv->size(); ui += AES_BLOCK_LEN) {
            if (aes_dec_blk(pv->data() + ui, pv->data() + ui, pcx) != aes_good) return false;
        }
    }
    return bFirstRecordsDecode(pv->data(), pv->size(), bWhole, pcx != nullptr);
}

// What an existing output was found to be.
constexpr int FILE_READS = 1;      // a profile
constexpr int FILE_NOT_READ = 0;   // no profile
constexpr int FILE_REPLACED = 2;   // nothing to look at: replaced without a look
// (otherwise the negated error number: it cannot be read)

// What the existing file pcName in the directory iDir is (a link followed),
// which was a regular file with something in it when the outputs were
// checked, a moment ago. A file emptied since (as a failed single run
// leaves it) is replaced without a look, and so is one gone since.
int iExistingFileReads(int iDir, const char* pcName, const aes_ctx* pcx) {
    const int iFd = openat(iDir, pcName, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (iFd < 0) return errno == ENOENT ? FILE_REPLACED : -errno;
    std::vector<BYTE> v;
    bool bWhole = false;
    int iErr = iReadPrefix(iFd, FIRST_READ_LEN, &v, &bWhole);
    if (iErr == 0 && bWhole && v.empty()) {
        close(iFd);
        return FILE_REPLACED;
    }
    bool bReads = iErr == 0 && bPrefixReads(&v, bWhole, pcx);
    // A first record longer than the prefix is read whole before it counts
    // against the file.
    if (iErr == 0 && !bReads && !bWhole) {
        iErr = iReadPrefix(iFd, LONG_READ_LEN, &v, &bWhole);
        bReads = iErr == 0 && bPrefixReads(&v, bWhole, pcx);
    }
    close(iFd);
    if (iErr != 0) return -iErr;
    return bReads ? FILE_READS : FILE_NOT_READ;
}

}  // namespace

bool bFirstRecordsDecode(const BYTE* pb, std::size_t uiLen, bool bWhole, bool bPadded) {
    std::size_t uiAt = 0;
    std::size_t uiRecords = 0;
    std::string sError;
    for (;;) {
        DECODED_RECORD td;
        const int iRes = iDecodeRecord(uiAt < uiLen ? pb + uiAt : nullptr, uiLen - uiAt, uiAt, bPadded && bWhole,
                                       &td, &sError);
        // A record cut off by the end of the prefix is not held against it.
        if (iRes < 0) return !bWhole && uiRecords > 0;
        if (iRes == 0) return uiRecords > 0;
        uiAt += td.uiLen;
        ++uiRecords;
    }
}

namespace {

// The first row from uiFirst up to uiEnd whose existing output does not read
// as a profile, in *puiRow with what was found in *piFound; uiEnd when
// every one reads. Reads the files only (no message), so that several
// threads may look at the rows of a large fleet at once.
void vFindUnreadable(const BATCH_RUN& stRun, const aes_ctx* pcx, std::size_t uiFirst, std::size_t uiEnd,
                     std::size_t* puiRow, int* piFound) {
    for (std::size_t uiRow = uiFirst; uiRow < uiEnd; ++uiRow) {
        if (!stRun.stPlaces.vbHeldSomething[uiRow]) continue;
        // Where the row's profile goes: its directory's handle and its name
        // there (a link's target's, for a link that led to a file).
        const int iFound =
            iExistingFileReads(stRun.stPlaces.viDirFds[stRun.stPlaces.vuiRowDir[uiRow]], pcOutputName(stRun, uiRow), pcx);
        if (iFound == FILE_READS || iFound == FILE_REPLACED) continue;
        *puiRow = uiRow;
        *piFound = iFound;
        return;
    }
    *puiRow = uiEnd;
}

// Fleets from this many rows on are looked at by a thread per job.
constexpr std::size_t ROWS_PER_THREAD = 128;

}  // namespace

bool bCheckExistingProfiles(const BATCH_RUN& stRun, const aes_ctx* pcxDecrypt) {
    const ROWS& stRows = stRun.stRows;
    const std::size_t uiRows = stRows.uiCount();
    // The rows in as many slices as there are jobs (the workers are not
    // started yet: the threads end before they are), each looked at by a
    // thread of its own; the first row of the table that does not read is
    // the one named.
    const std::size_t uiThreads =
        std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(std::max(stRun.stOptions.iJobs, 1)),
                                                       uiRows / ROWS_PER_THREAD));
    std::vector<std::size_t> vuiFound(uiThreads, uiRows);
    std::vector<int> viFound(uiThreads, FILE_READS);
    std::vector<std::thread> vThreads;
    std::size_t uiLooked = 0;  // the slices looked at by threads, from the first
    try {
        for (std::size_t ui = 1; ui < uiThreads; ++ui) {
            vThreads.emplace_back(vFindUnreadable, std::cref(stRun), pcxDecrypt, ui * uiRows / uiThreads,
                                  (ui + 1) * uiRows / uiThreads, &vuiFound[ui], &viFound[ui]);
            uiLooked = ui;
        }
    } catch (const std::system_error&) {
        // No more threads: this one looks at the rest.
    }
    vFindUnreadable(stRun, pcxDecrypt, 0, uiRows / uiThreads, &vuiFound[0], &viFound[0]);
    for (std::thread& thread : vThreads) thread.join();
    for (std::size_t ui = uiLooked + 1; ui < uiThreads; ++ui)
        vFindUnreadable(stRun, pcxDecrypt, ui * uiRows / uiThreads, (ui + 1) * uiRows / uiThreads, &vuiFound[ui],
                        &viFound[ui]);
    std::size_t uiSlice = 0;
    while (uiSlice < uiThreads && vuiFound[uiSlice] == (uiSlice + 1) * uiRows / uiThreads) ++uiSlice;
    if (uiSlice == uiThreads) return true;

    const std::size_t uiRow = vuiFound[uiSlice];
    const int iReads = viFound[uiSlice];
    const char* pcOut = stRows.pcCell(uiRow, stRun.uiOutputColumn);
    const long iLine = stRows.vLines[uiRow];
    if (iReads < 0) {
        stRun.sink().vErr("Device table '%s', line %ld: the existing profile '%s' cannot be read: %s\n",
                     stRun.stOptions.pcTableName, iLine, pcOut, std::strerror(-iReads));
    } else if (pcxDecrypt != nullptr) {
        stRun.sink().vErr("Device table '%s', line %ld: the existing profile '%s' does not read as a profile under "
                     "the key of key file '%s': the key file or the key-file password is wrong (if the fleet "
                     "is moving to a new key, -newkey says so)\n",
                     stRun.stOptions.pcTableName, iLine, pcOut, stRun.stOptions.pcKeyName);
    } else {
        stRun.sink().vErr("Device table '%s', line %ld: the existing file '%s' is not an unencrypted profile, and "
                     "-noencrypt would replace it by one (-newkey says that this is meant)\n",
                     stRun.stOptions.pcTableName, iLine, pcOut);
    }
    return false;
}
