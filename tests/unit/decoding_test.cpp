// The decoder and the two forms of decoded records, in-process: every kind
// of record, the strictness that makes every decoded profile encode again
// into the same bytes, malformed data, and round trips through the
// generator's own conversion. Every decoded buffer ends right before an
// inaccessible page, so a read past its end fails the test even without a
// sanitizer.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoding.h"
#include "decoding_document.h"
#include "decoding_listing.h"
#include "production.h"
#include "profile_docs.h"
#include "profile_gen.h"
#include "run_program.h"

using vtest::from_hex;
using vtest::TempDir;

namespace {

// A copy of the bytes that ends at the end of a readable page, with an
// inaccessible page after it.
class GuardedBytes {
public:
    // Rounds the size up to whole pages, adds one page for the guard and places the bytes flush
    // against it. With 4096-byte pages, 20 bytes take one data page and one guard page, and the
    // data starts 20 bytes before the guard. Only reads past the end fault: what lies before the
    // data on its first page is readable zeros.
    explicit GuardedBytes(const std::string& bytes) : size_(bytes.size()) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t data_pages = (bytes.size() + page - 1) / page;
        map_size_ = (data_pages + 1) * page;
        void* map = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
        map_ = static_cast<BYTE*>(map);
        // For empty input there are no data pages, so the guard is the whole mapping and data_
        // equals guard.
        BYTE* guard = map_ + data_pages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        // Counting back from the guard puts the last byte directly before it, whatever the size.
        // The start is therefore not aligned in general, and the decoder has to cope with that.
        data_ = guard - bytes.size();
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    }
    // Releases the data pages and the guard together, which is why the full mapped size is kept
    // and not just the size of the input.
    ~GuardedBytes() { munmap(map_, map_size_); }
    // A copy would hold the same mapping and unmap it a second time, so copying is ruled out.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    // Empty input is handed over as a null pointer with size 0, so the tests with an empty profile
    // also show that the decoder does not read through the pointer in that case.
    const BYTE* data() const { return size_ == 0 ? nullptr : data_; }
    std::size_t size() const { return size_; }

private:
    // Start of the mapping, which munmap needs; it differs from data_ unless the input fills its
    // pages exactly or is empty.
    BYTE* map_;
    BYTE* data_;
    std::size_t size_;
    std::size_t map_size_;
};

// The outcome of one decoding: the return code (0 for success, -1 for failure), the records and
// the message. The tests expect the records to be empty whenever the result is -1.
struct Decoded {
    int result;
    std::vector<DECODED_RECORD> records;
    std::string error;
};

// The guarded buffer is unmapped on return while the records live on, so nothing in a record may
// point into the input. By default zeros after the last record are not accepted as padding; a
// caller has to ask for that.
Decoded decode(const std::string& bytes, bool padded = false) {
    const GuardedBytes guarded(bytes);
    Decoded d;
    d.result = iDecodeProfile(guarded.data(), guarded.size(), padded, &d.records, &d.error);
    return d;
}

// Uses EXPECT and not ASSERT because gtest's ASSERT macros work only in functions that return
// void. After a failed decoding it therefore goes on and formats whatever records there are. The
// full byte count is passed along so that the footer can tell the records from the padding behind
// them.
std::string listing(const std::string& bytes, bool padded = false) {
    const Decoded d = decode(bytes, padded);
    EXPECT_EQ(d.result, 0) << d.error;
    std::string out, error;
    EXPECT_EQ(iFormatListing(d.records, bytes.size(), &out, &error), 0) << error;
    return out;
}

// The length is given explicitly because an encoded record holds zero bytes, at which a string
// built from the pointer alone would stop.
std::string as_string(const ByteBuf& buf, UINT len) {
    return std::string(reinterpret_cast<const char*>(buf.get()), len);
}

// Records made by the generator's own builders.
std::string parameter(const std::string& name, const char* cls, const std::string& value) {
    // The builder reports the record's length through len. If it returns no buffer, the test is
    // marked as failed and the caller gets an empty string in place of a null dereference.
    UINT len = 0;
    const ByteBuf buf = pbBuildParameterTlv(name.c_str(), cls, value.c_str(), &len);
    EXPECT_TRUE(buf) << name;
    return buf ? as_string(buf, len) : "";
}

// The builder joins identifier and value with '=' into a single text, so either part may hold
// further '=' characters, and the bytes do not show where the original split was.
std::string symbolic_item(const std::string& id, const std::string& value) {
    UINT len = 0;
    const ByteBuf buf = pbBuildSymbolicParameterTlv("S", "symb_item", id.c_str(), value.c_str(), &len);
    EXPECT_TRUE(buf);
    return buf ? as_string(buf, len) : "";
}

// Serves as the reference for the shortest length form: what the decoder accepts is compared with
// what this builder writes.
std::string version(const std::string& text) {
    UINT len = 0;
    const ByteBuf buf = pbBuildVersionTlv(text.c_str(), &len);
    EXPECT_TRUE(buf);
    return buf ? as_string(buf, len) : "";
}

