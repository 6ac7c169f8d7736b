// The progress line the parent shows on a terminal while a fleet is made:
// "<printed>/<rows> phones, <rate>/s, <time> left", drawn at most five times
// a second and cleared whenever rows are printed above it.
#ifndef VELMORA_BATCH_PROGRESS_H
#define VELMORA_BATCH_PROGRESS_H

#include <cstddef>
#include <string>

class PROGRESS_LINE {
public:
    // bShown: the line is shown at all (stderr is a terminal, not -s).
    explicit PROGRESS_LINE(bool bShown) : m_bProgress(bShown) {}

    // The rate is counted from now on.
    void vStart();

    // Takes the line away, so that rows can be printed.
    void vClear();

    // Shows the line again as it was, below lines just printed.
    void vRestore();

    // Draws the line anew with the rows printed so far (at most every
    // 0.2 s); bFinal: the run is over, the line goes.
    void vDraw(bool bFinal, std::size_t uiPrinted, std::size_t uiRows);

private:
    bool m_bProgress;
    double m_dStart = 0;
    double m_dLastDraw = -1;
    bool m_bProgressShown = false;
    std::string m_sProgress;  // the progress line as last drawn
};

#endif
