// What the XML library may read, and how its reports reach the terminal:
// the loader every file the library opens passes through, the escaping of
// its reports, and the guard on the parse of a profile document.
#ifndef VELMORA_XML_GUARD_H
#define VELMORA_XML_GUARD_H

#include "xml/entity_loader.h"
#include "xml/parse_guard.h"
#include "xml/raw_attr_scan.h"
#include "xml/report_escaping.h"
#include "xml/xml_scope.h"
#include "common/protected_files.h"

#endif
