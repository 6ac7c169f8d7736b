// What the XML library may read: local files only, and never the files
// that hold the run's secrets.
#ifndef VELMORA_PROFILE_PROTECTED_INPUTS_H
#define VELMORA_PROFILE_PROTECTED_INPUTS_H

#include <cstdio>

// Makes the XML library read local files only: any other URL (http://,
// ftp://, ...) is refused with a message, so neither a document nor a schema
// can make the tool open a network connection.
void vRestrictXmlToLocalFiles();

// Names the files that hold the run's secrets, so that the XML library never
// reads them, whatever path a document, a schema, an include, a DTD or an
// entity uses for them (they are compared by device and inode), and so that
// no output overwrites them: the key file open as fpKey, or, when fpKey is
// null, the file at pcKeyPath (the default key file a run will open later;
// null for none), and the key-file password file named by
// VELMORA_KEYFILE_PASSWORD_FILE when that is set. A file that does not exist
// is skipped. Replaces what an earlier call named. Call it once the key file
// is known, before the first document is parsed; it also does what
// vRestrictXmlToLocalFiles does.
void vProtectSecretFiles(std::FILE* fpKey, const char* pcKeyPath);

#endif
