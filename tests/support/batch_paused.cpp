// velmora_profile_batch that stops itself (SIGSTOP) once its outputs are
// checked, before the first profile is made, so that a test can change the
// file system in between and then let it go on (SIGCONT): a race between
// the check and the write, made deterministic.

#include <csignal>

#include <libxml/parser.h>

#include "batch/profile_batch.h"

int main(int argc, char* argv[]) {
    pfAfterOutputChecks = [] { std::raise(SIGSTOP); };
    const int iRet = iProfileBatchMain(argc, argv);
    xmlCleanupParser();
    return iRet;
}
