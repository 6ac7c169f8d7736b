// What a run of the stages is to do and where it writes: the switches of
// the command line and the run's streams. Each run has its own record, which
// it hands to the stages together with the sink for their messages
// (common/message_sink.h); nothing of it outlives the run.
#ifndef VELMORA_PROFILE_STAGE_SETTINGS_H
#define VELMORA_PROFILE_STAGE_SETTINGS_H

#include "common/owned.h"

struct STAGE_SETTINGS {
    bool bSilent = false;                 // "-s": no banner, no success messages
    bool bDontEncryptOutputFile = false;  // "-noencrypt"
    bool bDontConvertToBinary = false;    // "-noconvert"
    bool bDontValidate = false;           // "-novalidation"

    // The streams of the run: the output file, the intermediate result
    // (written by the conversion or a copy, read by the encryption or a
    // copy) and the key file. Null until opened; closed when the record goes.
    FilePtr fpOut;
    FilePtr fpTmp;
    FilePtr fpKey;
};

#endif
