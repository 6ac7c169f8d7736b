// Unit tests of the binary profile records: the length field, the value
// rules (boolean, integer, MAC field), every record builder with its exact
// bytes, the MAC address reader, the 0xffff limit and the names that the
// failure messages carry.

#include "profile/record_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "run_program.h"

namespace {

// The record builders the tests use (their messages: standard error).
RECORD_ENCODER& encoder() {
    // Built on the first call and then shared by the tests of this program, so the current
    // parameter that one test leaves behind is what the next one starts with.
    static RECORD_ENCODER stEncoder(stdSink());
    return stEncoder;
}

using vtest::from_hex;
using vtest::to_hex;

// What one builder call left behind.
struct Outcome {
    bool built = false;   // a record came back
    std::string record;   // its bytes (when built)
    // Kept after a refusal too: there the Failures test expects 0 from the parameter builders.
    UINT len = 0;         // *puiBufLen after the call
    std::string err;      // everything written to standard error
    // A copy, taken before run_builder resets the encoder's name.
    std::string current;  // the encoder's current parameter after the call
};

// *puiBufLen on entry of every call: only an array parameter may use it.
constexpr UINT kJunkLen = 0xA5A5A5A5u;

// Runs one builder under known starting conditions and collects what it returned, wrote and
// changed. The pointer handed to the call is both input and output: the array rows pass the size
// of their gathered records through entry_len, the others pass junk that must not show up in the
// result.
Outcome run_builder(const std::function<ByteBuf(UINT*)>& call, UINT entry_len = kJunkLen) {
    Outcome o;
    // A recognisable name, so that a test can tell whether the call set its own. The bare element
    // encoders leave this text in place, while the pbBuild functions replace it.
    encoder().vSetCurrentParameter("(before the call)");
    o.len = entry_len;
    // googletest allows one capture of standard error at a time, so it is closed straight after
    // the call, before anything can leave this function.
    testing::internal::CaptureStderr();
    const ByteBuf pb = call(&o.len);
    o.err = testing::internal::GetCapturedStderr();
    // Has to be read before the next call to vSetCurrentParameter, which would replace the name
    // the builder left.
    o.current = encoder().pcCurrentParameter();
    encoder().vSetCurrentParameter("");  // the builder's name may not outlive this call
    o.built = pb != nullptr;
    // Records hold zero bytes, for example 03 01 00, so the copy goes by length and not up to a
    // terminator. o.len must be the real size of the buffer, because that many bytes are read from
    // it. After a refusal the record stays empty.
    if (pb) o.record.assign(reinterpret_cast<const char*>(pb.get()), o.len);
    return o;
}

// The whole line expected when a value exceeds 0xffff. The name in it is the encoder's current
// parameter, since pbMakeTlv itself receives a tag, a length and bytes but no name.
std::string too_long(const std::string& name) {
    return "Fatal error while processing Parameter " + name + ": TLV with length > 0xffff seen\n";
}

// The pointer borrows the string's storage: the string must outlive its use and stay unchanged
// meanwhile.
const BYTE* bytes_of(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// ---------------------------------------------------------------------------
// The length field

TEST(RecordLayout, LengthFieldGrowsWithTheValue) {
    // Both sides of each change of form. Up to 127 the length is a single byte; 128 to 255 take 81
    // and one byte; from 256 on it is 82 and two bytes, high byte first, so 4660, which is 0x1234,
    // becomes 82 12 34.
    const struct {
        UINT value_len;
        const char* length_field;
    } cases[] = {
        {0, "00"},      {1, "01"},         {127, "7F"},        {128, "81 80"},
        {255, "81 FF"}, {256, "82 01 00"}, {4660, "82 12 34"}, {65535, "82 FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value_len);
        std::string value(c.value_len, '\0');
        // Gives 3, 10, 17 and so on, wrapping at 256, so neighbouring bytes differ and a shifted
        // or cut value shows. At i = 219 the sum is 1536 and the byte is zero, so the longer
        // values also prove that copying does not stop at a zero.
        for (UINT i = 0; i < c.value_len; ++i) value[i] = static_cast<char>(i * 7 + 3);
        const std::string field = from_hex(c.length_field);
        const Outcome o = run_builder(
            [&](UINT* len) { return encoder().pbMakeTlv(0x5C, c.value_len, bytes_of(value), len); });
        // Without a record the checks below mean nothing, so the test ends here and shows what the
        // encoder wrote.
        ASSERT_TRUE(o.built) << o.err;
        EXPECT_EQ(o.err, "");
        // One tag byte, then the length field, then the value: for 4660 that is 1 + 3 + 4660 =
        // 4664.
        EXPECT_EQ(o.len, 1 + field.size() + c.value_len);
        // The tag may be written as a literal because it is not zero; a literal "\x00" would add
        // no byte to the string.
        EXPECT_EQ(o.record, "\x5C" + field + value);
    }
}

// 65535 is the last length accepted by the test above, so 65536 here is the first one beyond the
// limit.
TEST(RecordLayout, ValueBeyond0xffffIsRefusedAndLengthLeftAlone) {
    // Long enough for the first two lengths but far shorter than 0xFFFFFFFF, so for that one the
    // refusal has to come before the value is read.
    const std::string value(70000, 'v');
    // For 0xFFFFFFFF, adding a tag and a three-byte length field would wrap to 3 in 32 bits. A
    // check on the total size would let it through, so the limit must be tested on the value
    // length itself.
    for (UINT value_len : {65536u, 65537u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value_len);
        UINT len = 0x5A5A5A5A;
        // Set by hand and without run_builder, which would put its own marker there. The name is a
        // literal, so it can remain set after the test without dangling.
        encoder().vSetCurrentParameter("LenPar");
        testing::internal::CaptureStderr();
        const ByteBuf pb = encoder().pbMakeTlv(0x01, value_len, bytes_of(value), &len);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), too_long("LenPar"));
        EXPECT_EQ(pb, nullptr);
        // Unlike the parameter builders, which clear the length first, pbMakeTlv writes it on
        // success and leaves the caller's number as it was on a refusal.
        EXPECT_EQ(len, 0x5A5A5A5Au);
    }
}

// ---------------------------------------------------------------------------
// Value rules

TEST(ValueRules, IntegerTextReadWithAutomaticBaseIn32Bits) {
    // A leading 0x selects base 16, another leading 0 base 8, anything else base 10. A minus
    // negates modulo 2^32, so -7 gives 0xFFFFFFF9. The limit applies to the digits before the
    // sign: -4294967295 still fits and becomes 1, while -4294967296 is too large and becomes
    // 0xFFFFFFFF, the same as without a sign.
    const struct {
        const char* text;
        UINT value;
    } cases[] = {
        // bases
        {"16", 16u},
        {"0x10", 0x10u},
        {"0X1f", 0x1Fu},
        {"0xABCDEF", 0xABCDEFu},
        {"010", 8u},
        {"0777", 511u},
        {"0", 0u},
        {"08", 0u},     // octal: 8 is not a digit
        {"0178", 15u},  // octal digits up to the 8
        {"0009", 0u},
        {"000000000000000000000000000000000000000017", 15u},  // leading zeros never overflow
        {"0x00000000000000000000000000000000000000ff", 255u},
        // no digits
        {"abc", 0u},
        {"", 0u},
        {"0x", 0u},
        {"0xg", 0u},
        {"-", 0u},
        {"+", 0u},
        {"x10", 0u},
        // white space and sign
        {"  \t+42", 42u},
        {"\n\v\f\r 5", 5u},
        {" -7", 0xFFFFFFF9u},
        {"-1", 0xFFFFFFFFu},
        {"-0", 0u},
        {"-0x10", 0xFFFFFFF0u},
        {"-010", 0xFFFFFFF8u},
        {"- 1", 0u},
        {"+-1", 0u},
        {"--1", 0u},
        {"\xA0"
         "5",
         0u},  // a no-break space is not white space
        // reading stops at the first character that does not fit
        {"12abc", 12u},
        {"1e3", 1u},
        {"0x1G", 1u},
        {"3.9", 3u},
        {"7 8", 7u},
        // 32-bit limits
        {"4294967295", 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu},
        {"0xffffffff", 0xFFFFFFFFu},
        {"0x100000000", 0xFFFFFFFFu},
        {"037777777777", 0xFFFFFFFFu},
        {"040000000000", 0xFFFFFFFFu},
        {"123456789012345678901234567890", 0xFFFFFFFFu},
        {"2147483648", 0x80000000u},
        {"-2147483648", 0x80000000u},
        {"-4294967295", 1u},
        {"-4294967296", 0xFFFFFFFFu},
        {"-123456789012345678901234567890", 0xFFFFFFFFu},
        {"0x7fffffff", 0x7FFFFFFFu},
    };
    for (const auto& c : cases) {
        // A mismatch does not end the loop, and the quotes around the text make an empty or blank
        // input visible in the message.
        EXPECT_EQ(uiUIntFromText(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(ValueRules, HexFieldReadAsSigned32BitBase16) {
    // The base is fixed at 16 and the range is signed, which sets this reader apart from the one
    // above: 80000000 is clamped to 0x7FFFFFFF, and -80000001 to 0x80000000. The clamped values
    // matter for MAC addresses, where the low byte is what remains: FF for the upper limit and 00
    // for the lower one.
    const struct {
        const char* text;
        UINT value;
    } cases[] = {
        {"00", 0u},
        {"e3", 0xE3u},
        {"E3", 0xE3u},
        {"ff:", 0xFFu},
        {"0x1f", 0x1Fu},
        {"0X1F", 0x1Fu},
        {"0x", 0u},
        {"0x:", 0u},
        {"x1", 0u},
        {"", 0u},
        {"g", 0u},
        {":12", 0u},
        {" \t1a", 0x1Au},
        {"+ff", 0xFFu},
        {"-1", 0xFFFFFFFFu},
        {"-f", 0xFFFFFFF1u},
        {"-0x10", 0xFFFFFFF0u},
        {"- 1", 0u},
        {"+-1", 0u},
        {"1g2", 1u},
        // saturation upwards
        {"7fffffff", 0x7FFFFFFFu},
        {"80000000", 0x7FFFFFFFu},
        {"ffffffff", 0x7FFFFFFFu},
        {"123456789", 0x7FFFFFFFu},
        {"00a01ae3a4aa5ba6c", 0x7FFFFFFFu},
        {"4aa5ba6c", 0x4AA5BA6Cu},
        // saturation downwards
        {"-7fffffff", 0x80000001u},
        {"-80000000", 0x80000000u},
        {"-80000001", 0x80000000u},
        {"-123456789", 0x80000000u},
        {"-ffffffffffffffffffff", 0x80000000u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uiHexFieldFromText(c.text), c.value) << '"' << c.text << '"';
    }
}

// The comparison is exact, with regard to case and surrounding blanks, and anything that does not
// match counts as true. So "00" and "0x0" are true here although the integer rule reads both as 0,
// and so is the empty text.
TEST(ValueRules, BooleanIsFalseOnlyForExactlyFalseOrZero) {
    const struct {
        const char* text;
        BYTE flag;
    } cases[] = {
        {"false", 0}, {"0", 0},  {"False", 1},  {"FALSE", 1}, {"off", 1},
        {"no", 1},    {"", 1},   {"1", 1},      {"true", 1},  {"00", 1},
        {" 0", 1},    {"0 ", 1}, {"false ", 1}, {"0x0", 1},   {"fals", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ucFlagFromText(c.text), c.flag) << '"' << c.text << '"';
        // The same rule seen through a builder: tag 50, length 01, then the flag.
        const Outcome o = run_builder([&](UINT* len) { return encoder().pbBuildRebootTlv(c.text, len); });
        // After a refused call the record would be empty, so this comparison fails in that case
        // too and needs no separate check.
        EXPECT_EQ(to_hex(o.record), c.flag ? "50 01 01" : "50 01 00") << '"' << c.text << '"';
    }
}

// ---------------------------------------------------------------------------
// Builders: exact bytes, the length handed back, and the current parameter the encoder names in its messages

// The gathered element records of an array holding the integers 1 and 2.
const std::string kTwoIntegers = from_hex("04 04 00 00 00 01 04 04 00 00 00 02");
// Gathered records full of zero bytes: only the entry length tells their end.
const std::string kZeroBooleans = from_hex("03 01 00 03 01 00");

// A parameter record, tag 01, wraps a name element, tag 02, and a value element whose tag depends
// on the class: 03 boolean, 04 integer, 05 string, 06 array. Names and strings count their closing
// zero. For Volume the name element takes 2 + 7 = 9 bytes and the integer element 2 + 4 = 6, so
// the outer length is 15, or 0F.
TEST(RecordBuilders, ExactRecords) {
    // With its zero the value is 128 bytes, the first size that needs 81. The element is then 3 +
    // 128 = 131 bytes, and the 4 bytes of the name element make the outer length 135, or 87.
    const std::string s127(127, 'q');
    // 1000 bytes with the zero, hence 82 03 E8. The element is 4 + 1000 bytes, and with the 4
    // bytes of the name element the outer length is 1008, or 03 F0.
    const std::string s999(999, 'z');
    const struct {
        const char* name;
        std::function<ByteBuf(UINT*)> call;
        // For array rows the number of gathered bytes, which the builder cannot find from the data
        // because they may contain zeros. With 0 the array element is just 06 00.
        UINT entry_len;
        std::string record;  // hexadecimal
        const char* current_par;
    } cases[] = {
        // plain parameters
        {"boolean 1", [](UINT* l) { return encoder().pbBuildParameterTlv("P", "boolean", "1", l); }, kJunkLen,
         "01 07 02 02 50 00 03 01 01", "P"},
        {"boolean false", [](UINT* l) { return encoder().pbBuildParameterTlv("P", "boolean", "false", l); },
         kJunkLen, "01 07 02 02 50 00 03 01 00", "P"},
        {"integer 0x10",
         [](UINT* l) { return encoder().pbBuildParameterTlv("Volume", "integer", "0x10", l); }, kJunkLen,
         "01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 10", "Volume"},
        {"integer -1", [](UINT* l) { return encoder().pbBuildParameterTlv("I", "integer", "-1", l); },
         kJunkLen, "01 0A 02 02 49 00 04 04 FF FF FF FF", "I"},
        {"integer abc", [](UINT* l) { return encoder().pbBuildParameterTlv("I", "integer", "abc", l); },
         kJunkLen, "01 0A 02 02 49 00 04 04 00 00 00 00", "I"},
        {"empty string", [](UINT* l) { return encoder().pbBuildParameterTlv("S", "string", "", l); },
         kJunkLen, "01 07 02 02 53 00 05 01 00", "S"},
        {"Latin-1 string", [](UINT* l) { return encoder().pbBuildParameterTlv("S", "string", "K\xF6ln", l); },
         kJunkLen, "01 0B 02 02 53 00 05 05 4B F6 6C 6E 00", "S"},
        {"name in UTF-8",
         [](UINT* l) { return encoder().pbBuildParameterTlv("P\xC3\xA4", "boolean", "0", l); }, kJunkLen,
         "01 09 02 04 50 C3 A4 00 03 01 00", "P\xC3\xA4"},
        {"string of 127: element gets 81, record gets 81",
         [&](UINT* l) { return encoder().pbBuildParameterTlv("S", "string", s127.c_str(), l); }, kJunkLen,
         "01 81 87 02 02 53 00 05 81 80 " + to_hex(s127) + " 00", "S"},
        {"string of 999: element gets 82, record gets 82",
         [&](UINT* l) { return encoder().pbBuildParameterTlv("S", "string", s999.c_str(), l); }, kJunkLen,
         "01 82 03 F0 02 02 53 00 05 82 03 E8 " + to_hex(s999) + " 00", "S"},
        // array parameters: the gathered records come with their length
        {"array of 1 and 2",
         [](UINT* l) { return encoder().pbBuildParameterTlv("A", "array", kTwoIntegers.data(), l); }, 12,
         "01 12 02 02 41 00 06 0C 04 04 00 00 00 01 04 04 00 00 00 02", "A"},
        {"empty array", [](UINT* l) { return encoder().pbBuildParameterTlv("A", "array", "", l); }, 0,
         "01 06 02 02 41 00 06 00", "A"},
        {"array with zero bytes",
         [](UINT* l) { return encoder().pbBuildParameterTlv("A", "array", kZeroBooleans.data(), l); }, 6,
         "01 0C 02 02 41 00 06 06 03 01 00 03 01 00", "A"},
        // symbolic items
        {"symbolic 7=on",
         [](UINT* l) { return encoder().pbBuildSymbolicParameterTlv("Sym", "symb_item", "7", "on", l); },
         kJunkLen, "02 07 02 05 37 3D 6F 6E 00", "Sym"},
        {"symbolic empty",
         [](UINT* l) { return encoder().pbBuildSymbolicParameterTlv("Sym", "symb_item", "", "", l); },
         kJunkLen, "02 04 02 02 3D 00", "Sym"},
        {"symbolic with = in value",
         [](UINT* l) { return encoder().pbBuildSymbolicParameterTlv("Sym", "symb_item", "k", "a=\xE9", l); },
         kJunkLen, "02 08 02 06 6B 3D 61 3D E9 00", "Sym"},
        // array elements: no name
        {"element boolean",
         [](UINT* l) { return encoder().pbBuildArrayParameterTlv("A", "boolean", "false", l); }, kJunkLen,
         "03 01 00", "A"},
        {"element boolean off",
         [](UINT* l) { return encoder().pbBuildArrayParameterTlv("A", "boolean", "off", l); }, kJunkLen,
         "03 01 01", "A"},
        {"element integer",
         [](UINT* l) { return encoder().pbBuildArrayParameterTlv("A", "integer", "010", l); }, kJunkLen,
         "04 04 00 00 00 08", "A"},
        {"element string", [](UINT* l) { return encoder().pbBuildArrayParameterTlv("A", "string", "x", l); },
         kJunkLen, "05 02 78 00", "A"},
        {"element empty string",
         [](UINT* l) { return encoder().pbBuildArrayParameterTlv("A", "string", "", l); }, kJunkLen,
         "05 01 00", "A"},
        // special records
        {"version", [](UINT* l) { return encoder().pbBuildVersionTlv("1.0", l); }, kJunkLen,
         "00 04 31 2E 30 00", "VERSION"},
        {"empty version", [](UINT* l) { return encoder().pbBuildVersionTlv("", l); }, kJunkLen, "00 01 00",
         "VERSION"},
        {"MAC address", [](UINT* l) { return encoder().pbBuildMacAddressTlv("00:01:e3:4a:5b:6c", l); },
         kJunkLen, "20 06 00 01 E3 4A 5B 6C", "MAC_ADDRESS"},
        {"activation code", [](UINT* l) { return encoder().pbBuildActivationCodeTlv("AB-12", l); }, kJunkLen,
         "30 06 41 42 2D 31 32 00", "ACT_CODE"},
        {"profile name", [](UINT* l) { return encoder().pbBuildProfileNameTlv("B\xFCro", l); }, kJunkLen,
         "40 05 42 FC 72 6F 00", "PROFILE_NAME"},
        {"reboot false", [](UINT* l) { return encoder().pbBuildRebootTlv("false", l); }, kJunkLen, "50 01 00",
         "REBOOT"},
        {"reboot empty", [](UINT* l) { return encoder().pbBuildRebootTlv("", l); }, kJunkLen, "50 01 01",
         "REBOOT"},
        // the element encoders
        {"bool encoder, any non-zero flag is 01",
         [](UINT* l) { return encoder().pbBoolToTlv(0x77, 0x80, l); }, kJunkLen, "77 01 01",
         "(before the call)"},
        {"integer encoder, most significant first",
         [](UINT* l) { return encoder().pbInt32ToTlv(0x04, 0x01020304u, l); }, kJunkLen, "04 04 01 02 03 04",
         "(before the call)"},
        {"string encoder keeps the zero", [](UINT* l) { return encoder().pbStringToTlv(0x05, "ab", l); },
         kJunkLen, "05 03 61 62 00", "(before the call)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run_builder(c.call, c.entry_len);
        // Ends the whole test, so rows after a refused one are not run.
        ASSERT_TRUE(o.built) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(to_hex(o.record), c.record);
        EXPECT_EQ(o.len, from_hex(c.record).size());
        // The name stays set after a successful call. The special records use a fixed name such as
        // VERSION, the parameter builders the name they were given.
        EXPECT_EQ(o.current, c.current_par);
    }
}

// Each row must return no buffer, write exactly one message and leave the builder's name set. The
// size rows exceed the limit at different levels: some in an inner element, others only once the
// elements are wrapped in the outer record.
TEST(RecordBuilders, Failures) {
    // The closing zero brings it to 65536, one byte too many for the text builders below.
    const std::string t65535(65535, 't');
    // Refused in the name element itself: 65535 characters and the zero are 65536 bytes.
    const std::string n65535(65535, 'N');
    // Here the name element still fits, with a value of 65529 bytes and 65533 in total. The 3
    // bytes of the boolean element raise the outer value to 65536, so it is the outer record that
    // is refused.
    const std::string n65528(65528, 'N');
    // Each part would fit alone. Joined by the equals sign and closed by a zero, this and the
    // 30000 characters below come to 70002 bytes.
    const std::string id40000(40000, 'i');
    const std::string v30000(30000, 'v');
    // Longer than either array row uses, so the entry length decides the outcome. 65536 is already
    // too long for the array element; 65528 fits there, but 4 + 65528 plus the 4 bytes of the name
    // element give 65536 for the outer record.
    const std::string gathered(70000, '\x03');
    const struct {
        const char* name;
        std::function<ByteBuf(UINT*)> call;
        UINT entry_len;
        std::string err;
        // A string object and not a pointer, because the messages with the long names are put
        // together at run time.
        std::string current_par;
        bool len_is_zero;  // the parameter builders clear the length first
    } cases[] = {
        // illegal classes
        {"parameter class bogus", [](UINT* l) { return encoder().pbBuildParameterTlv("P", "bogus", "1", l); },
         kJunkLen,
         "Fatal error while processing Parameter P: illegal class attribute in XML file\n", "P",
         true},
        {"parameter class Boolean",
         [](UINT* l) { return encoder().pbBuildParameterTlv("P", "Boolean", "1", l); }, kJunkLen,
         "Fatal error while processing Parameter P: illegal class attribute in XML file\n", "P",
         true},
        {"parameter class empty", [](UINT* l) { return encoder().pbBuildParameterTlv("P", "", "1", l); },
         kJunkLen,
         "Fatal error while processing Parameter P: illegal class attribute in XML file\n", "P",
         true},
        {"parameter class symb_item",
         [](UINT* l) { return encoder().pbBuildParameterTlv("P", "symb_item", "1", l); }, kJunkLen,
         "Fatal error while processing Parameter P: illegal class attribute in XML file\n", "P",
         true},
        {"symbolic class symbitem",
         [](UINT* l) { return encoder().pbBuildSymbolicParameterTlv("S", "symbitem", "7", "on", l); },
         kJunkLen,
         "Fatal error while processing Parameter S symbitem: illegal class attribute in XML file\n",
         "S", true},
        {"symbolic class string",
         [](UINT* l) { return encoder().pbBuildSymbolicParameterTlv("S", "string", "7", "on", l); }, kJunkLen,
         "Fatal error while processing Parameter S string: illegal class attribute in XML file\n",
         "S", true},
        {"element class array",
         [](UINT* l) { return encoder().pbBuildArrayParameterTlv("A", "array", "1", l); }, kJunkLen,
         "Fatal error while processing ArrayParameters A: illegal class attribute in XML file\n",
         "A", true},
        {"element class symb_item",
         [](UINT* l) { return encoder().pbBuildArrayParameterTlv("A", "symb_item", "1", l); }, kJunkLen,
         "Fatal error while processing ArrayParameters A: illegal class attribute in XML file\n",
         "A", true},
        {"element class STRING",
         [](UINT* l) { return encoder().pbBuildArrayParameterTlv("A", "STRING", "1", l); }, kJunkLen,
         "Fatal error while processing ArrayParameters A: illegal class attribute in XML file\n",
         "A", true},
        // the 0xffff limit, named by the builder's own name
        {"array value of 65536",
         [&](UINT* l) { return encoder().pbBuildParameterTlv("Arr", "array", gathered.data(), l); }, 65536,
         too_long("Arr"), "Arr", true},
        {"array record of 65536",
         [&](UINT* l) { return encoder().pbBuildParameterTlv("A", "array", gathered.data(), l); }, 65528,
         too_long("A"), "A", true},
        {"name of 65535 bytes",
         [&](UINT* l) { return encoder().pbBuildParameterTlv(n65535.c_str(), "boolean", "1", l); }, kJunkLen,
         too_long(n65535), n65535, true},
        {"name of 65528 bytes",
         [&](UINT* l) { return encoder().pbBuildParameterTlv(n65528.c_str(), "boolean", "1", l); }, kJunkLen,
         too_long(n65528), n65528, true},
        {"symbolic text of 70001",
         [&](UINT* l) {
             return encoder().pbBuildSymbolicParameterTlv("Sym", "symb_item", id40000.c_str(), v30000.c_str(),
                                                l);
         },
         kJunkLen, too_long("Sym"), "Sym", true},
        {"version text of 65535", [&](UINT* l) { return encoder().pbBuildVersionTlv(t65535.c_str(), l); },
         kJunkLen, too_long("VERSION"), "VERSION", false},
        {"activation code text of 65535",
         [&](UINT* l) { return encoder().pbBuildActivationCodeTlv(t65535.c_str(), l); }, kJunkLen,
         too_long("ACT_CODE"), "ACT_CODE", false},
        {"profile name text of 65535",
         [&](UINT* l) { return encoder().pbBuildProfileNameTlv(t65535.c_str(), l); }, kJunkLen,
         too_long("PROFILE_NAME"), "PROFILE_NAME", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run_builder(c.call, c.entry_len);
        EXPECT_FALSE(o.built);
        // The complete output is compared, so an inner refusal that the outer record reported a
        // second time would fail here.
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.current, c.current_par);
        // For the version, activation code and profile name rows the length after a refusal is
        // left unchecked.
        if (c.len_is_zero) {
            EXPECT_EQ(o.len, 0u);
        }
    }
}

// The largest record of each kind that still fits, one byte below the
// failures above.
TEST(RecordBuilders, LargestRecordsThatFit) {
    // The array element takes 4 + 65527 bytes and the name element 4, together exactly 65535. One
    // byte more is the failing row with 65528.
    const std::string gathered(65527, '\x07');
    const Outcome arr = run_builder(
        [&](UINT* l) { return encoder().pbBuildParameterTlv("A", "array", gathered.data(), l); }, 65527);
    ASSERT_TRUE(arr.built) << arr.err;
    // The gathered bytes are copied as they are: a run of 07 has no element structure, and still
    // it is accepted.
    EXPECT_EQ(arr.record, from_hex("01 82 FF FF 02 02 41 00 06 82 FF F7") + gathered);

    // With its zero the name is 65528 bytes, or FF F8. Its element takes 65532 and the boolean
    // element 3, which again makes 65535.
    const std::string name(65527, 'N');
    const Outcome par =
        run_builder([&](UINT* l) { return encoder().pbBuildParameterTlv(name.c_str(), "boolean", "0", l); });
    ASSERT_TRUE(par.built) << par.err;
    // The first 00 after the name is its closing zero; the boolean element begins at 03.
    EXPECT_EQ(par.record, from_hex("01 82 FF FF 02 82 FF F8") + name + from_hex("00 03 01 00"));

    // The closing zero makes the inner value 65531 bytes, or FF FB, and the four bytes in front of
    // it fill the outer value to 65535.
    const std::string id(30000, 'i'), value(35529, 'v');  // joined: 65530 bytes
    const Outcome sym = run_builder([&](UINT* l) {
        return encoder().pbBuildSymbolicParameterTlv("S", "symb_item", id.c_str(), value.c_str(), l);
    });
    ASSERT_TRUE(sym.built) << sym.err;
    // The zero is added as a character, because a literal "\0" would append nothing.
    EXPECT_EQ(sym.record, from_hex("02 82 FF FF 02 82 FF FB") + id + "=" + value + '\0');
    // One character more: the inner value of 65532 bytes still fits, but the outer one becomes
    // 65536 and is refused.
    const std::string longer_value(35530, 'v');
    const Outcome sym2 = run_builder([&](UINT* l) {
        return encoder().pbBuildSymbolicParameterTlv("S", "symb_item", id.c_str(), longer_value.c_str(), l);
    });
    EXPECT_FALSE(sym2.built);
    EXPECT_EQ(sym2.err, too_long("S"));

    // A version record has no inner elements, so the text and its zero can use the full 65535
    // bytes of the value.
    const std::string text(65534, 't');
    const Outcome ver = run_builder([&](UINT* l) { return encoder().pbBuildVersionTlv(text.c_str(), l); });
    ASSERT_TRUE(ver.built) << ver.err;
    // The limit concerns the value and not the record: with the tag and the three-byte length
    // field the record is 4 bytes longer than 65535.
    EXPECT_EQ(ver.len, 65539u);
    EXPECT_EQ(ver.record, from_hex("00 82 FF FF") + text + '\0');
}

// ---------------------------------------------------------------------------
// MAC address: six hexadecimal fields read at offsets 0, 3, 6, 9, 12, 15

TEST(MacAddress, FieldsReadAtFixedOffsets) {
    // Each field reads on from its offset until a character does not fit, and its low byte is
    // kept, so fields can overlap. In "123456789:aa:bb:c" offset 0 saturates to FF, offset 3 reads
    // 456789 and keeps 89, offset 6 reads 789 and keeps 89 as well, and offsets 9, 12 and 15 meet
    // a colon and give 0.
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"00:01:e3:4a:5b:6c", "00 01 E3 4A 5B 6C"},
        {"00-01-E3-4A-5B-6C", "00 01 E3 4A 5B 6C"},
        {"00 01.e3/4a_5b=6c", "00 01 E3 4A 5B 6C"},
        {"00:01:e3:4a:5b:6c:77:88", "00 01 E3 4A 5B 6C"},
        {"0:1:2:3:4:5:6:7:8:9", "00 00 03 00 06 00"},  // offsets 3, 9, 15 hold a ':'
        // a separator that is a hex digit runs on into the next field
        {"00a01ae3a4aa5ba6c", "FF FF FF 6C 6C 6C"},
        {"0x10x20x30x40x50x6", "10 20 30 40 50 06"},
        {"0XA:0x:0x1f:0xg", "0A 00 00 1F 00 00"},  // "0x" without a digit is 0
        // short texts: a field starting beyond the end gives 0
        {"", "00 00 00 00 00 00"},
        {"0", "00 00 00 00 00 00"},
        {"00:01", "00 01 00 00 00 00"},
        {"00:01:", "00 01 00 00 00 00"},
        {"0:1:2", "00 00 00 00 00 00"},
        {"11:22:33:44:55", "11 22 33 44 55 00"},
        {"11:22:33:44:55:", "11 22 33 44 55 00"},
        {"11:22:33:44:55:6", "11 22 33 44 55 06"},
        {"ab:cd:ef:12:34:5", "AB CD EF 12 34 05"},
        // white space and signs
        {" a: b:\tc:+d:-1:-f", "0A 0B 0C 0D FF F1"},
        {"-1:+2:-f: a:-0:+ff", "FF 02 F1 0A 00 FF"},
        // saturation: above 0x7FFFFFFF gives FF, below -0x80000000 gives 00
        {"123456789:aa:bb:c", "FF 89 89 00 00 00"},
        {"-123456789:aa:bb:c", "00 89 89 09 0A 0B"},
        {"-80000000:00:00:00", "00 00 00 00 00 00"},
        {"-7fffff01:00:00:00", "FF 01 01 00 00 00"},
        // not hexadecimal at all
        {"zz:yy:xx:ww:vv:uu", "00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The text in a buffer of exactly its size: reading past its end
        // shows under a memory checker.
        const std::size_t n = std::char_traits<char>::length(c.text) + 1;
        // A separate heap block for each row: a string literal may have other data right behind
        // it, which would hide a read past the end. For short texts the later offsets lie outside
        // this block.
        std::unique_ptr<char[]> text(new char[n]);
        std::copy(c.text, c.text + n, text.get());
        // The buffer lives until the end of this pass, longer than the builder's use of it.
        const Outcome o = run_builder([&](UINT* l) { return encoder().pbBuildMacAddressTlv(text.get(), l); });
        ASSERT_TRUE(o.built) << o.err;
        EXPECT_EQ(o.err, "");
        // The value is six bytes long for each text, however short: missing fields become 00 and
        // do not shorten the record.
        EXPECT_EQ(to_hex(o.record), std::string("20 06 ") + c.bytes);
        EXPECT_EQ(o.current, "MAC_ADDRESS");
    }
}

}  // namespace