// The generator's own conversion of a document, in-process: what
// "velmora_profile_gen -novalidation -noencrypt" writes. False when it
// refuses the document.
bool convert(const TempDir& dir, const std::string& doc, std::string* profile) {
    vtest::write_file(dir / "doc.xml", doc);
    // The generator writes its result to the global fpTmp, so the stream must be open before
    // iParseDoc runs. A new temporary file for each call keeps the bytes of an earlier conversion
    // out of this one.
    fpTmp.reset(std::tmpfile());
    const FilePtr in(std::fopen((dir / "doc.xml").c_str(), "r"));
    const bool ok = in && iParseDoc(in.get(), (dir / "doc.xml").c_str()) == 0;
    // Cleared before the result is looked at, so a refused document leaves an empty profile and
    // not the one from a previous call.
    profile->clear();
    if (ok) {
        // Writing left the position at the end of the stream; without the rewind the loop below
        // would read nothing.
        std::rewind(fpTmp.get());
        char buf[4096];
        for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, fpTmp.get())) > 0;) profile->append(buf, got);
    }
    // Closes the temporary file, which also deletes it, whether or not the document was accepted.
    fpTmp.reset();
    return ok;
}

// The profile, decoded and written as a document, is converted back into
// exactly its own bytes.
void expect_round_trip(const TempDir& dir, const std::string& profile, const std::string& what) {
    // Chains the steps profile, records, document and profile again, then compares the bytes. An
    // ASSERT that fails here leaves only this helper, so the calling test carries on with its next
    // case. The comparison goes through EXPECT_TRUE so that a failure prints the start of both
    // profiles in hex and not as raw bytes.
    const Decoded d = decode(profile);
    ASSERT_EQ(d.result, 0) << what << ": " << d.error;
    std::string doc, error;
    ASSERT_EQ(iFormatProfileDocument(d.records, &doc, &error), 0) << what << ": " << error;
    std::string again;
    ASSERT_TRUE(convert(dir, doc, &again)) << what << "\n" << doc;
    EXPECT_TRUE(again == profile) << what << "\nprofile: " << vtest::to_hex(profile.substr(0, 200))
                                  << "\nagain:   " << vtest::to_hex(again.substr(0, 200));
}

// For profiles that are well formed but cannot be expressed as a document: decoding has to succeed
// and only the formatting may fail. Returns the formatter's message, which names the offset in the
// profile.
std::string document_error(const std::string& profile) {
    const Decoded d = decode(profile);
    EXPECT_EQ(d.result, 0) << d.error;
    std::string doc, error;
    EXPECT_EQ(iFormatProfileDocument(d.records, &doc, &error), -1) << doc;
    return error;
}

// The kind column is 17 characters wide, the name column 22 and the class column 11, and the
// expected lines below are padded to match.
const char kHeader[] = "offset  kind             name                  class      value\n";

}  // namespace

// One record of each kind, and what the listing shows of it.
TEST(DecodingTest, EveryKindOfRecordInTheListing) {
    // One case traced: in 01 0F 02 07 "Volume" 00 04 04 00 00 00 10 the record has tag 01 and 15
    // bytes of content. The name element takes 9 of them (tag, length, six letters, zero) and the
    // integer element 6, highest byte first, giving 16. Array elements are listed with their own
    // offsets: in the first array the elements start at 8 and, six bytes later, at 0x0e.
    const struct {
        const char* hex;
        std::string lines;
    } cases[] = {
        {"00 04 31 2E 30 00", "000000  version                                           \"1.0\"\n"},
        {"01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 10",
         "000000  parameter        Volume                integer    16 (0x00000010)\n"},
        {"01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 FF FF FF FF",
         "000000  parameter        Volume                integer    4294967295 (0xffffffff)\n"},
        {"01 07 02 02 50 00 03 01 01", "000000  parameter        P                     boolean    1\n"},
        {"01 07 02 02 50 00 03 01 00", "000000  parameter        P                     boolean    0\n"},
        {"02 07 02 05 37 3D 6F 6E 00", "000000  symbolic-item    7                     symb_item  \"on\"\n"},
        // Split at the first '='; empty identifier and value.
        {"02 08 02 06 61 3D 62 3D 63 00", "000000  symbolic-item    a                     symb_item  \"b=c\"\n"},
        {"02 04 02 02 3D 00", "000000  symbolic-item    \"\"                    symb_item  \"\"\n"},
        {"01 12 02 02 41 00 06 0C 04 04 00 00 00 01 04 04 00 00 00 02",
         "000000  parameter        A                     array      2 elements\n"
         "000008    element                              integer    1 (0x00000001)\n"
         "00000e    element                              integer    2 (0x00000002)\n"},
        {"01 0C 02 02 41 00 06 06 03 01 01 05 01 00",
         "000000  parameter        A                     array      2 elements\n"
         "000008    element                              boolean    1\n"
         "00000b    element                              string     \"\"\n"},
        {"01 06 02 02 41 00 06 00", "000000  parameter        A                     array      0 elements\n"},
        {"20 06 00 1A E8 4C 02 7F", "000000  mac-address                                       00:1a:e8:4c:02:7f\n"},
        {"30 03 41 42 00", "000000  activation-code                                   \"AB\"\n"},
        {"40 01 00", "000000  profile-name                                      \"\"\n"},
        {"50 01 01", "000000  reboot                                            1\n"},
        // Names are UTF-8, texts ISO-8859-1: both shown with every byte
        // beyond printable ASCII escaped, and backslash and quote escaped.
        {"01 16 02 06 4B C3 B6 6C 6E 00 05 0C 22 5C 09 0A E9 7F 20 7E 27 3D 80 00",
         "000000  parameter        K\\xc3\\xb6ln           string     "
         "\"\\\"\\\\\\x09\\x0a\\xe9\\x7f ~'=\\x80\"\n"},
        // A name longer than its column pushes the rest along.
        {"01 1F 02 1A 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57 58 59 00 03 01 01",
         "000000  parameter        ABCDEFGHIJKLMNOPQRSTUVWXY boolean    1\n"},
        {"01 0A 02 05 61 20 62 22 00 03 01 01",
         "000000  parameter        a\\x20b\\\"              boolean    1\n"},
    };
    for (const auto& c : cases) {
        const std::string bytes = from_hex(c.hex);
        // Each case is exactly one record with nothing after it, so the footer has the singular
        // form and counts the whole input.
        const std::string footer = "1 record in " + std::to_string(bytes.size()) + " bytes\n";
        EXPECT_EQ(listing(bytes), kHeader + c.lines + footer) << c.hex;
    }
}

