// The files a run never reads for a document nor overwrites.

#include "common/protected_files.h"

const char* const SECRET_KEY_FILE = "the key file";
const char* const SECRET_PASSWORD_FILE = "the key-file password file";

namespace {

PROTECTED_FILE astProtectedFiles[8];
int iNrOfProtectedFiles = 0;

const PROTECTED_FILE* pstFind(const struct stat& st, PROTECTED_KIND eKind) {
    for (int i = 0; i < iNrOfProtectedFiles; ++i) {
        const PROTECTED_FILE& stFile = astProtectedFiles[i];
        if (stFile.eKind == eKind && stFile.dev == st.st_dev && stFile.ino == st.st_ino) return &stFile;
    }
    return nullptr;
}

}  // namespace

void vClearProtectedFiles() {
    iNrOfProtectedFiles = 0;
}

void vClearRunInputs() {
    int iKept = 0;
    for (int i = 0; i < iNrOfProtectedFiles; ++i) {
        if (astProtectedFiles[i].eKind != PROTECTED_KIND::RUN_INPUT) astProtectedFiles[iKept++] = astProtectedFiles[i];
    }
    iNrOfProtectedFiles = iKept;
}

void vAddProtectedFile(const struct stat& st, PROTECTED_KIND eKind, const char* pcWhat) {
    if (iNrOfProtectedFiles < static_cast<int>(sizeof astProtectedFiles / sizeof astProtectedFiles[0]))
        astProtectedFiles[iNrOfProtectedFiles++] = PROTECTED_FILE{st.st_dev, st.st_ino, pcWhat, eKind};
}

const char* pcSecretFileKind(const struct stat& st) {
    const PROTECTED_FILE* pstFile = pstFind(st, PROTECTED_KIND::SECRET);
    return pstFile != nullptr ? pstFile->pcWhat : nullptr;
}

const PROTECTED_FILE* pstProtectedFileAt(const struct stat& st) {
    const PROTECTED_FILE* pstFile = pstFind(st, PROTECTED_KIND::RUN_INPUT);
    return pstFile != nullptr ? pstFile : pstFind(st, PROTECTED_KIND::SECRET);
}
