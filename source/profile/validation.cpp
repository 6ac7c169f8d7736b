// Schema validation.

#include "profile/validation.h"

#include <libxml/xmlschemas.h>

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
// reports reach the sink of the XML scope under way, with control
// characters escaped. (The detour
// through a function type without parameters is the usual way to say that
// the cast between function types is intended.)
xmlSchemaValidityErrorFunc pfReportError() {
    return reinterpret_cast<xmlSchemaValidityErrorFunc>(reinterpret_cast<void (*)()>(&std::fprintf));
}

xmlSchemaValidityWarningFunc pfReportWarning() {
    return reinterpret_cast<xmlSchemaValidityWarningFunc>(reinterpret_cast<void (*)()>(&std::fprintf));
}

}  // namespace

std::string sDocSchemaFile(const xmlDoc* xDoc) {
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    if (xRoot == nullptr) return std::string();
    const XmlCharPtr xSchemaFile = xGetProp(xRoot, "noNamespaceSchemaLocation");
    return xSchemaFile ? std::string(pcText(xSchemaFile)) : std::string();
}

int iCompileDocSchema(MESSAGE_SINK& sink, const xmlDoc* xDoc, XmlSchemaPtr* pxSchema, LOADED_FILES* pvSchemaFiles) {
    XML_SCOPE stScope(sink);
    stScope.pvLoadedFiles = pvSchemaFiles;
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    if (xRoot == nullptr) {
        sink.vErr("XML document is empty!\n");
        return -1;
    }
    if (xmlStrcmp(xRoot->name, xName("ProviderFrame")) != 0) {
        sink.vErr("XML document of the wrong type, root node is not 'ProviderFrame'!\n");
        return -1;
    }

    // The schema file is looked at before it is opened, so that a FIFO or a
    // device is never opened; the loader refuses what may not be read.
    vInstallXmlGuards();
    const XmlCharPtr xSchemaFile = xGetProp(xRoot, "noNamespaceSchemaLocation");
    if (!xSchemaFile || iCheckSchemaFile(pcText(xSchemaFile)) != 0) {
        vReportEscaped(sink, "Couldn't open XML Schema file '%s'\n", pcText(xSchemaFile, "(null)"));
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
        vReportEscaped(sink, "XML Schema file '%s' could not be compiled\n", pcText(xSchemaFile));
        return -1;
    }
    *pxSchema = std::move(xSchema);
    return 0;
}

int iValidateWithSchema(const STAGE_SETTINGS& stSettings, MESSAGE_SINK& sink, xmlDoc* xDoc, xmlSchema* xSchema,
                        const char* pcDocName) {
    const XML_SCOPE stScope(sink);
    int iRes = -1;
    const XmlSchemaValidCtxtPtr xValidCtxt(xmlSchemaNewValidCtxt(xSchema));
    if (xValidCtxt) {
        vInstallXmlGuards();
        // A document with secret values reports through the masking function.
        if (stScope.pvSecrets != nullptr)
            xmlSchemaSetValidStructuredErrors(xValidCtxt.get(), vReportMasked, nullptr);
        else
            xmlSchemaSetValidErrors(xValidCtxt.get(), pfReportError(), pfReportWarning(), fpXmlReports());
        iRes = xmlSchemaValidateDoc(xValidCtxt.get(), xDoc);
    }
    if (iRes == 0) {
        if (!stSettings.bSilent) sink.vOut("Document '%s' successfully validated\n", pcDocName);
        return 0;
    }
    if (iRes > 0) {
        sink.vErr("Document '%s' failed the Schema validation\n", pcDocName);
    } else {
        sink.vErr("XML Schema validation generated an internal error\n");
    }
    return -1;
}

int iValidateDoc(const STAGE_SETTINGS& stSettings, MESSAGE_SINK& sink, std::FILE* fpIn, const char* pcDocName,
                 XmlDocPtr* pxParsedDoc, bool* pbSilentParse, std::string* psCopy,
                 LOADED_FILES* pvSchemaFiles, const std::function<bool()>& fnSchemaCompiled) {
    const XML_SCOPE stScope(sink);
    bool bSilentParse = false;
    XmlDocPtr xDoc = xParseDocStream(fpIn, pcDocName, &bSilentParse, psCopy);
    if (pbSilentParse != nullptr) *pbSilentParse = bSilentParse;
    if (!xDoc) {
        sink.vErr("XML document not parsed successfully\n");
        return -1;
    }
    XmlSchemaPtr xSchema;
    if (iCompileDocSchema(sink, xDoc.get(), &xSchema, pvSchemaFiles) != 0) return -1;
    if (fnSchemaCompiled && !fnSchemaCompiled()) return -1;
    if (iValidateWithSchema(stSettings, sink, xDoc.get(), xSchema.get(), pcDocName) != 0) return -1;
    // Validation leaves the tree as the parser made it (it adds no default
    // attributes), so the conversion can take it as its own.
    if (pxParsedDoc != nullptr) *pxParsedDoc = std::move(xDoc);
    return 0;
}
