// Who a run trusts with the places it reads its inputs from, keeps its locks
// in and moves files into: its own effective user and root, nobody else. No
// group is consulted: a place that a group may write can be changed by
// whoever the group holds, now or later. A place is one that only trusted
// users can change when it is owned by one of them and has no group or other
// write bit (with POSIX ACLs, the group bits of the mode are the mask, so they
// count as they are); an entry of a directory that others may write is safe
// from them only when the directory has the sticky bit and the entry is a
// trusted user's.
#ifndef VELMORA_COMMON_TRUSTED_PLACES_H
#define VELMORA_COMMON_TRUSTED_PLACES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Whether uiOwner is the run's user uiUser or root.
bool bTrustedOwner(uid_t uiOwner, uid_t uiUser);

// What lets a user other than uiUser and root change a file (its bytes) or a
// directory (its entries).
enum class OTHERS_MAY : unsigned char {
    NOTHING,  // nobody else may
    OWN_IT,   // another user owns it
    GROUP,    // its group may write it
    OTHERS,   // everybody may write it
};
OTHERS_MAY eOthersMayChange(const struct stat& st, uid_t uiUser);

// Whether nobody but uiUser and root can remove, rename or replace the entry
// stEntry of the directory stDir: the directory is theirs alone, or it has
// the sticky bit, is owned by one of them, and the entry is one of theirs.
bool bEntryKeptFromOthers(const struct stat& stDir, const struct stat& stEntry, uid_t uiUser);

// A place that others can change, as a refusal names it.
struct UNTRUSTED_PLACE {
    std::string sPath;          // the place, as the messages show it
    uid_t uiOwner = 0;
    mode_t iMode = 0;           // its permission bits (07777)
    OTHERS_MAY eWhy = OTHERS_MAY::NOTHING;
    // The place is the directory that holds what was asked for (sEntry, as
    // shown), whose entries others may replace.
    std::string sEntry;
};

// Fills *pstPlace for the place st at sPath (the directory of sEntry when
// that is not empty).
void vDescribeUntrusted(const std::string& sPath, const struct stat& st, OTHERS_MAY eWhy, const std::string& sEntry,
                        UNTRUSTED_PLACE* pstPlace);

// Why the place can be changed by others, naming it, its owner and its mode:
// "'tpl' is owned by uid 4242 (bob), mode 0755", "'tpl' can be written by its
// group (mode 0775, owner uid 0 (root); chmod g-w 'tpl' takes that away)",
// "'/srv' can be written by others (mode 0777, owner uid 0 (root))", and for
// a directory that holds the place: "'/srv', which holds 'tpl', can be
// written by others without the sticky bit (mode 0777, owner uid 0 (root))".
std::string sUntrustedText(const UNTRUSTED_PLACE& stPlace);

#endif
