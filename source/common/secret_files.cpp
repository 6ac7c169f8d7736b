// The files that hold the run's secrets.

#include "common/secret_files.h"

const char* const SECRET_KEY_FILE = "the key file";
const char* const SECRET_PASSWORD_FILE = "the key-file password file";

namespace {

struct SECRET_FILE {
    dev_t dev;
    ino_t ino;
    const char* pcWhat;
};

// The key file and the password file: never more than a few.
SECRET_FILE astSecretFiles[4];
int iNrOfSecretFiles = 0;

}  // namespace

void vClearSecretFiles() {
    iNrOfSecretFiles = 0;
}

void vAddSecretFile(const struct stat& st, const char* pcWhat) {
    if (iNrOfSecretFiles < static_cast<int>(sizeof astSecretFiles / sizeof astSecretFiles[0]))
        astSecretFiles[iNrOfSecretFiles++] = SECRET_FILE{st.st_dev, st.st_ino, pcWhat};
}

const char* pcSecretFileKind(const struct stat& st) {
    for (int i = 0; i < iNrOfSecretFiles; ++i) {
        if (astSecretFiles[i].dev == st.st_dev && astSecretFiles[i].ino == st.st_ino)
            return astSecretFiles[i].pcWhat;
    }
    return nullptr;
}
