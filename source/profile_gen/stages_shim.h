// Stand-ins for the generator's stage functions that the batch reuses, until
// they are available from profile_gen.h.
#ifndef VELMORA_STAGES_SHIM_H
#define VELMORA_STAGES_SHIM_H

#include <cstddef>

#include "owned.h"

XmlDocPtr xParseDocMemory(const char* pcText, std::size_t uiLen, const char* pcDocName, bool* pbSilent = nullptr);
int iCompileDocSchema(const xmlDoc* xDoc, XmlSchemaPtr* pxSchema);
int iValidateWithSchema(xmlDoc* xDoc, xmlSchema* xSchema, const char* pcDocName);

#endif
