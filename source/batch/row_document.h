// A row's document: the template with the row's values, made from the
// worker's copy of the template's tree where the values allow, otherwise
// parsed from the substituted text.
#ifndef VELMORA_BATCH_ROW_DOCUMENT_H
#define VELMORA_BATCH_ROW_DOCUMENT_H

#include <cstddef>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "batch/batch_run.h"
#include "batch/template_scan.h"
#include "xml/xml_scope.h"

// sUtf8 (valid UTF-8) as the text of an attribute value in an ISO-8859-1
// document, written so that the XML parser gives back exactly these
// characters: &, <, " and ' as entity references; tab, line feed and
// carriage return as character references (a parser would turn them into
// spaces, and the document keeps its line numbers); U+0080 to U+00FF as
// their single bytes; characters above U+00FF as character references, so
// that they reach the conversion and fail it as in any document. Other
// control characters are written as character references too, which XML
// 1.0 does not allow: such a document is refused by the parser, as any
// document would have to be that tried to carry them.
void vAppendUtf8AttributeText(const std::string& sUtf8, std::string* psOut);

// The template's bytes with each span replaced by its escaped text; the
// replacements are sorted by position and do not overlap. *psDoc is
// overwritten (its storage is reused).
void vBuildRowDocument(const std::string& sTemplate, const std::vector<VALUE_REPLACEMENT>& vReplacements,
                       std::string* psDoc);
#include "profile/stage_settings.h"

// The worker's copy of the template's tree, in which each row's values are
// set in turn: the tree the parse of the row's substituted text gives. The
// stages only read the tree, except that a validation records the values of
// attributes of type ID or IDREF in it (the document's ids and refs tables);
// a tree that has any is replaced by a new copy for the next row.
struct ROW_TREE {
    XmlDocPtr xDoc;
    std::vector<xmlAttr*> vAttrs;          // by parameter column, in vParamColumns' order
    std::vector<const xmlAttr*> vOriginals;  // the same attributes in the template
    std::vector<bool> vbChanged;           // whether the value is no longer the template's
};

// Whether the cell's text can be set in the tree as it is (see the .cpp).
bool bPlainCell(const char* pcCell, std::size_t uiLen);

// The elements of the row's document whose values -secret keeps out of its
// reports, in *pvSecrets: a -secret column's parameter when the row's cell
// is not empty, and a -secret parameter that no column sets (its template
// value, in every row). Empty when the row has none.
void vRowSecretElements(const BATCH_RUN& stRun, std::size_t uiRow, std::vector<SECRET_ELEMENT>* pvSecrets);

// Whether the row leaves empty every column that names no parameter of its
// template (but one of another template of the run); false after a line
// for each that it does not, naming the column and the template.
bool bRowFitsTemplate(const BATCH_RUN& stRun, std::size_t uiRow);

// Whether the row's document is made from a copy of the template's tree.
bool bRowCopiesTemplate(const BATCH_RUN& stRun, std::size_t uiRow);

// After a row made from the worker's tree: a tree the validation has
// recorded IDs or references in is not used again.
void vRowTreeDone(ROW_TREE* pstTree);

// The row's document as the generator would convert it, validated unless
// -novalidation (stSettings): the worker's tree *pstTree, or a parse of the
// substituted text (built in *psRowDoc) kept in *pxParsed; null after the
// generator's messages (to the run's sink).
xmlDoc* xRowDocument(const BATCH_RUN& stRun, std::size_t uiRow, const STAGE_SETTINGS& stSettings, ROW_TREE* pstTree,
                     std::string* psRowDoc, XmlDocPtr* pxParsed);

#endif
