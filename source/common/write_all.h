// Writing a whole buffer to a file descriptor, as many calls as it takes.
#ifndef VELMORA_WRITE_ALL_H
#define VELMORA_WRITE_ALL_H

#include <cstddef>

// Writes all uiLen bytes at p; 0, or the error number (EIO for a write that
// took nothing).
int iWriteAll(int iFd, const void* p, std::size_t uiLen);

#endif