TEST(DecodingTest, ListingCountsRecordsAndPadding) {
    // No input is a valid profile with no records, and the header and footer are still written.
    EXPECT_EQ(listing(""), std::string(kHeader) + "0 records in 0 bytes\n");
    // The last record itself ends in a zero byte, followed by ten zeros of padding. Counting zeros
    // back from the end would give 11, so the padding has to be measured from the end of the last
    // record, at byte 6 of 16.
    EXPECT_EQ(listing(from_hex("00 01 00 50 01 00") + std::string(10, '\0'), true),
              std::string(kHeader) +
                  "000000  version                                           \"\"\n"
                  "000003  reboot                                            0\n"
                  "2 records in 6 bytes, then 10 bytes of zero padding\n");
}

// Each length is accepted only in the form the encoder writes it: one byte
// below 128, 81 and one byte below 256, 82 and two bytes up to 65535.
TEST(DecodingTest, LengthFieldsInTheirShortestFormOnly) {
    // The limits fall one character lower in the text than in the length, since the terminating
    // zero counts. A text of 126 characters has length 127 and fits one byte (7F), while 127
    // characters give 128 and need 81 80. In the cases refused for their long form, the stated
    // length matches the bytes that follow, so the form is the sole reason for the refusal.
    const struct {
        std::size_t text_len;  // the version text; its value is one byte longer
        const char* length_field;
        const char* error;  // empty: accepted
    } cases[] = {
        {0, "01", ""},
        {126, "7F", ""},
        {127, "81 80", ""},
        {254, "81 FF", ""},
        {255, "82 01 00", ""},
        {65534, "82 FF FF", ""},
        {126, "81 7F", "Malformed profile at offset 1 (0x1): length 127 is not written in its shortest form"},
        {0, "81 01", "Malformed profile at offset 1 (0x1): length 1 is not written in its shortest form"},
        {254, "82 00 FF", "Malformed profile at offset 1 (0x1): length 255 is not written in its shortest form"},
        {4, "82 00 05", "Malformed profile at offset 1 (0x1): length 5 is not written in its shortest form"},
        {0, "80", "Malformed profile at offset 1 (0x1): invalid length field 0x80"},
        {0, "83 00 00 01", "Malformed profile at offset 1 (0x1): invalid length field 0x83"},
        {0, "FF", "Malformed profile at offset 1 (0x1): invalid length field 0xff"},
    };
    for (const auto& c : cases) {
        // Puts a version record together by hand: tag 00, the length field under test, the text
        // and its terminating zero. The builder cannot be used here because it would not produce
        // the longer forms.
        const std::string profile = '\0' + from_hex(c.length_field) + std::string(c.text_len, 'v') + '\0';
        const Decoded d = decode(profile);
        if (*c.error == '\0') {
            ASSERT_EQ(d.result, 0) << c.length_field << ": " << d.error;
            ASSERT_EQ(d.records.size(), 1u);
            EXPECT_EQ(d.records[0].sText, std::string(c.text_len, 'v'));
            // uiLen covers the whole record, with tag and length field, and not just its content;
            // the mutation test relies on this to find where the last record ends.
            EXPECT_EQ(d.records[0].uiLen, profile.size());
            // Ties the accepted form to the encoder: the generator's builder must give the same
            // bytes for the same text.
            EXPECT_TRUE(profile == version(std::string(c.text_len, 'v')));
        } else {
            EXPECT_EQ(d.result, -1) << c.length_field;
            EXPECT_EQ(d.error, c.error);
            EXPECT_TRUE(d.records.empty());
        }
    }
}

