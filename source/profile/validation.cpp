// Schema validation.

#include "profile/validation.h"

#include <libxml/xmlschemas.h>

#include "profile/stage_settings.h"
#include "xml/document_parse.h"
#include "xml/xml_guard.h"

namespace {

const xmlChar* xName(const char* pc) {
    return reinterpret_cast<const xmlChar*>(pc);
}

XmlCharPtr xGetProp(const xmlNode* xNode, const char* pcAttrName) {
    return XmlCharPtr(xmlGetProp(xNode, xName(pcAttrName)));
}

// The C library's fprintf itself is installed as the report function: the
// XML library recognises it and prints its full reports (file, line, element
// and message) on the stream given as context, which is fpXmlReports(): the
// reports reach standard error with control characters escaped. (The detour
// through a function type without parameters is the usual way to say that
// the cast between function types is intended.)
xmlSchemaValidityErrorFunc pfReportError() {
    return reinterpret_cast<xmlSchemaValidityErrorFunc>(reinterpret_cast<void (*)()>(&std::fprintf));
}

xmlSchemaValidityWarningFunc pfReportWarning() {
    return reinterpret_cast<xmlSchemaValidityWarningFunc>(reinterpret_cast<void (*)()>(&std::fprintf));
}

}  // namespace

int iCompileDocSchema(const xmlDoc* xDoc, XmlSchemaPtr* pxSchema) {
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    if (xRoot == nullptr) {
        std::fputs("XML document is empty!\n", stderr);
        return -1;
    }
    if (xmlStrcmp(xRoot->name, xName("ProviderFrame")) != 0) {
        std::fputs("XML document of the wrong type, root node is not 'ProviderFrame'!\n", stderr);
        return -1;
    }

    // The schema file is looked at before it is opened, so that a FIFO or a
    // device is never opened; the loader refuses what may not be read.
    vInstallXmlGuards();
    const XmlCharPtr xSchemaFile = xGetProp(xRoot, "noNamespaceSchemaLocation");
    if (!xSchemaFile || iCheckSchemaFile(pcText(xSchemaFile)) != 0) {
        vReportEscaped(xmlReportSink(), "Couldn't open XML Schema file '%s'\n", pcText(xSchemaFile, "(null)"));
        return -1;
    }

    const XmlSchemaParserCtxtPtr xSchemaCtxt(xmlSchemaNewParserCtxt(pcText(xSchemaFile)));
    XmlSchemaPtr xSchema;
    if (xSchemaCtxt) {
        xmlSchemaSetParserErrors(xSchemaCtxt.get(), pfReportError(), pfReportWarning(), fpXmlReports());
        xSchema.reset(xmlSchemaParse(xSchemaCtxt.get()));
    }
    // Without a compiled schema the library would fall back to the document's
    // own schema hints, so a schema that does not compile ends the run here.
    if (!xSchema) {
        vReportEscaped(xmlReportSink(), "XML Schema file '%s' could not be compiled\n", pcText(xSchemaFile));
        return -1;
    }
    *pxSchema = std::move(xSchema);
    return 0;
}

int iValidateWithSchema(xmlDoc* xDoc, xmlSchema* xSchema, const char* pcDocName) {
    int iRes = -1;
    const XmlSchemaValidCtxtPtr xValidCtxt(xmlSchemaNewValidCtxt(xSchema));
    if (xValidCtxt) {
        vInstallXmlGuards();
        xmlSchemaSetValidErrors(xValidCtxt.get(), pfReportError(), pfReportWarning(), fpXmlReports());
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

int iValidateDoc(std::FILE* fpIn, const char* pcDocName, XmlDocPtr* pxParsedDoc,
                 bool* pbSilentParse, std::string* psCopy) {
    bool bSilentParse = false;
    XmlDocPtr xDoc = xParseDocStream(fpIn, pcDocName, &bSilentParse, psCopy);
    if (pbSilentParse != nullptr) *pbSilentParse = bSilentParse;
    if (!xDoc) {
        std::fputs("XML document not parsed successfully\n", stderr);
        return -1;
    }
    XmlSchemaPtr xSchema;
    if (iCompileDocSchema(xDoc.get(), &xSchema) != 0) return -1;
    if (iValidateWithSchema(xDoc.get(), xSchema.get(), pcDocName) != 0) return -1;
    // Validation leaves the tree as the parser made it (it adds no default
    // attributes), so the conversion can take it as its own.
    if (pxParsedDoc != nullptr) *pxParsedDoc = std::move(xDoc);
    return 0;
}
