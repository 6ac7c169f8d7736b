// The progress line.

#include "batch/progress.h"

#include <time.h>

#include <cstdio>

namespace {

// The monotonic clock keeps elapsed times right even if the wall clock is set during a run.
double dNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and 3725.2 gives "1:02:05".
std::string sDuration(double dSeconds) {
    const long iSec = static_cast<long>(dSeconds + 0.5);
    char ac[32];
    if (iSec >= 3600)
        std::snprintf(ac, sizeof ac, "%ld:%02ld:%02ld", iSec / 3600, iSec / 60 % 60, iSec % 60);
    else
        std::snprintf(ac, sizeof ac, "%ld:%02ld", iSec / 60, iSec % 60);
    return ac;
}

}  // namespace

void PROGRESS_LINE::vStart() {
    m_dStart = dNow();
}

// Leaves m_sProgress as it is, so that vRestore can print the same text again.
void PROGRESS_LINE::vClear() {
    if (m_bProgressShown) {
        m_sink.vText(MESSAGE_STREAM::ERR, "\r\033[K");
        m_sink.vFlush(MESSAGE_STREAM::ERR);
        m_bProgressShown = false;
    }
}

void PROGRESS_LINE::vRestore() {
    if (m_bProgress && !m_bProgressShown && !m_sProgress.empty()) {
        m_sink.vText(MESSAGE_STREAM::ERR, m_sProgress.data(), m_sProgress.size());
        m_sink.vFlush(MESSAGE_STREAM::ERR);
        m_bProgressShown = true;
    }
}

void PROGRESS_LINE::vDraw(bool bFinal, const OUTCOME_COUNTS& stCounts, std::size_t uiRows) {
    if (!m_bProgress) return;
    if (bFinal) {
        vClear();
        return;
    }
    const double dNowS = dNow();
    // The initial -1 lets the first call draw at once.
    if (m_dLastDraw >= 0 && dNowS - m_dLastDraw < 0.2) return;
    m_dLastDraw = dNowS;
    const std::size_t uiPrinted = stCounts.uiDone();
    const double dElapsed = dNowS - m_dStart;
    const double dRate = dElapsed > 0 ? static_cast<double>(uiPrinted) / dElapsed : 0;
    std::string sLeft = "--:--";
    // With 200 of 1000 rows done in 10 s, the rate is 20/s and 800 / 20 gives "0:40". uiPrinted
    // must not exceed uiRows, as the difference is unsigned.
    if (dRate > 0) sLeft = sDuration(static_cast<double>(uiRows - uiPrinted) / dRate);
    char acLine[256];
    std::snprintf(acLine, sizeof acLine, "%zu/%zu phones (new %zu, changed %zu, unchanged %zu, failed %zu), %.0f/s, %s left",
                  uiPrinted, uiRows, stCounts.uiNew, stCounts.uiChanged, stCounts.uiUnchanged, stCounts.uiFailed,
                  dRate, sLeft.c_str());
    m_sProgress = std::string("\r\033[K") + acLine;
    // Makes vRestore print even while an older line is shown; the erase sequence opening the text
    // removes that one.
    m_bProgressShown = false;
    vRestore();
}
