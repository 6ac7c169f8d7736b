// The fleet run: one profile per row of a device table, each made from a
// template document exactly as velmora_profile_gen makes it from the
// template with that row's values put in.
#ifndef VELMORA_PROFILE_BATCH_H
#define VELMORA_PROFILE_BATCH_H

// One whole run of velmora_profile_batch: the command line in, the exit
// status out (0 when every row made its profile, 1 otherwise).
int iProfileBatchMain(int argc, char* argv[]);

// For tests only: when set, called once the outputs are checked, before the
// first profile is made (the real programs leave it null).
extern void (*pfAfterOutputChecks)();

#endif
