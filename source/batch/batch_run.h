// The state of one fleet run. The parent fills it while it reads the command
// line and makes its checks, before the first worker is forked; from then on
// it is only read, by the parent's loop and (in their copies made by the
// fork) by the workers, which get it as const BATCH_RUN&.
#ifndef VELMORA_BATCH_RUN_H
#define VELMORA_BATCH_RUN_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include <libxml/xmlstring.h>

#include "aes.h"
#include "device_table.h"
#include "encryption.h"
#include "owned.h"

constexpr const char* OUTPUT_COLUMN = "output";

// For each column that names a parameter, where its value goes.
struct COLUMN_MAP {
    // The span of that parameter's value in the template, by column index
    // (unused for the output column).
    std::vector<VALUE_REPLACEMENT> vColumnSpans;
    std::vector<std::size_t> vParamColumns;  // the parameter columns, by position in the template
    // Where its value attribute is in the tree, by column index: the index
    // of the parameter among the elements inside Provider and the index of
    // the attribute among the parameter's.
    std::vector<std::size_t> vParamIndex;
    std::vector<std::size_t> vAttrIndex;
};


// The device table: the phones' cells in a few large blocks of memory (see
// DEVICE_TABLE). The workers only read them, and nothing else lives in those
// pages, so the table is not copied into each worker as the allocator's
// bookkeeping in the workers touches the heap around it.
using ROWS = DEVICE_TABLE;

// The columns named on the command line, each name once, in the order
// given: "-required" (every row has a value), "-unique" (no two rows have
// the same value) and "-ignore" (read and checked, never put into a
// document).
struct COLUMN_RULES {
    std::vector<std::string> vRequired;
    std::vector<std::string> vUnique;
    std::vector<std::string> vIgnored;
};

struct BATCH_RUN {
    const char* pcTemplateName = nullptr;
    const char* pcTableName = nullptr;
    const char* pcKeyName = "key";  // the key file's name in messages
    int iJobs = 0;
    // "-newkey": the existing profiles need not read under the run's key
    // (the fleet moves to a new key).
    bool bNewKey = false;
    COLUMN_RULES stRules;
    char cSeparator = 0;           // "-sep": the table's separator; 0 to recognise it
    std::string sTemplate;         // the template's bytes
    ROWS stRows;                   // the device table, header and phones
    std::size_t uiOutputColumn = 0;
    // By column: not put into the documents (-ignore, or no name at the
    // header's end).
    std::vector<bool> vbIgnoredColumns;
    COLUMN_MAP stColumns;          // where each parameter column's value goes
    // The template's tree, kept when a row's document can be made from a
    // copy of it (see bRowCopiesTemplate); empty otherwise.
    XmlDocPtr xTemplate;
    bool bTreeRows = false;
    XmlSchemaPtr xSchema;
    aes_ctx cx{};                  // the profile key's encryption schedule
    bool bHaveKey = false;
    // For each row, whether its output path existed (as anything) when the
    // outputs were checked: a row whose path did not is written as a new
    // file without looking again (should the path have appeared since, the
    // new file replaces it).
    std::vector<bool> vbOutputExisted;
    mode_t iUmask = 022;           // the process's umask
};

// Wipes the key schedule when the run ends in the parent (a worker wipes it
// in vReleaseRun).
struct KEY_WIPE_GUARD {
    BATCH_RUN* pstRun;
    ~KEY_WIPE_GUARD() { vWipe(&pstRun->cx, sizeof pstRun->cx); }
};

// Releases what the run holds, the key schedule wiped.
void vReleaseRun(BATCH_RUN* pstRun);

inline const xmlChar* xName(const char* pc) {
    return reinterpret_cast<const xmlChar*>(pc);
}

inline const char* pcName(const xmlChar* x) {
    return reinterpret_cast<const char*>(x);
}

#endif
