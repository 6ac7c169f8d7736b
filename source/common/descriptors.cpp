// Descriptor hygiene.

#include "common/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The process's limit of open files: no descriptor it may open is as high.
int iDescriptorLimit() {
    struct rlimit stLimit {};
    if (getrlimit(RLIMIT_NOFILE, &stLimit) != 0 || stLimit.rlim_cur == RLIM_INFINITY || stLimit.rlim_cur > 1048576)
        return 1048576;
    return static_cast<int>(stLimit.rlim_cur);
}

// The open descriptors, from /proc/self/fd (its own handle left out), or
// each one tried when that cannot be read.
std::vector<int> viOpenDescriptors(int iLimit) {
    std::vector<int> viOpen;
    if (DIR* pDir = opendir("/proc/self/fd")) {
        const int iListing = dirfd(pDir);
        while (const dirent* pstEntry = readdir(pDir)) {
            char* pcEnd = nullptr;
            const long lFd = std::strtol(pstEntry->d_name, &pcEnd, 10);
            if (pcEnd == pstEntry->d_name || *pcEnd != '\0' || lFd == iListing) continue;
            viOpen.push_back(static_cast<int>(lFd));
        }
        closedir(pDir);
        return viOpen;
    }
    for (int iFd = 0; iFd < std::min(iLimit, 65536); ++iFd)
        if (fcntl(iFd, F_GETFD) != -1) viOpen.push_back(iFd);
    return viOpen;
}

}  // namespace

void vCloseDescriptorsExcept(const std::vector<int>& viKeep) {
    const int iLimit = iDescriptorLimit();
    for (const int iFd : viOpenDescriptors(iLimit)) {
        if (iFd <= 2 || iFd >= iLimit) continue;
        if (std::find(viKeep.begin(), viKeep.end(), iFd) != viKeep.end()) continue;
        close(iFd);
    }
}
