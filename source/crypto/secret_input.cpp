// Key files and password files, opened strictly.

#include "crypto/secret_input.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "common/named_input.h"

namespace {

// True when the open FIFO is a pipe (made by pipe(2), as a pipeline or a
// process substitution makes them) rather than a FIFO on disk.
bool bIsPipe(int iFd) {
    struct statfs stFs {};
    return fstatfs(iFd, &stFs) == 0 && stFs.f_type == PIPEFS_MAGIC;
}

const char* pcRefusal(int iFd, const struct stat& st) {
    if (bIsOnSystemFs(iFd)) return "nothing on the proc or sys file systems is read";
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
    if (S_ISFIFO(st.st_mode)) return bIsPipe(iFd) ? nullptr : "a FIFO is not read (give the file itself, or a pipe)";
    return "only a regular file or a pipe is read";
}

}  // namespace

int iOpenSecretInput(const char* pcPath, const char** ppcWhy) {
    *ppcWhy = nullptr;
    const int iFd = ::open(pcPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0) return -1;
    struct stat st {};
    if (fstat(iFd, &st) != 0) {
        ::close(iFd);
        return -1;
    }
    *ppcWhy = pcRefusal(iFd, st);
    if (*ppcWhy != nullptr) {
        ::close(iFd);
        return -1;
    }
    const int iFlags = fcntl(iFd, F_GETFL);
    if (iFlags >= 0) fcntl(iFd, F_SETFL, iFlags & ~O_NONBLOCK);
    return iFd;
}

unsigned iExposedModeBits(SECRET_FILE eKind, unsigned iMode) {
    const unsigned iBits = eKind == SECRET_FILE::KEY ? (S_IWGRP | S_IWOTH) : (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    return iMode & iBits;
}

void vWarnIfExposed(MESSAGE_SINK& sink, int iFd, SECRET_FILE eKind, const char* pcWhat) {
    struct stat st {};
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (iExposedModeBits(eKind, st.st_mode) == 0) return;
    // Once per file in a run, whichever path led to it.
    static std::set<std::pair<dev_t, ino_t>> s_setWarned;
    if (!s_setWarned.insert({st.st_dev, st.st_ino}).second) return;
    sink.vErr("Warning: %s can be %s by other users (mode %04o)\n", pcWhat,
              eKind == SECRET_FILE::KEY ? "written" : "read or written", static_cast<unsigned>(st.st_mode & 07777));
}
