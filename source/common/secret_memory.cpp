// Secret memory: wiping, and core dumps.

#include "common/secret_memory.h"

#include <sys/prctl.h>

#include <cstring>

void vWipe(void* p, std::size_t uiLen) {
    explicit_bzero(p, uiLen);
}

void vKeepSecretsOutOfCoreDumps() {
    // Cannot fail for these arguments on Linux.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
