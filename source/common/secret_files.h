// The files that hold the run's secrets (the key file and the key-file
// password file), by device and inode: whatever reads or writes a file on
// the run's behalf asks here first, so that no path, link or document can
// make the tool read, copy or overwrite one of them.
#ifndef VELMORA_SECRET_FILES_H
#define VELMORA_SECRET_FILES_H

#include <sys/stat.h>

void vClearSecretFiles();
void vAddSecretFile(const struct stat& st, const char* pcWhat);
// "the key file" or "the key-file password file" when st is one of them,
// null otherwise.
const char* pcSecretFileKind(const struct stat& st);
extern const char* const SECRET_KEY_FILE;
extern const char* const SECRET_PASSWORD_FILE;

#endif
