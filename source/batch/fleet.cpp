// The parent's fleet loop.

#include "batch/fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <libxml/parser.h>

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_LEAK_CHECK 1
#endif
#endif
#ifdef VELMORA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "batch/messages.h"
#include "batch/orphans.h"
#include "batch/progress.h"
#include "batch/signals.h"
#include "batch/worker.h"
#include "common/descriptors.h"

namespace {

// A worker is handed a run of rows when it has at most one run left to
// make, so that it never waits for the parent between runs (a loaded
// machine would make each wait long). Runs are long enough to keep the
// messages few and short enough that each worker gets many of them.
constexpr std::size_t MAX_RUN = 32;

std::size_t uiRunLength(std::size_t uiRows, int iJobs) {
    return std::max<std::size_t>(1, std::min(MAX_RUN, uiRows / (16 * static_cast<std::size_t>(iJobs))));
}

// Calls fn with each chunk of a row's captured output, in order, until it
// returns false: whether every chunk was seen.
template <class FN>
bool bEachChunk(const std::string& s, FN fn) {
    OUTPUT_CHUNK stChunk;
    for (std::size_t uiAt = 0, uiUsed = 0;
         (uiUsed = uiDecodeOutputChunk(s.data() + uiAt, s.size() - uiAt, &stChunk)) != 0; uiAt += uiUsed) {
        if (!fn(stChunk)) return false;
    }
    return true;
}

struct WORKER {
    pid_t pid = -1;
    int iChannel = -1;
    std::deque<std::size_t> dRows;  // rows handed to it and not yet answered, in order
    std::string sInbox;
};

struct ROW_RESULT {
    ROW_OUTCOME eOutcome = ROW_OUTCOME::FAILED;
    std::string sOutput;  // chunks as captured
};

// The end of a worker's process, once its loop is over: what the process
// holds is released (the key schedule wiped) and it ends with iStatus,
// without returning into the parent's loop it was forked from.
[[noreturn]] void vExitWorkerProcess(BATCH_RUN* pstRun, int iStatus) {
    vReleaseRun(pstRun);
    xmlCleanupParser();
    std::fflush(nullptr);
#ifdef VELMORA_LEAK_CHECK
    // _exit skips the leak check a sanitized build makes at exit.
    __lsan_do_leak_check();
#endif
    _exit(iStatus);
}

class Fleet {
public:
    Fleet(BATCH_RUN* pstRun, bool bProgress, FLEET_OUTCOMES* pstOutcomes)
        : m_pstRun(pstRun), m_bProgress(bProgress), m_pstOutcomes(pstOutcomes), m_stProgress(pstRun->sink(), bProgress) {
        // The signal mask while waiting: the stop signals let through.
        sigprocmask(SIG_SETMASK, nullptr, &m_setUnblocked);
        vLetStopSignalsThrough(&m_setUnblocked);
        if (uiTemplatesInUse(*pstRun) > 1) m_vTemplateCounts.resize(pstRun->vTemplates.size());
    }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Runs every row of the run's slice: the run's exit status (0 every row
    // made, 1 otherwise, 128 + N when signal N stopped it). The workers
    // never return here (see bStartWorker).
    int iRun() {
        const std::size_t uiRows = m_pstRun->uiEndRow;
        const std::size_t uiSliceRows = uiRows - m_pstRun->uiFirstRow;
        m_uiNext = m_uiPrinted = m_pstRun->uiFirstRow;
        if (m_pstOutcomes != nullptr) {
            m_pstOutcomes->veOutcomes.assign(uiSliceRows, ROW_OUTCOME::NOT_DONE);
            m_pstOutcomes->mMessages.clear();
        }
        const int iJobs =
            static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(m_pstRun->stOptions.iJobs), uiSliceRows));
        m_stProgress.vStart();
        for (int i = 0; i < iJobs; ++i) bStartWorker();
        if (m_vWorkers.empty() && uiSliceRows > 0) {
            m_pstRun->sink().vErr("Couldn't start a worker process: %s\n", std::strerror(m_iForkErr));
            return 1;
        }
        // Results wait to be printed in table order; rows are handed out at
        // most this far ahead of the next row to print, so the waiting
        // results stay few, whatever the table's size.
        // (A slice without rows has no worker: the loop below ends at once.)
        const int iRunJobs = std::max(iJobs, 1);
        const std::size_t uiRun = uiRunLength(uiSliceRows, iRunJobs);
        const std::size_t uiWindow = 3 * uiRun * static_cast<std::size_t>(iRunJobs) + 4;

