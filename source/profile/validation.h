// The schema validation of a profile document: the schema its root names,
// compiled, and the document checked against it.
#ifndef VELMORA_PROFILE_VALIDATION_H
#define VELMORA_PROFILE_VALIDATION_H

#include <cstdio>
#include <functional>
#include <string>

#include <libxml/tree.h>

#include "common/message_sink.h"
#include "profile/stage_settings.h"
#include "xml/xml_owned.h"
#include "xml/xml_scope.h"

// The schema file a parsed document names, as iCompileDocSchema opens it:
// its root's noNamespaceSchemaLocation as written (a path, relative to the
// working directory); "" when it names none.
std::string sDocSchemaFile(const xmlDoc* xDoc);

// The schema a parsed document names, compiled: checks the root, reads the
// root's noNamespaceSchemaLocation, opens and compiles that file. 0 with
// *pxSchema set, or -1 after a message. Every message, the XML library's
// reports included, goes to sink. With pvSchemaFiles, the files the compile
// opened are added there (see xml/xml_scope.h), the schema itself first,
// also when the compile fails.
int iCompileDocSchema(MESSAGE_SINK& sink, const xmlDoc* xDoc, XmlSchemaPtr* pxSchema,
                      LOADED_FILES* pvSchemaFiles = nullptr);

// Validates a parsed document against a compiled schema and says so:
// "Document '<pcDocName>' successfully validated" (unless bSilent), or the
// failure line after the library's reports. 0 when valid, -1 otherwise.
int iValidateWithSchema(const STAGE_SETTINGS& stSettings, MESSAGE_SINK& sink, xmlDoc* xDoc, xmlSchema* xSchema,
                        const char* pcDocName);

// Checks the document read from fpIn against the XML Schema named by its
// root's noNamespaceSchemaLocation. 0 when valid, -1 after a message
// otherwise. When valid and pxParsedDoc is given, the parsed tree is handed
// over there; pbSilentParse and psCopy are those of xParseDocStream.
// With pvSchemaFiles, the files the schema compile opened are added there
// (the schema first, also when the compile fails). fnSchemaCompiled, when
// given, is called once the schema is compiled, before the document is
// checked against it: false from it ends the validation there (-1; it gives
// its own message).
int iValidateDoc(const STAGE_SETTINGS& stSettings, MESSAGE_SINK& sink, std::FILE* fpIn, const char* pcDocName,
                 XmlDocPtr* pxParsedDoc = nullptr, bool* pbSilentParse = nullptr, std::string* psCopy = nullptr,
                 LOADED_FILES* pvSchemaFiles = nullptr, const std::function<bool()>& fnSchemaCompiled = {});

#endif
