// velmora_profile_gen: turns an XML profile document into the encrypted
// binary profile that Velmora phones read. The work is done by the library;
// this is only its command-line entry point.

#include <libxml/parser.h>

#include "gen/generator.h"
#include "common/link_rule.h"
#include "common/secret_memory.h"
#include "common/std_streams.h"
#ifndef VELMORA_STATIC_BUILD
#include "common/user_names.h"
#endif

#ifdef VELMORA_STATIC_BUILD
static const char* const sVersion = VERSION_STATIC;
#else
static const char* const sVersion = VERSION_SHARED;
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
    const int iRet = iProfileGenMain(argc, argv, sVersion);
    xmlCleanupParser();
    return iRet;
}
