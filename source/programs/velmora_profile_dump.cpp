// velmora_profile_dump: shows what a profile file holds, as a listing or as
// a profile document that velmora_profile_gen turns back into the same
// profile. The work is done by the library; this is only its command-line
// entry point.

#include <libxml/parser.h>

#include "dump/dump_run.h"
#include "common/secret_memory.h"
#include "common/std_streams.h"

int main(int argc, char* argv[]) {
    // Before anything is read: nothing the program reads reaches a core file.
    vKeepSecretsOutOfCoreDumps();
    if (!bOpenClosedStdDescriptors()) return 1;
    const int iRet = iProfileDumpMain(argc, argv);
    xmlCleanupParser();
    return iRet;
}