        while (m_uiPrinted < uiRows) {
            if (iStopSignal != 0) m_bStopping = true;
            if (!m_bStopping) vHandOutRows(uiRows, uiRun, uiWindow);
            vPrintReadyRows();
            m_stProgress.vDraw(false, m_stCounts, uiSliceRows);
            if (m_uiPrinted >= uiRows) break;
            bool bBusy = false;
            for (const WORKER& stWorker : m_vWorkers) bBusy = bBusy || !stWorker.dRows.empty();
            if (!bBusy && (m_bStopping || m_vWorkers.empty())) break;
            if (!bBusy) continue;
            vWaitForResults();
        }
        vPrintReadyRows();
        m_stProgress.vDraw(true, m_stCounts, uiSliceRows);
        return iFinish(uiSliceRows);
    }

private:
    BATCH_RUN* m_pstRun;
    bool m_bProgress;
    FLEET_OUTCOMES* m_pstOutcomes;  // where each row's outcome goes, when asked for
    sigset_t m_setUnblocked;
    std::vector<WORKER> m_vWorkers;
    std::map<std::size_t, ROW_RESULT> m_mDone;  // finished rows not yet printed
    std::deque<std::size_t> m_dRedo;             // rows to hand out again (their worker ended)
    std::size_t m_uiNext = 0;      // the next row to hand out
    std::size_t m_uiPrinted = 0;   // rows done up to here (a prefix of the slice)
    OUTCOME_COUNTS m_stCounts;     // the rows done, by outcome
    // And by template, when rows are made from several (empty otherwise).
    std::vector<OUTCOME_COUNTS> m_vTemplateCounts;
    bool m_bStopping = false;
    bool m_bWorkerTrouble = false;
    int m_iForkErr = 0;
    bool m_bStdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
    PROGRESS_LINE m_stProgress;

    // Hands each worker runs of rows until it has more than one run to make
    // (rows to do again first, alone). A worker found gone is replaced, and
    // the handing out ends for this turn.
    void vHandOutRows(std::size_t uiRows, std::size_t uiRun, std::size_t uiWindow) {
        for (std::size_t i = 0; i < m_vWorkers.size(); ++i) {
            WORKER& stWorker = m_vWorkers[i];
            while (stWorker.dRows.size() <= uiRun) {
                RUN_REQUEST stRequest;
                if (!m_dRedo.empty()) {
                    stRequest.uiFirst = m_dRedo.front();
                    stRequest.uiCount = 1;
                } else if (m_uiNext < uiRows && m_uiNext < m_uiPrinted + uiWindow) {
                    stRequest.uiFirst = m_uiNext;
                    stRequest.uiCount = std::min({uiRun, uiRows - m_uiNext, m_uiPrinted + uiWindow - m_uiNext});
                } else {
                    break;
                }
                std::string sRequest;
                vAppendRunRequest(&sRequest, stRequest);
                if (!bSendAll(stWorker.iChannel, sRequest.data(), sRequest.size())) {
                    // It has ended: another takes its place.
                    vWorkerEnded(i);
                    bStartWorker();
                    return;
                }
                if (!m_dRedo.empty())
                    m_dRedo.pop_front();
                else
                    m_uiNext += stRequest.uiCount;
                for (std::uint64_t uiRow = stRequest.uiFirst; uiRow < stRequest.uiFirst + stRequest.uiCount; ++uiRow)
                    stWorker.dRows.push_back(static_cast<std::size_t>(uiRow));
            }
        }
    }

