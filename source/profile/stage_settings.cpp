// The run's switches and streams.

#include "profile/stage_settings.h"

BOOL bSilent = 0;
BOOL bDontEncryptOutputFile = 0;
BOOL bDontConvertToBinary = 0;
BOOL bDontValidate = 0;

FilePtr fpOut;
FilePtr fpTmp;
FilePtr fpKey;

// The switches and streams are globals, so without this call those of one run would carry over
// into the next.
void vResetRunSettings() {
    bSilent = 0;
    bDontEncryptOutputFile = 0;
    bDontConvertToBinary = 0;
    bDontValidate = 0;
    fpOut.reset();
    fpTmp.reset();
    fpKey.reset();
}
