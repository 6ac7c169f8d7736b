// A row's document.

#include "batch/row_document.h"

#include <cstdio>
#include <new>

#include "common/shown_text.h"
#include "common/utf8.h"
#include "xml/document_parse.h"
#include "profile/validation.h"


void vAppendUtf8AttributeText(const std::string& sUtf8, std::string* psOut) {
    const auto* pc = reinterpret_cast<const unsigned char*>(sUtf8.data());
    for (std::size_t i = 0; i < sUtf8.size();) {
        unsigned long uiCode = 0;
        std::size_t uiSeq = uiUtf8Sequence(pc + i, sUtf8.size() - i, &uiCode);
        if (uiSeq == 0) {
            // Not reached with valid UTF-8: the byte is taken as a
            // character of ISO-8859-1.
            uiCode = pc[i];
            uiSeq = 1;
        }
        i += uiSeq;
        switch (uiCode) {
        case '&': psOut->append("&amp;"); break;
        case '<': psOut->append("&lt;"); break;
        case '"': psOut->append("&quot;"); break;
        case '\'': psOut->append("&apos;"); break;
        default:
            if (uiCode < 0x20 || uiCode > 0xFF) {
                psOut->append("&#");
                psOut->append(std::to_string(uiCode));
                psOut->push_back(';');
            } else {
                psOut->push_back(static_cast<char>(uiCode));
            }
        }
    }
}

void vBuildRowDocument(const std::string& sTemplate, const std::vector<VALUE_REPLACEMENT>& vReplacements,
                       std::string* psDoc) {
    psDoc->clear();
    std::size_t uiFrom = 0;
    for (const VALUE_REPLACEMENT& stRepl : vReplacements) {
        psDoc->append(sTemplate, uiFrom, stRepl.uiValueStart - uiFrom);
        vAppendUtf8AttributeText(*stRepl.psText, psDoc);
        uiFrom = stRepl.uiValueEnd;
    }
    psDoc->append(sTemplate, uiFrom, std::string::npos);
}

// True when the cell's text, substituted into the template, is parsed back
// into exactly these characters with nothing reported: every character is
// one that XML allows in an attribute value as it is (or, above U+00FF, as
// the character reference the substitution writes), with no tab, line end
// or other control character, and the text is short enough to be far from
// any limit of the parse.
bool bPlainCell(const char* pcCell, std::size_t uiLen) {
    constexpr std::size_t MAX_PLAIN_CELL = 4096;
    if (uiLen > MAX_PLAIN_CELL) return false;
    const auto* pc = reinterpret_cast<const unsigned char*>(pcCell);
    for (std::size_t i = 0; i < uiLen; ++i) {
        if (pc[i] < 0x20) return false;
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not characters of XML;
        // the table holds valid UTF-8 only, so no other sequence is refused.
        if (pc[i] == 0xEF && i + 2 < uiLen && pc[i + 1] == 0xBF && (pc[i + 2] == 0xBE || pc[i + 2] == 0xBF))
            return false;
    }
    return true;
}

void vRowSecretElements(const BATCH_RUN& stRun, std::size_t uiRow, std::vector<SECRET_ELEMENT>* pvSecrets) {
    pvSecrets->clear();
    for (const SECRET_NAME& stSecret : stRun.vSecrets) {
        const bool bColumnSets = stSecret.bColumn && !(stSecret.uiColumn < stRun.vbIgnoredColumns.size() &&
                                                       stRun.vbIgnoredColumns[stSecret.uiColumn]);
        const bool bMasked = bColumnSets ? stRun.stRows.uiCellLen(uiRow, stSecret.uiColumn) > 0 : stSecret.bParameter;
        if (bMasked) pvSecrets->push_back(SECRET_ELEMENT{stSecret.sName, stSecret.sMarker});
    }
}

