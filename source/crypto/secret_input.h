// The strict open of the files that hold secrets: key files and password
// files. Such a file is read only when it is what it claims to be, and
// opening it never blocks.
#ifndef VELMORA_CRYPTO_SECRET_INPUT_H
#define VELMORA_CRYPTO_SECRET_INPUT_H

#include "common/message_sink.h"

// Opens pcPath for reading, without blocking: a regular file, or a pipe
// that is open already (an anonymous pipe, such as /dev/stdin fed by a
// pipeline or <(...)), which is then made blocking. Refused, with *ppcWhy
// saying why: a FIFO on disk (it may never be written, and whoever writes it
// decides the secret), a device or a socket, and anything on the proc or
// sys file systems (the process's own environment may hold a password). A
// directory is opened: reading it fails as before. The descriptor, or -1:
// with *ppcWhy null, errno tells why the open failed.
int iOpenSecretInput(const char* pcPath, const char** ppcWhy);

// The kinds of secret file, by what other users must not do to them.
enum class SECRET_FILE {
    KEY,       // a key file: nobody else may write it (and so choose the key)
    PASSWORD,  // a password file: nobody else may read or write it
};

// The mode bits of a secret file of kind eKind that let other users at it:
// group or other write for a key file, group or other read or write for a
// password file. 0 when there are none.
unsigned iExposedModeBits(SECRET_FILE eKind, unsigned iMode);

// Warns (once per file per run) when the regular file open at iFd (its
// mode judged after every link was followed) lets other users at it as
// iExposedModeBits says. pcWhat names it in the warning: "key file 'k'".
// The file is read all the same.
void vWarnIfExposed(MESSAGE_SINK& sink, int iFd, SECRET_FILE eKind, const char* pcWhat);

#endif
