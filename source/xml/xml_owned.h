// Owning handles for the objects of the XML library: each frees its object
// with the library's own release function when it goes out of scope, so no
// return path can leak one.
#ifndef VELMORA_XML_OWNED_H
#define VELMORA_XML_OWNED_H

#include <memory>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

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
struct XmlParserCtxtFree {
    void operator()(xmlParserCtxt* x) const noexcept { xmlFreeParserCtxt(x); }
};

using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;
using XmlSchemaParserCtxtPtr = std::unique_ptr<xmlSchemaParserCtxt, XmlSchemaParserCtxtFree>;
using XmlSchemaPtr = std::unique_ptr<xmlSchema, XmlSchemaFree>;
using XmlSchemaValidCtxtPtr = std::unique_ptr<xmlSchemaValidCtxt, XmlSchemaValidCtxtFree>;
using XmlParserCtxtPtr = std::unique_ptr<xmlParserCtxt, XmlParserCtxtFree>;

// The text of an attribute as a C string (the XML library hands out unsigned
// bytes), or the given stand-in when the attribute is absent.
inline const char* pcText(const XmlCharPtr& x, const char* pcMissing = nullptr) {
    return x ? reinterpret_cast<const char*>(x.get()) : pcMissing;
}

#endif
