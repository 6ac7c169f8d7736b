// The progress line the parent shows on a terminal while a fleet is made:
// "<printed>/<rows> phones (new N, changed N, unchanged N, failed N),
// <rate>/s, <time> left", drawn at most five times
// a second and cleared whenever rows are printed above it.
#ifndef VELMORA_BATCH_PROGRESS_H
#define VELMORA_BATCH_PROGRESS_H

#include <cstddef>
#include <string>

#include "common/message_sink.h"

#include "batch/messages.h"

// The rows printed so far, by outcome.
struct OUTCOME_COUNTS {
    std::size_t uiNew = 0;
    std::size_t uiChanged = 0;
    std::size_t uiUnchanged = 0;
    std::size_t uiFailed = 0;

    void vAdd(ROW_OUTCOME e) {
        switch (e) {
            case ROW_OUTCOME::NEW: ++uiNew; break;
            case ROW_OUTCOME::CHANGED: ++uiChanged; break;
            case ROW_OUTCOME::UNCHANGED: ++uiUnchanged; break;
            case ROW_OUTCOME::FAILED:
            case ROW_OUTCOME::NOT_DONE: ++uiFailed; break;
        }
    }
    std::size_t uiMade() const { return uiNew + uiChanged + uiUnchanged; }
    std::size_t uiDone() const { return uiMade() + uiFailed; }
};

class PROGRESS_LINE {
public:
    // bShown: the line is shown at all (stderr is a terminal, not -s); it
    // goes to the sink's standard error.
    PROGRESS_LINE(MESSAGE_SINK& sink, bool bShown) : m_sink(sink), m_bProgress(bShown) {}

    // The rate is counted from now on.
    void vStart();

    // Takes the line away, so that rows can be printed.
    void vClear();

    // Shows the line again as it was, below lines just printed.
    void vRestore();

    // Draws the line anew with the rows printed so far (at most every
    // 0.2 s) out of uiRows; bFinal: the run is over, the line goes.
    void vDraw(bool bFinal, const OUTCOME_COUNTS& stCounts, std::size_t uiRows);

private:
    MESSAGE_SINK& m_sink;
    bool m_bProgress;
    double m_dStart = 0;
    double m_dLastDraw = -1;
    bool m_bProgressShown = false;
    std::string m_sProgress;  // the progress line as last drawn
};

#endif
