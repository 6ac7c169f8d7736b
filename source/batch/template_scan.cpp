// The scan of the template's bytes for its parameters' start tags.
//
// This is not the guard's scan (xml/raw_attr_scan): that one follows any
// document in pieces as they are handed to the parser and only counts a
// start tag's attributes to cut off an over-long one; this one reads a
// whole template that has already parsed, knows where its parameters are
// (the children of the root's first element) and gives the byte span of
// each attribute value, which the guard's never keeps.

#include "batch/template_scan.h"

#include <cstring>
#include <utility>

namespace {

bool bIsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class TagScanner {
public:
    TagScanner(const char* pc, std::size_t uiLen) : m_pc(pc), m_uiLen(uiLen) {}

    int iScan(std::vector<RAW_ELEMENT>* pvElements, std::string* psError) {
        int iDepth = 0;          // open elements
        int iChildrenOfRoot = 0; // element children of the root seen so far
        bool bInHost = false;    // inside the root's first element child
        while (m_i < m_uiLen) {
            if (m_pc[m_i] != '<') {
                ++m_i;
                continue;
            }
            if (bStartsWith("<?")) {
                if (!bSkipPast("?>")) return iFail(psError, "an unterminated processing instruction");
            } else if (bStartsWith("<!--")) {
                if (!bSkipPast("-->")) return iFail(psError, "an unterminated comment");
            } else if (bStartsWith("<![CDATA[")) {
                if (!bSkipPast("]]>")) return iFail(psError, "an unterminated CDATA section");
            } else if (bStartsWith("<!")) {
                if (!bSkipDoctype()) return iFail(psError, "an unterminated document type declaration");
            } else if (bStartsWith("</")) {
                if (!bSkipPast(">")) return iFail(psError, "an unterminated end tag");
                --iDepth;
                if (iDepth < 0) return iFail(psError, "an end tag without its start tag");
                if (bInHost && iDepth == 1) return 0;  // the host element ends
            } else {
                RAW_ELEMENT stElement;
                bool bEmpty = false;
                if (!bScanStartTag(&stElement, &bEmpty)) return iFail(psError, "a malformed start tag");
                if (iDepth == 1) {
                    ++iChildrenOfRoot;
                    if (iChildrenOfRoot == 1 && !bEmpty) bInHost = true;
                    if (iChildrenOfRoot == 1 && bEmpty) return 0;  // an empty host
                } else if (iDepth == 2 && bInHost) {
                    pvElements->push_back(std::move(stElement));
                }
                if (!bEmpty) ++iDepth;
                if (iDepth == 0) return 0;  // an empty root element
            }
        }
        return 0;
    }

private:
    const char* m_pc;
    std::size_t m_uiLen;
    std::size_t m_i = 0;

    int iFail(std::string* psError, const char* pcWhat) {
        *psError = std::string(pcWhat) + " at byte " + std::to_string(m_i);
        return -1;
    }

    bool bStartsWith(const char* pcText) const {
        const std::size_t uiLen = std::strlen(pcText);
        return m_uiLen - m_i >= uiLen && std::memcmp(m_pc + m_i, pcText, uiLen) == 0;
    }

    // Moves past the next occurrence of pcEnd; false when there is none.
    bool bSkipPast(const char* pcEnd) {
        const std::size_t uiEnd = std::strlen(pcEnd);
        for (std::size_t j = m_i + 1; j + uiEnd <= m_uiLen; ++j) {
            if (std::memcmp(m_pc + j, pcEnd, uiEnd) == 0) {
                m_i = j + uiEnd;
                return true;
            }
        }
        return false;
    }

    bool bSkipQuoted() {
        const char cQuote = m_pc[m_i];
        for (std::size_t j = m_i + 1; j < m_uiLen; ++j) {
            if (m_pc[j] == cQuote) {
                m_i = j + 1;
                return true;
            }
        }
        return false;
    }

    // <!DOCTYPE ...> with quoted literals and an internal subset, in which
    // comments, processing instructions and quoted literals may hold any
    // character.
    bool bSkipDoctype() {
        m_i += 2;
        bool bInSubset = false;
        while (m_i < m_uiLen) {
            const char c = m_pc[m_i];
            if (c == '"' || c == '\'') {
                if (!bSkipQuoted()) return false;
            } else if (bInSubset && bStartsWith("<!--")) {
                if (!bSkipPast("-->")) return false;
            } else if (bInSubset && bStartsWith("<?")) {
                if (!bSkipPast("?>")) return false;
            } else if (c == '[' && !bInSubset) {
                bInSubset = true;
                ++m_i;
            } else if (c == ']' && bInSubset) {
                bInSubset = false;
                ++m_i;
            } else if (c == '>' && !bInSubset) {
                ++m_i;
                return true;
            } else {
                ++m_i;
            }
        }
        return false;
    }

    std::string sName() {
        const std::size_t uiStart = m_i;
        while (m_i < m_uiLen && !bIsSpace(m_pc[m_i]) && m_pc[m_i] != '/' && m_pc[m_i] != '>' &&
               m_pc[m_i] != '=')
            ++m_i;
        return std::string(m_pc + uiStart, m_i - uiStart);
    }

    void vSkipSpace() {
        while (m_i < m_uiLen && bIsSpace(m_pc[m_i])) ++m_i;
    }

    bool bScanStartTag(RAW_ELEMENT* pstElement, bool* pbEmpty) {
        ++m_i;
        pstElement->sName = sName();
        if (pstElement->sName.empty()) return false;
        for (;;) {
            vSkipSpace();
            if (m_i >= m_uiLen) return false;
            if (m_pc[m_i] == '>') {
                ++m_i;
                *pbEmpty = false;
                return true;
            }
            if (bStartsWith("/>")) {
                m_i += 2;
                *pbEmpty = true;
                return true;
            }
            RAW_ATTRIBUTE stAttr;
            stAttr.sName = sName();
            if (stAttr.sName.empty()) return false;
            vSkipSpace();
            if (m_i >= m_uiLen || m_pc[m_i] != '=') return false;
            ++m_i;
            vSkipSpace();
            if (m_i >= m_uiLen || (m_pc[m_i] != '"' && m_pc[m_i] != '\'')) return false;
            stAttr.cQuote = m_pc[m_i];
            stAttr.uiValueStart = m_i + 1;
            if (!bSkipQuoted()) return false;
            stAttr.uiValueEnd = m_i - 1;
            // Namespace declarations are not attributes in the tree.
            if (stAttr.sName != "xmlns" && stAttr.sName.compare(0, 6, "xmlns:") != 0)
                pstElement->vAttributes.push_back(std::move(stAttr));
        }
    }
};

}  // namespace

int iScanParameterTags(const char* pcText, std::size_t uiLen, std::vector<RAW_ELEMENT>* pvElements,
                       std::string* psError) {
    pvElements->clear();
    TagScanner scanner(pcText, uiLen);
    return scanner.iScan(pvElements, psError);
}
