// The stop signals of the parent and of the workers.

#include "batch/signals.h"

#include <csignal>

volatile sig_atomic_t iStopSignal = 0;

namespace {

// Every signal that stops a run and can be caught: a terminal's interrupt
// and quit keys, a hang-up when the terminal or the session goes, and the
// plain request to end.
struct STOP_SIGNAL {
    int iSig;
    const char* pcName;
};

constexpr STOP_SIGNAL astStopSignals[] = {
    {SIGINT, "SIGINT"},
    {SIGTERM, "SIGTERM"},
    {SIGHUP, "SIGHUP"},
    {SIGQUIT, "SIGQUIT"},
};

void vOnStopSignal(int iSig) {
    iStopSignal = iSig;
}

void vFillStopSignals(sigset_t* pset) {
    sigemptyset(pset);
    for (const STOP_SIGNAL& stSig : astStopSignals) sigaddset(pset, stSig.iSig);
}

}  // namespace

void vSetStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = vOnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked read or poll returns
    for (const STOP_SIGNAL& stSig : astStopSignals) sigaction(stSig.iSig, &sa, nullptr);
}

void vBlockStopSignals(sigset_t* psetOld) {
    sigset_t set;
    vFillStopSignals(&set);
    sigprocmask(SIG_BLOCK, &set, psetOld);
}

void vLetStopSignalsThrough(sigset_t* pset) {
    for (const STOP_SIGNAL& stSig : astStopSignals) sigdelset(pset, stSig.iSig);
}

const char* pcStopSignalName(int iSig) {
    for (const STOP_SIGNAL& stSig : astStopSignals) {
        if (stSig.iSig == iSig) return stSig.pcName;
    }
    return nullptr;
}

// Stopping is the parent's decision: a worker finishes the row it has and
// ends when its channel closes, so that no row is left half done, whoever
// receives the signal.
void vIgnoreStopSignals() {
    for (const STOP_SIGNAL& stSig : astStopSignals) signal(stSig.iSig, SIG_IGN);
    sigset_t set;
    vFillStopSignals(&set);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