    // Forks a worker with a channel of its own. The new process runs the
    // worker and ends there; it never returns from this. False in the parent
    // when no worker could be started (the error in m_iForkErr).
    bool bStartWorker() {
        int aiFd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiFd) != 0) {
            m_iForkErr = errno;
            return false;
        }
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            m_iForkErr = errno;
            close(aiFd[0]);
            close(aiFd[1]);
            return false;
        }
        if (pid == 0) {
            // Only its own channel stays open, so that every other worker
            // sees the parent's end of its channel close when the parent
            // closes it or ends.
            close(aiFd[0]);
            for (WORKER& stWorker : m_vWorkers) close(stWorker.iChannel);
            // Nor anything else but the standard descriptors, the output
            // directories' handles and their locks: not the report, which
            // the parent writes at the end.
            std::vector<int> viKeep = m_pstRun->stPlaces.viDirFds;
            viKeep.insert(viKeep.end(), m_pstRun->stPlaces.viLockFds.begin(), m_pstRun->stPlaces.viLockFds.end());
            viKeep.push_back(aiFd[1]);
            vCloseDescriptorsExcept(viKeep);
            m_vWorkers.clear();
            m_mDone.clear();
            m_dRedo.clear();
            if (m_pstOutcomes != nullptr) {
                m_pstOutcomes->veOutcomes.clear();
                m_pstOutcomes->veOutcomes.shrink_to_fit();
                m_pstOutcomes->mMessages.clear();
            }
            vIgnoreStopSignals();
            const int iStatus = iWorkerMain(*m_pstRun, aiFd[1]);
            close(aiFd[1]);
            vExitWorkerProcess(m_pstRun, iStatus);
        }
        close(aiFd[1]);
        fcntl(aiFd[0], F_SETFL, fcntl(aiFd[0], F_GETFL) | O_NONBLOCK);
        WORKER stWorker;
        stWorker.pid = pid;
        stWorker.iChannel = aiFd[0];
        m_vWorkers.push_back(std::move(stWorker));
        return true;
    }

    // Waits for results (or a signal, or the progress line's next redraw)
    // and takes them in. A worker that ended is replaced while rows are
    // left.
    void vWaitForResults() {
        std::vector<pollfd> vPoll;
        for (const WORKER& stWorker : m_vWorkers) vPoll.push_back(pollfd{stWorker.iChannel, POLLIN, 0});
        timespec tsWait{0, 200 * 1000 * 1000};
        const int iReady = ppoll(vPoll.data(), vPoll.size(), m_bProgress ? &tsWait : nullptr, &m_setUnblocked);
        if (iReady <= 0) return;
        std::vector<std::size_t> vGone;
        for (std::size_t i = 0; i < vPoll.size(); ++i) {
            if (vPoll[i].revents == 0) continue;
            if (!bReceive(&m_vWorkers[i])) vGone.push_back(i);
        }
        for (auto it = vGone.rbegin(); it != vGone.rend(); ++it) {
            vWorkerEnded(*it);
            if (!m_bStopping && m_uiNext < m_pstRun->uiEndRow) {
                bStartWorker();
            }
        }
    }

    // Reads what the worker sent; false when its channel closed.
    bool bReceive(WORKER* pstWorker) {
        char acBuf[64 * 1024];
        for (;;) {
            const ssize_t iGot = recv(pstWorker->iChannel, acBuf, sizeof acBuf, 0);
            if (iGot > 0) {
                pstWorker->sInbox.append(acBuf, static_cast<std::size_t>(iGot));
                if (static_cast<std::size_t>(iGot) < sizeof acBuf) break;  // all there is for now
                continue;
            }
            if (iGot < 0 && errno == EINTR) continue;
            if (iGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            vTakeResults(pstWorker);
            return false;
        }
        vTakeResults(pstWorker);
        return true;
    }

    void vTakeResults(WORKER* pstWorker) {
        std::string& sIn = pstWorker->sInbox;
        std::size_t uiAt = 0;
        ROW_RESULT_FRAME stFrame;
        for (std::size_t uiUsed = 0;
             (uiUsed = uiDecodeRowResult(sIn.data() + uiAt, sIn.size() - uiAt, &stFrame)) != 0; uiAt += uiUsed) {
            if (!pstWorker->dRows.empty() && stFrame.uiRow == pstWorker->dRows.front()) {
                ROW_RESULT& stResult = m_mDone[stFrame.uiRow];
                stResult.eOutcome = stFrame.eOutcome;
                stResult.sOutput.assign(stFrame.pcOutput, stFrame.uiOutputLen);
                pstWorker->dRows.pop_front();
            }
        }
        sIn.erase(0, uiAt);
    }

    // A worker's channel closed: it ended. The first row it had not answered
    // fails (it may have been working on it); its other rows go to another
    // worker (one it had made but not yet reported is simply made again).
    void vWorkerEnded(std::size_t uiIndex) {
        WORKER stWorker = std::move(m_vWorkers[uiIndex]);
        m_vWorkers.erase(m_vWorkers.begin() + static_cast<long>(uiIndex));
        close(stWorker.iChannel);
        const std::string sHow = sReap(stWorker.pid);
        if (!stWorker.dRows.empty()) {
            m_dRedo.insert(m_dRedo.end(), stWorker.dRows.begin() + 1, stWorker.dRows.end());
            std::sort(m_dRedo.begin(), m_dRedo.end());
            ROW_RESULT& stResult = m_mDone[stWorker.dRows.front()];
            stResult.eOutcome = ROW_OUTCOME::FAILED;
            const std::string sLine = "The worker process for this row ended unexpectedly (" + sHow + ")\n";
            vAppendOutputChunk(&stResult.sOutput, 2, sLine.data(), sLine.size());
        }
    }

    // Waits for the worker; a description of how it ended when that was not
    // a normal end, which makes the run fail.
    std::string sReap(pid_t pid) {
        int iStatus = 0;
        while (waitpid(pid, &iStatus, 0) < 0) {
            if (errno != EINTR) return "not seen";
        }
        if (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) return "exit status 0";
        m_bWorkerTrouble = true;
        char ac[64];
        if (WIFSIGNALED(iStatus))
            std::snprintf(ac, sizeof ac, "signal %d", WTERMSIG(iStatus));
        else
            std::snprintf(ac, sizeof ac, "exit status %d", WEXITSTATUS(iStatus));
        return ac;
    }

    // Whether the row's messages are printed: every row's with -verbose;
    // otherwise those of a row that failed or printed on standard error (a
    // warning), and in a dry run those of a row that would be written.
    bool bShown(const ROW_RESULT& stResult) const {
        if (m_pstRun->stOptions.bVerbose || !bOutcomeMade(stResult.eOutcome)) return true;
        if (m_pstRun->stOptions.bDryRun && stResult.eOutcome != ROW_OUTCOME::UNCHANGED) return true;
        return !bEachChunk(stResult.sOutput, [](const OUTPUT_CHUNK& stChunk) { return stChunk.iStream != 2; });
    }

    // Whether the row has -diff lines, which are printed whether its
    // messages are shown or not.
    static bool bHasDiff(const ROW_RESULT& stResult) {
        return !bEachChunk(stResult.sOutput, [](const OUTPUT_CHUNK& stChunk) { return stChunk.iStream != DIFF_STREAM; });
    }

    // Prints the row's output under its header (once on each stream): all
    // of it, or with bDiffOnly only its -diff lines.
    void vPrintRow(std::size_t uiRow, const ROW_RESULT& stResult, bool bDiffOnly = false) {
        const DEVICE_TABLE& stRows = m_pstRun->stRows;
        char acHeader[64];
        std::snprintf(acHeader, sizeof acHeader, "Table line %ld, output file '", stRows.vLines[uiRow]);
        const std::string sHeader = std::string(acHeader) + pcRowOutput(*m_pstRun, uiRow) + "':\n";
        bool abHeaderShown[3] = {false, false, false};
        MESSAGE_SINK& sink = m_pstRun->sink();
        // A row that failed prints only on standard error: the lines of the
        // stages it passed ("successfully validated") would read as success.
        const bool bFailed = !bOutcomeMade(stResult.eOutcome);
        bEachChunk(stResult.sOutput, [&](const OUTPUT_CHUNK& stChunk) {
            if (bDiffOnly && stChunk.iStream != DIFF_STREAM) return true;
            if (bFailed && stChunk.iStream == 1) return true;
            const int iStream = stChunk.iStream == 2 ? 2 : 1;  // -diff lines go to standard output
            const MESSAGE_STREAM eStream = iStream == 1 ? MESSAGE_STREAM::OUT : MESSAGE_STREAM::ERR;
            if (!abHeaderShown[iStream]) {
                sink.vText(eStream, sHeader.data(), sHeader.size());
                abHeaderShown[iStream] = true;
            }
            sink.vText(eStream, stChunk.pcText, stChunk.uiLen);
            sink.vFlush(eStream);
            return true;
        });
        if (!bDiffOnly && bFailed && !abHeaderShown[2]) {
            sink.vText(MESSAGE_STREAM::ERR, sHeader.data(), sHeader.size());
            sink.vFlush(MESSAGE_STREAM::ERR);
        }
    }

    // True when the row prints something to the terminal that shows the
    // progress line.
    bool bReachesTerminal(const ROW_RESULT& stResult) const {
        if (!bOutcomeMade(stResult.eOutcome)) return true;
        return !bEachChunk(stResult.sOutput, [this](const OUTPUT_CHUNK& stChunk) {
            return stChunk.iStream != 2 && !m_bStdoutIsTerminal;
        });
    }

    // The row is done: its messages printed where they are shown, and its
    // outcome counted (and kept for the report).
    void vRowDone(std::size_t uiRow, const ROW_RESULT& stResult) {
        if (bShown(stResult)) {
            if (bReachesTerminal(stResult)) m_stProgress.vClear();
            vPrintRow(uiRow, stResult);
        } else if (bHasDiff(stResult)) {
            if (bReachesTerminal(stResult)) m_stProgress.vClear();
            vPrintRow(uiRow, stResult, true);
        }
        m_stCounts.vAdd(stResult.eOutcome);
        if (!m_vTemplateCounts.empty()) m_vTemplateCounts[uiRowTemplate(*m_pstRun, uiRow)].vAdd(stResult.eOutcome);
        if (m_pstOutcomes == nullptr) return;
        m_pstOutcomes->veOutcomes[uiRow - m_pstRun->uiFirstRow] = stResult.eOutcome;
        if (bOutcomeMade(stResult.eOutcome)) return;
        // What the row printed on standard error, its lines joined by "\n"
        // so that the report keeps one line per row.
        std::string sText;
        bEachChunk(stResult.sOutput, [&sText](const OUTPUT_CHUNK& stChunk) {
            if (stChunk.iStream == 2) sText.append(stChunk.pcText, stChunk.uiLen);
            return true;
        });
        while (!sText.empty() && sText.back() == '\n') sText.pop_back();
        std::string sJoined;
        sJoined.reserve(sText.size());
        for (const char c : sText) {
            if (c == '\n')
                sJoined += "\\n";
            else
                sJoined += c;
        }
        m_pstOutcomes->mMessages[uiRow] = std::move(sJoined);
    }

    void vPrintReadyRows() {
        for (auto it = m_mDone.find(m_uiPrinted); it != m_mDone.end(); it = m_mDone.find(m_uiPrinted)) {
            vRowDone(m_uiPrinted, it->second);
            m_mDone.erase(it);
            ++m_uiPrinted;
        }
        if (m_uiPrinted < m_pstRun->uiEndRow) m_stProgress.vRestore();
    }

    // With several templates, after the summary line: a line for each,
    // its rows by outcome.
    void vPrintTemplateCounts(MESSAGE_STREAM eStream) {
        for (std::size_t uiT = 0; uiT < m_vTemplateCounts.size(); ++uiT) {
            const RUN_TEMPLATE& stTemplate = m_pstRun->vTemplates[uiT];
            if (!stTemplate.bInUse) continue;
            const OUTCOME_COUNTS& st = m_vTemplateCounts[uiT];
            m_pstRun->sink().vPrint(eStream, "  template '%s': %zu (new: %zu, changed: %zu, unchanged: %zu), %s: %zu\n",
                                    stTemplate.sName.c_str(), st.uiMade(), st.uiNew, st.uiChanged, st.uiUnchanged,
                                    m_pstRun->stOptions.bDryRun ? "would fail" : "failed", st.uiFailed);
        }
    }

    int iFinish(std::size_t uiSliceRows) {
        for (WORKER& stWorker : m_vWorkers) close(stWorker.iChannel);
        for (WORKER& stWorker : m_vWorkers) {
            const std::string sHow = sReap(stWorker.pid);
            if (sHow != "exit status 0")
                m_pstRun->sink().vErr("A worker process ended unexpectedly (%s)\n", sHow.c_str());
        }
        m_vWorkers.clear();
        // After a stop, rows done behind one that was not are printed too.
        for (const auto& stDone : m_mDone) vRowDone(stDone.first, stDone.second);
        m_mDone.clear();
        const std::size_t uiNotDone = uiSliceRows - m_stCounts.uiDone();
        std::vector<std::string> vsOrphanMessages;
        const bool bOrphansSettled = bSettleOrphans(*m_pstRun, uiNotDone == 0, &vsOrphanMessages);
        if (m_pstOutcomes != nullptr) m_pstOutcomes->vsOrphanMessages = std::move(vsOrphanMessages);
        const bool bAllMade = m_stCounts.uiFailed == 0 && uiNotDone == 0 && bOrphansSettled;
        // -s keeps a run quiet only when every row made its profile.
        if (!m_pstRun->stOptions.bSilent || !bAllMade) {
            MESSAGE_SINK& sink = m_pstRun->sink();
            const MESSAGE_STREAM eStream = bAllMade ? MESSAGE_STREAM::OUT : MESSAGE_STREAM::ERR;
            if (m_pstRun->stOptions.bDryRun)
                sink.vPrint(eStream,
                             "Dry run, nothing was written. Profiles that would be generated: %zu (new: %zu, changed: "
                             "%zu, unchanged: %zu), rows that would fail: %zu",
                             m_stCounts.uiMade(), m_stCounts.uiNew, m_stCounts.uiChanged, m_stCounts.uiUnchanged,
                             m_stCounts.uiFailed);
            else
                sink.vPrint(eStream, "Profiles generated: %zu (new: %zu, changed: %zu, unchanged: %zu), rows failed: %zu",
                             m_stCounts.uiMade(), m_stCounts.uiNew, m_stCounts.uiChanged, m_stCounts.uiUnchanged,
                             m_stCounts.uiFailed);
            // Only a run that found some says so: other runs' summaries stay
            // as they were.
            if (!m_pstRun->vOrphans.empty()) sink.vPrint(eStream, ", orphans: %zu", m_pstRun->vOrphans.size());
            if (uiNotDone > 0)
                sink.vPrint(eStream, ", rows not done: %zu (stopped by %s)", uiNotDone,
                             iStopSignal != 0 ? pcStopSignalName(iStopSignal) : "an error");
            sink.vText(eStream, "\n");
            vPrintTemplateCounts(eStream);
        }
        // Rows left not done by a stop signal: 128 + its number, as a shell
        // tells of a program the signal ended, whatever else happened.
        if (uiNotDone > 0 && iStopSignal != 0) return 128 + iStopSignal;
        return bAllMade && !m_bWorkerTrouble ? 0 : 1;
    }
};

}  // namespace

int iRunFleet(BATCH_RUN* pstRun, bool bProgress, FLEET_OUTCOMES* pstOutcomes) {
    Fleet fleet(pstRun, bProgress, pstOutcomes);
    return fleet.iRun();
}
