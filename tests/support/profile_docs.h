// Profile documents made at random for round-trip tests: many parameters of
// every kind, with the names and texts that are hardest to carry through a
// document and back.
#ifndef VELMORA_TESTS_PROFILE_DOCS_H
#define VELMORA_TESTS_PROFILE_DOCS_H

#include <string>

namespace vtest {

// A profile document (ISO-8859-1, naming no schema) of param_count
// parameters that velmora_profile_gen converts with -novalidation. The same
// seed gives the same document. Besides plain cases it holds, at random:
// names with Latin-1 letters and of a few hundred characters, names of the
// special parameters carrying a class, texts with every Latin-1 character
// XML can carry (written raw, as entities and as character references),
// texts of 999 characters, integers in every form the generator reads,
// symbolic items whose identifier holds '=', empty and long arrays.
std::string random_profile_doc(unsigned seed, int param_count);

// latin1 as the content of a double-quoted attribute of an ISO-8859-1
// document, so that the XML parser gives back exactly these characters.
std::string xml_attribute_text(const std::string& latin1);

}  // namespace vtest

#endif
