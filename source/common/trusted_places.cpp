// Who a run trusts with its places.

#include "common/trusted_places.h"

#include <cstdio>

#include "common/link_rule.h"
#include "common/shown_text.h"

bool bTrustedOwner(uid_t uiOwner, uid_t uiUser) {
    return uiOwner == uiUser || uiOwner == 0;
}

OTHERS_MAY eOthersMayChange(const struct stat& st, uid_t uiUser) {
    // Ownership comes before the mode, because an owner can change the bits at will: a directory
    // of another user is OWN_IT even with mode 0700.
    if (!bTrustedOwner(st.st_uid, uiUser)) return OTHERS_MAY::OWN_IT;
    // A link's own bits say nothing: nobody can change where it leads.
    if (S_ISLNK(st.st_mode)) return OTHERS_MAY::NOTHING;
    // The wider right is tested first, so mode 0777 gives OTHERS and only a mode such as 0775
    // gives GROUP.
    if ((st.st_mode & S_IWOTH) != 0) return OTHERS_MAY::OTHERS;
    if ((st.st_mode & S_IWGRP) != 0) return OTHERS_MAY::GROUP;
    return OTHERS_MAY::NOTHING;
}

bool bEntryKeptFromOthers(const struct stat& stDir, const struct stat& stEntry, uid_t uiUser) {
    const OTHERS_MAY eDir = eOthersMayChange(stDir, uiUser);
    if (eDir == OTHERS_MAY::NOTHING) return true;
    // The sticky bit doesn't bind the directory's own owner, hence the OWN_IT test. For a
    // root-owned directory of mode 1777 and user 1000, an entry of uid 1000 or root is kept from
    // others, one of uid 1001 is not.
    return eDir != OTHERS_MAY::OWN_IT && (stDir.st_mode & S_ISVTX) != 0 && bTrustedOwner(stEntry.st_uid, uiUser);
}

void vDescribeUntrusted(const std::string& sPath, const struct stat& st, OTHERS_MAY eWhy, const std::string& sEntry,
                        UNTRUSTED_PLACE* pstPlace) {
    pstPlace->sPath = sPath;
    pstPlace->uiOwner = st.st_uid;
    // Drops the file type and keeps the set-id and sticky bits: 0100664 becomes 0664.
    pstPlace->iMode = st.st_mode & 07777;
    pstPlace->eWhy = eWhy;
    pstPlace->sEntry = sEntry;
}

std::string sUntrustedText(const UNTRUSTED_PLACE& stPlace) {
    // The mask 07777 leaves at most four octal digits, so they fit with the terminating null.
    char acMode[8];
    std::snprintf(acMode, sizeof acMode, "%04o", static_cast<unsigned>(stPlace.iMode));
    const std::string sPath = sQuotedText(stPlace.sPath);
    const std::string sHolds = stPlace.sEntry.empty() ? "" : ", which holds " + sQuotedText(stPlace.sEntry) + ",";
    const std::string sOwner = "owner " + sUidText(stPlace.uiOwner);
    switch (stPlace.eWhy) {
    case OTHERS_MAY::OWN_IT:
        return sPath + sHolds + " is owned by " + sUidText(stPlace.uiOwner) + ", mode " + acMode;
    case OTHERS_MAY::GROUP:
        return sPath + sHolds + " can be written by its group (mode " + acMode + ", " + sOwner + "; chmod g-w " +
               sShellWord(stPlace.sPath) + " takes that away)";
    case OTHERS_MAY::OTHERS:
    case OTHERS_MAY::NOTHING:
        break;
    }
    return sPath + sHolds + " can be written by others" + (stPlace.sEntry.empty() ? "" : " without the sticky bit") +
           " (mode " + acMode + ", " + sOwner + ")";
}
