// The files a run never reads for a document nor overwrites.

#include "common/protected_files.h"

#include <vector>

// Keeps one list for the whole process of files known by device and inode, so a file is recognised
// under any of its names, hard links included. vAddProtectedFile fills it from a stat result, and
// both lookups search it through pstFind. The pointer pstProtectedFileAt returns points into that
// list, so it is good only until the next add or clear.
const char* const SECRET_KEY_FILE = "the key file";
const char* const SECRET_PASSWORD_FILE = "the key-file password file";

namespace {

std::vector<PROTECTED_FILE> vProtectedFiles;

const PROTECTED_FILE* pstFind(const struct stat& st, PROTECTED_KIND eKind) {
    for (const PROTECTED_FILE& stFile : vProtectedFiles) {
        if (stFile.eKind == eKind && stFile.dev == st.st_dev && stFile.ino == st.st_ino) return &stFile;
    }
    return nullptr;
}

}  // namespace

void vClearProtectedFiles() {
    // Swapping with an empty temporary releases the storage too, which clear() need not do.
    std::vector<PROTECTED_FILE>().swap(vProtectedFiles);
}

void vClearRunInputs() {
    std::vector<PROTECTED_FILE> vKept;
    for (const PROTECTED_FILE& stFile : vProtectedFiles)
        if (stFile.eKind != PROTECTED_KIND::RUN_INPUT) vKept.push_back(stFile);
    vProtectedFiles.swap(vKept);
}

void vAddProtectedFile(const struct stat& st, PROTECTED_KIND eKind, const char* pcWhat) {
    vProtectedFiles.push_back(PROTECTED_FILE{st.st_dev, st.st_ino, pcWhat, eKind});
}

const char* pcSecretFileKind(const struct stat& st) {
    const PROTECTED_FILE* pstFile = pstFind(st, PROTECTED_KIND::SECRET);
    return pstFile != nullptr ? pstFile->pcWhat : nullptr;
}

const PROTECTED_FILE* pstProtectedFileAt(const struct stat& st) {
    const PROTECTED_FILE* pstFile = pstFind(st, PROTECTED_KIND::RUN_INPUT);
    return pstFile != nullptr ? pstFile : pstFind(st, PROTECTED_KIND::SECRET);
}
