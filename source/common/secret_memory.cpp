// Secret memory: wiping, and core dumps.

#include "common/secret_memory.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstring>

void vWipe(void* p, std::size_t uiLen) {
    explicit_bzero(p, uiLen);
}

void vKeepSecretsOutOfCoreDumps() {
    // Cannot fail for these arguments on Linux. The core size limit of 0
    // also holds where the dumpable flag is set again (a set-id program
    // the process runs) and for children, which inherit it.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit stNoCore = {0, 0};
    setrlimit(RLIMIT_CORE, &stNoCore);
}
