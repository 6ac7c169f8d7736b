// The guard on the parse of a profile document: it refuses elements with
// very many attributes and attribute values that would expand beyond a
// bound, before the tree is built.
#ifndef VELMORA_PARSE_GUARD_H
#define VELMORA_PARSE_GUARD_H

#include <cstddef>
#include <unordered_map>

#include <libxml/parser.h>

#include "xml/raw_attr_scan.h"
#include "xml/xml_scope.h"

// An element with more attributes than this (namespace declarations and
// attributes supplied by the internal DTD included) is refused.
constexpr int MAX_ATTRIBUTES_PER_ELEMENT = 1000;
// An attribute whose value, with every entity reference expanded, would be
// longer than this many bytes is refused.
constexpr std::size_t MAX_EXPANDED_ATTRIBUTE_LEN = 1 << 20;

// Watches one parse of a profile document from its parser context: counts
// the attributes of each element and the expanded length of each attribute
// value as the parser reports them, before the tree node is built. A refusal
// prints one line, stops the parser and mutes the library's further reports
// of this parse; bRefused then tells the parse to give no document. Lives
// as long as the parse, inside an XML scope (see xml/xml_scope.h): the
// library's hooks find it there. Made outside any scope, it guards nothing.
struct PARSE_GUARD {
    explicit PARSE_GUARD(xmlParserCtxt* xCtxt);
    ~PARSE_GUARD();
    PARSE_GUARD(const PARSE_GUARD&) = delete;
    PARSE_GUARD& operator=(const PARSE_GUARD&) = delete;

    xmlParserCtxt* xCtxt;
    startElementNsSAX2Func pfStartElementNs;
    XML_SCOPE* pstScope;       // the scope it is the guard of
    PARSE_GUARD* pstPrevious;  // the scope's guard before it
    bool bRefused = false;
    // Expanded length of each internal entity met so far.
    std::unordered_map<const xmlEntity*, std::size_t> mEntityLen;
    RAW_ATTR_SCAN stScan;
};

// The guard of the parse under way in the current XML scope (the innermost
// one), null when none is.
PARSE_GUARD* pstCurrentParseGuard();

#endif
