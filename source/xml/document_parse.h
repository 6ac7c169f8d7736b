// The parse of a profile document, as every stage parses it: guarded, from
// a stream or from memory.
#ifndef VELMORA_XML_DOCUMENT_PARSE_H
#define VELMORA_XML_DOCUMENT_PARSE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "xml/xml_owned.h"

// The parse of a profile document, as every stage parses it: from the
// stream fpIn (from its start where it can be positioned; a pipe from where
// it is), or from pcText in memory. pcDocName names the document in the XML
// library's reports and is the base of relative references, as the document's
// path is. Null when the document is not well-formed (after the library's
// reports). With pbSilent: whether the parse reported nothing at all (no
// error, no warning, no refused load). With psCopy: every byte read is also
// appended there.
XmlDocPtr xParseDocStream(std::FILE* fpIn, const char* pcDocName, bool* pbSilent = nullptr,
                          std::string* psCopy = nullptr);
XmlDocPtr xParseDocMemory(const char* pcText, std::size_t uiLen, const char* pcDocName,
                          bool* pbSilent = nullptr);

#endif
