// How the XML library's reports, and the tool's lines that quote a
// document, reach the terminal: every byte goes through one function that
// escapes control characters, so that a document cannot drive the terminal.
#ifndef VELMORA_REPORT_ESCAPING_H
#define VELMORA_REPORT_ESCAPING_H

#include <cstddef>
#include <cstdio>

#include <libxml/xmlerror.h>

#include "common/message_sink.h"

// The stream the library's reports are written to: standard error of the
// sink of the XML scope under way (see xml/xml_scope.h), through the
// escaping of vWriteEscaped. One stream for the whole process, made once.
std::FILE* fpXmlReports();

// Writes the bytes to the sink's standard error unchanged, except that
// control characters other than line feed and tab are shown escaped: each
// byte of a C0 control character, of DEL and of a C1 control character
// (U+0080 to U+009F, in UTF-8 or as a lone byte) is written as \xHH (ESC as
// \x1b).
void vWriteEscaped(MESSAGE_SINK& sink, const char* pcText, std::size_t uiLen);

// printf to the sink's standard error through vWriteEscaped, for lines that
// quote text from a document (a path, an element or attribute name).
void vReportEscaped(MESSAGE_SINK& sink, const char* pcFormat, ...) __attribute__((format(printf, 2, 3)));

// The report function for documents with secret values (XML_SCOPE's
// pvSecrets) and for those whose lines are not quoted (bQuoteNoLines), as
// the library's structured error function: it prints the
// report as the library would ("FILE:LINE: element NAME: Schemas validity
// error : MESSAGE"), through vWriteEscaped to the sink of the scope under
// way, except that a report about a secret element shows the element's
// marker in place of the quoted value it reports on, and that the lines a
// parse report would quote from the document (its context and a caret) are
// left out. Muted like the library's stream.
void vReportMasked(void* pvData, xmlError* pstError);

// While muted, what the library reports through fpXmlReports() in the XML
// scope under way is dropped: after the refusal of a parse, what it would
// still say about the document is noise. The tool's own lines
// (vReportEscaped) are never muted. Outside any scope nothing is muted.
void vMuteXmlReports(bool bMuted);

#endif