// The offsets follow a pattern that the messages depend on. A missing part is reported at the
// record that lacks it, a wrong size at the tag of the element, and a bad value or a stray zero at
// that very byte. So a two-byte boolean is reported at 6, its tag, but the boolean value 0x02 at
// 8. Inner elements are limited by their container: in 01 02 00 81 00 the length field is cut off
// by the end of the record, although one more byte follows in the profile.
TEST(DecodingTest, MalformedProfiles) {
    const struct {
        const char* hex;
        const char* error;  // after "Malformed profile at offset "
    } cases[] = {
        // Truncated records and lengths beyond what holds them.
        {"01", "0 (0x0): the length field of tag 0x01 is cut off by the end of the profile"},
        {"00 81", "0 (0x0): the length field of tag 0x00 is cut off by the end of the profile"},
        {"00 82 01", "0 (0x0): the length field of tag 0x00 is cut off by the end of the profile"},
        {"00 05 31 00", "0 (0x0): the length 5 of tag 0x00 runs past the end of the profile"},
        {"00 01 00 40 82 01 00 41", "3 (0x3): the length 256 of tag 0x40 runs past the end of the profile"},
        {"01 02 00 81 00", "2 (0x2): the length field of tag 0x00 is cut off by the end of its record"},
        {"01 05 02 02 50 00 03", "6 (0x6): the length field of tag 0x03 is cut off by the end of its record"},
        {"01 07 02 02 50 00 03 02 01 00", "6 (0x6): the length 2 of tag 0x03 runs past the end of its record"},
        {"01 0A 02 02 41 00 06 04 05 03 42 00",
         "8 (0x8): the length 3 of tag 0x05 runs past the end of its array"},
        // Tags where they do not belong.
        {"07 00", "0 (0x0): unknown record tag 0x07"},
        {"03 01 01", "0 (0x0): unknown record tag 0x03"},
        {"06 00", "0 (0x0): unknown record tag 0x06"},
        {"00 01 00 FF 00", "3 (0x3): unknown record tag 0xff"},
        {"01 05 04 01 00 03 01", "2 (0x2): tag 0x04 where the parameter's name element (0x02) belongs"},
        {"01 08 02 02 50 00 02 02 51 00",
         "6 (0x6): tag 0x02 where the parameter's value element (boolean, integer, string or array) belongs"},
        {"01 07 02 02 50 00 20 01 00",
         "6 (0x6): tag 0x20 where the parameter's value element (boolean, integer, string or array) belongs"},
        {"01 0D 02 02 50 00 01 07 02 02 51 00 03 01 01",
         "6 (0x6): tag 0x01 where the parameter's value element (boolean, integer, string or array) belongs"},
        {"01 08 02 02 41 00 06 02 06 00",
         "8 (0x8): tag 0x06 inside an array (an array holds only boolean, integer and string elements)"},
        {"01 0A 02 02 41 00 06 04 02 02 42 00",
         "8 (0x8): tag 0x02 inside an array (an array holds only boolean, integer and string elements)"},
        {"02 03 05 01 00", "2 (0x2): tag 0x05 where the symbolic item's identifier element (0x02) belongs"},
        // Records with parts missing or left over.
        {"01 00", "0 (0x0): a parameter record without a name element"},
        {"01 04 02 02 50 00", "0 (0x0): a parameter record without a value element"},
        {"01 0A 02 02 50 00 03 01 01 03 01 00",
         "9 (0x9): more after the parameter's value (a parameter record holds one name and one value)"},
        {"02 00", "0 (0x0): a symbolic item without its identifier element"},
        {"02 05 02 03 61 62 00", "4 (0x4): a symbolic item without '=' between its identifier and its value"},
        {"02 07 02 02 3D 00 03 01 01",
         "6 (0x6): more after the symbolic item's identifier element (a symbolic item holds only that)"},
        // Texts.
        {"00 00 50 01 01", "0 (0x0): a text without its terminating zero"},
        {"30 02 31 32", "0 (0x0): a text without its terminating zero"},
        {"01 07 02 02 50 51 03 01 01", "2 (0x2): a text without its terminating zero"},
        {"40 04 31 00 32 00", "3 (0x3): a zero byte inside a text"},
        {"01 0A 02 02 53 00 05 04 61 00 00 00", "9 (0x9): a zero byte inside a text"},
        {"02 07 02 05 61 3D 00 62 00", "6 (0x6): a zero byte inside a text"},
        // Values of the wrong size or out of range.
        {"01 08 02 02 50 00 03 02 00 01", "6 (0x6): a boolean of 2 bytes (it takes 1)"},
        {"01 06 02 02 50 00 03 00", "6 (0x6): a boolean of 0 bytes (it takes 1)"},
        {"01 07 02 02 50 00 03 01 02", "8 (0x8): boolean value 0x02 (only 0x00 and 0x01 are allowed)"},
        {"01 09 02 02 41 00 06 03 03 01 FF", "10 (0xa): boolean value 0xff (only 0x00 and 0x01 are allowed)"},
        {"01 09 02 02 50 00 04 03 00 00 01", "6 (0x6): an integer of 3 bytes (it takes 4)"},
        {"01 0B 02 02 50 00 04 05 00 00 00 00 01", "6 (0x6): an integer of 5 bytes (it takes 4)"},
        {"20 05 01 02 03 04 05", "0 (0x0): a MAC address of 5 bytes (it takes 6)"},
        {"20 07 01 02 03 04 05 06 07", "0 (0x0): a MAC address of 7 bytes (it takes 6)"},
        {"50 02 00 01", "0 (0x0): a reboot flag of 2 bytes (it takes 1)"},
        {"50 01 02", "2 (0x2): reboot flag value 0x02 (only 0x00 and 0x01 are allowed)"},
    };
    for (const auto& c : cases) {
        // Accepting padding must not change the outcome. Padding is a rest of nothing but zeros,
        // and in each of these inputs the record at fault still has a nonzero byte in it or after
        // it.
        for (const bool padded : {false, true}) {
            const Decoded d = decode(from_hex(c.hex), padded);
            EXPECT_EQ(d.result, -1) << c.hex;
            EXPECT_EQ(d.error, std::string("Malformed profile at offset ") + c.error) << c.hex;
            // Holds even where a good record comes before the bad one, as in 00 01 00 FF 00: a
            // failed decoding hands out no partial result.
            EXPECT_TRUE(d.records.empty());
        }
    }
}

