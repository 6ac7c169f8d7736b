// The run's secret files, kept from the XML library and from outputs.

#include "profile/protected_inputs.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/protected_files.h"
#include "crypto/password.h"
#include "xml/xml_guard.h"

// Installs the XML guards and registers the key file and the password file as protected secrets,
// identified by their stat data rather than by their paths.
void vRestrictXmlToLocalFiles() {
    vInstallXmlGuards();
}

void vProtectSecretFiles(std::FILE* fpKey, const char* pcKeyPath) {
    vInstallXmlGuards();
    vClearProtectedFiles();
    struct stat st {};
    // An open key stream takes precedence; the path is looked up only when fpKey is null.
    if (fpKey != nullptr ? fstat(fileno(fpKey), &st) == 0
                         : pcKeyPath != nullptr && stat(pcKeyPath, &st) == 0)
        vAddProtectedFile(st, PROTECTED_KIND::SECRET, SECRET_KEY_FILE);
    const char* pcPasswordFile = std::getenv(KEYFILE_PASSWORD_FILE_ENV);
    if (pcPasswordFile != nullptr && *pcPasswordFile != '\0' && stat(pcPasswordFile, &st) == 0)
        vAddProtectedFile(st, PROTECTED_KIND::SECRET, SECRET_PASSWORD_FILE);
}
