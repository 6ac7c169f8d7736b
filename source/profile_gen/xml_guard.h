// What the XML library may read, and how its reports reach the terminal.
//
// A profile document and its schema may make the library read local files
// that the operator can read (that is how schemas include each other), but
// never the tool's secrets, never anything that is not a regular file, and
// nothing under /proc, /sys or /dev. Every file the library opens for a
// schema, an include, an import, a DTD or an entity passes through the loader
// installed here. Every report of the library is written through one function
// that escapes control characters, so that a document cannot drive the
// terminal. The parse of a profile document refuses elements with very many
// attributes and attribute values that would expand beyond a bound, before
// the tree is built.
#ifndef VELMORA_XML_GUARD_H
#define VELMORA_XML_GUARD_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <unordered_map>

#include <libxml/parser.h>

// An element with more attributes than this (namespace declarations and
// attributes supplied by the internal DTD included) is refused.
constexpr int MAX_ATTRIBUTES_PER_ELEMENT = 1000;
// An attribute whose value, with every entity reference expanded, would be
// longer than this many bytes is refused.
constexpr std::size_t MAX_EXPANDED_ATTRIBUTE_LEN = 1 << 20;

// Installs the loader and the report routing (once; later calls do nothing).
void vInstallXmlGuards();

// The stream the library's reports are written to: standard error, through
// the escaping of vWriteEscaped.
std::FILE* fpXmlReports();

// Writes the bytes to standard error unchanged, except that control
// characters other than line feed and tab are shown escaped: each byte of a
// C0 control character, of DEL and of a C1 control character (U+0080 to
// U+009F, in UTF-8 or as a lone byte) is written as \xHH (ESC as \x1b).
void vWriteEscaped(const char* pcText, std::size_t uiLen);

// printf to standard error through vWriteEscaped, for lines that quote
// text from a document (a path, an element or attribute name).
void vReportEscaped(const char* pcFormat, ...) __attribute__((format(printf, 1, 2)));

// The files that hold the run's secrets, by device and inode.
void vClearSecretFiles();
void vAddSecretFile(const struct stat& st, const char* pcWhat);
// "the key file" or "the key-file password file" when st is one of them,
// null otherwise.
const char* pcSecretFileKind(const struct stat& st);
extern const char* const SECRET_KEY_FILE;
extern const char* const SECRET_PASSWORD_FILE;

// The line that says a secret file is not read.
void vRefuseSecretFile(const char* pcPath);

// Loads refused so far by the loader (each one printed a message).
extern int iRefusedLoads;

// Checks that the schema file a document names can be read without opening
// anything but a regular file: 0 when it exists (and, being a regular file,
// can be opened for reading) or is something else that the loader will
// refuse in its own words; -1 when it cannot be opened.
int iCheckSchemaFile(const char* pcPath);

// Watches one parse of a profile document from its parser context: counts
// the attributes of each element and the expanded length of each attribute
// value as the parser reports them, before the tree node is built. A refusal
// prints one line, stops the parser and mutes the library's further reports
// of this parse; bRefused then tells the parse to give no document. Lives
// as long as the parse.
// The raw bytes of the document as they are handed to the parser, looked at
// for start tags with too many attributes: the parser's own start-tag
// handling takes time that grows with the square of the number of
// attributes before any callback sees the element, so such a tag is cut off
// where its attribute count passes the limit. Markup is followed as XML
// writes it (quoted values, comments, CDATA sections, processing
// instructions, the document type declaration); a document that is not in
// an ASCII-compatible encoding is left to the check on the parser's
// callback alone.
struct RAW_ATTR_SCAN {
    int iState = 0;
    bool bStarted = false;
    char cQuote = 0;
    int iDoctypeDepth = 0;
    int iAttributes = 0;
    char acLast[4] = {};  // the last bytes seen, for multi-byte delimiters
    std::string sMarkup;  // the word after "<!"
    std::string sName;    // the element's name (at most its first bytes)
};

struct PARSE_GUARD {
    explicit PARSE_GUARD(xmlParserCtxt* xCtxt);
    ~PARSE_GUARD();
    PARSE_GUARD(const PARSE_GUARD&) = delete;
    PARSE_GUARD& operator=(const PARSE_GUARD&) = delete;

    xmlParserCtxt* xCtxt;
    startElementNsSAX2Func pfStartElementNs;
    PARSE_GUARD* pstPrevious;
    bool bRefused = false;
    // Expanded length of each internal entity met so far.
    std::unordered_map<const xmlEntity*, std::size_t> mEntityLen;
    RAW_ATTR_SCAN stScan;
};

// For the input callback of a guarded parse: looks at the next uiLen bytes
// handed to the parser and answers how many of them may be handed on (all
// of them, or fewer after the refusal of an element with too many
// attributes, after which the input must end).
std::size_t uiPassRawInput(const char* pcBuf, std::size_t uiLen);

#endif