bool bRowFitsTemplate(const BATCH_RUN& stRun, std::size_t uiRow) {
    const RUN_TEMPLATE& stTemplate = stRowTemplate(stRun, uiRow);
    bool bFits = true;
    for (const std::size_t uiCol : stTemplate.stColumns.vMissingColumns) {
        if (stRun.stRows.uiCellLen(uiRow, uiCol) == 0) continue;
        const std::string sColumn = sShownTableText(stRun.stRows.pcHeader(uiCol), stRun.stRows.uiHeaderLen(uiCol));
        stRun.sink().vErr("Device table '%s', line %ld: the column '%s' names no parameter of the template '%s', "
                          "which this row takes: its cell must be empty\n",
                          stRun.stOptions.pcTableName, static_cast<long>(stRun.stRows.vLines[uiRow]), sColumn.c_str(),
                          stTemplate.sName.c_str());
        bFits = false;
    }
    return bFits;
}

// Whether the row's document is made from a copy of the template's tree.
bool bRowCopiesTemplate(const BATCH_RUN& stRun, std::size_t uiRow) {
    const RUN_TEMPLATE& stTemplate = stRowTemplate(stRun, uiRow);
    if (!stTemplate.xTree) return false;
    for (const std::size_t iCol : stTemplate.stColumns.vParamColumns) {
        if (!bPlainCell(stRun.stRows.pcCell(uiRow, iCol), stRun.stRows.uiCellLen(uiRow, iCol))) return false;
    }
    return true;
}

namespace {

// The value attributes of the parameter columns in a tree of the template.
template <class ATTR>
bool bFindValueAttributes(const COLUMN_MAP& stColumns, xmlDoc* xDoc, std::vector<ATTR*>* pvAttrs) {
    pvAttrs->clear();
    const xmlNode* xRoot = xmlDocGetRootElement(xDoc);
    xmlNode* xProvider = xRoot != nullptr ? xRoot->children : nullptr;
    while (xProvider != nullptr && xProvider->type != XML_ELEMENT_NODE) xProvider = xProvider->next;
    if (xProvider == nullptr) return false;
    std::vector<xmlNode*> vParams;
    for (xmlNode* x = xProvider->children; x != nullptr; x = x->next)
        if (x->type == XML_ELEMENT_NODE) vParams.push_back(x);
    for (const std::size_t iCol : stColumns.vParamColumns) {
        if (stColumns.vParamIndex[iCol] >= vParams.size()) return false;
        xmlAttr* xAttr = vParams[stColumns.vParamIndex[iCol]]->properties;
        for (std::size_t i = 0; xAttr != nullptr && i < stColumns.vAttrIndex[iCol]; ++i) xAttr = xAttr->next;
        if (xAttr == nullptr) return false;
        pvAttrs->push_back(xAttr);
    }
    return true;
}

// Makes xAttr's value the given nodes (taken over) as its only children.
void vSetAttributeChildren(xmlAttr* xAttr, xmlNode* xChildren) {
    xmlFreeNodeList(xAttr->children);
    xAttr->children = xChildren;
    xAttr->last = nullptr;
    for (xmlNode* x = xChildren; x != nullptr; x = x->next) {
        x->parent = reinterpret_cast<xmlNode*>(xAttr);
        xAttr->last = x;
    }
}

// The worker's tree of the row's template with the row's values in place
// of the template's. Null when memory ran out.
xmlDoc* xTreeForRow(const BATCH_RUN& stRun, std::size_t uiRow, ROW_TREE* pstTree) {
    ROW_TREE& st = *pstTree;
    const RUN_TEMPLATE& stTemplate = stRowTemplate(stRun, uiRow);
    const COLUMN_MAP& stColumns = stTemplate.stColumns;
    if (!st.xDoc) {
        st.xDoc.reset(xmlCopyDoc(stTemplate.xTree.get(), 1));
        if (!st.xDoc || !bFindValueAttributes(stColumns, st.xDoc.get(), &st.vAttrs) ||
            !bFindValueAttributes(stColumns, stTemplate.xTree.get(), &st.vOriginals)) {
            st.xDoc.reset();
            return nullptr;
        }
        st.vbChanged.assign(st.vAttrs.size(), false);
    }
    xmlDoc* xDoc = st.xDoc.get();
    for (std::size_t k = 0; k < stColumns.vParamColumns.size(); ++k) {
        const char* pcCell = stRun.stRows.pcCell(uiRow, stColumns.vParamColumns[k]);
        xmlNode* xChildren = nullptr;
        if (*pcCell != '\0') {
            xChildren = xmlNewDocText(xDoc, xName(pcCell));
        } else if (st.vbChanged[k]) {
            // An empty cell keeps the template's value: its nodes as parsed.
            xChildren = xmlDocCopyNodeList(xDoc, st.vOriginals[k]->children);
        } else {
            continue;
        }
        if (xChildren == nullptr && (*pcCell != '\0' || st.vOriginals[k]->children != nullptr)) {
            st.xDoc.reset();
            return nullptr;
        }
        vSetAttributeChildren(st.vAttrs[k], xChildren);
        st.vbChanged[k] = *pcCell != '\0';
    }
    return xDoc;
}

}  // namespace

