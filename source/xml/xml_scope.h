// The run that the XML library's process-wide hooks work for. The library
// takes its entity loader, its generic error function and its input
// callbacks for the whole process, installed once (vInstallXmlGuards); they
// reach the run under way through one pointer, which an XML_SCOPE sets for
// as long as it lives and gives back to the scope around it when it goes.
// A stage opens one around its work with the sink it was handed, so that
// what the library reports, and what the loader refuses, goes where the
// stage's own messages go. Scopes nest; outside any scope the hooks write
// to the standard streams and count nothing.
#ifndef VELMORA_XML_SCOPE_H
#define VELMORA_XML_SCOPE_H

#include <string>
#include <vector>

#include "common/message_sink.h"

struct PARSE_GUARD;

// A parameter whose value the run keeps out of every report: the element of
// that name directly inside the document's Provider element, with
// everything in it. The library's reports about it show sMarker in place of
// the value they quote, and the lines a parse report quotes from the
// document are left out (see vReportMasked).
struct SECRET_ELEMENT {
    std::string sName;    // the element's name as the tree holds it (UTF-8, no prefix)
    std::string sMarker;  // printed instead of its value
};

struct XML_SCOPE {
    explicit XML_SCOPE(MESSAGE_SINK& stSink);
    ~XML_SCOPE();
    XML_SCOPE(const XML_SCOPE&) = delete;
    XML_SCOPE& operator=(const XML_SCOPE&) = delete;

    MESSAGE_SINK& sink;  // where the library's reports and the loader's refusals go
    // While set, what the library reports through fpXmlReports() is dropped
    // (see vMuteXmlReports).
    bool bReportsMuted = false;
    // Loads the loader refused in this scope so far (each one printed a
    // message).
    int iRefusedLoads = 0;
    // The guard of the parse under way in this scope (the innermost one),
    // null when none is.
    PARSE_GUARD* pstParseGuard = nullptr;
    // The elements whose values are secret in the documents of this scope,
    // null for none; a scope starts with those of the scope around it.
    const std::vector<SECRET_ELEMENT>* pvSecrets = nullptr;

private:
    XML_SCOPE* m_pstOuter;
};

// The innermost scope, null outside any.
XML_SCOPE* pstCurrentXmlScope();

// The sink of the innermost scope: the standard streams outside any.
MESSAGE_SINK& xmlReportSink();

#endif
