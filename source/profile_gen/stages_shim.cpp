/*
 * Takes a document held in memory through three steps: parse it into a tree, compile the schema
 * its root names, then validate the tree against that schema. The steps share no state of their
 * own. The caller carries the tree and the compiled schema from one call to the next, so one
 * schema can serve several documents.
 */
#include "stages_shim.h"

#include <climits>
#include <cstdio>

#include <libxml/xmlschemas.h>

#include "profile_gen.h"

XmlDocPtr xParseDocMemory(const char* pcText, std::size_t uiLen, const char* pcDocName, bool* pbSilent) {
    // The library keeps its last error between calls, so without this reset an error from an
    // earlier document would make this parse count as not silent.
    xmlResetLastError();
    // xmlReadMemory takes the length as an int, so a longer text gives null without being parsed
    // or reported.
    XmlDocPtr xDoc(uiLen > INT_MAX ? nullptr
                                   : xmlReadMemory(pcText, static_cast<int>(uiLen), pcDocName, nullptr,
                                                   XML_PARSE_COMPACT));
    if (pbSilent != nullptr) *pbSilent = xmlGetLastError() == nullptr;
    return xDoc;
}

namespace {
// The library passes its context pointer first and the format second, which is where fprintf
// expects its stream, so the context registered with these handlers must be a FILE*.
const auto pfGeneric = reinterpret_cast<void (*)()>(&std::fprintf);
const auto pfError = reinterpret_cast<xmlSchemaValidityErrorFunc>(pfGeneric);
const auto pfWarning = reinterpret_cast<xmlSchemaValidityWarningFunc>(pfGeneric);
}  // namespace

int iCompileDocSchema(const xmlDoc* xDoc, XmlSchemaPtr* pxSchema) {
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    if (xRoot == nullptr || xmlStrcmp(xRoot->name, reinterpret_cast<const xmlChar*>("ProviderFrame")) != 0) {
        std::fputs("XML document of the wrong type, root node is not 'ProviderFrame'!\n", stderr);
        return -1;
    }
    // xmlGetProp matches the local name whatever the prefix, so xsi:noNamespaceSchemaLocation is
    // found.
    const XmlCharPtr xSchemaFile(xmlGetProp(xRoot, reinterpret_cast<const xmlChar*>("noNamespaceSchemaLocation")));
    // Opened only to test that it can be read; the schema parser gets the path, not this stream. A
    // relative path starts from the working directory, not from the document's.
    const FilePtr fpSchema(xSchemaFile ? std::fopen(pcText(xSchemaFile), "r") : nullptr);
    if (!fpSchema) {
        std::fprintf(stderr, "Couldn't open XML Schema file '%s'\n", pcText(xSchemaFile, "(null)"));
        return -1;
    }
    const XmlSchemaParserCtxtPtr xSchemaCtxt(xmlSchemaNewParserCtxt(pcText(xSchemaFile)));
    if (xSchemaCtxt) {
        xmlSchemaSetParserErrors(xSchemaCtxt.get(), pfError, pfWarning, stderr);
        pxSchema->reset(xmlSchemaParse(xSchemaCtxt.get()));
    }
    // Without a parser context *pxSchema stays as it came in, so the caller must pass it empty.
    if (!*pxSchema) {
        std::fprintf(stderr, "XML Schema file '%s' could not be compiled\n", pcText(xSchemaFile));
        return -1;
    }
    return 0;
}

int iValidateWithSchema(xmlDoc* xDoc, xmlSchema* xSchema, const char* pcDocName) {
    // Starting at -1, the library's own value for an internal error, puts a failed context on the
    // same path; a positive result means an invalid document.
    int iRes = -1;
    const XmlSchemaValidCtxtPtr xValidCtxt(xmlSchemaNewValidCtxt(xSchema));
    if (xValidCtxt) {
        xmlSchemaSetValidErrors(xValidCtxt.get(), pfError, pfWarning, stderr);
        iRes = xmlSchemaValidateDoc(xValidCtxt.get(), xDoc);
    }
    if (iRes == 0) {
        if (!bSilent) std::printf("Document '%s' successfully validated\n", pcDocName);
        return 0;
    }
    if (iRes > 0) {
        std::fprintf(stderr, "Document '%s' failed the Schema validation\n", pcDocName);
    } else {
        std::fputs("XML Schema validation generated an internal error\n", stderr);
    }
    return -1;
}
