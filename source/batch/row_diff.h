// -diff: what changes inside a row's profile, parameter by parameter, in
// the listing's columns.
#ifndef VELMORA_BATCH_ROW_DIFF_H
#define VELMORA_BATCH_ROW_DIFF_H

#include <cstddef>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "batch/batch_run.h"
#include "common/types.h"
#include "profile/record_decoder.h"

// The records of the whole profile in the uiLen bytes at pb: decrypted
// under pcx first (whole 16-byte blocks, zero padding after the records),
// or as they are when pcx is null. False when they do not read as a
// profile that way (*pvRecords is then empty).
bool bDecodeWholeProfile(const BYTE* pb, std::size_t uiLen, const aes_ctx* pcx, std::vector<DECODED_RECORD>* pvRecords);

// The lines that tell how the profile of vNew differs from that of
// *pvOld (null: there was none, and every record is added), each ended by a
// line feed: "- " a record or array element that goes, "+ " one that comes,
// "~ " one whose value changes, with "OLD -> NEW" in the value column. The
// columns are the listing's, without its offsets (stListedRecord); an array
// element's name is its parameter's with its index ("Codecs[2]"). Records
// are matched by kind, name and occurrence (the second "Line" parameter with
// the second), elements by index; a record that keeps its value prints
// nothing. The values of the names vSecrets gives are never shown: their
// marker instead ("<secret NAME>"), and "<secret NAME> changed" for a
// changed one. A symbolic item does not tell which parameter it came from:
// its value is masked too when a secret name is no record of either
// profile (as "<secret>", unless its identifier is that name).
std::string sProfileDiff(const std::vector<DECODED_RECORD>* pvOld, const std::vector<DECODED_RECORD>& vNew,
                         const std::vector<SECRET_NAME>& vSecrets);

#endif
