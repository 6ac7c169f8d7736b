// What a named input may be.

#include "common/named_input.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/protected_files.h"

// Judges a file in two ways. By its path, bIsInSystemTree resolves the links with realpath and
// hands the result to bIsSystemPath, which compares text only. By an open descriptor,
// eCheckNamedInput looks at the file itself, so the name it was opened under does not matter.
bool bIsSystemPath(const char* pcResolved) {
    for (const char* pcTree : {"/proc", "/sys", "/dev"}) {
        const std::size_t uiLen = std::strlen(pcTree);
        if (std::strncmp(pcResolved, pcTree, uiLen) == 0 && (pcResolved[uiLen] == '\0' || pcResolved[uiLen] == '/'))
            return true;
    }
    return false;
}

bool bIsInSystemTree(const char* pcPath) {
    char* pcReal = realpath(pcPath, nullptr);
    // A path that realpath cannot resolve, such as one that does not exist, counts as outside the
    // trees.
    if (pcReal == nullptr) return false;
    const bool bSystem = bIsSystemPath(pcReal);
    std::free(pcReal);
    return bSystem;
}

bool bIsOnSystemFs(int iFd) {
    struct statfs stFs {};
    if (fstatfs(iFd, &stFs) != 0) return false;
    return stFs.f_type == PROC_SUPER_MAGIC || stFs.f_type == SYSFS_MAGIC;
}

bool bIsSecretFile(int iFd) {
    struct stat st {};
    return fstat(iFd, &st) == 0 && pcSecretFileKind(st) != nullptr;
}

NAMED_INPUT eCheckNamedInput(int iFd) {
    if (bIsSecretFile(iFd)) return NAMED_INPUT::SECRET;
    if (bIsOnSystemFs(iFd)) return NAMED_INPUT::SYSTEM_FS;
    return NAMED_INPUT::READABLE;
}
