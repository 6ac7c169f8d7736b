// The run that the XML library's hooks work for.

#include "xml/xml_scope.h"

namespace {

// The one pointer through which the hooks reach the run under way.
XML_SCOPE* pstCurrentScope = nullptr;

}  // namespace

XML_SCOPE::XML_SCOPE(MESSAGE_SINK& stSink) : sink(stSink), m_pstOuter(pstCurrentScope) {
    if (m_pstOuter != nullptr) pvSecrets = m_pstOuter->pvSecrets;
    pstCurrentScope = this;
}

XML_SCOPE::~XML_SCOPE() {
    pstCurrentScope = m_pstOuter;
}

XML_SCOPE* pstCurrentXmlScope() {
    return pstCurrentScope;
}

MESSAGE_SINK& xmlReportSink() {
    return pstCurrentScope != nullptr ? pstCurrentScope->sink : stdSink();
}