// Fewer than 16 zero bytes after the last record are the padding of an
// encrypted profile, and nothing else is.
TEST(DecodingTest, PaddingAfterTheLastRecord) {
    // A version record with empty text, the shortest valid one. It has the same tag 00 as a
    // padding byte, so the decoder must tell the two apart by what follows.
    const std::string record = from_hex("00 01 00");
    // Zeros that do not qualify as padding are read as another version record. Sixteen zeros after
    // the record are too many, so 00 00 at offset 3 is a version of length 0 with no room for its
    // terminating zero. A single zero without padding allowed is a tag with no length field. The
    // number of zeros is what counts, not the total size: 3 + 15 = 18 bytes are accepted though
    // that is no multiple of 16.
    const struct {
        std::string bytes;
        bool padded;
        std::size_t records;  // when accepted
        const char* error;    // empty: accepted
    } cases[] = {
        {record + std::string(13, '\0'), true, 1, ""},
        {record + std::string(15, '\0'), true, 1, ""},
        {record, true, 1, ""},
        {std::string(15, '\0'), true, 0, ""},
        {"", true, 0, ""},
        {record + std::string(16, '\0'), true, 0, "3 (0x3): a text without its terminating zero"},
        {record + std::string(1, '\0'), false, 0,
         "3 (0x3): the length field of tag 0x00 is cut off by the end of the profile"},
        {record + std::string(2, '\0'), false, 0, "3 (0x3): a text without its terminating zero"},
        {record + from_hex("00 01"), true, 0, "3 (0x3): the length 1 of tag 0x00 runs past the end of the profile"},
        {record + std::string(5, '\0') + "\x01", true, 0, "3 (0x3): a text without its terminating zero"},
    };
    for (const auto& c : cases) {
        const Decoded d = decode(c.bytes, c.padded);
        if (*c.error == '\0') {
            EXPECT_EQ(d.result, 0) << vtest::to_hex(c.bytes) << ": " << d.error;
            // Fifteen zeros on their own must give no records, not a series of empty versions.
            EXPECT_EQ(d.records.size(), c.records);
        } else {
            EXPECT_EQ(d.result, -1) << vtest::to_hex(c.bytes);
            EXPECT_EQ(d.error, std::string("Malformed profile at offset ") + c.error);
        }
    }
}

// What the generator makes from one document the dump writes as another
// that the generator makes into the same bytes.
TEST(DecodingTest, RoundTripOfGeneratedDocuments) {
    const TempDir dir;
    // Counts the profiles that came out non-empty. An empty profile would pass the round trip
    // without showing anything, so the check after the loop requires all 60 to hold data.
    int converted = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        const std::string doc = vtest::random_profile_doc(seed, 80);
        std::string profile;
        ASSERT_TRUE(convert(dir, doc, &profile)) << "seed " << seed << "\n" << doc;
        expect_round_trip(dir, profile, "seed " + std::to_string(seed));

        // The same profile after encryption's padding decodes into the same
        // records, and the padding is not shown as records.
        std::string padded = profile;
        // Fills up to the next multiple of 16: a profile of 20 bytes gets 12 zeros. The outer
        // remainder turns 16 into 0 for a length that is already a multiple, since a full block of
        // zeros would not be accepted as padding.
        padded.append((16 - padded.size() % 16) % 16, '\0');
        const Decoded plain = decode(profile);
        const Decoded with_padding = decode(padded, true);
        ASSERT_EQ(with_padding.result, 0) << with_padding.error;
        EXPECT_EQ(with_padding.records.size(), plain.records.size());
        converted += profile.size() > 0;
    }
    EXPECT_EQ(converted, 60);
}

