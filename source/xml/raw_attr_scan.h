// The raw bytes of a profile document as they are handed to the parser,
// looked at for start tags with too many attributes: the parser's own
// start-tag handling takes time that grows with the square of the number of
// attributes before any callback sees the element, so such a tag is cut off
// where its attribute count passes the limit. Markup is followed as XML
// writes it (quoted values, comments, CDATA sections, processing
// instructions, the document type declaration); a document that is not in
// an ASCII-compatible encoding is left to the check on the parser's
// callback alone.
#ifndef VELMORA_RAW_ATTR_SCAN_H
#define VELMORA_RAW_ATTR_SCAN_H

#include <cstddef>
#include <string>

// Where the scan of one document stands between two pieces of its input.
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

// For the input callback of a guarded parse (see PARSE_GUARD): looks at the
// next uiLen bytes handed to the parser and answers how many of them may be
// handed on (all of them, or fewer after the refusal of an element with too
// many attributes, after which the input must end).
std::size_t uiPassRawInput(const char* pcBuf, std::size_t uiLen);

#endif
