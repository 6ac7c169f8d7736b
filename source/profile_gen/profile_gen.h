// The profile generator: command-line driver, schema validation, the walk
// over a profile document, and the plain copy that stands in for the
// conversion or the encryption when these are switched off.
#ifndef VELMORA_PROFILE_GEN_H
#define VELMORA_PROFILE_GEN_H

#include <cstddef>
#include <cstdio>
#include <string>

#include <libxml/tree.h>

#include "owned.h"
#include "types.h"

// The banner's version line, one for each link variant.
constexpr const char* VERSION_SHARED = " Version 2.6 - July 2015";
constexpr const char* VERSION_STATIC = " Version 2.6 (with static libs) - July 2015";

// Settings of the run, set only while the command line is read.
extern BOOL bSilent;                 // "-s": no banner, no success messages
extern BOOL bDontEncryptOutputFile;  // "-noencrypt"
extern BOOL bDontConvertToBinary;    // "-noconvert"
extern BOOL bDontValidate;           // "-novalidation"

// Streams of the run: the output file, the intermediate result (written by
// the conversion or a copy, read by the encryption or a copy) and the key
// file. Null until opened; closed when the run ends.
extern FilePtr fpOut;
extern FilePtr fpTmp;
extern FilePtr fpKey;

// One whole run of the tool: the command line in, the exit status out
// (0 success, 1 failure). sVersion is the banner's version line.
int iProfileGenMain(int argc, char* argv[], const char* sVersion);

// Copies fpIn from its start to fpOut from its start and flushes fpOut.
// 0 on success, -1 on a read or write error (no message of its own).
int iCopyFile(std::FILE* fpIn, std::FILE* fpOut);

// One line for a failed copy from fpFrom: "Couldn't read <sFrom>: <reason>"
// when fpFrom reports the error, "Couldn't write <sTo>: <reason>" otherwise.
void vReportCopyFailure(std::FILE* fpFrom, const std::string& sFrom, const std::string& sTo, int iErr);

// Flushes and closes fp: 0 when every byte reached the file, otherwise the
// error number of what failed. fp is closed either way.
int iFlushAndClose(std::FILE* fp);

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

// The schema a parsed document names, compiled: checks the root, reads the
// root's noNamespaceSchemaLocation, opens and compiles that file. 0 with
// *pxSchema set, or -1 after a message.
int iCompileDocSchema(const xmlDoc* xDoc, XmlSchemaPtr* pxSchema);

// Validates a parsed document against a compiled schema and says so:
// "Document '<pcDocName>' successfully validated" (unless bSilent), or the
// failure line after the library's reports. 0 when valid, -1 otherwise.
int iValidateWithSchema(xmlDoc* xDoc, xmlSchema* xSchema, const char* pcDocName);

// Checks the document read from fpIn against the XML Schema named by its
// root's noNamespaceSchemaLocation. 0 when valid, -1 after a message
// otherwise. When valid and pxParsedDoc is given, the parsed tree is handed
// over there; pbSilentParse and psCopy are those of xParseDocStream.
int iValidateDoc(std::FILE* fpIn, const char* pcDocName, XmlDocPtr* pxParsedDoc = nullptr,
                 bool* pbSilentParse = nullptr, std::string* psCopy = nullptr);

// Converts the document read from fpIn into the binary profile, appended to
// fpTmp. 0 on success, -1 after a message otherwise.
int iParseDoc(std::FILE* fpIn, const char* pcDocName);

// The conversion of an already parsed document (iParseDoc without the parse).
int iConvertDoc(xmlDoc* xDoc);

// The same conversion appended to the stream fpTo instead of fpTmp.
int iConvertDocTo(xmlDoc* xDoc, std::FILE* fpTo);

// Resets the settings and closes the streams of a run (bSilent,
// bDontEncryptOutputFile, bDontConvertToBinary, bDontValidate; fpOut, fpTmp,
// fpKey), as at the start and the end of every run of a program.
void vResetRunSettings();

// Makes the XML library read local files only: any other URL (http://,
// ftp://, ...) is refused with a message, so neither a document nor a schema
// can make the tool open a network connection.
void vRestrictXmlToLocalFiles();

// Names the files that hold the run's secrets, so that the XML library never
// reads them, whatever path a document, a schema, an include, a DTD or an
// entity uses for them (they are compared by device and inode), and so that
// no output overwrites them: the key file open as fpKey, or, when fpKey is
// null, the file at pcKeyPath (the default key file a run will open later;
// null for none), and the key-file password file named by
// VELMORA_KEYFILE_PASSWORD_FILE when that is set. A file that does not exist
// is skipped. Replaces what an earlier call named. Call it once the key file
// is known, before the first document is parsed; it also does what
// vRestrictXmlToLocalFiles does.
void vProtectSecretFiles(std::FILE* fpKey, const char* pcKeyPath);

#endif