// Every byte a text can hold: those XML can carry come back through the
// document unchanged (markup and white space included); the others make the
// profile impossible to write as a document, and the message points at the
// byte.
TEST(DecodingTest, EveryByteOfAText) {
    const TempDir dir;
    // Starts at 1 because a zero byte ends a text and cannot occur inside one.
    for (int b = 1; b < 256; ++b) {
        // The tested byte stands between two letters, so its place is fixed: tag and length of the
        // record (2 bytes), the name element (4), tag and length of the value (2) and the letter a
        // put it at offset 9, the one in the message below.
        const std::string profile = parameter("S", "string", std::string("a") + static_cast<char>(b) + "z");
        // XML 1.0 allows tab, line feed and carriage return below 0x20 and no other control
        // character there, not even as a character reference.
        const bool carried = b == 0x09 || b == 0x0A || b == 0x0D || b >= 0x20;
        if (carried) {
            expect_round_trip(dir, profile, "byte " + std::to_string(b));
        } else {
            char expected[128];
            std::snprintf(expected, sizeof expected,
                          "Profile not writable as a document at offset 9 (0x9): a text holds the byte "
                          "0x%02x, which no XML document can carry",
                          b);
            EXPECT_EQ(document_error(profile), expected);
        }
    }
    // The 227 bytes that can be carried, in one text, so that neighbouring characters such as
    // carriage return and line feed pairs or markup are tested together. It stays well below the
    // limit of 999 characters.
    std::string all;
    for (int b = 1; b < 256; ++b)
        if (b == 0x09 || b == 0x0A || b == 0x0D || b >= 0x20) all.push_back(static_cast<char>(b));
    expect_round_trip(dir, parameter("S", "string", all), "all bytes");

    // DEL and the C1 controls are written as character references, never as
    // the bytes that a terminal would take for control sequences.
    const Decoded d = decode(parameter("S", "string", all));
    std::string doc, error;
    ASSERT_EQ(iFormatProfileDocument(d.records, &doc, &error), 0) << error;
    for (int b = 0x7F; b <= 0x9F; ++b) {
        // Searching for the bare byte is exact because the document is ISO-8859-1, where a byte is
        // a whole character and not part of a longer sequence.
        EXPECT_EQ(doc.find(static_cast<char>(b)), std::string::npos) << b;
        EXPECT_NE(doc.find("&#" + std::to_string(b) + ";"), std::string::npos) << b;
    }
    // Checks the lower edge of the escaped range: the tilde, 0x7E, stays as it is and 0x7F is the
    // first to be escaped.
    EXPECT_NE(doc.find("~&#127;&#128;"), std::string::npos);
    EXPECT_NE(doc.find("&#159;\xA0\xA1"), std::string::npos) << "0xA0 on are written as they are";
    // The identifier itself holds '=' as well as markup. The document may therefore split the text
    // at another place than the builder's arguments did, but the joined text, and so the profile,
    // must stay the same.
    expect_round_trip(dir, symbolic_item(all.substr(0, 40) + "&<>\"", all), "all bytes, symbolic");
}

