// What the XML library may read. A profile document and its schema may make
// the library read local files that the operator can read (that is how
// schemas include each other), but never the tool's secrets, never anything
// that is not a regular file, and nothing under /proc, /sys or /dev. Every
// file the library opens for a schema, an include, an import, a DTD or an
// entity passes through the loader installed here, which records each file
// it opens in the lists of the XML scopes under way (xml/xml_scope.h).
#ifndef VELMORA_ENTITY_LOADER_H
#define VELMORA_ENTITY_LOADER_H

#include <cstddef>

// The largest file the loader reads for the library unless a program sets
// another: as much as the library takes in one piece (2 GiB).
constexpr std::size_t DEFAULT_LOAD_LIMIT = 0x7fffffff;

// Sets the largest file the loader reads (at most DEFAULT_LOAD_LIMIT): a
// larger one is refused, before any of it is read, with a line that names it
// and the limit ("Refused to load 'PATH': files over 16 MiB are not read").
// For the whole process, until set again; the batch lowers it for its run,
// the other programs keep the default.
void vSetLoadLimit(std::size_t uiMaxBytes);

// Installs the loader and routes the library's reports to fpXmlReports()
// (once; later calls do nothing). Both write to the sink of the XML scope
// under way and count refused loads there (see xml/xml_scope.h).
void vInstallXmlGuards();

// The line that says a secret file is not read (to the XML scope's sink).
void vRefuseSecretFile(const char* pcPath);

// Checks a file that the command line names, once it is open: false after
// one line naming it when it is one of the secret files, or lives on the
// kernel's process or system file system (/proc/self/environ would be
// quoted in the parser's report, with the password). A pipe passes, also
// when it is named /dev/stdin or /dev/fd/N (process substitution). The
// checks are common/named_input's; this words the refusal.
bool bMayReadNamedInput(int iFd, const char* pcPath);

// True, after one line naming pcPath, when the uiLen bytes at pcBytes begin
// as a compressed file (gzip, xz, lzma): nothing compressed is read, since
// the library would inflate it without a bound.
bool bRefuseCompressed(const char* pcBytes, std::size_t uiLen, const char* pcPath);

// Checks that the schema file a document names can be read without opening
// anything but a regular file: 0 when it exists (and, being a regular file,
// can be opened for reading) or is something else that the loader will
// refuse in its own words; -1 when it cannot be opened.
int iCheckSchemaFile(const char* pcPath);

#endif
