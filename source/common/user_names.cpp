/*
 * Looks a user id up with the reentrant getpwuid_r and copies the name out before the local buffer
 * goes; a failed lookup gives an empty string.
 */
#include "common/user_names.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

std::string sUserNameOf(uid_t uiUid) {
    const long iSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> vBuf(iSize > 0 ? static_cast<std::size_t>(iSize) : 16384);
    struct passwd stPw {};
    struct passwd* pstFound = nullptr;
    if (getpwuid_r(uiUid, &stPw, vBuf.data(), vBuf.size(), &pstFound) != 0 || pstFound == nullptr ||
        pstFound->pw_name == nullptr)
        return {};
    return pstFound->pw_name;
}
