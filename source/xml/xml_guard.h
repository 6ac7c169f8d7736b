// What the XML library may read, and how its reports reach the terminal:
// the loader every file the library opens passes through, the escaping of
// its reports, and the guard on the parse of a profile document.
#ifndef VELMORA_XML_GUARD_H
#define VELMORA_XML_GUARD_H

#include "entity_loader.h"
#include "parse_guard.h"
#include "raw_attr_scan.h"
#include "report_escaping.h"
#include "secret_files.h"

#endif
