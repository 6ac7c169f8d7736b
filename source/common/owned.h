// Owning handles for the C resources the tool works with outside the XML
// library: stdio streams and heap byte buffers. Each handle frees its object
// when it goes out of scope, so no return path can leak one. The XML
// library's objects have theirs in xml/xml_owned.h.
#ifndef VELMORA_COMMON_OWNED_H
#define VELMORA_COMMON_OWNED_H

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/types.h"

struct FileCloser {
    void operator()(std::FILE* fp) const noexcept { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Heap buffers come from malloc so that an exhausted heap shows up as a null
// result, which the record builders report in their own words.
struct MemFree {
    void operator()(void* p) const noexcept { std::free(p); }
};
using ByteBuf = std::unique_ptr<BYTE[], MemFree>;

// A buffer of uiLen bytes, or null when the heap is exhausted.
inline ByteBuf pbAllocBuf(std::size_t uiLen) {
    return ByteBuf(static_cast<BYTE*>(std::malloc(uiLen == 0 ? 1 : uiLen)));
}

#endif
