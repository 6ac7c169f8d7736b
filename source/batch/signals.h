// The stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) of the parent: taken
// only where it waits for results, so that a signal never cuts into the
// printing of a row.
#ifndef VELMORA_BATCH_SIGNALS_H
#define VELMORA_BATCH_SIGNALS_H

#include <signal.h>

// The stop signal received, or 0.
extern volatile sig_atomic_t iStopSignal;

// Installs the handlers that record a stop signal in iStopSignal.
void vSetStopHandlers();

// Blocks the stop signals; the mask before in *psetOld.
void vBlockStopSignals(sigset_t* psetOld);

// Takes the stop signals out of the mask *pset.
void vLetStopSignalsThrough(sigset_t* pset);

// "SIGINT" and so on for a stop signal; null for any other number.
const char* pcStopSignalName(int iSig);

// In a new worker: the stop signals ignored and let through.
void vIgnoreStopSignals();

#endif
