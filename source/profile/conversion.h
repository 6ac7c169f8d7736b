// The conversion of a profile document into the binary profile: the walk
// over its parameters, a record each.
#ifndef VELMORA_PROFILE_CONVERSION_H
#define VELMORA_PROFILE_CONVERSION_H

#include <cstddef>
#include <cstdio>
#include <string>

#include <libxml/tree.h>

#include "common/message_sink.h"
#include "profile/latin1.h"
#include "profile/stage_settings.h"

// What a failed conversion stopped at, besides its message: which check
// failed, on which parameter and which of its attributes.
struct CONVERSION_FAILURE {
    enum class CHECK {
        NONE,               // the conversion did not fail
        PARSE,              // the document is not well-formed
        DOCUMENT,           // empty, not ISO-8859-1, or not a ProviderFrame with a Provider
        MISSING_ATTRIBUTE,  // sAttribute is missing
        CHARACTER,          // sAttribute's text holds a character outside ISO-8859-1 (stText says which)
        LENGTH,             // sAttribute's text is longer than a profile's text can be (stText.uiChars)
        RECORD,             // the parameter's record was refused (its class, its length)
        WRITE,              // the intermediate result could not be written
    };
    CHECK eCheck = CHECK::NONE;
    // The parameter (the element inside Provider): its name and its index
    // among the elements there. Empty and 0 for PARSE, DOCUMENT and WRITE.
    std::string sParameter;
    std::size_t uiParameter = 0;
    // The attribute ("class", "value" or "ID"), of the parameter itself or,
    // with bArrayElement, of one of its ARRAYELEMENT elements; empty for a
    // failure that is no attribute's.
    std::string sAttribute;
    bool bArrayElement = false;
    // CHARACTER and LENGTH: the character and its position, or the text's
    // length in characters.
    CONVERSION_CHECK stText;
};

// Converts the document read from fpIn into the binary profile, appended to
// stSettings.fpTmp. 0 on success, -1 after a message on the sink otherwise
// (and, with pstFailure, what it stopped at there).
int iParseDoc(const STAGE_SETTINGS& stSettings, MESSAGE_SINK& sink, std::FILE* fpIn, const char* pcDocName,
              CONVERSION_FAILURE* pstFailure = nullptr);

// The conversion of an already parsed document (iParseDoc without the parse).
int iConvertDoc(const STAGE_SETTINGS& stSettings, MESSAGE_SINK& sink, xmlDoc* xDoc,
                CONVERSION_FAILURE* pstFailure = nullptr);

#endif
