// The template's bytes scanned for the start tags of its parameters: the
// byte spans of their attribute values, into which a row's cells are
// substituted.
#ifndef VELMORA_BATCH_TEMPLATE_SCAN_H
#define VELMORA_BATCH_TEMPLATE_SCAN_H

#include <cstddef>
#include <string>
#include <vector>

// An attribute as written in a start tag of the template: its name as
// written (with any prefix) and the byte span of its value between the
// quotes, with the quote character.
struct RAW_ATTRIBUTE {
    std::string sName;
    std::size_t uiValueStart = 0;
    std::size_t uiValueEnd = 0;
    char cQuote = '"';
};

// A start tag of the template: the element's name as written and its
// attributes in the order written, namespace declarations left out (the XML
// library keeps those apart from the attributes).
struct RAW_ELEMENT {
    std::string sName;
    std::vector<RAW_ATTRIBUTE> vAttributes;
};

// Scans the bytes of a well-formed document in a single-byte encoding whose
// delimiters are ASCII (ISO-8859-1) and lists the start tags of the elements
// directly inside the first element of the root element, in document order:
// the parameters of a profile document when that element is Provider.
// Comments, processing instructions, CDATA sections and the document type
// declaration (with its internal subset) are passed over; elements that an
// entity reference would bring in are not in the bytes and so not listed,
// just as the tree keeps them apart. 0 on success; -1 with *psError when
// the bytes do not scan (they are then not a well-formed document).
int iScanParameterTags(const char* pcText, std::size_t uiLen, std::vector<RAW_ELEMENT>* pvElements,
                       std::string* psError);

// One replacement of an attribute value of the template.
struct VALUE_REPLACEMENT {
    std::size_t uiValueStart = 0;  // the span of the value between its quotes
    std::size_t uiValueEnd = 0;
    const std::string* psText = nullptr;  // the new value, UTF-8
};

#endif
