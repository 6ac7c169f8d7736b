// The profile dump: decrypts and decodes a profile file and shows what it
// holds, as a listing or as a profile document.
#ifndef VELMORA_PROFILE_DUMP_H
#define VELMORA_PROFILE_DUMP_H

#include <cstdio>

#include "common/message_sink.h"

// One whole run of velmora_profile_dump: the command line in, the exit
// status out (0 success, 1 failure). The listing or the document goes to
// standard output; each failure is one line on standard error.
int iProfileDumpMain(int argc, char* argv[]);

// The dump of the profile read from fpProfile (pcPath names it in messages):
// unless bNoEncrypt, decrypted under the profile key of fpKey (null: the
// default key file; pcKeyName names fpKey in messages), which must have the
// check value of VELMORA_KEY_CHECK_VALUE when that is set, and whose check
// value the output shows; the listing, or with bXml the document, written to
// fpOut as the records are decoded. Memory does not grow with the profile.
// Output up to 1 MiB is held back until the whole profile is decoded, so
// that a failure leaves no output; longer output is written record by record,
// and a failure found after some of it was written leaves it incomplete.
// 0 on success; 1 after one line on the sink's standard error.
int iDumpProfile(MESSAGE_SINK& sink, std::FILE* fpProfile, const char* pcPath, bool bNoEncrypt, bool bXml,
                 std::FILE* fpKey, const char* pcKeyName, std::FILE* fpOut);

#endif
