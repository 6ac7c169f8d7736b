// velmora_profile_batch: the profiles of a whole fleet of phones from one
// template document and a device table, each exactly what
// velmora_profile_gen makes from the template with that phone's values. The
// work is done by the library; this is only its command-line entry point.

#include <libxml/parser.h>

#include "profile_batch.h"
#include "profile_gen.h"

#ifdef VELMORA_STATIC_BUILD
static const char* const sVersion = VERSION_STATIC;
#else
static const char* const sVersion = VERSION_SHARED;
#endif

int main(int argc, char* argv[]) {
    const int iRet = iProfileBatchMain(argc, argv, sVersion);
    xmlCleanupParser();
    return iRet;
}
