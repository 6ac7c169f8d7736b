// velmora_profile_batch: the profiles of a whole fleet of phones from one
// template document and a device table, each exactly what
// velmora_profile_gen makes from the template with that phone's values. The
// work is done by the library; this is only its command-line entry point.

#include <libxml/parser.h>

#include "batch/profile_batch.h"
#include "common/secret_memory.h"
#include "common/std_streams.h"

int main(int argc, char* argv[]) {
    // Before anything is read: nothing the program reads reaches a core file.
    vKeepSecretsOutOfCoreDumps();
    if (!bOpenClosedStdDescriptors()) return 1;
    const int iRet = iProfileBatchMain(argc, argv);
    xmlCleanupParser();
    return iRet;
}
