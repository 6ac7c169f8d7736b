// Times commands against each other: runs each of them REPETITIONS times,
// alternating (first, second, ..., first, second, ...) after one untimed
// warm-up round, and prints for each the median wall-clock time, its
// quartiles and extremes, and its peak resident memory.
//
//   velmora_bench_timer [--tree-memory] [--settle] [--empty DIR]... [--prepare COMMAND]
//                       REPETITIONS NAME PROGRAM [ARG...] --- NAME PROGRAM [ARG...] --- ...
//
// Before every run, untimed, in this order: with --empty, the files in each
// DIR are removed (so that a command that writes files there finds none, as
// on its first run); with --prepare, COMMAND is run by /bin/sh -c in the
// current directory, its output on /dev/null, and must succeed (so that
// every run starts from the same state, whatever the run before left);
// with --settle, every file system is synced (so that no run pays for
// writing back what an earlier run, or the preparation, left in memory).
// Commands run in the current directory and environment with standard input,
// output and error on /dev/null; a command that fails (non-zero status or a
// signal) stops the benchmark with status 1, since its time would mean
// nothing. One line per command on standard output, fields separated by
// tabs:
//
//   NAME  MEDIAN_S  Q1_S  Q3_S  MIN_S  MAX_S  MAXRSS_KIB
//
// MAXRSS_KIB is the largest maximum resident set size of any run (from
// wait4), that is the command's peak memory. For a command of several
// processes that is only its largest process; with --tree-memory it is
// instead the peak of the memory of the whole process tree (the command and
// every process it starts, each counted with its proportional set size, so
// that pages the processes share count once), sampled every few
// milliseconds while the command runs.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct COMMAND {
    std::string sName;
    std::vector<char*> vArgv;  // null-terminated
    std::vector<double> vSeconds;
    long lMaxRssKiB = 0;
};

bool bTreeMemory = false;
bool bSettle = false;
std::vector<std::string> vEmptyDirs;
const char* pcPrepare = nullptr;

// Runs the --prepare command through the shell, its output on /dev/null;
// false (after a message) when it could not be run or did not succeed.
bool bRunPrepare() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int iFd = 0; iFd <= 2; ++iFd)
        posix_spawn_file_actions_addopen(&actions, iFd, "/dev/null", iFd == 0 ? O_RDONLY : O_WRONLY, 0);
    char acShell[] = "/bin/sh";
    char acDashC[] = "-c";
    std::string sCommand = pcPrepare;
    char* apcArgv[] = {acShell, acDashC, sCommand.data(), nullptr};
    pid_t pid = 0;
    const int iErr = posix_spawn(&pid, acShell, &actions, nullptr, apcArgv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (iErr != 0) {
        std::fprintf(stderr, "cannot run the preparation: %s\n", std::strerror(iErr));
        return false;
    }
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return false;
        }
    }
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        std::fprintf(stderr, "the preparation failed (%s %d); run it by hand to see why: %s\n",
                     WIFEXITED(iStatus) ? "exit status" : "signal",
                     WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : WTERMSIG(iStatus), pcPrepare);
        return false;
    }
    return true;
}

// What comes before each run: the files of the --empty directories removed,
// the --prepare command run, then the file systems synced.
bool bPrepareRun() {
    for (const std::string& sDir : vEmptyDirs) {
        DIR* pDir = opendir(sDir.c_str());
        if (pDir == nullptr) {
            std::perror(sDir.c_str());
            return false;
        }
        while (const dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_type == DT_DIR) continue;
            const std::string sPath = sDir + "/" + pEntry->d_name;
            if (unlink(sPath.c_str()) != 0) {
                std::perror(sPath.c_str());
                closedir(pDir);
                return false;
            }
        }
        closedir(pDir);
    }
    if (pcPrepare != nullptr && !bRunPrepare()) return false;
    if (bSettle) sync();
    return true;
}

// The proportional set size of a process and its descendants, in KiB.
long lTreePssKiB(pid_t pid) {
    long lKiB = 0;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string sLine; std::getline(rollup, sLine);) {
        if (sLine.compare(0, 4, "Pss:") == 0) {
            lKiB = std::atol(sLine.c_str() + 4);
            break;
        }
    }
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (long lChild = 0; children >> lChild;) lKiB += lTreePssKiB(static_cast<pid_t>(lChild));
    return lKiB;
}

double dNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs the command once; false (after a message) when it could not be run
// or did not succeed.
bool bRunOnce(COMMAND& cmd, bool bRecord) {
    if (!bPrepareRun()) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int iFd = 0; iFd <= 2; ++iFd)
        posix_spawn_file_actions_addopen(&actions, iFd, "/dev/null", iFd == 0 ? O_RDONLY : O_WRONLY, 0);

    const double dStart = dNow();
    pid_t pid = 0;
    const int iErr = posix_spawnp(&pid, cmd.vArgv[0], &actions, nullptr, cmd.vArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (iErr != 0) {
        std::fprintf(stderr, "%s: cannot run %s: %s\n", cmd.sName.c_str(), cmd.vArgv[0], std::strerror(iErr));
        return false;
    }
    std::atomic<bool> bDone{false};
    long lTreePeakKiB = 0;
    std::thread sampler;
    if (bTreeMemory) {
        sampler = std::thread([&] {
            while (!bDone.load()) {
                lTreePeakKiB = std::max(lTreePeakKiB, lTreePssKiB(pid));
                const timespec ts{0, 3 * 1000 * 1000};
                nanosleep(&ts, nullptr);
            }
        });
    }
    int iStatus = 0;
    rusage ru{};
    bool bWaited = true;
    while (wait4(pid, &iStatus, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            bWaited = false;
            break;
        }
    }
    const double dSeconds = dNow() - dStart;
    if (bTreeMemory) {
        bDone = true;
        sampler.join();
        ru.ru_maxrss = lTreePeakKiB;
    }
    if (!bWaited) return false;
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        std::fprintf(stderr, "%s: the command failed (%s %d); run it by hand to see why\n",
                     cmd.sName.c_str(), WIFEXITED(iStatus) ? "exit status" : "signal",
                     WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : WTERMSIG(iStatus));
        return false;
    }
    if (bRecord) {
        cmd.vSeconds.push_back(dSeconds);
        cmd.lMaxRssKiB = std::max(cmd.lMaxRssKiB, ru.ru_maxrss);
    }
    return true;
}

// The q-quantile of sorted values, interpolated between neighbours.
double dQuantile(const std::vector<double>& v, double q) {
    const double dPos = q * static_cast<double>(v.size() - 1);
    const std::size_t i = static_cast<std::size_t>(dPos);
    if (i + 1 >= v.size()) return v.back();
    return v[i] + (v[i + 1] - v[i]) * (dPos - static_cast<double>(i));
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* pcProgram = argv[0];
    for (;;) {
        if (argc > 1 && std::strcmp(argv[1], "--tree-memory") == 0) {
            bTreeMemory = true;
        } else if (argc > 1 && std::strcmp(argv[1], "--settle") == 0) {
            bSettle = true;
        } else if (argc > 2 && std::strcmp(argv[1], "--empty") == 0) {
            vEmptyDirs.push_back(argv[2]);
            --argc;
            ++argv;
        } else if (argc > 2 && std::strcmp(argv[1], "--prepare") == 0) {
            pcPrepare = argv[2];
            --argc;
            ++argv;
        } else {
            break;
        }
        --argc;
        ++argv;
    }
    argv[0] = const_cast<char*>(pcProgram);
    if (argc < 4) {
        std::fprintf(stderr,
                     "Usage: %s [--tree-memory] [--settle] [--empty DIR]... [--prepare COMMAND] REPETITIONS "
                     "NAME PROGRAM [ARG...] [--- NAME PROGRAM [ARG...]]...\n",
                     argv[0]);
        return 2;
    }
    const int iReps = std::atoi(argv[1]);
    if (iReps < 1) {
        std::fprintf(stderr, "%s: REPETITIONS must be at least 1\n", argv[0]);
        return 2;
    }

    std::vector<COMMAND> vCommands;
    for (int i = 2; i < argc;) {
        COMMAND cmd;
        cmd.sName = argv[i++];
        while (i < argc && std::strcmp(argv[i], "---") != 0) cmd.vArgv.push_back(argv[i++]);
        ++i;  // the separator
        if (cmd.vArgv.empty()) {
            std::fprintf(stderr, "%s: %s has no program\n", argv[0], cmd.sName.c_str());
            return 2;
        }
        cmd.vArgv.push_back(nullptr);
        vCommands.push_back(std::move(cmd));
    }

    for (int iRound = -1; iRound < iReps; ++iRound) {
        for (COMMAND& cmd : vCommands) {
            if (!bRunOnce(cmd, iRound >= 0)) return 1;
        }
    }

    for (COMMAND& cmd : vCommands) {
        std::vector<double>& v = cmd.vSeconds;
        std::sort(v.begin(), v.end());
        std::printf("%s\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%ld\n", cmd.sName.c_str(), dQuantile(v, 0.5),
                    dQuantile(v, 0.25), dQuantile(v, 0.75), v.front(), v.back(), cmd.lMaxRssKiB);
    }
    return 0;
}
