// What a run of the stages is to do and where it writes: the switches of
// the command line and the run's streams.
#ifndef VELMORA_PROFILE_STAGE_SETTINGS_H
#define VELMORA_PROFILE_STAGE_SETTINGS_H

#include "common/owned.h"
#include "common/types.h"

// Settings of the run, set only while the command line is read.
extern BOOL bSilent;                 // "-s": no banner, no success messages
extern BOOL bDontEncryptOutputFile;  // "-noencrypt"
extern BOOL bDontConvertToBinary;    // "-noconvert"
extern BOOL bDontValidate;           // "-novalidation"

// Streams of the run: the output file, the intermediate result (written by
// the conversion or a copy, read by the encryption or a copy) and the key
// file. Null until opened; closed when the run ends.
extern FilePtr fpOut;
extern FilePtr fpTmp;
extern FilePtr fpKey;

// Resets the settings and closes the streams of a run (bSilent,
// bDontEncryptOutputFile, bDontConvertToBinary, bDontValidate; fpOut, fpTmp,
// fpKey), as at the start and the end of every run of a program.
void vResetRunSettings();

#endif
