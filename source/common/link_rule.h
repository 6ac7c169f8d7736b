// The rule by which the tool follows a symbolic link on the path of a file
// it writes. A path is resolved one component at a time from directory
// handles (never by its text as a whole), and a symbolic link S met in a
// directory D is followed only when
//   (A) S is owned by the run's effective user or root and has exactly one
//       name (no hard link to it was made elsewhere), or
//   (B) nobody but that user and root can write D: D is owned by one of
//       them and has no group or other write bit (with POSIX ACLs, the group
//       bits of the mode are the mask, so they count as they are).
// Group membership is not consulted. Every link on the way is judged, links
// met inside a link's target too, and at most MAX_LINKS_FOLLOWED of them
// are followed (as the kernel's ELOOP bound). So a link that another user
// plants in a directory others can write leads nowhere.
#ifndef VELMORA_COMMON_LINK_RULE_H
#define VELMORA_COMMON_LINK_RULE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "common/message_sink.h"
#include "common/trusted_places.h"
#include "common/unique_fd.h"

// The most links one path may lead through (the kernel's own bound).
constexpr int MAX_LINKS_FOLLOWED = 40;

// Whether a link (stLink, from lstat) in the directory stDir may be followed
// by a run whose effective user is uiUser.
bool bLinkMayBeFollowed(const struct stat& stLink, const struct stat& stDir, uid_t uiUser);

// A link that was not followed (LINK_WALK::REFUSED), the way out of a walk
// beneath its start (OUTSIDE), or a place others can change (UNTRUSTED).
struct LINK_REFUSAL {
    // REFUSED: the link as the walk reached it: the path's text, or a
    // target's. OUTSIDE: the link whose target leads out, or "" when the
    // path itself does (an absolute path, a ".." above the start).
    std::string sLink;
    uid_t uiOwner = 0;     // its owner
    nlink_t uiNames = 1;   // its number of names
    bool bOwnerTrusted = false;  // owned by the run's user or root (it has more than one name then)
    UNTRUSTED_PLACE stUntrusted;  // UNTRUSTED: the place, and why
};

// The text that says why: "'www/a.bin' is a symbolic link owned by uid
// 65534 (nobody) in a directory others can write" (the user's name only
// where it resolves; the static programs have no name service).
std::string sLinkRefusal(const LINK_REFUSAL& stRefusal);

// "uid N (name)", or "uid N" where no name is known: the name only once a
// program has set how to find it (a statically linked program has no name
// service to ask, and sets none).
std::string sUidText(uid_t uiUid);

// The user's name as sUidText finds it: "" where none is known (or no way
// to find one is set).
std::string sKnownUserName(uid_t uiUid);

// A user's name, or "" when it has none.
using USER_NAME_LOOKUP = std::string (*)(uid_t uiUid);
void vSetUserNameLookup(USER_NAME_LOOKUP pfnLookup);

// Where a path leads under the rule.
struct RULED_PLACE {
    UNIQUE_FD fdDir;     // the directory that holds sName (an O_PATH handle)
    std::string sName;   // the final name in it (not looked at beyond what the flags below say)
    // The path's final component was a link that led to an existing file:
    // sName is that file's name in fdDir.
    bool bFollowedLink = false;
    // The path's final component is a link that leads to nothing: sName is
    // the link itself, which is replaced (never written through).
    bool bDanglingLink = false;
};

enum class LINK_WALK {
    DONE,       // *pstPlace says where
    REFUSED,    // a link was not followed: *pstRefusal says which
    FAILED,     // *piErr holds the error number (a directory missing, ELOOP, ...)
    OUTSIDE,    // a walk beneath its start would leave it: *pstRefusal says by which link
    UNTRUSTED,  // a trusted walk met a place others can change: pstRefusal->stUntrusted
};

// Where a walk starts, and what it holds to besides the rule.
struct WALK_FROM {
    // The directory a relative path is walked from (AT_FDCWD: the current
    // directory), and how the messages show it ("" for the current one).
    int iDirFd = AT_FDCWD;
    std::string sShown;
    // The walk stays beneath that directory, as openat2's RESOLVE_BENEATH
    // does: a ".." goes back to the directory the walk entered before (no
    // ".." is ever opened), and an absolute path, a ".." above the start or
    // a link whose target is absolute or climbs above it ends the walk
    // (LINK_WALK::OUTSIDE); beneath "/" itself, an absolute path or target
    // goes back to the start.
    bool bBeneath = false;
    // Every entry the walk passes is kept from users other than the run's
    // and root (bEntryKeptFromOthers), and every directory it enters and the
    // place itself, when there is one, are theirs alone (eOthersMayChange);
    // where there is none, nobody else can put one there (the directory that
    // would hold it is theirs alone, or sticky and one of theirs):
    // otherwise LINK_WALK::UNTRUSTED. The start is judged by whoever chose
    // it (an absolute path starts at "/", which is judged as any directory).
    bool bTrusted = false;
};

// Resolves pcPath under the rule, as the run's effective user, from where
// stFrom says: every directory on the way, and with bFollowFinal a final
// link too (a final link that leads to nothing, or not through directories
// that exist, is the place itself: bDanglingLink). A final "." names the
// directory itself.
LINK_WALK eResolveUnderLinkRule(const WALK_FROM& stFrom, const char* pcPath, bool bFollowFinal,
                                RULED_PLACE* pstPlace, LINK_REFUSAL* pstRefusal, int* piErr);
// The same from the current directory (or "/"), with no bound but the rule.
LINK_WALK eResolveUnderLinkRule(const char* pcPath, bool bFollowFinal, RULED_PLACE* pstPlace,
                                LINK_REFUSAL* pstRefusal, int* piErr);

// Opens the file pcPath for writing as the generator writes its output:
// created with mode (less the umask) where nothing is there, not emptied
// (O_WRONLY | O_CREAT | O_CLOEXEC, no O_TRUNC), and a link on the way
// followed only under the rule. A final link that leads to nothing is
// replaced by an empty file of its own (made beside it and renamed over
// it), never written through; a descriptor's link of the kernel's
// (/proc/self/fd/N, which /dev/stdout leads to) is opened as the kernel
// opens it. False after the message: "Output file 'PATH'
// is refused: REASON" for a link not followed, else "Couldn't open file
// 'PATH'". fnBeforeOpen, when given, is called once the place is known and
// before the file is opened there: what may change in between (a test
// changes it) is met by the open's own flags.
bool bOpenOutputUnderLinkRule(MESSAGE_SINK& sink, const char* pcPath, mode_t iMode, UNIQUE_FD* pFd,
                              const std::function<void()>& fnBeforeOpen = nullptr);

#endif
