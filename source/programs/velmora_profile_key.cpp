// velmora_profile_key: shows the key check value of a key file's profile
// key, makes new key files and moves key files to a new password. The work
// is done by the library; this is only its command-line entry point.

#include "key/key_tool.h"
#include "common/secret_memory.h"
#include "common/std_streams.h"

int main(int argc, char* argv[]) {
    // Before anything is read: nothing the program reads reaches a core file.
    vKeepSecretsOutOfCoreDumps();
    if (!bOpenClosedStdDescriptors()) return 1;
    return iProfileKeyMain(argc, argv);
}
