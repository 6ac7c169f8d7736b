// The profiles a run would replace, looked at before anything is written:
// a wrong key file or password replaces nothing, and a fleet that moves to a
// new key replaces only what reads under its old key or its new one.
#ifndef VELMORA_BATCH_EXISTING_PROFILES_H
#define VELMORA_BATCH_EXISTING_PROFILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <sys/stat.h>

#include "aes/aes.h"
#include "batch/batch_run.h"
#include "common/types.h"

// What the first records of a prefix of a file were found to be.
enum class PREFIX_DECODES {
    YES,               // at least one record whole, and all that was read decodes
    NO,                // something in it is malformed
    FIRST_RECORD_CUT,  // the first record runs past the end of what was read
};

// Whether the profile at the start of the uiLen bytes at pb reads as one:
// its records decode, at least one of them. bWhole: the bytes are all of the
// file, padding included when bPadded. Otherwise the bytes are a prefix, and
// only a record that runs past its end is forgiven: anything else that is
// malformed, wherever it is, is not.
PREFIX_DECODES eFirstRecordsDecode(const BYTE* pb, std::size_t uiLen, bool bWhole, bool bPadded);

// One way in which an existing file may read as a profile.
struct PROFILE_READING {
    // Decrypted under this schedule; null: as it is (an unencrypted profile).
    const aes_ctx* pcx = nullptr;
    // Only its size is looked at: whole 16-byte blocks, as an encrypted
    // profile under a key the run does not have ("-newkey" alone).
    bool bBlocksOnly = false;
    // How the messages say it: "under the key of key file 'key' (check value
    // 1A2B3C)", "as unencrypted profiles".
    std::string sHow;
};

// What the check asks of the existing files.
struct EXISTING_CHECK {
    PROFILE_READING stNew;  // the run's own: under its key, or unencrypted with -noencrypt
    bool bMove = false;     // the fleet moves (-oldkey, -oldnoencrypt, -newkey)
    PROFILE_READING stOld;  // in a move, what the fleet was
    // Outside a move: the command that finishes a move to the run's key
    // (or to unencrypted profiles) that was stopped, printed when the fleet
    // is found partly under it.
    std::string sFinishingCommand;
    // Where what is learnt of each profile that reads the run's own way goes
    // (by row; null: nowhere), with the digest's key schedule.
    std::vector<KNOWN_PROFILE>* pvKnown = nullptr;
    const aes_ctx* pcxDigest = nullptr;
    // The run's key was compared with VELMORA_KEY_CHECK_VALUE and is the
    // one it names.
    bool bKeyChecked = false;
};

// What the check found besides.
struct EXISTING_FOUND {
    // The size of the largest existing file of the run's user or root that
    // reads as a profile (either way, in a move).
    std::uint64_t uiLargestOwn = 0;
    // The rows whose existing file is owned by a user other than the run's
    // user, root and the owner of its directory, and does not read, set
    // aside where the key is confirmed otherwise, with the line each row
    // fails with (see bCheckExistingProfiles).
    std::unordered_map<std::size_t, std::string> mForeignOutputs;
};

// The digest of the uiLen bytes at pb under the key schedule cx: a CBC-MAC
// of the length (8 bytes) and then the bytes, zero-padded to whole blocks.
// Under a random key of the run's own, two different profiles of the same
// length have the same digest only by a chance of 2^-128.
void vProfileDigest(const aes_ctx& cx, const BYTE* pb, std::size_t uiLen, BYTE aucDigest[16]);

// Whether stNow (a look at a target now, not following a link) is the very
// file that stKnown describes, unchanged since it was read.
bool bSameIdentity(const KNOWN_PROFILE& stKnown, const struct stat& stNow);

// Every output that existed at the check (stPlaces.vbHeldSomething) as a
// non-empty regular file is read (whole, when it is at most 1 MiB, and
// what a worker needs of it kept in stCheck.pvKnown; the first records of
// a prefix of it are checked; opened without following
// a link and without advancing its access time where that may be asked) and
// must read as a profile the way stCheck asks: under the run's own key (or
// unencrypted), or in a move also as the fleet was. Every such file is
// looked at and counted. A file that does not read and is owned by a user
// other than the run's user, root and its directory's owner tells nothing
// of the key: where the key is confirmed otherwise (stCheck.bKeyChecked,
// or a file of the run's user or root read the run's way, or in a move
// under the old key or unencrypted), its row is set aside to fail alone
// (pstFound->mForeignOutputs) and the file is not counted; otherwise it
// refuses the run like any other. False after a line for each that does
// not read (or cannot be read), with its table line, in table order (at
// most MAX_SHOWN_VIOLATIONS, then one line with the number of the others),
// and, when any of them read no way asked for, the lines that say how many
// read which way. Memory: a few findings per thread, and a row number per
// foreign file. A move that may go on says so on standard output, unless
// the run is silent.
bool bCheckExistingProfiles(const BATCH_RUN& stRun, const EXISTING_CHECK& stCheck, EXISTING_FOUND* pstFound);

#endif
