// Secret memory: wiping it in a way the compiler may not leave out, a
// guard that wipes it whichever way a scope is left, and keeping it out of
// core dumps.
#ifndef VELMORA_COMMON_SECRET_MEMORY_H
#define VELMORA_COMMON_SECRET_MEMORY_H

#include <cstddef>

// Overwrites secret material in a way the compiler may not leave out.
void vWipe(void* p, std::size_t uiLen);

// Marks the process as not dumpable (prctl PR_SET_DUMPABLE 0) for the rest of
// its life: a crash then writes no core dump, and other processes of the
// same user may no longer attach to it or read its memory. Called before the
// password or the key file is read, by iReadKeyFilePassword and iLoadKey, so
// that every program that loads a key has it in force.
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
