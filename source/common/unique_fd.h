// An owned file descriptor: closed when its owner goes, whichever way the
// scope is left, unless it was released first.
#ifndef VELMORA_COMMON_UNIQUE_FD_H
#define VELMORA_COMMON_UNIQUE_FD_H

#include <unistd.h>

#include <cerrno>

class UNIQUE_FD {
public:
    UNIQUE_FD() = default;
    explicit UNIQUE_FD(int iFd) : m_iFd(iFd) {}
    UNIQUE_FD(UNIQUE_FD&& stOther) noexcept : m_iFd(stOther.release()) {}
    UNIQUE_FD& operator=(UNIQUE_FD&& stOther) noexcept {
        if (this != &stOther) reset(stOther.release());
        return *this;
    }
    UNIQUE_FD(const UNIQUE_FD&) = delete;
    UNIQUE_FD& operator=(const UNIQUE_FD&) = delete;
    ~UNIQUE_FD() { reset(); }

    // The descriptor, or -1 when none is held.
    int get() const { return m_iFd; }
    bool bValid() const { return m_iFd >= 0; }

    // Gives the descriptor up without closing it.
    int release() {
        const int iFd = m_iFd;
        m_iFd = -1;
        return iFd;
    }

    // Closes what is held (its result ignored) and holds iFd instead.
    void reset(int iFd = -1) {
        if (m_iFd >= 0) close(m_iFd);
        m_iFd = iFd;
    }

    // Closes what is held now: 0, or close's error number (0 when nothing
    // was held).
    int iClose() {
        if (m_iFd < 0) return 0;
        return close(release()) == 0 ? 0 : errno;
    }

private:
    int m_iFd = -1;
};

#endif
