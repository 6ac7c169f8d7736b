// The files a run must never read for a document or overwrite with an
// output, by device and inode: the files that hold its secrets (the key
// file and the key-file password file) and the files it reads as its
// inputs (a fleet's template and device table, its schema and the files the
// schema and the template read). Whatever reads or writes a
// file on the run's behalf asks here first, so that no path, link or
// document can make the tool read, copy or overwrite one of them.
#ifndef VELMORA_COMMON_PROTECTED_FILES_H
#define VELMORA_COMMON_PROTECTED_FILES_H

#include <sys/stat.h>

enum class PROTECTED_KIND {
    SECRET,     // the key file or the key-file password file
    RUN_INPUT,  // a file the run reads (the template, the device table, the schema, ...)
};

struct PROTECTED_FILE {
    dev_t dev;
    ino_t ino;
    const char* pcWhat;  // for messages: "the key file", "the template", ...
    PROTECTED_KIND eKind;
};

extern const char* const SECRET_KEY_FILE;       // "the key file"
extern const char* const SECRET_PASSWORD_FILE;  // "the key-file password file"

// Forgets every file (a new run starts from none).
void vClearProtectedFiles();
// Forgets the run's inputs only (they are looked up again when a fleet's
// outputs are checked again); the secrets stay.
void vClearRunInputs();
// Adds the file st describes (pcWhat must outlive the list: a literal).
void vAddProtectedFile(const struct stat& st, PROTECTED_KIND eKind, const char* pcWhat);

// The secret st is (SECRET_KEY_FILE or SECRET_PASSWORD_FILE), or null.
const char* pcSecretFileKind(const struct stat& st);
// Any protected file st is, the run's inputs before the secrets and each in
// the order added, or null.
const PROTECTED_FILE* pstProtectedFileAt(const struct stat& st);

#endif
