// The strict open of the files that hold secrets: key files and password
// files. Such a file is read only when it is what it claims to be, and
// opening it never blocks.
#ifndef VELMORA_CRYPTO_SECRET_INPUT_H
#define VELMORA_CRYPTO_SECRET_INPUT_H

// Opens pcPath for reading, without blocking: a regular file, or a pipe
// that is open already (an anonymous pipe, such as /dev/stdin fed by a
// pipeline or <(...)), which is then made blocking. Refused, with *ppcWhy
// saying why: a FIFO on disk (it may never be written, and whoever writes it
// decides the secret), a device or a socket, and anything on the proc or
// sys file systems (the process's own environment may hold a password). A
// directory is opened: reading it fails as before. The descriptor, or -1:
// with *ppcWhy null, errno tells why the open failed.
int iOpenSecretInput(const char* pcPath, const char** ppcWhy);

#endif
