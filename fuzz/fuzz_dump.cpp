// Fuzz target: any bytes through the profile decoder, the listing and the
// profile document. What decodes must list, and a profile document made of
// it must convert back into the very bytes that were decoded. The dump's
// run, which reads and writes record by record, must give what the
// whole-profile functions give.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "profile/record_decoder.h"
#include "dump/document_writer.h"
#include "profile/listing.h"
#include "fuzz_support.h"
#include "common/owned.h"
#include "dump/dump_run.h"

namespace {

// The dump's run on an unencrypted profile held in memory: its exit status,
// and its output in *psOut.
int iDumpFromMemory(const BYTE* pb, std::size_t uiLen, bool bXml, std::string* psOut) {
    static const BYTE bNothing = 0;
    const FilePtr fpIn(fmemopen(const_cast<BYTE*>(uiLen == 0 ? &bNothing : pb), uiLen, "rb"));
    char* pcOut = nullptr;
    std::size_t uiOutLen = 0;
    FilePtr fpOut(open_memstream(&pcOut, &uiOutLen));
    if (!fpIn || !fpOut) std::abort();
    const int iRes = iDumpProfile(stdSink(), fpIn.get(), "fuzz.bin", true, bXml, nullptr, nullptr, fpOut.get());
    fpOut.reset();
    const std::unique_ptr<char, MemFree> pcOwned(pcOut);
    psOut->assign(pcOut, uiOutLen);
    return iRes;
}

// The run's result against the whole-profile functions' (iExpected 0 with
// sExpected): the same output, or, after a failure, none (these outputs
// are short, so the run held them back).
void vCheckRun(const BYTE* pb, std::size_t uiLen, bool bXml, int iExpected, const std::string& sExpected) {
    std::string sOut;
    const int iRes = iDumpFromMemory(pb, uiLen, bXml, &sOut);
    if (iRes != (iExpected == 0 ? 0 : 1)) std::abort();
    if (iRes == 0 ? sOut != sExpected : !sOut.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vfuzz::bQuietOnce();
    if (size == 0 || size > (1u << 20)) return 0;

    // The first byte says whether the profile came out of a decryption and
    // may end in zero padding; the rest is the profile.
    const bool bPadded = data[0] & 1;
    const BYTE* pb = data + 1;
    const std::size_t uiLen = size - 1;

    std::vector<DECODED_RECORD> vRecords;
    std::string sError;
    if (iDecodeProfile(pb, uiLen, bPadded, &vRecords, &sError) != 0) {
        if (sError.empty() || !vRecords.empty()) std::abort();
        if (!bPadded) vCheckRun(pb, uiLen, false, -1, "");
        return 0;
    }
    std::string sListing;
    if (iFormatListing(vRecords, uiLen, &sListing, &sError) != 0) std::abort();

    std::string sDocument;
    const int iDocument = iFormatProfileDocument(vRecords, &sDocument, &sError);
    if (!bPadded && sListing.size() + sDocument.size() < (1u << 20)) {
        vCheckRun(pb, uiLen, false, 0, sListing);
        vCheckRun(pb, uiLen, true, iDocument, sDocument);
    }
    if (iDocument != 0) return 0;
    std::string sProfile;
    if (!vfuzz::bConvertDocument(sDocument.data(), sDocument.size(), &sProfile)) std::abort();
    // The records, without the padding that followed them.
    if (sProfile.size() > uiLen || sProfile.compare(0, std::string::npos, reinterpret_cast<const char*>(pb),
                                                   sProfile.size()) != 0)
        std::abort();
    for (std::size_t i = sProfile.size(); i < uiLen; ++i)
        if (pb[i] != 0) std::abort();
    return 0;
}
