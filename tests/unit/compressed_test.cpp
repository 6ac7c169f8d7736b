// The signs of a compressed file: every format the XML library would
// inflate is told by its first bytes, and no text that a document or a
// schema begins with is taken for one.

#include <gtest/gtest.h>

#include <string>

#include "common/compressed.h"
#include "run_program.h"

namespace {

// Runs sample byte strings through pcCompressionOf and compares the format name it returns, where
// null means that no compression was found. Near misses sit beside the accepted headers, so a
// check that is too loose fails here as well as one that is too strict.
TEST(Compressed, ToldByTheFirstBytes) {
    // The size limit, traced: the lzma header's last eight bytes are the size, lowest byte first,
    // so 00 00 00 00 41 00 00 00 is 65 times 4 GiB, or 260 GiB, just over the 256 GiB allowed.
    const struct {
        const char* what;
        // A std::string keeps its own length, so the zero bytes inside these headers count and a
        // header cut short by one byte stays distinct.
        std::string bytes;
        const char* format;  // null: not compressed
    } cases[] = {
        {"gzip", vtest::from_hex("1F 8B 08 00 00 00 00 00 00 03"), "gzip"},
        {"gzip's magic alone", vtest::from_hex("1F 8B"), "gzip"},
        {"xz", vtest::from_hex("FD 37 7A 58 5A 00 00 04 E6 D6 B4 46 02 00"), "xz"},
        {"xz's magic cut short", vtest::from_hex("FD 37 7A 58 5A"), nullptr},
        {"lzma, 8 MiB dictionary, size unknown", vtest::from_hex("5D 00 00 80 00 FF FF FF FF FF FF FF FF"), "lzma"},
        {"lzma, 12 MiB dictionary, 100 bytes", vtest::from_hex("5D 00 00 C0 00 64 00 00 00 00 00 00 00"), "lzma"},
        {"lzma header with lc + lp over 4", vtest::from_hex("05 00 00 80 00 FF FF FF FF FF FF FF FF"), nullptr},
        {"lzma header with a dictionary of no allowed size",
         vtest::from_hex("5D 01 00 80 00 FF FF FF FF FF FF FF FF"), nullptr},
        {"lzma header with a size over 256 GiB", vtest::from_hex("5D 00 00 80 00 00 00 00 00 41 00 00 00"), nullptr},
        {"lzma header cut short", vtest::from_hex("5D 00 00 80 00 FF FF FF FF FF FF FF"), nullptr},
        {"an XML declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", nullptr},
        {"blank lines before the root", "\n\n\n\n\n\n\n\n\n\n\n\n\n<a/>", nullptr},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>", nullptr},
        {"UTF-16 byte order mark", vtest::from_hex("FF FE 3C 00 3F 00 78 00 6D 00 6C 00 20 00"), nullptr},
        {"nothing", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char* format = pcCompressionOf(c.bytes.data(), c.bytes.size());
        // Null becomes "none" on both sides, because a std::string cannot be built from a null
        // pointer and comparing the raw pointers would compare addresses, not text.
        EXPECT_EQ(format == nullptr ? std::string("none") : std::string(format),
                  c.format == nullptr ? std::string("none") : std::string(c.format));
    }
}

}  // namespace
