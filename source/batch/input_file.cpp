// The inputs named on the command line.

#include "batch/input_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "xml/entity_loader.h"
#include "common/owned.h"

INPUT_READ eReadOpenInput(MESSAGE_SINK& sink, int iFd, const char* pcPath, std::size_t uiMax, std::string* psContent) {
    psContent->clear();
    // The secrets and the kernel's files (the environment may hold the
    // password) are never read as a template or a table: their bytes would
    // reach the messages.
    if (!bMayReadNamedInput(iFd, pcPath)) return INPUT_READ::FAILED;
    struct stat st {};
    if (fstat(iFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        psContent->reserve(std::min(static_cast<std::size_t>(st.st_size), uiMax) + 1);
    // Never more than the limit and one byte: that byte tells that there is
    // more. The string grows at most to that size.
    const std::size_t uiWanted = uiMax < std::string::npos - 1 ? uiMax + 1 : uiMax;
    char acChunk[64 * 1024];
    while (psContent->size() < uiWanted) {
        const std::size_t uiAsk = std::min(sizeof acChunk, uiWanted - psContent->size());
        const ssize_t iRead = read(iFd, acChunk, uiAsk);
        if (iRead < 0 && errno == EINTR) continue;
        if (iRead < 0) {
            sink.vErr("Couldn't read file '%s': %s\n", pcPath, std::strerror(errno));
            return INPUT_READ::FAILED;
        }
        const std::size_t uiRead = static_cast<std::size_t>(iRead);
        if (psContent->size() + uiRead > psContent->capacity())
            psContent->reserve(std::min(std::max(psContent->capacity() * 2, psContent->size() + uiRead), uiWanted));
        psContent->append(acChunk, uiRead);
        if (uiRead == 0) break;
    }
    return psContent->size() > uiMax ? INPUT_READ::TOO_LARGE : INPUT_READ::OK;
}

INPUT_READ eReadInputFile(MESSAGE_SINK& sink, const char* pcPath, std::size_t uiMax, std::string* psContent,
                          struct stat* pstOpened) {
    psContent->clear();
    const FilePtr fp(std::fopen(pcPath, "rb"));
    if (!fp) {
        sink.vErr("Couldn't open file '%s'\n", pcPath);
        return INPUT_READ::FAILED;
    }
    if (pstOpened != nullptr && fstat(fileno(fp.get()), pstOpened) != 0) *pstOpened = {};
    return eReadOpenInput(sink, fileno(fp.get()), pcPath, uiMax, psContent);
}
