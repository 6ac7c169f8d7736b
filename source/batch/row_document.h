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
