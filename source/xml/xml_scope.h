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

#include <sys/stat.h>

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
// A file the loader opened for the library (a schema, an include, an
// import, a redefine, a DTD, an external entity): its identity, taken from
// the descriptor it was read from, and the name it was asked for by.
struct LOADED_FILE {
    dev_t dev;
    ino_t ino;
    std::string sName;
};
using LOADED_FILES = std::vector<LOADED_FILE>;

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
    // The parse reports of this scope quote no line of the document (its
    // context and a caret), as for a document with secret values: set for a
    // template the device table names, whose bytes may be anybody's file.
    // A scope starts with the setting of the scope around it.
    bool bQuoteNoLines = false;
    // Where the files the loader opens in this scope are recorded, each once
    // and in the order opened; null: not here. A file is recorded in the
    // list of every scope around it that has one, so that a stage can hand
    // back what it read while the run around it keeps the whole list.
    LOADED_FILES* pvLoadedFiles = nullptr;

private:
    XML_SCOPE* m_pstOuter;
    friend void vRecordLoadedFile(dev_t dev, ino_t ino, const char* pcName);
};

// Records a file the loader opened in the lists of the scopes under way
// (see XML_SCOPE::pvLoadedFiles); a list that holds it already is left.
void vRecordLoadedFile(dev_t dev, ino_t ino, const char* pcName);

// The first file of vFiles that is the file st describes, or null.
const LOADED_FILE* pstLoadedFileAt(const LOADED_FILES& vFiles, const struct stat& st);

// The innermost scope, null outside any.
XML_SCOPE* pstCurrentXmlScope();

// The sink of the innermost scope: the standard streams outside any.
MESSAGE_SINK& xmlReportSink();

#endif
