// The profiles a run would replace, looked at under the key.

#include "batch/existing_profiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "batch/output_places.h"
#include "batch/profile_file.h"
#include "crypto/key_sizes.h"
#include "profile/record_decoder.h"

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
    const DEVICE_TABLE& stRows = stRun.stRows;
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
        stRun.sink().vErr(
                     "Device table '%s', line %ld: the existing profile '%s' does not read as a profile under "
                     "the key of key file '%s': the key file or the key-file password is wrong (if the fleet "
                     "is moving to a new key, -newkey says so)\n",
                     stRun.stOptions.pcTableName, iLine, pcOut, stRun.stOptions.pcKeyName);
    } else {
        stRun.sink().vErr(
                     "Device table '%s', line %ld: the existing file '%s' is not an unencrypted profile, and "
                     "-noencrypt would replace it by one (-newkey says that this is meant)\n",
                     stRun.stOptions.pcTableName, iLine, pcOut);
    }
    return false;
}
