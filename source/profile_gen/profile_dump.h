// The profile dump: decrypts and decodes a profile file and shows what it
// holds, as a listing or as a profile document.
#ifndef VELMORA_PROFILE_DUMP_H
#define VELMORA_PROFILE_DUMP_H

// One whole run of velmora_profile_dump: the command line in, the exit
// status out (0 success, 1 failure). The listing or the document goes to
// standard output, only when the run succeeds; each failure is one line on
// standard error.
int iProfileDumpMain(int argc, char* argv[]);

#endif
