// The conversion of profile documents into binary profiles, through the real
// programs of both link variants, run with "-novalidation -noencrypt -s" so
// that the output file is the binary profile itself.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace vtest;

namespace {

// ---------------------------------------------------------------------------
// Messages

const char kEncodingMsg[] =
    "Error: This program only processes XML documents with encoding='ISO-8859-1'\n";
// The name must match exactly, so `<Frame>` and `<providerFrame>` both end here. The root is
// judged before its children, which is why `<Frame/>` gives this message and not the Provider one.
const char kRootMsg[] = "XML document of the wrong type, root node is not 'ProviderFrame'!\n";
// Also expected when the root has no element child at all, for example when it is empty or holds
// only text and a comment.
const char kProviderMsg[] =
    "XML document of the wrong type, next element after root is not 'Provider'!\n";
// Checked only as the end of standard error, through err_is_tail, because the XML parser prints
// its own report before this line.
const char kNotParsedMsg[] = "XML document not parsed successfully\n";
// Expected for a character with no ISO-8859-1 byte, such as the euro sign written as &#8364;.
// Characters up to U+00FF convert and do not cause it.
const char kCharMsg[] = "Conversion failed: could not find given UTF-8 character\n";
// The limit lies between 999 and 1000 characters: a value of 999 converts, one more gives this
// message. It counts converted characters, since 999 Latin-1 letters, two bytes each in UTF-8,
// still pass.
const char kBufferMsg[] = "Conversion failed: Output buffer too small for converted string\n";

// The first argument is not fixed by the element that lacks the attribute. An ARRAYELEMENT without
// class is reported as "Parameter", one without value as "Arrayparameter", and in both cases the
// name is that of the enclosing array.
std::string missing(const std::string& what, const std::string& name, const std::string& attr) {
    return "Illegal XML document: " + what + " " + name + " has missing attribute '" + attr +
           "'!\n";
}

std::string illegal_class(const std::string& name) {
    return "Fatal error while processing Parameter " + name +
           ": illegal class attribute in XML file\n";
}

// The name given is that of the array, not of the element. The class "array" is itself illegal for
// an element, so arrays do not nest.
std::string illegal_element_class(const std::string& name) {
    return "Fatal error while processing ArrayParameters " + name +
           ": illegal class attribute in XML file\n";
}

// Expected when the content of a record needs more than the two length bytes can express. For
// arrays this is reported after all elements were read, so an illegal or incomplete later element
// wins over it.
std::string too_long(const std::string& name) {
    return "Fatal error while processing Parameter " + name + ": TLV with length > 0xffff seen\n";
}

// ---------------------------------------------------------------------------
// Documents

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";

std::string doc(const std::string& provider_content) { return profile_doc(provider_content); }

// A document whose DOCTYPE carries the given internal subset.
std::string doc_with_dtd(const std::string& subset, const std::string& provider_content) {
    // The XML declaration has to come first and name ISO-8859-1, or the run would stop at the
    // encoding check before the entities and attribute defaults of the subset mattered.
    return std::string(kDecl) + "<!DOCTYPE ProviderFrame [\n" + subset +
           "\n]>\n<ProviderFrame>\n<Provider>\n" + provider_content +
           "\n</Provider>\n</ProviderFrame>\n";
}

// Nothing is escaped here. Callers pass text that is already valid between double quotes, which
// lets a row hand in a reference such as &#8364; unchanged.
std::string element(const std::string& cls, const std::string& value) {
    return "<ARRAYELEMENT class=\"" + cls + "\" value=\"" + value + "\"/>";
}

// ---------------------------------------------------------------------------
// A plain reference encoder of the record layout, independent of the
// program's own code.

std::string ref_tlv(unsigned tag, const std::string& value) {
    const std::size_t n = value.size();
    // Two length bytes are the longest form, so 65535 is the largest value. Throwing makes a wrong
    // expectation show up as a test error instead of a truncated length.
    if (n > 0xFFFF) throw std::length_error("reference record too long");
    std::string r(1, static_cast<char>(tag));
    // The length takes the shortest form that holds it, and the program's output is compared byte
    // for byte, so the borders at 0x80 and 0x100 matter. Below 0x80 one byte is enough: six MAC
    // bytes give 20 06.
    if (n < 0x80) {
        r += static_cast<char>(n);
    } else if (n < 0x100) {
        // For 128 to 255 bytes the marker 0x81 announces one length byte, so 200 is written as 81
        // C8.
        r += '\x81';
        r += static_cast<char>(n);
    } else {
        // From 256 bytes on, 0x82 announces two length bytes, high byte first. A text of 999
        // characters plus its zero is 1000 bytes, written as 82 03 E8.
        r += '\x82';
        r += static_cast<char>(n >> 8);
        r += static_cast<char>(n & 0xFF);
    }
    return r + value;
}

// The terminating zero is part of the value and is counted: "1.0" becomes 04 31 2E 30 00 after the
// tag, and an empty text still has length 1.
std::string ref_text(unsigned tag, const std::string& text) { return ref_tlv(tag, text + '\0'); }

std::string ref_flag(unsigned tag, bool flag) {
    return ref_tlv(tag, std::string(1, flag ? '\x01' : '\x00'));
}

// The four bytes go out highest first whatever the byte order of the host. For 16 the result is 04
// 04 00 00 00 10.
std::string ref_u32(std::uint32_t v) {
    std::string b;
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
    return ref_tlv(0x04, b);
}

// The outer length covers both nested records. For P with the boolean 1, the name record 02 02 50
// 00 has 4 bytes and the value 03 01 01 has 3, giving 01 07 in front. The name is UTF-8, while
// string values stay in Latin-1.
std::string ref_param(const std::string& name_utf8, const std::string& typed_value) {
    return ref_tlv(0x01, ref_text(0x02, name_utf8) + typed_value);
}

// ID and value share one text joined by "=", and the name of the element does not appear. With
// both empty the text is "=" and its zero, giving 02 04 02 02 3D 00.
std::string ref_symbolic(const std::string& id, const std::string& value) {
    return ref_tlv(0x02, ref_text(0x02, id + "=" + value));
}

// Only these two exact spellings are false. An empty text, "False", "00" and " 0" all count as
// true.
bool ref_bool_rule(const std::string& text) { return !(text == "false" || text == "0"); }

// The integer rule through the C library's 64-bit reader: a magnitude beyond
// 32 bits saturates, a minus sign negates modulo 2^32.
std::uint32_t ref_int_rule(const std::string& text) {
    // White space is skipped here exactly as strtoull would skip it, so that the next character
    // shows whether a minus sign precedes the number.
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    const bool negative = *p == '-';
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise be taken for this number's.
    errno = 0;
    // Base 0 takes the base from the text: "0x10" is 16 and "010" is 8. Reading stops at the first
    // character that does not fit, so "08" and "abc" both give 0.
    const unsigned long long r = std::strtoull(p, nullptr, 0);
    if (errno == ERANGE) return 0xFFFFFFFFu;
    // For a minus sign strtoull returns the value already negated modulo 2^64. Negating again
    // recovers the magnitude: "-7" arrives as 2^64 - 7 and becomes 7, so the 32-bit limit is
    // applied to the 7.
    const unsigned long long magnitude = negative ? 0ULL - r : r;
    // Saturation comes before the sign is applied, so a magnitude that is too large gives
    // 0xFFFFFFFF with or without a minus. "-4294967295" still fits and yields 1.
    if (magnitude > 0xFFFFFFFFULL) return 0xFFFFFFFFu;
    return negative ? static_cast<std::uint32_t>(0ULL - magnitude)
                    : static_cast<std::uint32_t>(magnitude);
}

// One MAC field through the C library's 64-bit reader, clamped to 32 bits.
unsigned ref_mac_field(const char* p) {
    // Reading runs on to the first character that is not a hexadecimal digit, not just over two
    // digits. A separator ":" ends the field, but "a" is a digit and pulls the following fields
    // into the number.
    long long v = std::strtoll(p, nullptr, 16);
    // The clamp shows in the low byte. With "00a01ae3a4aa5ba6c" the first three fields exceed
    // INT32_MAX, become 0x7FFFFFFF and give FF. The fourth reads 4aa5ba6c, which fits, and gives
    // 6C.
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<unsigned>(v) & 0xFF;
}

std::string ref_mac(const std::string& text) {
    std::string six;
    // Fields start at the fixed offsets 0, 3, 6, 9, 12 and 15, and the separators are not looked
    // at. An offset equal to the length reads the terminating zero and gives 0. A larger one must
    // not be read, so "00:01" gives 00 01 and four zeros.
    for (std::size_t offset = 0; offset < 18; offset += 3)
        six += static_cast<char>(offset <= text.size() ? ref_mac_field(text.c_str() + offset) : 0);
    return ref_tlv(0x20, six);
}

std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Every character up to 0xFF fits into two UTF-8 bytes: the top two bits go into the
            // first, the low six into the second. 0xE4 gives C3 A4.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// An array parameter A whose string elements add up to exactly the given
// number of gathered bytes: 999-character strings (1004 bytes each), then
// one string that makes up the rest (at least 260 bytes).
struct ArrayOfSize {
    std::string content;  // the Provider content
    std::string record;   // its record, when it fits
};

ArrayOfSize array_of_size(std::size_t gathered) {
    // Keeping 260 bytes back leaves the last string a rest of at least that size. For 65527 this
    // makes 65 full strings (65260 bytes) and a rest of 267. A size below 260 would wrap around,
    // as the type is unsigned.
    const std::size_t full = (gathered - 260) / 1004;
    // The overhead is 5 bytes only while the value with its zero has 256 bytes or more, which the
    // 260 kept back ensure. A rest of 267 gives 262 letters. Sizes should leave a rest of at most
    // 1004 bytes, because a text over 999 characters is refused.
    const std::size_t rest_text = gathered - full * 1004 - 5;  // 0x82 form: tag, 3, zero
    ArrayOfSize a;
    std::string elems;
    a.content = "<A class=\"array\">\n";
    for (std::size_t i = 0; i < full; ++i) {
        // 999 is the longest text the conversion accepts. The letter changes from one element to
        // the next, so a lost or swapped element alters the bytes.
        const std::string text(999, static_cast<char>('a' + i % 26));
        a.content += element("string", text) + "\n";
        elems += ref_text(0x05, text);
    }
    const std::string last(rest_text, 'Z');
    a.content += element("string", last) + "\n</A>";
    elems += ref_text(0x05, last);
    // Confirms the arithmetic above against the encoder itself, so that the rows at the limit
    // really test 65527 and 65528 bytes.
    if (elems.size() != gathered) throw std::logic_error("array_of_size miscounted");
    // The name record 02 02 41 00 and the array header 06 82 hh ll add 8 bytes, so 65527 gathered
    // bytes fill the outer record to 65535. Beyond that ref_tlv would throw, and the record stays
    // empty.
    if (gathered <= 65527) a.record = ref_param("A", ref_tlv(0x06, elems));
    return a;
}

// ---------------------------------------------------------------------------
// The table of documents

struct ConvCase {
    std::string name;
    std::string document;      // the whole file, ISO-8859-1 bytes
    // Compared as text with the result of to_hex, so digits must be upper case and bytes separated
    // by single spaces. Rows that expect a failure leave it empty, since their output is checked
    // separately.
    std::string output_hex;    // the binary profile of a successful run
    // This field decides which branch of the test applies. An expected output of "" alone does not
    // mean failure: an empty Provider succeeds with an empty profile.
    std::string err;           // standard error of a failing run; empty: success
    bool err_is_tail = false;  // err ends standard error, after the parser's report
};

std::vector<ConvCase> conversion_cases() {
    const std::string a999(999, 'a');
    // Each of these letters is one byte in the document but two in UTF-8, so rows using it show
    // that the length limit is not applied to the UTF-8 form.
    const std::string e999(999, '\xE9');
    // The two sizes lie on either side of the record limit: 65527 + 8 = 65535 fits, 65528 + 8 =
    // 65536 does not.
    const ArrayOfSize fits = array_of_size(65527);
    const ArrayOfSize over = array_of_size(65528);
    std::string many_strings;
    // 70 elements of 1004 bytes make 70280, already past the record limit. The rows using this add
    // a faulty last element and expect its error, showing that the size is judged only after the
    // elements.
    for (int i = 0; i < 70; ++i) many_strings += element("string", a999);

    // Many rows hold two faults and pin which is reported first. For the frame the order is
    // encoding, root, Provider. For a plain parameter it is missing class, missing value, failed
    // conversion of the value, illegal class. A symbolic item has its ID read and converted before
    // its value. Changing the order of checks in the program changes these messages.
    return {
        // --- the document's frame
        {"encoding declared in lower case",
         "<?xml version=\"1.0\" "
         "encoding=\"iso-8859-1\"?>\n<ProviderFrame><Provider/></ProviderFrame>\n",
         "", kEncodingMsg},
        {"encoding not declared",
         "<?xml version=\"1.0\"?>\n<ProviderFrame><Provider/></ProviderFrame>\n", "", kEncodingMsg},
        {"no XML declaration", "<ProviderFrame><Provider/></ProviderFrame>\n", "", kEncodingMsg},
        {"encoding UTF-8",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ProviderFrame><Provider/></ProviderFrame>\n",
         "", kEncodingMsg},
        {"encoding latin1",
         "<?xml version=\"1.0\" "
         "encoding=\"latin1\"?>\n<ProviderFrame><Provider/></ProviderFrame>\n",
         "", kEncodingMsg},
        {"encoding judged before the root",
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<Frame/>\n", "", kEncodingMsg},
        {"root of another name", std::string(kDecl) + "<Frame><Provider/></Frame>\n", "", kRootMsg},
        {"root name is case-sensitive",
         std::string(kDecl) + "<providerFrame><Provider/></providerFrame>\n", "", kRootMsg},
        {"root judged before its children", std::string(kDecl) + "<Frame/>\n", "", kRootMsg},
        {"first element of the root is not Provider",
         std::string(kDecl) + "<ProviderFrame><Settings/><Provider/></ProviderFrame>\n", "",
         kProviderMsg},
        {"root without elements",
         std::string(kDecl) + "<ProviderFrame>text<!-- c --></ProviderFrame>\n", "", kProviderMsg},
        {"empty root", std::string(kDecl) + "<ProviderFrame/>\n", "", kProviderMsg},
        {"empty Provider", std::string(kDecl) + "<ProviderFrame><Provider/></ProviderFrame>\n", "",
         ""},
        {"Provider with only text, comments, instructions and CDATA",
         doc("text <!-- c --> <?pi x?> <![CDATA[<P class=\"boolean\" value=\"1\"/>]]>"), "", ""},
        {"comments, instructions and text before Provider",
         std::string(kDecl) + "<!-- c --><?pi x?>\n<ProviderFrame>\ntext<!-- c --><?pi?><Provider>"
                              "<P class=\"boolean\" value=\"1\"/></Provider></ProviderFrame>\n",
         "01 07 02 02 50 00 03 01 01", ""},
        {"children of the root after Provider are not read",
         std::string(kDecl) +
             "<ProviderFrame><Provider><P class=\"boolean\" value=\"1\"/></Provider>"
             "<Provider><Q class=\"bogus\" value=\"&#8364;\"/></Provider><Junk class=\"x\"/>"
             "</ProviderFrame>\n",
         "01 07 02 02 50 00 03 01 01", ""},
        {"empty file", "", "", kNotParsedMsg, true},
        {"declaration only", kDecl, "", kNotParsedMsg, true},
        {"not well-formed", doc("<P class=\"boolean\" value=\"1\">"), "", kNotParsedMsg, true},

        // --- special parameters
        {"activation code", doc("<ACTIVATION_CODE value=\"7Q4K-92XM\"/>"),
         "30 0A 37 51 34 4B 2D 39 32 58 4D 00", ""},
        {"activation code empty", doc("<ACTIVATION_CODE value=\"\"/>"), "30 01 00", ""},
        {"MAC address", doc("<MAC_ADDRESS value=\"00:1a:e8:4c:02:7F\"/>"),
         "20 06 00 1A E8 4C 02 7F", ""},
        {"MAC address with separator a", doc("<MAC_ADDRESS value=\"00a01ae3a4aa5ba6c\"/>"),
         "20 06 FF FF FF 6C 6C 6C", ""},
        {"MAC address too short", doc("<MAC_ADDRESS value=\"00:01\"/>"), "20 06 00 01 00 00 00 00",
         ""},
        {"MAC address empty", doc("<MAC_ADDRESS value=\"\"/>"), "20 06 00 00 00 00 00 00", ""},
        {"version", doc("<VERSION value=\"1.0\"/>"), "00 04 31 2E 30 00", ""},
        {"profile name in Latin-1", doc("<PROFILE_NAME value=\"B\xFCro\"/>"),
         "40 05 42 FC 72 6F 00", ""},
        {"reboot flags",
         doc("<REBOOT value=\"false\"/><REBOOT value=\"\"/>"
             "<REBOOT value=\"0\"/><REBOOT value=\"no\"/>"),
         "50 01 00 50 01 01 50 01 00 50 01 01", ""},
        {"VERSION with a class is a plain parameter",
         doc("<VERSION class=\"string\" value=\"1.0\"/>"),
         "01 10 02 08 56 45 52 53 49 4F 4E 00 05 04 31 2E 30 00", ""},
        {"REBOOT with class symb_item is a symbolic item",
         doc("<REBOOT class=\"symb_item\" ID=\"r\" value=\"1\"/>"), "02 06 02 04 72 3D 31 00", ""},
        {"special names are case-sensitive", doc("<Activation_Code value=\"x\"/>"), "",
         missing("Parameter", "Activation_Code", "class")},
        {"unknown element without class or value", doc("<Foo/>"), "",
         missing("Parameter", "Foo", "class")},
        {"special without value", doc("<REBOOT/>"), "", missing("Parameter", "REBOOT", "value")},
        {"special value with the euro sign", doc("<PROFILE_NAME value=\"&#8364;\"/>"), "",
         kCharMsg},
        {"special value of 1000 characters", doc("<VERSION value=\"" + a999 + "a\"/>"), "",
         kBufferMsg},

        // --- symbolic items
        {"symbolic item", doc("<Lang class=\"symb_item\" ID=\"7\" value=\"on\"/>"),
         "02 07 02 05 37 3D 6F 6E 00", ""},
        {"symbolic item with empty ID and value",
         doc("<Lang class=\"symb_item\" ID=\"\" value=\"\"/>"), "02 04 02 02 3D 00", ""},
        {"symbolic item in Latin-1",
         doc("<Lang class=\"symb_item\" ID=\"t\xE9\" value=\"&#233;t&#xE9;\"/>"),
         "02 09 02 07 74 E9 3D E9 74 E9 00", ""},
        {"symbolic item without ID", doc("<Lang class=\"symb_item\" value=\"on\"/>"), "",
         missing("Parameter", "Lang", "ID")},
        {"symbolic item without ID and value", doc("<Lang class=\"symb_item\"/>"), "",
         missing("Parameter", "Lang", "ID")},
        {"symbolic item without value", doc("<Lang class=\"symb_item\" ID=\"7\"/>"), "",
         missing("Parameter", "Lang", "value")},
        {"symbolic ID with the euro sign",
         doc("<Lang class=\"symb_item\" ID=\"&#8364;\" value=\"" + a999 + "a\"/>"), "", kCharMsg},
        {"symbolic value of 1000 characters",
         doc("<Lang class=\"symb_item\" ID=\"7\" value=\"" + a999 + "a\"/>"), "", kBufferMsg},
        {"symbolic ID and value of 999 characters each",
         doc("<Lang class=\"symb_item\" ID=\"" + a999 + "\" value=\"" + e999 + "\"/>"),
         to_hex(ref_symbolic(a999, e999)), ""},

        // --- array parameters
        {"array of two integers",
         doc("<A class=\"array\">" + element("integer", "1") + element("integer", "2") + "</A>"),
         "01 12 02 02 41 00 06 0C 04 04 00 00 00 01 04 04 00 00 00 02", ""},
        {"array without elements", doc("<A class=\"array\"/>"), "01 06 02 02 41 00 06 00", ""},
        {"array with only other children",
         doc("<A class=\"array\">text<!-- c --><Other class=\"integer\" value=\"1\"/>"
             "<arrayelement class=\"integer\" value=\"1\"/></A>"),
         "01 06 02 02 41 00 06 00", ""},
        {"array of mixed elements",
         doc("<A class=\"array\"> " + element("boolean", "false") + "<!-- c --><X/>" +
             element("integer", " -7") + "text" + element("string", "K\xF6ln") + "</A>"),
         "01 16 02 02 41 00 06 10 03 01 00 04 04 FF FF FF F9 05 05 4B F6 6C 6E 00", ""},
        {"only direct ARRAYELEMENT children are elements",
         doc("<A class=\"array\"><Group>" + element("integer", "1") +
             "</Group>"
             "<ARRAYELEMENT class=\"integer\" value=\"2\">" +
             element("bogus", "&#8364;") + "</ARRAYELEMENT></A>"),
         "01 0C 02 02 41 00 06 06 04 04 00 00 00 02", ""},
        {"array's own value is not read",
         doc("<A class=\"array\" value=\"&#8364;\">" + element("boolean", "1") + "</A>"),
         "01 09 02 02 41 00 06 03 03 01 01", ""},
        {"array element without class",
         doc("<A class=\"array\">" + element("integer", "1") + "<ARRAYELEMENT value=\"2\"/></A>"),
         "", missing("Parameter", "A", "class")},
        {"array element without class and value", doc("<A class=\"array\"><ARRAYELEMENT/></A>"), "",
         missing("Parameter", "A", "class")},
        {"array element without value",
         doc("<A class=\"array\"><ARRAYELEMENT class=\"integer\"/></A>"), "",
         missing("Arrayparameter", "A", "value")},
        {"array element of an illegal class",
         doc("<A class=\"array\">" + element("symb_item", "1") + "</A>"), "",
         illegal_element_class("A")},
        {"array element of class array", doc("<A class=\"array\">" + element("array", "") + "</A>"),
         "", illegal_element_class("A")},
        {"array element value converted before its class is judged",
         doc("<A class=\"array\">" + element("bogus", "&#8364;") + "</A>"), "", kCharMsg},
        {"array element of 1000 characters",
         doc("<A class=\"array\">" + element("string", a999 + "a") + "</A>"), "", kBufferMsg},
        {"array element of 999 characters",
         doc("<A class=\"array\">" + element("string", a999) + "</A>"),
         to_hex(ref_param("A", ref_tlv(0x06, ref_text(0x05, a999)))), ""},
        {"array filling its record to 65535 bytes", doc(fits.content), to_hex(fits.record), ""},
        {"array one byte beyond", doc(over.content), "", too_long("A")},
        {"array beyond the limit, then an element of an illegal class",
         doc("<Big class=\"array\">" + many_strings + element("bogus", "1") + "</Big>"), "",
         illegal_element_class("Big")},
        {"array beyond the limit, then an element without value",
         doc("<Big class=\"array\">" + many_strings + "<ARRAYELEMENT class=\"string\"/></Big>"), "",
         missing("Arrayparameter", "Big", "value")},

        // --- plain parameters
        {"boolean", doc("<P class=\"boolean\" value=\"1\"/>"), "01 07 02 02 50 00 03 01 01", ""},
        {"integer", doc("<Volume class=\"integer\" value=\"0x10\"/>"),
         "01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 10", ""},
        {"integer texts",
         doc("<I class=\"integer\" value=\"&#9;&#10; +42\"/><I class=\"integer\" value=\"010\"/>"
             "<I class=\"integer\" value=\"08\"/><I class=\"integer\" value=\"-1\"/>"
             "<I class=\"integer\" value=\"4294967296\"/><I class=\"integer\" value=\"abc\"/>"),
         "01 0A 02 02 49 00 04 04 00 00 00 2A 01 0A 02 02 49 00 04 04 00 00 00 08 "
         "01 0A 02 02 49 00 04 04 00 00 00 00 01 0A 02 02 49 00 04 04 FF FF FF FF "
         "01 0A 02 02 49 00 04 04 FF FF FF FF 01 0A 02 02 49 00 04 04 00 00 00 00",
         ""},
        {"empty string", doc("<S class=\"string\" value=\"\"/>"), "01 07 02 02 53 00 05 01 00", ""},
        {"escaped characters", doc("<S class=\"string\" value=\"&lt;&gt;&amp;&quot;&apos;\"/>"),
         "01 0C 02 02 53 00 05 06 3C 3E 26 22 27 00", ""},
        {"e acute as a Latin-1 byte", doc("<S class=\"string\" value=\"\xE9\"/>"),
         "01 08 02 02 53 00 05 02 E9 00", ""},
        {"e acute as a character reference", doc("<S class=\"string\" value=\"&#233;\"/>"),
         "01 08 02 02 53 00 05 02 E9 00", ""},
        {"e acute as a hexadecimal reference", doc("<S class=\"string\" value=\"&#xE9;\"/>"),
         "01 08 02 02 53 00 05 02 E9 00", ""},
        {"euro sign", doc("<S class=\"string\" value=\"&#8364;\"/>"), "", kCharMsg},
        {"character above the euro sign", doc("<S class=\"string\" value=\"&#x1F600;\"/>"), "",
         kCharMsg},
        {"value of 999 characters", doc("<S class=\"string\" value=\"" + a999 + "\"/>"),
         to_hex(ref_param("S", ref_text(0x05, a999))), ""},
        {"value of 1000 characters", doc("<S class=\"string\" value=\"" + a999 + "a\"/>"), "",
         kBufferMsg},
        {"value of 999 Latin-1 letters", doc("<S class=\"string\" value=\"" + e999 + "\"/>"),
         to_hex(ref_param("S", ref_text(0x05, e999))), ""},
        {"name with a umlaut", doc("<P\xE4 class=\"boolean\" value=\"0\"/>"),
         "01 09 02 04 50 C3 A4 00 03 01 00", ""},
        {"illegal class", doc("<P class=\"bogus\" value=\"1\"/>"), "", illegal_class("P")},
        {"class written empty", doc("<P class=\"\" value=\"1\"/>"), "", illegal_class("P")},
        {"class in other case", doc("<P class=\"Integer\" value=\"1\"/>"), "", illegal_class("P")},
        {"missing value", doc("<P class=\"integer\"/>"), "", missing("Parameter", "P", "value")},
        {"value read before the class is judged", doc("<P class=\"bogus\"/>"), "",
         missing("Parameter", "P", "value")},
        {"value converted before the class is judged",
         doc("<P class=\"bogus\" value=\"&#8364;\"/>"), "", kCharMsg},
        {"failure after written records",
         doc("<P class=\"boolean\" value=\"1\"/><VERSION value=\"1\"/><Q class=\"bogus\" "
             "value=\"1\"/>"),
         "", illegal_class("Q")},
        {"children of a plain parameter are not read",
         doc("<P class=\"boolean\" value=\"1\">text" + element("integer", "5") + "<Q/></P>"),
         "01 07 02 02 50 00 03 01 01", ""},
        {"parameters in document order",
         doc("<B class=\"boolean\" value=\"0\"/>\n<VERSION value=\"2\"/>\n<A class=\"integer\" "
             "value=\"1\"/>"),
         "01 07 02 02 42 00 03 01 00 00 02 32 00 01 0A 02 02 41 00 04 04 00 00 00 01", ""},

        // --- what the XML parser hands over
        {"namespace prefixes on elements and attributes",
         std::string(kDecl) +
             "<f:ProviderFrame xmlns:f=\"urn:f\" xmlns:p=\"urn:p\"><f:Provider>"
             "<p:P p:class=\"boolean\" p:value=\"0\"/>"
             "<p:A f:class=\"array\"><p:ARRAYELEMENT p:class=\"integer\" f:value=\"1\"/></p:A>"
             "<p:REBOOT p:value=\"0\"/>"
             "<p:S class=\"symb_item\" p:ID=\"i\" value=\"v\"/>"
             "</f:Provider></f:ProviderFrame>\n",
         "01 07 02 02 50 00 03 01 00 01 0C 02 02 41 00 06 06 04 04 00 00 00 01 50 01 00 "
         "02 06 02 04 69 3D 76 00",
         ""},
        {"default namespace",
         std::string(kDecl) + "<ProviderFrame xmlns=\"urn:d\"><Provider><P class=\"boolean\" "
                              "value=\"1\"/></Provider>"
                              "</ProviderFrame>\n",
         "01 07 02 02 50 00 03 01 01", ""},
        {"attributes defaulted by the DTD are present",
         doc_with_dtd(
             "<!ATTLIST P value CDATA \"1\">\n<!ATTLIST Q class CDATA \"integer\">\n"
             "<!ATTLIST ARRAYELEMENT value CDATA \"7\">\n<!ATTLIST REBOOT value CDATA \"false\">",
             "<P class=\"boolean\"/><Q value=\"0x10\"/><REBOOT/>"
             "<A class=\"array\"><ARRAYELEMENT class=\"integer\"/></A>"),
         "01 07 02 02 50 00 03 01 01 01 0A 02 02 51 00 04 04 00 00 00 10 50 01 00 "
         "01 0C 02 02 41 00 06 06 04 04 00 00 00 07",
         ""},
        {"parameter reached only through an entity reference is skipped",
         doc_with_dtd("<!ENTITY hidden \"<Q class='boolean' value='1'/>\">",
                      "&hidden;<P class=\"boolean\" value=\"1\"/>&hidden;"),
         "01 07 02 02 50 00 03 01 01", ""},
        {"entity in an attribute value is replaced",
         doc_with_dtd("<!ENTITY city \"K\xF6ln\">", "<S class=\"string\" value=\"&city;!\"/>"),
         "01 0C 02 02 53 00 05 06 4B F6 6C 6E 21 00", ""},
    };
}

// Adds nothing to the base class. Its own name is what the tests below and the instantiation at
// the end are tied to.
class ConversionE2E : public E2ETest {};

TEST_P(ConversionE2E, Documents) {
    for (const ConvCase& c : conversion_cases()) {
        // Names the row in each failure message. Without it a failure in this loop would not tell
        // which document caused it.
        SCOPED_TRACE(c.name);
        write("in.xml", c.document);
        // The options keep the output equal to the bare profile, so it can be compared without
        // undoing any encryption.
        const RunResult r = gen({"in.xml", "out.bin", "-novalidation", "-noencrypt", "-s"});
        EXPECT_EQ(r.out, "");
        ASSERT_TRUE(file_exists(path("out.bin")));
        if (c.err.empty()) {
            // An assertion here ends the whole test, and the rows after it are not run. The checks
            // made with EXPECT let the loop go on.
            ASSERT_EQ(r.exit_status, 0) << r.describe();
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(to_hex(read("out.bin")), c.output_hex);
        } else {
            EXPECT_EQ(r.exit_status, 1) << r.describe();
            if (c.err_is_tail) {
                // The parser's own report comes first.
                ASSERT_GT(r.err.size(), c.err.size()) << r.err;
                // The assertion above requires more text than the expected tail, so the parser
                // must have reported something. It also keeps this unsigned subtraction from
                // wrapping.
                EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << r.err;
            } else {
                // Whole-text comparison, so an additional warning or a second message counts as a
                // failure as well.
                EXPECT_EQ(r.err, c.err);
            }
            // A failed run leaves the file present but empty, even when good records came before
            // the faulty one. The file is not removed between rows, so this also requires that a
            // profile left by an earlier row has been discarded.
            EXPECT_EQ(read("out.bin"), "");
        }
    }
}

// Hundreds of thousands of elements neither take long nor hold memory in
// proportion to their square before the array is refused.
TEST_P(ConversionE2E, HugeArrayFailsQuickly) {
    // The valid parameter in front means that a record exists before the array fails, and the
    // output must still end up empty.
    std::string content = "<P class=\"boolean\" value=\"1\"/>\n<Big class=\"array\">\n";
    // Each element becomes a 3-byte record, so 200000 of them gather 600000 bytes, far over the
    // limit of one record. The expected error is therefore the length error.
    const std::string one = element("boolean", "1") + "\n";
    // Reserving once avoids repeated copying while the text grows. The 16 spare bytes cover the
    // closing tag.
    content.reserve(content.size() + 200000 * one.size() + 16);
    for (int i = 0; i < 200000; ++i) content += one;
    content += "</Big>";
    write("in.xml", doc(content));

    RunOptions options;
    options.timeout_seconds = 60;             // stretched under a memory checker
    options.memory_limit_bytes = 1ULL << 30;  // the parsed tree needs about 200 MB
    // A steady clock is not moved by changes of the system time. The span covers start-up and
    // parsing of the child program, not only the conversion.
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = gen({"in.xml", "out.bin", "-novalidation", "-noencrypt", "-s"}, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_EQ(r.err, too_long("Big"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read("out.bin"), "");
    // A wrapper or a sanitized build slows the program by an unknown factor, so the tight bound is
    // skipped there and only the timeout of the run remains.
    if (!under_wrapper() && !kSanitizedBuild) {
        EXPECT_LT(seconds, 10.0);  // about 1 s here; a gathering in square time takes far longer
    }
}

// ---------------------------------------------------------------------------
// A generated profile of a few hundred mixed parameters, checked byte for
// byte against the reference encoder.

class ProfileGenerator {
public:
    // The engine's number sequence for a seed is fixed by the standard, but the results of the
    // distributions and of std::shuffle are left to the library. A seed therefore repeats a
    // profile only with the same standard library. Adding or moving a draw changes everything
    // generated after it.
    explicit ProfileGenerator(unsigned seed) : rng_(seed) {}

    // Both halves are built from the same text. Keeping them paired lets a mismatch in the output
    // be traced back to the parameter that caused it.
    struct Piece {
        std::string xml;
        std::string record;
    };

    // The document and, per parameter, its XML and its expected record.
    std::string document(std::vector<Piece>& params) {
        // Each special parameter is put in once, so that every profile contains all five. The
        // remaining 295 kinds are drawn by weight, and the shuffle spreads the fixed ones over the
        // document.
        std::vector<int> kinds = {kActCode, kMac, kVersion, kProfName, kReboot};
        while (kinds.size() < 300) kinds.push_back(weighted_kind());
        std::shuffle(kinds.begin(), kinds.end(), rng_);

        std::string body;
        for (int kind : kinds) {
            Piece p = parameter(kind);
            body += filler();
            body += p.xml;
            // The piece is moved only after its XML was added to the body, as it is left
            // unspecified afterwards. The order of the vector is the order of the document and so
            // of the expected records.
            params.push_back(std::move(p));
        }
        // The frame supplies what the pieces rely on: the entity city used by text(), the defaults
        // for DfltBool and the namespace prefix n. The trailing element with an illegal class sits
        // outside Provider and must not be read.
        return std::string(kDecl) +
               "<!DOCTYPE ProviderFrame [\n"
               "<!ENTITY city \"K\xF6ln\">\n"
               "<!ATTLIST DfltBool class CDATA \"boolean\" value CDATA \"0\">\n"
               "]>\n<!-- generated profile -->\n"
               "<ProviderFrame xmlns:n=\"urn:velmora:test\">\n <Provider>" +
               body + "\n </Provider>\n <Trailer class=\"bogus\"/>\n</ProviderFrame>\n";
    }

private:
    // The order carries meaning. The values index the weights in weighted_kind(), and the first
    // four also index the tables of names and tags in parameter().
    enum Kind {
        kActCode,
        kMac,
        kVersion,
        kProfName,
        kReboot,
        kSymb,
        kArray,
        kBool,
        kInt,
        kStr,
        kDflt
    };

    std::mt19937 rng_;

    // Gives 0 to n - 1, so n must be at least 1. All other random choices except the shuffles and
    // the raw integers go through here.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }
    template <class T>
    const T& one_of(const std::vector<T>& v) {
        // Returns a reference into the given vector, which must not be empty. When the vector is a
        // temporary, the element has to be copied within the same expression.
        return v[pick(static_cast<int>(v.size()))];
    }

    int weighted_kind() {
        // The weights add up to 68, the argument of pick below, and the loop has no other end.
        // Changing a weight without that number would run past the table or make the last kinds
        // too rare.
        static const std::vector<int> weights = {2, 2, 2, 2, 2, 8, 10, 10, 14, 14, 2};
        // The draw is reduced weight by weight until it falls inside one. For 20, the five special
        // kinds take off 10, kSymb takes 8, and the remaining 2 is below 10, so the result is
        // kArray.
        int r = pick(68);
        for (int k = 0;; ++k) {
            if (r < weights[k]) return k;
            r -= weights[k];
        }
    }

    // Text between parameters: skipped by the conversion.
    std::string filler() {
        // Five of the eight outcomes are plain white space. The same text is also placed between
        // array elements, so nothing here may be an element that the conversion reads.
        switch (pick(8)) {
            case 0:
                return "\n  <!-- a comment -->\n  ";
            case 1:
                return "\n  <?note skip me?>";
            case 2:
                return "loose text";
            default:
                return "\n  ";
        }
    }

    // A Latin-1 value text and its attribute form between the given quotes.
    struct Text {
        // These are the bytes the conversion is expected to see after parsing, and the expected
        // record is computed from them. The xml member is one of several spellings of the same
        // text.
        std::string value;
        std::string xml;
    };

    void add_char(Text& t, unsigned char c, char quote) {
        // The plain byte is recorded first, whatever spelling is chosen below, so the two forms
        // cannot drift apart.
        t.value += static_cast<char>(c);
        switch (c) {
            case '<':
                t.xml += "&lt;";
                return;
            case '&':
                t.xml += "&amp;";
                return;
            case '>':
                // A bare ">" is allowed in an attribute value, unlike "<" and "&", so both
                // spellings are tried.
                t.xml += chance(50) ? ">" : "&gt;";
                return;
            case '"':
                // Only the quote that delimits the attribute has to be escaped. The caller must
                // therefore write the attribute with the same quote it passed here.
                t.xml += quote == '"' ? "&quot;" : "\"";
                return;
            case '\'':
                t.xml += quote == '\'' ? "&apos;" : "'";
                return;
            case '\t':
                // Tab, line feed and carriage return are written as references because an XML
                // parser turns the literal characters into spaces inside attribute values, and the
                // expected bytes would no longer match.
                t.xml += "&#9;";
                return;
            case '\n':
                t.xml += "&#10;";
                return;
            case '\r':
                t.xml += "&#xD;";
                return;
            default:
                break;
        }
        // Upper Latin-1 letters appear as raw bytes, decimal references or hexadecimal references.
        // 0xE9 can come out as the byte itself, as &#233; or as &#xE9;, and all must convert to
        // the same byte.
        if (c >= 0xA0 && chance(30)) {
            t.xml += chance(50) ? "&#" + std::to_string(c) + ";" : "&#x" + hex_digits(c) + ";";
        } else {
            t.xml += static_cast<char>(c);
        }
    }

    static std::string hex_digits(unsigned c) {
        static const char digits[] = "0123456789ABCDEF";
        // Two digits are enough because the argument is a single byte. A value above 0xFF would
        // index past the digits.
        return std::string{digits[c >> 4], digits[c & 15]};
    }

    Text text(char quote, std::size_t max_len = 999) {
        std::size_t len;
        const int r = pick(100);
        // Out of 100 texts about 6 are empty, 82 have 1 to 20 characters, 9 have 21 to 250, and 3
        // have the full 999, the longest the conversion accepts.
        if (r < 6)
            len = 0;
        else if (r < 88)
            len = 1 + pick(20);
        else if (r < 97)
            len = 21 + pick(230);
        else
            len = 999;
        len = std::min(len, max_len);
        Text t;
        // The length is counted on the plain value, not on the XML, whose references are longer.
        // That is the count the limit of 999 applies to.
        while (t.value.size() < len) {
            const int k = pick(100);
            // The entity stands for four characters at once, so it is used only if four still fit.
            // Otherwise the same draw falls into the next branch and a single ASCII character is
            // added.
            if (k < 3 && t.value.size() + 4 <= len) {
                t.value += "K\xF6ln";
                t.xml += "&city;";
            } else if (k < 60) {
                // Covers the space up to "~" (0x20 to 0x7E). The control characters below and 0x7F
                // are left out.
                add_char(t, static_cast<unsigned char>(0x20 + pick(0x5F)), quote);
            } else if (k < 88) {
                // Covers 0xA0 to 0xFF, leaving out the control range 0x80 to 0x9F.
                add_char(t, static_cast<unsigned char>(0xA0 + pick(0x60)), quote);
            } else if (k < 96) {
                // Markup characters already occur among the ASCII ones. This branch makes them
                // frequent enough that nearly all longer texts need escaping.
                add_char(t, static_cast<unsigned char>("<>&\"'"[pick(5)]), quote);
            } else {
                add_char(t, static_cast<unsigned char>("\t\n\r"[pick(3)]), quote);
            }
        }
        return t;
    }

    Text literal(const std::string& s, char quote) {
        Text t;
        // Even a fixed text goes through add_char, so its letters above 0x9F may be spelled as
        // references, and quotes are escaped when they match the delimiter.
        for (unsigned char c : s) add_char(t, c, quote);
        return t;
    }

    std::string attr(const std::string& name, const Text& t, char quote, bool prefixed) {
        // The leading space belongs to the attribute, so callers can join attributes in any order
        // without adding separators. The prefix n stays without effect on the conversion, and the
        // expected record does not mention it.
        return " " + std::string(prefixed ? "n:" : "") + name + "=" + quote + t.xml + quote;
    }

    // A parameter name in Latin-1.
    std::string name() {
        // Only characters that may start an XML name are listed. A colon is absent because it
        // would split the name into prefix and local part.
        static const std::string start =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_"
            "\xC0\xC4\xC9\xD6\xD8\xDC\xDF\xE0\xE4\xE9\xF6\xF8\xFC\xFF";
        // Digits, "-" and "." are allowed in XML names, but not as the first character, hence the
        // separate set for the rest.
        static const std::string more = start + "0123456789-.";
        for (;;) {
            std::string n(1, start[pick(static_cast<int>(start.size()))]);
            const int len = pick(12);
            for (int i = 0; i < len; ++i) n += more[pick(static_cast<int>(more.size()))];
            // Names beginning with "xml" in any case are reserved by the XML standard, so such a
            // name is thrown away and drawn again. Setting bit 0x20 turns an ASCII capital into
            // its small letter, so "XmL" is caught as well.
            if (n.size() >= 3 && (n[0] | 0x20) == 'x' && (n[1] | 0x20) == 'm' &&
                (n[2] | 0x20) == 'l')
                continue;
            return n;
        }
    }

    std::string boolean_text() {
        // Only "false" and "0" yield a false flag. The others are near misses in case, white space
        // or meaning, and all have to come out true.
        static const std::vector<std::string> texts = {"false", "0",   "true", "1",       "False",
                                                       "FALSE", "off", "no",   "",        "00",
                                                       " 0",    "0 ",  "yes",  "f\xE4lse"};
        return one_of(texts);
    }

    std::string integer_text() {
        // Collected edge cases: both sides of 2^32, numbers beyond 64 bits, the signed 32-bit
        // borders, prefixes without digits, digits invalid in octal, and leading white space.
        static const std::vector<std::string> odd = {
            " -7",         "0x7fffffff",  "010",
            "08",          "0",           "",
            "abc",         "0x",          "-0x10",
            "4294967295",  "4294967296",  "123456789012345678901234567890",
            "-4294967295", "  \t+42",     "0X1f",
            "0777",        "1e3",         "-",
            "+5",          "\n12",        "0178",
            "-2147483648", "037777777777"};
        if (chance(40)) return one_of(odd);
        unsigned long long v;
        // The three sizes exercise different outcomes. Values below 256 and 32-bit values fit,
        // while nearly all 64-bit values are too large and must saturate.
        switch (pick(3)) {
            case 0:
                v = static_cast<unsigned long long>(pick(256));
                break;
            case 1:
                v = rng_();
                break;
            default:
                v = (static_cast<unsigned long long>(rng_()) << 32) | rng_();
                break;
        }
        // Entries repeated in these lists raise their chance, so about half of the numbers have no
        // leading space, no sign or, less often, no trailing text.
        static const std::vector<std::string> spaces = {"", "", " ", "\t", " \n "};
        static const std::vector<std::string> signs = {"", "", "+", "-"};
        // None of these texts begins with a digit of any base, so they end the number without
        // changing it. Even "x" after a decimal "0" leaves the value 0.
        static const std::vector<std::string> junk = {"", "", "z", " 9", ".5", "g", "-1", "x"};
        // The longest form is octal: 22 digits for 64 bits, the leading 0 and the terminating
        // zero, 24 characters in all.
        char digits[40];
        switch (pick(3)) {
            case 0:
                std::snprintf(digits, sizeof digits, "%llu", v);
                break;
            case 1:
                std::snprintf(digits, sizeof digits, chance(50) ? "0x%llx" : "0X%llX", v);
                break;
            default:
                std::snprintf(digits, sizeof digits, "0%llo", v);
                break;
        }
        return one_of(spaces) + one_of(signs) + digits + one_of(junk);
    }

    std::string mac_text() {
        // A quarter of the addresses are arbitrary texts of 0 to 20 characters. They reach the
        // cases of short input, signs, "0x" and fields that run together, which ref_mac has to
        // predict too.
        if (chance(25)) {
            static const std::string chars = "0123456789abcdefABCDEF:-x+ ";
            std::string t;
            const int len = pick(21);
            for (int i = 0; i < len; ++i) t += chars[pick(static_cast<int>(chars.size()))];
            return t;
        }
        std::string t;
        for (int i = 0; i < 6; ++i) {
            // Any single character that is not a hexadecimal digit works as separator, because
            // fields are found by position. The varying choice checks that.
            if (i > 0) t += ":-. "[pick(4)];
            char field[3];
            std::snprintf(field, sizeof field, chance(50) ? "%02x" : "%02X", pick(256));
            t += field;
        }
        return t;
    }

    // The value element of a boolean, integer or string text.
    std::string typed_value(const std::string& cls, const std::string& value) {
        // The record is computed from the decoded text by the reference rules and never from the
        // XML spelling. Any class other than boolean and integer is treated as a string.
        if (cls == "boolean") return ref_flag(0x03, ref_bool_rule(value));
        if (cls == "integer") return ref_u32(ref_int_rule(value));
        return ref_text(0x05, value);
    }

    // Hands back two results that belong together: the text to be written into the document
    // through t and its expected record as the return value. The length limit affects strings
    // only.
    std::string value_for(const std::string& cls, char quote, Text& t, std::size_t max_len = 999) {
        if (cls == "boolean")
            t = literal(boolean_text(), quote);
        else if (cls == "integer")
            t = literal(integer_text(), quote);
        else
            t = text(quote, max_len);
        return typed_value(cls, t.value);
    }

    Piece parameter(int kind) {
        // Chosen once for the piece, since every text in it is escaped for this delimiter and must
        // be enclosed by it.
        const char q = chance(70) ? '"' : '\'';
        Piece p;
        switch (kind) {
            case kActCode:
            case kVersion:
            case kProfName: {
                // Indexed directly by the kind. The empty second entry belongs to kMac, which has
                // its own case and never reads these tables.
                static const char* const names[] = {"ACTIVATION_CODE", "", "VERSION",
                                                    "PROFILE_NAME"};
                static const unsigned tags[] = {0x30, 0, 0x00, 0x40};
                const Text t = text(q);
                const bool prefixed = chance(15);
                // The element has no class attribute, which is what makes it a special parameter.
                // Prefixed names must be recognised as well, so element and attribute sometimes
                // carry the prefix together.
                p.xml = std::string("<") + (prefixed ? "n:" : "") + names[kind] +
                        attr("value", t, q, prefixed) + "/>";
                p.record = ref_text(tags[kind], t.value);
                return p;
            }
            case kMac: {
                const Text t = literal(mac_text(), q);
                p.xml = "<MAC_ADDRESS" + attr("value", t, q, false) + "/>";
                p.record = ref_mac(t.value);
                return p;
            }
            case kReboot: {
                const Text t = literal(boolean_text(), q);
                // The extra attribute is not one the conversion reads, so the expected record
                // stays the same.
                p.xml = "<REBOOT" + attr("value", t, q, chance(20)) +
                        (chance(20) ? " note='x'" : "") + "/>";
                p.record = ref_flag(0x50, ref_bool_rule(t.value));
                return p;
            }
            case kDflt: {
                // With no attributes written, class and value both come from the DTD of the
                // document, giving a boolean 0. The other branch writes only the value, so the
                // class still has to be supplied by the default.
                if (chance(50)) {
                    p.xml = "<DfltBool/>";
                    p.record = ref_param("DfltBool", ref_flag(0x03, false));
                } else {
                    const Text t = literal(boolean_text(), q);
                    p.xml = "<DfltBool" + attr("value", t, q, false) + "/>";
                    p.record = ref_param("DfltBool", ref_flag(0x03, ref_bool_rule(t.value)));
                }
                return p;
            }
            default:
                break;
        }

        // Some parameters take the name of a special element. As they carry a class, they must be
        // converted by that class and not as specials. The chosen name is copied before the
        // temporary vector goes away.
        const std::string n = chance(8) ? std::string(one_of(std::vector<std::string>{
                                              "VERSION", "REBOOT", "MAC_ADDRESS", "ARRAYELEMENT"}))
                                        : name();
        const bool prefixed = chance(15);
        const std::string tag = (prefixed ? "n:" : "") + n;
        // The document contains the name as Latin-1 bytes, but the name record is expected in
        // UTF-8, so "P\xE4" is recorded as 50 C3 A4.
        const std::string n_utf8 = latin1_to_utf8(n);

        if (kind == kSymb) {
            const Text id = text(q), value = text(q);
            std::vector<std::string> attrs = {
                attr("class", literal("symb_item", q), q, prefixed && chance(50)),
                attr("ID", id, q, prefixed && chance(50)),
                attr("value", value, q, prefixed && chance(50))};
            // Attribute order has no meaning in XML, so the shuffle must not change the record.
            std::shuffle(attrs.begin(), attrs.end(), rng_);
            p.xml = "<" + tag + attrs[0] + attrs[1] + attrs[2] + "/>";
            // Even with 999 characters on each side the joined text is 2000 bytes with "=" and the
            // zero, well within one record.
            p.record = ref_symbolic(id.value, value.value);
            return p;
        }

        if (kind == kArray) {
            p.xml = "<" + tag + attr("class", literal("array", q), q, prefixed && chance(50));
            // An array's own value is not read. Half of these hold a euro sign, which would make
            // the run fail if it were converted, and the plain value can stay empty because no
            // record uses it.
            if (chance(20))
                p.xml +=
                    attr("value", chance(50) ? literal("x", q) : Text{"", "&#8364;"}, q, false);
            p.xml += ">";
            const int r = pick(100);
            // About 15 in 100 arrays are empty, 75 have 1 to 8 elements and 10 have 40 to 159. The
            // long ones cap their strings at 30 characters.
            const int count = r < 15 ? 0 : r < 90 ? 1 + pick(8) : 40 + pick(120);
            std::string gathered;
            for (int i = 0; i < count; ++i) {
                static const std::vector<std::string> classes = {"boolean", "integer", "string"};
                const std::string cls = one_of(classes);
                const char eq = chance(70) ? '"' : '\'';
                Text t;
                const std::string elem = value_for(cls, eq, t, count > 20 ? 30 : 999);
                // Leaves room below 65535 for the name and the headers. The element is dropped
                // before it enters either form, so document and record stay equal. At present 8
                // elements of 1004 bytes or 159 of 33 stay far below the bound.
                if (gathered.size() + elem.size() > 60000) break;
                gathered += elem;
                const bool eprefixed = chance(10);
                std::vector<std::string> attrs = {
                    attr("class", literal(cls, eq), eq, eprefixed && chance(50)),
                    attr("value", t, eq, eprefixed && chance(50))};
                std::shuffle(attrs.begin(), attrs.end(), rng_);
                p.xml += filler() + "<" + (eprefixed ? "n:" : "") + "ARRAYELEMENT" + attrs[0] +
                         attrs[1] + "/>";
                // A child with another name is skipped even though its class and value are valid,
                // so nothing is added to the gathered records.
                if (chance(5)) p.xml += "<Other class=\"integer\" value=\"1\"/>";
            }
            p.xml += "</" + tag + ">";
            p.record = ref_param(n_utf8, ref_tlv(0x06, gathered));
            return p;
        }

        // Symbolic items, arrays and the special kinds have returned by now, so a kind that is
        // neither boolean nor integer is kStr.
        const std::string cls = kind == kBool ? "boolean" : kind == kInt ? "integer" : "string";
        Text t;
        const std::string value = value_for(cls, q, t);
        std::vector<std::string> attrs = {attr("class", literal(cls, q), q, prefixed && chance(50)),
                                          attr("value", t, q, prefixed && chance(50))};
        if (chance(10)) attrs.push_back(" note=\"ignored\"");
        std::shuffle(attrs.begin(), attrs.end(), rng_);
        p.xml = "<" + tag;
        for (const std::string& a : attrs) p.xml += a;
        // Some parameters get text, a comment and a child with an illegal class. The content of a
        // plain parameter is not read, so the record is the same as for the empty element.
        if (chance(10)) {
            p.xml += ">text<!-- c --><Child class=\"bogus\"/></" + tag + ">";
        } else {
            p.xml += "/>";
        }
        p.record = ref_param(n_utf8, value);
        return p;
    }
};

TEST_P(ConversionE2E, GeneratedProfileMatchesReferenceEncoder) {
    // Fixed seeds make a failure repeatable in the same environment, and the trace below names the
    // seed concerned.
    for (unsigned seed : {20150701u, 7u, 99u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ProfileGenerator generator(seed);
        std::vector<ProfileGenerator::Piece> params;
        write("in.xml", generator.document(params));
        std::string expected;
        // The profile is just the records one after another, with nothing before, between or after
        // them, so joining them gives the whole expected file.
        for (const auto& p : params) expected += p.record;

        const RunResult r = gen({"in.xml", "out.bin", "-novalidation", "-noencrypt", "-s"});
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        const std::string actual = read("out.bin");
        // Equal files need no further work. The search below runs only on a mismatch and reports
        // one parameter instead of two long strings.
        if (actual == expected) continue;

        // Point at the first parameter whose record differs.
        std::size_t offset = 0;
        for (std::size_t i = 0; i < params.size(); ++i) {
            const std::string& rec = params[i].record;
            // The offset moves on only after a match, so it never exceeds the size of the actual
            // output, which compare would answer with an exception. If the output ends early, the
            // shorter rest simply compares unequal.
            if (actual.compare(offset, rec.size(), rec) != 0) {
                ADD_FAILURE() << "parameter " << i << " at offset " << offset << ":\n"
                              << params[i].xml << "\nexpected: " << to_hex(rec)
                              << "\nactual:   " << to_hex(actual.substr(offset, rec.size() + 8));
                // After the first difference the later offsets no longer line up, so further
                // reports would only mislead.
                break;
            }
            offset += rec.size();
        }
        // Needed when all records match but extra bytes follow the last one, a difference the loop
        // above cannot see.
        EXPECT_EQ(actual.size(), expected.size());
    }
}

// Runs every test of the suite once for each link variant, so both programs must produce the same
// bytes and messages.
INSTANTIATE_TEST_SUITE_P(Variants, ConversionE2E, testing::ValuesIn(variants()), variant_name);

}  // namespace
