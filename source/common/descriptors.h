// Descriptor hygiene: what a forked process holds open.
#ifndef VELMORA_COMMON_DESCRIPTORS_H
#define VELMORA_COMMON_DESCRIPTORS_H

#include <vector>

// Closes every open descriptor of the process but 0, 1, 2 and those in
// viKeep: what a process forked to do one task inherited and does not need
// (a file its parent still writes, another process's channel). The open
// ones are listed from /proc/self/fd, or else looked for up to the limit of
// open files; only those under that limit are closed (a tool watching the
// process may keep its own above it).
void vCloseDescriptorsExcept(const std::vector<int>& viKeep);

#endif
