// The strict open of the files that hold secrets: key files and password
// files. Such a file is read only when it is what it claims to be, and
// opening it never blocks.
#ifndef VELMORA_CRYPTO_SECRET_INPUT_H
#define VELMORA_CRYPTO_SECRET_INPUT_H

#include <string>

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

// Who else can change the regular file open at iFd, which pcPath names ("" when
// nobody but the run's user and root can): the file's owner, when that is
// another user ("'k' is owned by uid 4242 (bob), mode 0600"), or the directory
// that holds its name, or a link's on the way to it, when others may replace
// the name there ("'d', which holds 'd/k', can be written by others without
// the sticky bit (mode 0777, owner uid 0 (root))"; a sticky directory keeps
// the entries of the run's user and root). A link the link rule does not
// follow is named as sLinkRefusal names it. Nothing is judged past a
// descriptor's link of the kernel's (/dev/fd/N): whoever opened it chose it.
std::string sOthersMayChangeSecret(int iFd, const char* pcPath);

// The checks of a secret file once it is open, which every program that
// reads one makes: one that others may change (sOthersMayChangeSecret) is
// read by no run as root (false, with the refusal's text in *psRefusal: the
// reason, then "; as root, no key file that other users can change is
// read", "password file" for a password file); any other user is warned,
// once per file in a run ("Warning: key file 'k' can be changed by other
// users: REASON", pcWhat naming it), after vWarnIfExposed's warning, and
// the file is read.
bool bSecretFileMayBeRead(MESSAGE_SINK& sink, int iFd, const char* pcPath, SECRET_FILE eKind, const char* pcWhat,
                          std::string* psRefusal);

#endif
