// Fuzz target: profile document bytes through the parser and the
// conversion into binary records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vfuzz::bQuietOnce();
    if (size > (1u << 20)) return 0;  // larger documents only take longer

    // Parsed as the tool parses a document file, with the same settings.
    const XmlDocPtr xDoc(xmlReadMemory(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                       "fuzz.xml", nullptr, XML_PARSE_COMPACT));
    if (!xDoc) return 0;

    fpTmp.reset(std::tmpfile());
    if (!fpTmp) std::abort();
    const int iRes = iConvertDoc(xDoc.get());
    if (iRes != 0 && iRes != -1) std::abort();
    // The conversion either succeeded with every record on file, or failed.
    if (iRes == 0 && std::ferror(fpTmp.get())) std::abort();
    fpTmp.reset();
    return 0;
}
