// What the tests of the decoder, the listing and the document writer share:
// decoding from a buffer that ends right before an inaccessible page (a
// read past its end fails the test even without a sanitizer), records made
// by the generator's own builders, and the generator's own conversion.
#ifndef VELMORA_TESTS_DECODING_SUPPORT_H
#define VELMORA_TESTS_DECODING_SUPPORT_H

#include <string>
#include <vector>

#include "profile/record_decoder.h"
#include "run_program.h"

namespace dtest {

struct Decoded {
    int result;
    std::vector<DECODED_RECORD> records;
    std::string error;
};

Decoded decode(const std::string& bytes, bool padded = false);
// The listing of the bytes, which must decode.
std::string listing(const std::string& bytes, bool padded = false);

// Record by record, the check that keeps nothing (iCheckRecord) says of the
// bytes what the decoder says: the same result, length and message.
void expect_check_agrees(const std::string& bytes, bool padded);

// Records made by the generator's own builders.
std::string parameter(const std::string& name, const char* cls, const std::string& value);
std::string symbolic_item(const std::string& id, const std::string& value);
std::string version(const std::string& text);

// The generator's own conversion of a document, in-process: what
// "velmora_profile_gen -novalidation -noencrypt" writes. False when it
// refuses the document.
bool convert(const vtest::TempDir& dir, const std::string& doc, std::string* profile);

// The profile, decoded and written as a document, is converted back into
// exactly its own bytes.
void expect_round_trip(const vtest::TempDir& dir, const std::string& profile, const std::string& what);

// The message of a profile that decodes but cannot be written as a document.
std::string document_error(const std::string& profile);

}  // namespace dtest

#endif
