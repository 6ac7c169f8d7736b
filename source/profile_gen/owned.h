// Owning handles for the C resources the tool works with: stdio streams,
// heap byte buffers and the objects of the XML library. Each handle frees
// its object with the library's own release function when it goes out of
// scope, so no return path can leak one.
#ifndef VELMORA_OWNED_H
#define VELMORA_OWNED_H

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include "types.h"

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

struct XmlDocFree {
    void operator()(xmlDoc* x) const noexcept { xmlFreeDoc(x); }
};
struct XmlCharFree {
    void operator()(xmlChar* x) const noexcept { xmlFree(x); }
};
struct XmlSchemaParserCtxtFree {
    void operator()(xmlSchemaParserCtxt* x) const noexcept { xmlSchemaFreeParserCtxt(x); }
};
struct XmlSchemaFree {
    void operator()(xmlSchema* x) const noexcept { xmlSchemaFree(x); }
};
struct XmlSchemaValidCtxtFree {
    void operator()(xmlSchemaValidCtxt* x) const noexcept { xmlSchemaFreeValidCtxt(x); }
};

using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;
using XmlSchemaParserCtxtPtr = std::unique_ptr<xmlSchemaParserCtxt, XmlSchemaParserCtxtFree>;
using XmlSchemaPtr = std::unique_ptr<xmlSchema, XmlSchemaFree>;
using XmlSchemaValidCtxtPtr = std::unique_ptr<xmlSchemaValidCtxt, XmlSchemaValidCtxtFree>;

// The text of an attribute as a C string (the XML library hands out unsigned
// bytes), or the given stand-in when the attribute is absent.
inline const char* pcText(const XmlCharPtr& x, const char* pcMissing = nullptr) {
    return x ? reinterpret_cast<const char*>(x.get()) : pcMissing;
}

#endif