// Names that the parser gives back unchanged are written as they are,
// whatever colons they hold (the generator reads an undeclared prefix as
// part of the name); the others are refused, naming the offending byte.
TEST(DecodingTest, ParameterNames) {
    const TempDir dir;
    // The names are UTF-8, as in the profile, and those beyond ASCII stay within U+00FF, the range
    // an ISO-8859-1 document can hold. The length of 50000 is accepted, and one more character is
    // refused further down.
    const std::string writable[] = {
        "a", "_", "K\xC3\xB6ln", "\xC3\x80\xC3\xBF", "a\xC2\xB7", "A-.09", "a:b", ":a", "a:", "a:b:c",
        "xmlns:b", "xmlns", "xml", "xml:1", "XML:a",
        std::string(50000, 'n'),
        // The parser's length limit holds for each part of a prefixed name.
        std::string(30000, 'p') + ":" + std::string(30000, 'l'),
    };
    testing::internal::CaptureStderr();  // the parser reports undeclared prefixes
    for (const std::string& name : writable)
        expect_round_trip(dir, parameter(name, "boolean", "1"), "name " + name.substr(0, 20));
    testing::internal::GetCapturedStderr();

    // A short record has its name at offset 4, after two tags and two one-byte lengths, and the
    // offset moves on to the first byte of the offending character: 5 for the space in "a b". With
    // 50001 characters both lengths take three bytes, so the name starts at 8. A character is
    // named by its code point, while bytes that form none are reported as invalid UTF-8.
    const struct {
        std::string name;
        const char* error;  // after "Profile not writable as a document at offset "
    } refused[] = {
        {"", "4 (0x4): the parameter name is empty"},
        {"a b", "5 (0x5): the parameter name holds U+0020, which no XML name may hold"},
        {"a=", "5 (0x5): the parameter name holds U+003D, which no XML name may hold"},
        {"1a", "4 (0x4): the parameter name starts with U+0031, which cannot start an XML name"},
        {"-a", "4 (0x4): the parameter name starts with U+002D, which cannot start an XML name"},
        {"\xC2\xB7", "4 (0x4): the parameter name starts with U+00B7, which cannot start an XML name"},
        {"a\xC3\x97", "5 (0x5): the parameter name holds U+00D7, which no XML name may hold"},
        {"ab\xC4\x80", "6 (0x6): the parameter name holds U+0100, which an ISO-8859-1 document cannot carry"},
        {"a\xE2\x82\xAC", "5 (0x5): the parameter name holds U+20AC, which an ISO-8859-1 document cannot carry"},
        {"a\xF6", "5 (0x5): the parameter name is no valid UTF-8"},
        {"a\xC3", "5 (0x5): the parameter name is no valid UTF-8"},
        {"\xC0\x80", "4 (0x4): the parameter name is no valid UTF-8"},
        {"a\xED\xA0\x80", "5 (0x5): the parameter name is no valid UTF-8"},
        {"xml:a",
         "4 (0x4): the XML parser would not give this parameter name back unchanged (a reserved prefix "
         "\"xml:\", or longer than the parser accepts)"},
        {std::string(50001, 'n'),
         "8 (0x8): the XML parser would not give this parameter name back unchanged (a reserved prefix "
         "\"xml:\", or longer than the parser accepts)"},
    };
    for (const auto& c : refused) {
        // Captured separately for each name, since the silence checked below is part of what is
        // tested: a refusal is told through the error string alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(document_error(parameter(c.name, "integer", "1")),
                  std::string("Profile not writable as a document at offset ") + c.error)
            << c.name.substr(0, 20);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the name check prints nothing";
    }
}

TEST(DecodingTest, TextsTooLongForADocument) {
    const TempDir dir;
    // The longest text that a document value holds; one more character makes the refused cases.
    const std::string text999(999, 't');
    expect_round_trip(dir, parameter("S", "string", text999), "999 characters");
    expect_round_trip(dir, version(text999), "version of 999 characters");
    // The text starts at 12 because both the record and the value are now longer than 255 bytes
    // and have three-byte length fields: 4 bytes for the record's tag and length, 4 for the name
    // element and 4 for the value's tag and length.
    EXPECT_EQ(document_error(parameter("S", "string", text999 + "t")),
              "Profile not writable as a document at offset 12 (0xc): a text of 1000 characters (a "
              "document value holds at most 999)");
    EXPECT_EQ(document_error(version(text999 + "t")),
              "Profile not writable as a document at offset 4 (0x4): a text of 1000 characters (a "
              "document value holds at most 999)");

    // A symbolic item splits at the first '=' that leaves identifier and
    // value short enough; with none, it cannot be written.
    expect_round_trip(dir, symbolic_item("x=" + std::string(997, 'i'), std::string(999, 'v')),
                      "identifier holding '='");
    // The text has two '=' in a row after 999 characters. Splitting at the first gives 999 on each
    // side; splitting at the second would make the identifier 1000 long.
    expect_round_trip(dir, symbolic_item(std::string(999, 'i'), "=" + std::string(998, 'v')),
                      "value holding '='");
    // Both splits fail: the first '=' leaves a value of 500 + 1 + 1000 = 1501 characters, the
    // second an identifier of 502 but a value of 1000, one too many.
    EXPECT_EQ(document_error(symbolic_item("x", std::string(500, 'v') + "=" + std::string(1000, 'w'))),
              "Profile not writable as a document at offset 8 (0x8): no '=' splits the symbolic item's "
              "text of 1503 characters into an identifier and a value of at most 999 characters each");
    // Lengths are fine here, so the refusal comes from the byte itself, at offset 6 behind the two
    // tags, the two lengths, x and '='.
    EXPECT_EQ(document_error(symbolic_item("x", "\x01")),
              "Profile not writable as a document at offset 6 (0x6): a text holds the byte 0x01, which "
              "no XML document can carry");
}

