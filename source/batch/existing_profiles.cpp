// The profiles a run would replace, looked at under the key.

#include "batch/existing_profiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "batch/column_checks.h"
#include "batch/output_places.h"
#include "batch/profile_file.h"
#include "batch/row_slices.h"
#include "common/link_rule.h"
#include "common/trusted_places.h"
#include "common/unique_fd.h"
#include "crypto/key_sizes.h"
#include "profile/record_decoder.h"

namespace {

// The prefix of an existing profile that is read first; when its first
// record is longer, enough for the longest record is read.
constexpr std::size_t FIRST_READ_LEN = 4096;
constexpr std::size_t LONG_READ_LEN = (MAX_RECORD_LEN / AES_BLOCK_LEN + 1) * AES_BLOCK_LEN;
static_assert(FIRST_READ_LEN % AES_BLOCK_LEN == 0, "the prefix is whole blocks");
// Files up to this size are read whole, once: a worker then needs not read
// them again to compare.
constexpr off_t WHOLE_READ_LEN = 1 << 20;

// The first uiWanted bytes of vAll (a whole file) into *pv, as iReadPrefix
// reads them from the file.
void vPrefixOf(const std::vector<BYTE>& vAll, std::size_t uiWanted, std::vector<BYTE>* pv, bool* pbWhole) {
    pv->assign(vAll.begin(), vAll.begin() + static_cast<long>(std::min(uiWanted, vAll.size())));
    *pbWhole = vAll.size() < uiWanted;
}

// Whether the prefix reads as a profile the way stHow says; vPrefix is
// left as it was read.
PREFIX_DECODES ePrefixReads(const std::vector<BYTE>& vPrefix, bool bWhole, const PROFILE_READING& stHow) {
    if (stHow.pcx == nullptr) return eFirstRecordsDecode(vPrefix.data(), vPrefix.size(), bWhole, false);
    // Only at the file's end: no encrypted profile.
    if (vPrefix.size() % AES_BLOCK_LEN != 0) return PREFIX_DECODES::NO;
    std::vector<BYTE> vPlain(vPrefix.size());
    for (std::size_t ui = 0; ui < vPrefix.size(); ui += AES_BLOCK_LEN) {
        if (aes_dec_blk(vPrefix.data() + ui, vPlain.data() + ui, stHow.pcx) != aes_good) return PREFIX_DECODES::NO;
    }
    return eFirstRecordsDecode(vPlain.data(), vPlain.size(), bWhole, true);
}

// What an existing output was found to be (otherwise the negated error
// number: it cannot be read).
constexpr int FILE_REPLACED = 0;  // nothing to look at: replaced without a look
constexpr int FILE_NEW = 1;       // reads the run's own way
constexpr int FILE_OLD = 2;       // reads as the fleet was, in a move
constexpr int FILE_NEITHER = 3;   // reads no way that is asked for

// Whether the file iFd of iSize bytes reads the way stHow says: its prefix
// is read into *pv (more of it when the first record is longer).
// pvAll: the whole file, when it was read whole.
int iReadsAs(int iFd, off_t iSize, const PROFILE_READING& stHow, const std::vector<BYTE>* pvAll, std::vector<BYTE>* pv,
             bool* pbWhole, bool* pbReads) {
    if (stHow.bBlocksOnly) {
        *pbReads = iSize % AES_BLOCK_LEN == 0;
        return 0;
    }
    PREFIX_DECODES eReads = ePrefixReads(*pv, *pbWhole, stHow);
    // A first record longer than the prefix is read whole before it counts
    // against the file.
    if (eReads == PREFIX_DECODES::FIRST_RECORD_CUT && !*pbWhole && pv->size() < LONG_READ_LEN) {
        if (pvAll != nullptr) {
            vPrefixOf(*pvAll, LONG_READ_LEN, pv, pbWhole);
        } else {
            const int iErr = iReadPrefix(iFd, LONG_READ_LEN, pv, pbWhole);
            if (iErr != 0) return iErr;
        }
        eReads = ePrefixReads(*pv, *pbWhole, stHow);
    }
    *pbReads = eReads == PREFIX_DECODES::YES;
    return 0;
}

// What the existing file pcName in the directory iDir is (the name a link
// led to at the check, opened without following a link now), which was a
// regular file with something in it when the outputs were checked, a moment
// ago. A file emptied since (as a failed single run leaves it) is replaced
// without a look, and so is one gone since; anything but a regular file
// now cannot be read.
// *pstKnown: what a worker needs of a file that reads the run's own way
// and was read whole (left as it is otherwise); *pstSeen: what was opened
// (st_ino 0: nothing).
int iExistingFileReads(int iDir, const char* pcName, const EXISTING_CHECK& stCheck, KNOWN_PROFILE* pstKnown,
                       struct stat* pstSeen) {
    *pstSeen = {};
    const UNIQUE_FD fd(iOpenToRead(iDir, pcName));
    if (!fd.bValid()) return errno == ENOENT ? FILE_REPLACED : -errno;
    struct stat& st = *pstSeen;
    if (fstat(fd.get(), &st) != 0) {
        st = {};
        return -errno;
    }
    if (!S_ISREG(st.st_mode)) return -(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // A small file is read whole, once; a larger one only as far as its
    // first records need.
    std::vector<BYTE> vAll;
    bool bAllRead = false;
    if (st.st_size <= WHOLE_READ_LEN) {
        const int iErr = iReadPrefix(fd.get(), static_cast<std::size_t>(st.st_size) + 1, &vAll, &bAllRead);
        if (iErr != 0) return -iErr;
    }
    const std::vector<BYTE>* pvAll = bAllRead ? &vAll : nullptr;
    std::vector<BYTE> v;
    bool bWhole = false;
    int iErr = 0;
    if (pvAll != nullptr) {
        vPrefixOf(vAll, FIRST_READ_LEN, &v, &bWhole);
    } else if ((iErr = iReadPrefix(fd.get(), FIRST_READ_LEN, &v, &bWhole)) != 0) {
        return -iErr;
    }
    if (bWhole && v.empty()) return FILE_REPLACED;
    bool bReads = false;
    iErr = iReadsAs(fd.get(), st.st_size, stCheck.stNew, pvAll, &v, &bWhole, &bReads);
    if (iErr != 0) return -iErr;
    if (bReads) {
        // The identity is the one looked at before the read, and the size
        // the bytes read: a file written to since it was looked at (its
        // change time moved on, or its size is not what was read) is not
        // the known one when its worker looks at it, and is read again.
        if (pvAll != nullptr && pstKnown != nullptr && stCheck.pcxDigest != nullptr) {
            KNOWN_PROFILE stKnown;
            stKnown.uiDev = st.st_dev;
            stKnown.uiIno = st.st_ino;
            stKnown.uiSize = vAll.size();
            stKnown.iMtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            stKnown.iCtimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
            vProfileDigest(*stCheck.pcxDigest, vAll.data(), vAll.size(), stKnown.aucDigest);
            *pstKnown = stKnown;
        }
        return FILE_NEW;
    }
    if (!stCheck.bMove) return FILE_NEITHER;
    iErr = iReadsAs(fd.get(), st.st_size, stCheck.stOld, pvAll, &v, &bWhole, &bReads);
    if (iErr != 0) return -iErr;
    return bReads ? FILE_OLD : FILE_NEITHER;
}

}  // namespace

void vProfileDigest(const aes_ctx& cx, const BYTE* pb, std::size_t uiLen, BYTE aucDigest[16]) {
    BYTE aucState[AES_BLOCK_LEN] = {};
    const std::uint64_t uiLen64 = uiLen;
    std::memcpy(aucState, &uiLen64, sizeof uiLen64);
    BYTE aucNext[AES_BLOCK_LEN];
    aes_enc_blk(aucState, aucNext, &cx);
    for (std::size_t uiAt = 0; uiAt < uiLen; uiAt += AES_BLOCK_LEN) {
        const std::size_t uiTake = std::min<std::size_t>(AES_BLOCK_LEN, uiLen - uiAt);
        for (std::size_t ui = 0; ui < uiTake; ++ui) aucNext[ui] ^= pb[uiAt + ui];
        aes_enc_blk(aucNext, aucState, &cx);
        std::memcpy(aucNext, aucState, sizeof aucNext);
    }
    std::memcpy(aucDigest, aucNext, AES_BLOCK_LEN);
}

bool bSameIdentity(const KNOWN_PROFILE& stKnown, const struct stat& stNow) {
    return S_ISREG(stNow.st_mode) && stKnown.uiIno != 0 && stNow.st_dev == stKnown.uiDev &&
           stNow.st_ino == stKnown.uiIno && static_cast<std::uint64_t>(stNow.st_size) == stKnown.uiSize &&
           static_cast<std::int64_t>(stNow.st_mtim.tv_sec) * 1000000000 + stNow.st_mtim.tv_nsec == stKnown.iMtimeNs &&
           static_cast<std::int64_t>(stNow.st_ctim.tv_sec) * 1000000000 + stNow.st_ctim.tv_nsec == stKnown.iCtimeNs;
}

PREFIX_DECODES eFirstRecordsDecode(const BYTE* pb, std::size_t uiLen, bool bWhole, bool bPadded) {
    std::size_t uiAt = 0;
    std::size_t uiRecords = 0;
    std::string sError;
    for (;;) {
        std::size_t uiRecordLen = 0;
        const int iRes = iCheckRecord(uiAt < uiLen ? pb + uiAt : nullptr, uiLen - uiAt, uiAt, bPadded && bWhole,
                                      &uiRecordLen, &sError);
        if (iRes == DECODE_CUT && !bWhole)
            return uiRecords > 0 ? PREFIX_DECODES::YES : PREFIX_DECODES::FIRST_RECORD_CUT;
        if (iRes < 0) return PREFIX_DECODES::NO;
        if (iRes == 0) return uiRecords > 0 ? PREFIX_DECODES::YES : PREFIX_DECODES::NO;
        uiAt += uiRecordLen;
        ++uiRecords;
    }
}

namespace {

// A row whose existing file does not read (FILE_NEITHER), or cannot be read
// (the negated error number).
struct ROW_PROBLEM {
    std::size_t uiRow = 0;
    int iFound = FILE_NEITHER;
};

// A row whose existing file does not read and is another user's (see
// bIsForeignOwner), and that user.
struct FOREIGN_ROW {
    std::size_t uiRow = 0;
    uid_t uiOwner = 0;
};

// What the rows of a slice were found to be: how many read which way, how
// many do not, and the first of those (in table order) that could be shown;
// apart from them, the rows whose file does not read and is another
// user's.
struct SLICE_FINDINGS {
    std::array<std::size_t, 4> auiCount{};  // by FILE_REPLACED ... FILE_NEITHER (the foreign rows not counted)
    std::size_t uiProblems = 0;
    std::array<ROW_PROBLEM, MAX_SHOWN_VIOLATIONS> astFirst{};
    std::vector<FOREIGN_ROW> vForeign;
    // The largest file of the run's user or root that reads, and whether
    // one read in a way that confirms the key (not by its size alone).
    std::uint64_t uiLargestOwn = 0;
    bool bConfirmsKey = false;
};

// Whether a file owned by uiOwner in a directory owned by uiDirOwner is
// another user's: neither the run's user's (uiUser), root's, nor the
// directory's owner's, whose files at an output are the fleet's.
bool bIsForeignOwner(uid_t uiOwner, uid_t uiDirOwner, uid_t uiUser) {
    return !bTrustedOwner(uiOwner, uiUser) && uiOwner != uiDirOwner;
}

// Looks at the rows from uiFirst up to uiEnd (viDirOwners: the owner of
// each output directory). Reads the files only (no message), so that
// several threads may look at the rows of a large fleet at once.
void vLookAtRows(const BATCH_RUN& stRun, const EXISTING_CHECK& stCheck, const std::vector<uid_t>& viDirOwners,
                 std::size_t uiFirst, std::size_t uiEnd, SLICE_FINDINGS* pstFound) {
    const uid_t uiUser = geteuid();
    for (std::size_t uiRow = uiFirst; uiRow < uiEnd; ++uiRow) {
        if (!stRun.stPlaces.vbHeldSomething[uiRow]) continue;
        // Where the row's profile goes: its directory's handle and its name
        // there (a link's target's, for a link that led to a file).
        KNOWN_PROFILE* pstKnown = stCheck.pvKnown != nullptr ? &(*stCheck.pvKnown)[uiRow] : nullptr;
        const std::uint32_t uiDir = stRun.stPlaces.vuiRowDir[uiRow];
        struct stat stSeen {};
        const int iFound =
            iExistingFileReads(stRun.stPlaces.viDirFds[uiDir], pcOutputName(stRun, uiRow), stCheck, pstKnown, &stSeen);
        const bool bOwn = stSeen.st_ino != 0 && bTrustedOwner(stSeen.st_uid, uiUser);
        if (bOwn && (iFound == FILE_NEW || (iFound == FILE_OLD && !stCheck.stOld.bBlocksOnly))) {
            pstFound->bConfirmsKey = true;
            pstFound->uiLargestOwn = std::max(pstFound->uiLargestOwn, static_cast<std::uint64_t>(stSeen.st_size));
        }
        if (iFound == FILE_NEITHER && bIsForeignOwner(stSeen.st_uid, viDirOwners[uiDir], uiUser)) {
            pstFound->vForeign.push_back(FOREIGN_ROW{uiRow, stSeen.st_uid});
            continue;
        }
        if (iFound >= 0) ++pstFound->auiCount[static_cast<std::size_t>(iFound)];
        if (iFound >= 0 && iFound != FILE_NEITHER) continue;
        if (pstFound->uiProblems < pstFound->astFirst.size()) {
            pstFound->astFirst[pstFound->uiProblems].uiRow = uiRow;
            pstFound->astFirst[pstFound->uiProblems].iFound = iFound;
        }
        ++pstFound->uiProblems;
    }
}

const char* pcFiles(std::size_t uiCount) {
    return uiCount == 1 ? "file" : "files";
}

const char* pcReadVerb(std::size_t uiCount) {
    return uiCount == 1 ? "reads" : "read";
}

// The lines that say how many existing files read which way, and, outside
// a move, when some read the run's own way and others do not, the command
// that finishes the move that left the fleet so.
void vReportFindings(const BATCH_RUN& stRun, const EXISTING_CHECK& stCheck, const SLICE_FINDINGS& stAll) {
    MESSAGE_SINK& sink = stRun.sink();
    const std::size_t uiNew = stAll.auiCount[FILE_NEW];
    const std::size_t uiOld = stAll.auiCount[FILE_OLD];
    const std::size_t uiNeither = stAll.auiCount[FILE_NEITHER];
    const std::size_t uiLooked = uiNew + uiOld + uiNeither;
    if (stCheck.bMove) {
        const MESSAGE_STREAM eStream = uiNeither > 0 ? MESSAGE_STREAM::ERR : MESSAGE_STREAM::OUT;
        if (eStream == MESSAGE_STREAM::OUT && stRun.stOptions.bSilent) return;
        sink.vPrint(eStream, "Of the %zu existing %s, %zu %s %s, %zu %s %s, %zu %s neither\n", uiLooked,
                    pcFiles(uiLooked), uiOld,
                    pcReadVerb(uiOld), stCheck.stOld.sHow.c_str(), uiNew, pcReadVerb(uiNew),
                    stCheck.stNew.sHow.c_str(), uiNeither, pcReadVerb(uiNeither));
        return;
    }
    sink.vErr("Of the %zu existing %s, %zu %s %s, %zu %s not\n", uiLooked, pcFiles(uiLooked), uiNew, pcReadVerb(uiNew),
              stCheck.stNew.sHow.c_str(), uiNeither, uiNeither == 1 ? "does" : "do");
    if (uiNew == 0 || stCheck.sFinishingCommand.empty()) return;
    if (stCheck.stNew.pcx != nullptr) {
        sink.vErr("A fleet under two keys is what a move to a new key leaves when it is stopped. If key file '%s' "
                  "holds the new key, this finishes the move (OLDKEYFILE: the old key file; -oldnoencrypt in its "
                  "place for a fleet that was unencrypted):\n",
                  stRun.stOptions.pcKeyName);
    } else {
        sink.vErr("A fleet that is partly unencrypted is what a move to unencrypted profiles leaves when it is "
                  "stopped. This finishes the move (OLDKEYFILE: the key file of the encrypted profiles):\n");
    }
    sink.vErr("  %s\n", stCheck.sFinishingCommand.c_str());
}

// The line that names a row whose existing file does not read (or cannot be
// read), and what it means.
void vReportProblem(const BATCH_RUN& stRun, const EXISTING_CHECK& stCheck, const ROW_PROBLEM& stProblem) {
    const char* pcOut = pcRowOutput(stRun, stProblem.uiRow);
    const long iLine = stRun.stRows.vLines[stProblem.uiRow];
    const char* pcTable = stRun.stOptions.pcTableName;
    if (stProblem.iFound < 0) {
        stRun.sink().vErr("Device table '%s', line %ld: the existing profile '%s' cannot be read: %s\n", pcTable, iLine,
                          pcOut, std::strerror(-stProblem.iFound));
    } else if (stCheck.bMove) {
        stRun.sink().vErr("Device table '%s', line %ld: the existing file '%s' reads neither %s nor %s: a move "
                          "replaces only profiles of the fleet, under its old key or its new one\n",
                          pcTable, iLine, pcOut, stCheck.stOld.sHow.c_str(), stCheck.stNew.sHow.c_str());
    } else if (stCheck.stNew.pcx != nullptr) {
        stRun.sink().vErr("Device table '%s', line %ld: the existing profile '%s' does not read as a profile under "
                          "the key of key file '%s': the key file or the key-file password is wrong (if the fleet "
                          "is moving to a new key, -oldkey names the old one)\n",
                          pcTable, iLine, pcOut, stRun.stOptions.pcKeyName);
    } else {
        stRun.sink().vErr("Device table '%s', line %ld: the existing file '%s' is not an unencrypted profile, and "
                          "-noencrypt would replace it by one (if the fleet is moving from encrypted profiles, "
                          "-oldkey names their key file)\n",
                          pcTable, iLine, pcOut);
    }
}

// The line a row fails with whose existing file is another user's and does
// not read (stForeign), where the key is confirmed otherwise.
std::string sForeignOutputLine(const BATCH_RUN& stRun, const EXISTING_CHECK& stCheck, const FOREIGN_ROW& stForeign) {
    std::string sReads;
    if (stCheck.bMove)
        sReads = "reads neither " + stCheck.stOld.sHow + " nor " + stCheck.stNew.sHow;
    else if (stCheck.stNew.pcx != nullptr)
        sReads = "does not read under the key";
    else
        sReads = "is not an unencrypted profile";
    return "Device table '" + std::string(stRun.stOptions.pcTableName) + "', line " +
           std::to_string(stRun.stRows.vLines[stForeign.uiRow]) + ": the existing file '" +
           pcRowOutput(stRun, stForeign.uiRow) + "' is owned by " + sUidText(stForeign.uiOwner) + " and " + sReads +
           ": left as it is\n";
}

// The foreign rows of a slice become problems of the run: its first
// problems, in table order, taken from both lists, and its counts.
void vCountForeignAsProblems(SLICE_FINDINGS* pstSlice) {
    std::array<ROW_PROBLEM, MAX_SHOWN_VIOLATIONS> astMerged{};
    const std::size_t uiShown = std::min(pstSlice->uiProblems, astMerged.size());
    std::size_t uiOther = 0, uiForeign = 0, uiAt = 0;
    while (uiAt < astMerged.size() && (uiOther < uiShown || uiForeign < pstSlice->vForeign.size())) {
        const bool bOther = uiForeign >= pstSlice->vForeign.size() ||
                            (uiOther < uiShown && pstSlice->astFirst[uiOther].uiRow < pstSlice->vForeign[uiForeign].uiRow);
        if (bOther) {
            astMerged[uiAt++] = pstSlice->astFirst[uiOther++];
        } else {
            astMerged[uiAt].uiRow = pstSlice->vForeign[uiForeign++].uiRow;
            astMerged[uiAt++].iFound = FILE_NEITHER;
        }
    }
    pstSlice->astFirst = astMerged;
    pstSlice->uiProblems += pstSlice->vForeign.size();
    pstSlice->auiCount[FILE_NEITHER] += pstSlice->vForeign.size();
    pstSlice->vForeign.clear();
}

}  // namespace

bool bCheckExistingProfiles(const BATCH_RUN& stRun, const EXISTING_CHECK& stCheck, EXISTING_FOUND* pstFound) {
    const DEVICE_TABLE& stRows = stRun.stRows;
    const std::size_t uiRows = stRows.uiCount();
    *pstFound = EXISTING_FOUND();
    if (stCheck.pvKnown != nullptr) stCheck.pvKnown->assign(uiRows, KNOWN_PROFILE());
    // The owner of each output directory, looked at once.
    std::vector<uid_t> viDirOwners(stRun.stPlaces.viDirFds.size(), 0);
    for (std::size_t uiDir = 0; uiDir < viDirOwners.size(); ++uiDir) {
        struct stat st {};
        if (fstat(stRun.stPlaces.viDirFds[uiDir], &st) == 0) viDirOwners[uiDir] = st.st_uid;
    }
    // The rows in as many slices as there are jobs (the workers are not
    // started yet: the threads end before they are), each looked at by a
    // thread of its own; the slices follow the table, so that the rows that
    // do not read are named in its order.
    const std::size_t uiSlices = uiRowSlices(uiRows, stRun.stOptions.iJobs);
    std::vector<SLICE_FINDINGS> vFound(uiSlices);
    vForRowSlices(uiRows, uiSlices, [&](std::size_t uiFirst, std::size_t uiEnd, std::size_t uiSlice) {
        vLookAtRows(stRun, stCheck, viDirOwners, uiFirst, uiEnd, &vFound[uiSlice]);
    });
    // Another user's file that does not read tells nothing of the key: its
    // row fails alone where the key is confirmed otherwise; else it counts
    // against the key as any file does, so that a fleet of such files
    // cannot hide a wrong key.
    bool bConfirmed = stCheck.bKeyChecked;
    for (const SLICE_FINDINGS& stSlice : vFound) {
        bConfirmed = bConfirmed || stSlice.bConfirmsKey;
        pstFound->uiLargestOwn = std::max(pstFound->uiLargestOwn, stSlice.uiLargestOwn);
    }
    for (SLICE_FINDINGS& stSlice : vFound) {
        if (!bConfirmed) {
            vCountForeignAsProblems(&stSlice);
            continue;
        }
        for (const FOREIGN_ROW& stForeign : stSlice.vForeign)
            pstFound->mForeignOutputs.emplace(stForeign.uiRow, sForeignOutputLine(stRun, stCheck, stForeign));
    }
    SLICE_FINDINGS stAll;
    for (const SLICE_FINDINGS& stSlice : vFound) {
        for (std::size_t ui = 0; ui < stAll.auiCount.size(); ++ui) stAll.auiCount[ui] += stSlice.auiCount[ui];
        stAll.uiProblems += stSlice.uiProblems;
    }
    if (stAll.uiProblems == 0) {
        // An ordinary run whose files all read says nothing of them.
        if (stCheck.bMove) vReportFindings(stRun, stCheck, stAll);
        return true;
    }
    // Every row that does not read, in table order: the first ones shown
    // (each among the first of its slice), the others counted.
    PHASE_PROBLEMS stProblems(stRun);
    for (const SLICE_FINDINGS& stSlice : vFound) {
        for (std::size_t ui = 0; ui < stSlice.uiProblems; ++ui) {
            if (stProblems.bShow()) vReportProblem(stRun, stCheck, stSlice.astFirst[ui]);
        }
    }
    stProblems.bEnd();
    // What was found, when a file read no way that is asked for (a file
    // that cannot be read tells nothing of the keys).
    if (stAll.auiCount[FILE_NEITHER] > 0) vReportFindings(stRun, stCheck, stAll);
    return false;
}
