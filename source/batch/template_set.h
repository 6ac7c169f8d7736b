// The template column: each row's template named by its cell, and every
// template it names read, parsed and located once, however many rows and
// paths name it.
#ifndef VELMORA_BATCH_TEMPLATE_SET_H
#define VELMORA_BATCH_TEMPLATE_SET_H

#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "batch/template_columns.h"

class PHASE_PROBLEMS;  // batch/column_checks.h

// Whether the table has a template column, set in uiTemplateColumn: the
// column -templatecolumn names, or else the column "template" when it is
// not ignored and the command line's template has no parameter of that
// name. False too after a message (counted in *pstProblems) for a
// -templatecolumn that names no column of the header, the output column or
// an ignored column.
bool bFindTemplateColumn(BATCH_RUN* pstRun, const std::vector<std::string>& vHeader, PHASE_PROBLEMS* pstProblems);

// Each row's template (vuiRowTemplate): the command line's for an empty
// cell, otherwise the file the cell names. First every distinct cell is
// looked at, before any is read: the template directory is opened and held
// to the trusted users, and each cell must lie beneath it by its text and by
// the walk from its handle, through places only trusted users can change,
// and name none of the run's result files (see template_places); each cell
// refused is a problem of the phase, and then no template is read (false).
// Otherwise each template is opened only as a regular file, read up to
// MAX_CELL_TEMPLATE_BYTES, parsed (its parser's reports quoting no line of
// it) and its parameters located once per file (by device and inode),
// added to vTemplates with its parameters in *pvParams and to the run's
// read files; which templates rows use (bInUse). A cell whose template
// cannot be read or used is a problem of the phase, once per cell text,
// after the reader's or the parser's message. Every row of the table is
// looked at, whatever the slice.
bool bReadRowTemplates(BATCH_RUN* pstRun, std::vector<TEMPLATE_PARAMS>* pvParams, PHASE_PROBLEMS* pstProblems);

#endif