// Thousands of damaged profiles: each one either fails with a message that
// names an offset inside it, or decodes into records that the listing
// shows and that, written as a document, convert back into exactly its
// bytes (without the padding).
TEST(DecodingTest, MutatedProfilesDecodeOrFailCleanly) {
    const TempDir dir;
    std::vector<std::string> bases;
    // Small documents keep the profiles short, so that a few edits are likely to hit tags and
    // lengths and not just the inside of texts.
    for (unsigned seed = 100; seed < 106; ++seed) {
        std::string profile;
        ASSERT_TRUE(convert(dir, vtest::random_profile_doc(seed, 12), &profile));
        bases.push_back(profile);
    }
    // A handmade profile adds short records of several kinds, among them an array, whatever the
    // generated documents happen to contain.
    bases.push_back(from_hex("00 04 31 2E 30 00 01 07 02 02 50 00 03 01 01 02 07 02 05 37 3D 6F 6E 00 "
                             "01 12 02 02 41 00 06 0C 04 04 00 00 00 01 04 04 00 00 00 02 20 06 00 1A "
                             "E8 4C 02 7F 50 01 01"));

    // The fixed seed makes a failure repeatable with the same standard library. Another library
    // may turn the same engine output into different picks, which is why the counts at the end are
    // compared with loose lower bounds.
    std::mt19937 rng(20240601);
    // Gives a number from 0 to n - 1. The case of n = 0 needs its own answer because n - 1 would
    // wrap around to the largest value.
    auto pick = [&rng](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // Bytes that matter to the format: low tags and lengths, the '=' of symbolic items, and the
    // values around which the length field changes its form.
    const BYTE interesting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x3D, 0x7F, 0x80, 0x81, 0x82, 0x83, 0xFF};
    int decoded = 0, written = 0, failed = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string m = bases[pick(bases.size())];
        // One to three edits each. Cutting or erasing can leave nothing, and the loop must then
        // stop because the edits index into the string.
        for (std::size_t edits = 1 + pick(3); edits > 0 && !m.empty(); --edits) {
            const std::size_t at = pick(m.size());
            switch (pick(6)) {
                case 0: m[at] = static_cast<char>(m[at] ^ (1 << pick(8))); break;
                case 1: m[at] = static_cast<char>(interesting[pick(sizeof interesting)]); break;
                // Cuts the profile off at a random place, even at 0, which leaves it empty.
                case 2: m.resize(at); break;
                case 3: m.insert(at, 1, static_cast<char>(interesting[pick(sizeof interesting)])); break;
                // The count may reach past the end; erase then removes just what is there.
                case 4: m.erase(at, 1 + pick(4)); break;
                // Inserts a copy of up to 23 bytes from elsewhere in the profile, which can repeat
                // whole records or put elements where they do not belong.
                default: m.insert(at, m.substr(pick(m.size()), pick(24))); break;
            }
        }
        const bool padded = pick(2) == 1;
        // Adds 0 to 15 zeros, the range that counts as padding, without regard to the total
        // length.
        if (padded) m.append(pick(16), '\0');

        const Decoded d = decode(m, padded);
        if (d.result != 0) {
            ++failed;
            const std::string prefix = "Malformed profile at offset ";
            ASSERT_EQ(d.error.compare(0, prefix.size(), prefix), 0) << d.error;
            // stoul stops at the space after the decimal offset. An offset equal to the size is
            // allowed, for a fault found at the very end of the data.
            EXPECT_LE(std::stoul(d.error.substr(prefix.size())), m.size()) << d.error;
            EXPECT_TRUE(d.records.empty());
            continue;
        }
        ++decoded;
        std::string out, error;
        ASSERT_EQ(iFormatListing(d.records, m.size(), &out, &error), 0) << error;
        // The end of the last record, or 0 without records. What lies beyond it was accepted as
        // padding and must meet the rule for that: fewer than 16 bytes, each of them zero.
        const std::size_t end = d.records.empty() ? 0 : d.records.back().uiOffset + d.records.back().uiLen;
        ASSERT_LE(end, m.size());
        ASSERT_TRUE(m.size() - end < 16 && m.find_first_not_of('\0', end) == std::string::npos);
        if (!padded) {
            // Without padding allowed, the records must account for the input down to its last
            // byte.
            ASSERT_EQ(end, m.size());
        }

        // A refusal is a proper outcome here, for instance when an edit put a control character
        // into a text, as long as the message has the right form. out still holds the listing at
        // this point, so the test relies on the formatter replacing its contents.
        if (iFormatProfileDocument(d.records, &out, &error) != 0) {
            const std::string prefix = "Profile not writable as a document at offset ";
            ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
            continue;
        }
        ++written;
        std::string again;
        // Edited names may hold undeclared prefixes, which the parser reports. The reports are
        // captured to keep thousands of rounds quiet and are shown if the conversion fails.
        testing::internal::CaptureStderr();
        const bool converted = convert(dir, out, &again);
        const std::string parser_reports = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(converted) << parser_reports << out;
        // Compared without the padding, which the document does not carry and the generator's
        // conversion does not add.
        ASSERT_TRUE(again == m.substr(0, end)) << "mutation " << i << ": " << vtest::to_hex(m);
    }
    // The mutations reach every outcome.
    EXPECT_GT(failed, 1000);
    // Guards against a test that passes because the edits ruin nearly every profile, in which case
    // the checks on decoded records would hardly run.
    EXPECT_GT(decoded, 100);
    EXPECT_GT(written, 50);
}
