// velmora_profile_key: shows the key check value of a key file's profile
// key, makes new key files and moves key files to a new password. The work
// is done by the library; this is only its command-line entry point.

#include "key/key_tool.h"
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
    // The owner of a key or password file of another user's is named by name
    // too where the name service is there to ask (not in the static program).
    vSetUserNameLookup(sUserNameOf);
#endif
    return iProfileKeyMain(argc, argv);
}
