// The stop signals of the parent and of the workers.

#include "signals.h"

#include <csignal>

volatile sig_atomic_t iStopSignal = 0;

namespace {

void vOnStopSignal(int iSig) {
    iStopSignal = iSig;
}

}  // namespace

void vSetStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = vOnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked read or poll returns
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void vBlockStopSignals(sigset_t* psetOld) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, psetOld);
}

// Stopping is the parent's decision: a worker finishes the row it has and
// ends when its channel closes, so that no row is left half done, whoever
// receives the signal.
void vIgnoreStopSignals() {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