// After a row made from the worker's tree: a tree the validation has
// recorded IDs or references in is not used again.
void vRowTreeDone(ROW_TREE* pstTree) {
    ROW_TREE& st = *pstTree;
    if (st.xDoc && (st.xDoc->ids != nullptr || st.xDoc->refs != nullptr)) st.xDoc.reset();
}

// The row's document as the generator would convert it, validated unless
// -novalidation: the worker's tree, or a parse kept in *pxParsed; null
// after the generator's messages.
xmlDoc* xRowDocument(const BATCH_RUN& stRun, std::size_t uiRow, const STAGE_SETTINGS& stSettings, ROW_TREE* pstTree,
                     std::string* psRowDoc, XmlDocPtr* pxParsed) {
    const RUN_TEMPLATE& stTemplate = stRowTemplate(stRun, uiRow);
    const char* pcDocName = stTemplate.sName.c_str();
    xmlSchema* xSchema = stRun.vTemplates[stTemplate.uiSchemaOf].xSchema.get();
    if (bRowCopiesTemplate(stRun, uiRow)) {
        xmlDoc* xDoc = xTreeForRow(stRun, uiRow, pstTree);
        if (xDoc == nullptr) throw std::bad_alloc();
        if (!stSettings.bDontValidate && iValidateWithSchema(stSettings, stRun.sink(), xDoc, xSchema, pcDocName) != 0)
            return nullptr;
        return xDoc;
    }

    const COLUMN_MAP& stColumns = stTemplate.stColumns;
    std::vector<std::string> vTexts;
    vTexts.reserve(stColumns.vParamColumns.size());
    std::vector<VALUE_REPLACEMENT> vRepl;
    for (const std::size_t iCol : stColumns.vParamColumns) {
        const std::size_t uiLen = stRun.stRows.uiCellLen(uiRow, iCol);
        if (uiLen == 0) continue;  // the template's value stays
        vTexts.emplace_back(stRun.stRows.pcCell(uiRow, iCol), uiLen);
        VALUE_REPLACEMENT stRepl = stColumns.vColumnSpans[iCol];
        stRepl.psText = &vTexts.back();
        vRepl.push_back(stRepl);
    }
    vBuildRowDocument(stTemplate.sBytes, vRepl, psRowDoc);

    if (!stSettings.bDontValidate) {
        bool bSilentParse = false;
        *pxParsed = xParseDocMemory(psRowDoc->data(), psRowDoc->size(), pcDocName, &bSilentParse);
        if (!*pxParsed) {
            stRun.sink().vText(MESSAGE_STREAM::ERR, "XML document not parsed successfully\n");
            return nullptr;
        }
        if (iValidateWithSchema(stSettings, stRun.sink(), pxParsed->get(), xSchema, pcDocName) != 0)
            return nullptr;
        // As in the generator: a parse that reported something is done
        // again for the conversion, and reports it again.
        if (bSilentParse) return pxParsed->get();
    }
    *pxParsed = xParseDocMemory(psRowDoc->data(), psRowDoc->size(), pcDocName);
    if (!*pxParsed) stRun.sink().vText(MESSAGE_STREAM::ERR, "XML document not parsed successfully\n");
    return pxParsed->get();
}
