// The conversion of a profile document into the binary profile: the walk
// over its parameters, a record each.
#ifndef VELMORA_PROFILE_CONVERSION_H
#define VELMORA_PROFILE_CONVERSION_H

#include <cstdio>

#include <libxml/tree.h>

// Converts the document read from fpIn into the binary profile, appended to
// fpTmp. 0 on success, -1 after a message otherwise.
int iParseDoc(std::FILE* fpIn, const char* pcDocName);

// The conversion of an already parsed document (iParseDoc without the parse).
int iConvertDoc(xmlDoc* xDoc);

// The same conversion appended to the stream fpTo instead of fpTmp.
int iConvertDocTo(xmlDoc* xDoc, std::FILE* fpTo);

#endif
