// velmora_profile_batch: the profiles of a whole fleet of phones from one
// template document and a device table, each exactly what
// velmora_profile_gen makes from the template with that phone's values. The
// work is done by the library; this is only its command-line entry point.

#include <libxml/parser.h>

#include "batch/profile_batch.h"
#include "common/link_rule.h"
#include "common/secret_memory.h"
#include "common/std_streams.h"
#ifndef VELMORA_STATIC_BUILD
#include "common/user_names.h"
#endif

int main(int argc, char* argv[]) {
    // Before anything is read: nothing the program reads reaches a core file.
    vKeepSecretsOutOfCoreDumps();
    if (!bOpenClosedStdDescriptors()) return 1;
#ifndef VELMORA_STATIC_BUILD
    // A link's owner is named by name too where the name service is there
    // to ask (not in the static program).
    vSetUserNameLookup(sUserNameOf);
#endif
    const int iRet = iProfileBatchMain(argc, argv);
    xmlCleanupParser();
    return iRet;
}
