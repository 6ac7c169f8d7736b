// Secret memory: wiping it in a way the compiler may not leave out, a
// guard that wipes it whichever way a scope is left, and keeping it out of
// core dumps.
#ifndef VELMORA_COMMON_SECRET_MEMORY_H
#define VELMORA_COMMON_SECRET_MEMORY_H

#include <cstddef>

// Overwrites secret material in a way the compiler may not leave out.
void vWipe(void* p, std::size_t uiLen);

// Marks the process as not dumpable (prctl PR_SET_DUMPABLE 0) for the rest of
// its life and sets its core size limit to 0 (RLIMIT_CORE, soft and hard): a
// crash or SIGQUIT then writes no core dump, and other processes of the same
// user may no longer attach to it or read its memory. Every program calls it
// first thing in main, whatever its switches: a table, a template or a
// profile may hold secrets as much as a key does. iReadKeyFilePassword and
// iLoadKey call it again before they read a password or a key file.
void vKeepSecretsOutOfCoreDumps();

// Wipes a piece of secret memory when it goes out of scope, whichever way
// the function is left.
class WipeOnExit {
public:
    WipeOnExit(void* p, std::size_t uiLen) : m_p(p), m_uiLen(uiLen) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { vWipe(m_p, m_uiLen); }

private:
    void* m_p;
    std::size_t m_uiLen;
};

#endif
