// The file system's share of a fleet: writes COUNT files of SIZE bytes,
// DIR/phone0.bin to DIR/phone<COUNT-1>.bin, the way velmora_profile_batch
// writes its profiles and nothing else: a path that exists already is
// replaced by a new file of its own name beside it, renamed over it once
// written; a path that does not exist yet gets an unnamed file, linked in
// once written. bench/run.sh times it beside the batch, so that the table
// shows what writing the files costs whatever makes them.
//
//   velmora_bench_files DIR COUNT SIZE

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool bWriteAll(int iFd, const std::string& s) {
    return write(iFd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

bool bPutFile(const std::string& sDir, const std::string& sPath, const std::string& sContent) {
    struct stat st {};
    if (lstat(sPath.c_str(), &st) != 0) {
        const int iFd = open(sDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (iFd < 0) return false;
        const std::string sFd = "/proc/self/fd/" + std::to_string(iFd);
        const bool bOk = bWriteAll(iFd, sContent) &&
                         linkat(AT_FDCWD, sFd.c_str(), AT_FDCWD, sPath.c_str(), AT_SYMLINK_FOLLOW) == 0;
        return close(iFd) == 0 && bOk;
    }
    const std::string sTemp = sDir + "/.tmp-" + std::to_string(getpid());
    const int iFd = open(sTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (iFd < 0) return false;
    const bool bOk = bWriteAll(iFd, sContent);
    return close(iFd) == 0 && bOk && rename(sTemp.c_str(), sPath.c_str()) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s DIR COUNT SIZE\n", argv[0]);
        return 2;
    }
    const std::string sDir = argv[1];
    const long iCount = std::atol(argv[2]);
    const std::string sContent(static_cast<std::size_t>(std::atol(argv[3])), 'x');
    for (long i = 0; i < iCount; ++i) {
        const std::string sPath = sDir + "/phone" + std::to_string(i) + ".bin";
        if (!bPutFile(sDir, sPath, sContent)) {
            std::perror(sPath.c_str());
            return 1;
        }
    }
    return 0;
}
