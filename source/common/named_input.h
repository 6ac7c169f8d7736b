// What a file named by the command line or by a document may be before it
// is read: not one of the run's secrets, and nothing of the kernel's process
// or system file systems (/proc/self/environ would be quoted in a parser's
// report, with the password). The checks only: their callers word the
// refusals.
#ifndef VELMORA_COMMON_NAMED_INPUT_H
#define VELMORA_COMMON_NAMED_INPUT_H

// True when the path, with every symbolic link and ".." resolved, lies in
// /proc, /sys or /dev.
bool bIsInSystemTree(const char* pcPath);

// The match itself, on a path resolved already: /proc, /sys or /dev as a
// whole first component ("/procdata/x" is none of them).
bool bIsSystemPath(const char* pcResolved);

// True when the open file lives on the kernel's process or system file
// system, wherever that is mounted.
bool bIsOnSystemFs(int iFd);

// True when the open file is one of the run's secrets (the key file or the
// key-file password file, see common/protected_files).
bool bIsSecretFile(int iFd);

enum class NAMED_INPUT {
    READABLE,   // neither of the below: a pipe passes, also as /dev/stdin or /dev/fd/N
    SECRET,     // one of the run's secrets
    SYSTEM_FS,  // on the process or system file system
};

// The check of an input the command line names, once it is open: the
// secrets first.
NAMED_INPUT eCheckNamedInput(int iFd);

#endif
