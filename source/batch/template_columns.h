// The template and the table's columns: the template's parameters located
// in its text and in its tree, and each column mapped to the value it
// replaces.
#ifndef VELMORA_BATCH_TEMPLATE_COLUMNS_H
#define VELMORA_BATCH_TEMPLATE_COLUMNS_H

#include <cstddef>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "batch/batch_run.h"
#include "batch/template_scan.h"

// The template's parameters: the element children of Provider, as the
// conversion walks them, side by side with their start tags in the bytes.
struct TEMPLATE_PARAMS {
    std::vector<const xmlNode*> vParams;
    std::vector<RAW_ELEMENT> vTags;
};

// Whether a name written in the template (ISO-8859-1, maybe with a prefix)
// is the tree's name pcTreeName.
bool bSameLocalName(const std::string& sWritten, const char* pcTreeName);

// The cells of the table's header, one per column: the columns' names, and
// empty strings for the unnamed columns at its end.
std::vector<std::string> vsHeaderCells(const DEVICE_TABLE& stRows);

// The output column's index in *puiOutputColumn; false after the message
// when a column name occurs twice or no column is the output column (then
// with a hint when the header's names hold another separator). The unnamed
// columns at the header's end are not looked at. With -output the table
// must have no output column, and *puiOutputColumn is NO_OUTPUT_COLUMN.
bool bFindOutputColumn(const BATCH_RUN& stRun, const std::vector<std::string>& vHeader,
                       std::size_t* puiOutputColumn);

// A template of the run parsed: well-formed, root ProviderFrame,
// ISO-8859-1. Null after the message. *pbSilentParse: the parse reported
// nothing.
XmlDocPtr xParseTemplate(const BATCH_RUN& stRun, const RUN_TEMPLATE& stTemplate, bool* pbSilentParse);

// The parameters of the parsed template, in its tree and in its text; false
// after the message when the two do not match.
bool bLocateParameters(const BATCH_RUN& stRun, const RUN_TEMPLATE& stTemplate, const xmlDoc* xDoc,
                       TEMPLATE_PARAMS* pstParams);

class PHASE_PROBLEMS;  // batch/column_checks.h

// Each column but the output column, the template column and the ignored
// ones mapped, in each template in use (vParams: their parameters, by
// template), to the value attribute of the one parameter it names there;
// a template without a parameter of its name keeps it in its
// vMissingColumns. False after a message for each column that names no
// parameter of any template in use (with the -ignore that keeps it out),
// or in a template several, an array, or one without a value attribute
// written, counted in *pstProblems.
bool bMapParameterColumns(BATCH_RUN* pstRun, const std::vector<std::string>& vHeader,
                          const std::vector<TEMPLATE_PARAMS>& vParams, PHASE_PROBLEMS* pstProblems);

// Whether rows can be made from copies of the template's tree.
bool bTreeRowsPossible(const xmlDoc* xDoc, bool bSilentParse);

// All of the above in turn, with the columns of -required, -unique and
// -ignore resolved (bResolveColumnRules) after the output column, the
// template column and the templates its cells name read (template_set),
// and the names of -secret once the parameters are located
// (bResolveSecretNames): the output column, the ignored columns, and for
// each template its parsed tree, its column map and whether rows copy the
// tree set in *pstRun (whose first template holds the command line's
// bytes). False after the messages: every problem of the header and its
// columns is named (see PHASE_PROBLEMS), the command line template's own
// problems after them.
bool bMapTemplateColumns(BATCH_RUN* pstRun);

#endif
