/*
 * Generates pseudo-random profile documents from a seed, mixing ordinary values with awkward and
 * malformed ones. random_profile_doc writes the frame and calls random_parameter for each
 * parameter, which chooses a shape and fills it from the value generators; values and identifiers
 * then pass through attribute() to become quoted XML text. A single random engine is handed by
 * reference through all the helpers, so each draw shifts those after it, and adding, removing or
 * reordering a draw changes the documents that existing seeds give. Text is handled as Latin-1
 * bytes, matching the encoding the documents declare.
 */
#include "profile_docs.h"

#include <random>
#include <vector>

namespace vtest {

namespace {

using Rng = std::mt19937;

// Both ends are included, and lo must not exceed hi. The standard does not fix how the
// distribution maps engine output to numbers, so a seed can give another document with another
// standard library.
int pick(Rng& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Draws 0 to 99, so 5 percent means the five results 0 to 4; 0 is never true and 100 always is.
bool chance(Rng& rng, int percent) {
    return pick(rng, 0, 99) < percent;
}

// The list must not be empty, as the upper bound would then be -1. The result refers into the
// list, which therefore has to outlive it; the callers pass static lists.
template <typename T>
const T& one_of(Rng& rng, const std::vector<T>& items) {
    return items[static_cast<std::size_t>(pick(rng, 0, static_cast<int>(items.size()) - 1))];
}

// A Latin-1 character that XML 1.0 can carry, markup and white space often.
char text_char(Rng& rng) {
    static const std::string kAwkward = "\t\n\r&<>\"'= \\;#";
    // Of six equal cases, one gives an awkward character, two give printable ASCII and the
    // remaining three give 0x7F to 0xFF. Control characters below 0x20 other than tab, newline and
    // carriage return are left out because XML 1.0 forbids them.
    switch (pick(rng, 0, 5)) {
        case 0:
            return kAwkward[static_cast<std::size_t>(pick(rng, 0, static_cast<int>(kAwkward.size()) - 1))];
        case 1:
        case 2:
            return static_cast<char>(pick(rng, 0x20, 0x7E));
        default:
            return static_cast<char>(pick(rng, 0x7F, 0xFF));
    }
}

// A value text of at most 999 characters, mostly short.
std::string random_text(Rng& rng) {
    // The second chance is drawn only if the first fails: 4% of texts have 999 characters, about
    // 10% have 100 to 400, and the rest 0 to 16, so empty texts occur too.
    const int len = chance(rng, 4) ? 999 : chance(rng, 10) ? pick(rng, 100, 400) : pick(rng, 0, 16);
    std::string text;
    for (int i = 0; i < len; ++i) text.push_back(text_char(rng));
    return text;
}

std::string attribute(Rng& rng, const std::string& latin1) {
    std::string out;
    for (const char c : latin1) {
        // Where char is signed, a byte such as 0xE9 is negative and would fail the test against
        // 0x80. Latin-1 codes equal Unicode code points, so the byte value serves directly as the
        // reference: 0xE9 becomes &#233;.
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x80 && chance(rng, 10)) {
            out += "&#" + std::to_string(b) + ";";  // the same character as a reference
        } else if (c == '\'' && chance(rng, 30)) {
            // An apostrophe needs no escape between double quotes; writing it as an entity now and
            // then makes the reader resolve both spellings.
            out += "&apos;";
        } else {
            out += xml_attribute_text(std::string(1, c));
        }
    }
    return out;
}

std::string random_name(Rng& rng) {
    static const std::vector<std::string> kSpecialNames = {
        "VERSION", "MAC_ADDRESS", "REBOOT", "ACTIVATION_CODE", "PROFILE_NAME",
        "ARRAYELEMENT", "SymbolicItem", "Provider", "ProviderFrame"};
    // Names with a meaning of their own also turn up here, with the shape of an ordinary
    // parameter, a symbolic item or an array.
    if (chance(rng, 5)) return one_of(rng, kSpecialNames);

    std::string start = "_";
    for (char c = 'A'; c <= 'Z'; ++c) start += {c, static_cast<char>(c + 32)};
    // 0xD7 and 0xF7, the multiplication and division signs, are the two characters in this range
    // that XML does not allow in names.
    for (int c = 0xC0; c <= 0xFF; ++c)
        if (c != 0xD7 && c != 0xF7) start.push_back(static_cast<char>(c));
    // Digits, '-', '.' and the middle dot 0xB7 are legal in a name but not as its first character,
    // so they join only the set used for the later ones.
    const std::string more = start + "-.0123456789\xB7";
    const int len = chance(rng, 3) ? pick(rng, 120, 400) : pick(rng, 1, 14);
    std::string name(1, start[static_cast<std::size_t>(pick(rng, 0, static_cast<int>(start.size()) - 1))]);
    while (static_cast<int>(name.size()) < len)
        name.push_back(more[static_cast<std::size_t>(pick(rng, 0, static_cast<int>(more.size()) - 1))]);
    return name;
}

std::string integer_text(Rng& rng) {
    static const std::vector<std::string> kForms = {
        "0", "1", "4294967295", "4294967296", "99999999999999999999", "-1", "-4294967295",
        "0x1F", "0XfF", "0x", "017", "08", " \t42", "+7", "12abc", "", "abc", "2211234500"};
    // Half the texts are fixed forms around the 32-bit limit, with signs, other bases or trailing
    // letters; the others are engine outputs, from 0 to 4294967295.
    return chance(rng, 50) ? one_of(rng, kForms) : std::to_string(rng());
}

std::string boolean_text(Rng& rng) {
    static const std::vector<std::string> kForms = {"0", "1", "false", "true", "FALSE", "", "no", "off"};
    return one_of(rng, kForms);
}

std::string mac_text(Rng& rng) {
    static const std::vector<std::string> kOdd = {"", "1:2:3", "zz:zz:zz:zz:zz:zz", "0x1:0x2",
                                                  "-1:ff:FF:7f:80:00", "001122334455"};
    if (chance(rng, 20)) return one_of(rng, kOdd);
    std::string mac;
    for (int i = 0; i < 6; ++i) {
        static const char kHex[] = "0123456789abcdefABCDEF";
        if (i > 0) mac += ':';
        // The 22 digits have the indexes 0 to 21, so the terminating null is never picked. Upper
        // and lower case can mix within a pair.
        mac += {kHex[pick(rng, 0, 21)], kHex[pick(rng, 0, 21)]};
    }
    return mac;
}

// Any class other than boolean and integer gets free text.
std::string typed_value(Rng& rng, const std::string& cls) {
    if (cls == "boolean") return boolean_text(rng);
    if (cls == "integer") return integer_text(rng);
    return random_text(rng);
}

std::string random_class(Rng& rng) {
    static const std::vector<std::string> kClasses = {"boolean", "integer", "string"};
    return one_of(rng, kClasses);
}

std::string array_parameter(Rng& rng, const std::string& name) {
    const int count = chance(rng, 15) ? 0 : chance(rng, 5) ? pick(rng, 100, 300) : pick(rng, 1, 8);
    // An empty array comes in both spellings, the self-closing tag and a start tag followed by an
    // end tag.
    if (count == 0 && chance(rng, 50)) return "<" + name + " class=\"array\"/>";
    std::string out = "<" + name + " class=\"array\">";
    for (int i = 0; i < count; ++i) {
        // Long arrays keep short elements, within the 65535 bytes of a record.
        std::string cls = random_class(rng);
        // With 300 elements of 999 characters the array would reach 299700 bytes, so strings in
        // long arrays are just the index. Up to 8 elements, full texts fit.
        std::string value = count > 8 && cls == "string" ? std::to_string(i) : typed_value(rng, cls);
        out += "\n      <ARRAYELEMENT class=\"" + cls + "\" value=\"" + attribute(rng, value) + "\"/>";
    }
    return out + "\n    </" + name + ">";
}

std::string symbolic_item(Rng& rng, const std::string& name) {
    std::string id = random_text(rng);
    std::string value = random_text(rng);
    if (chance(rng, 5)) {
        // Identifier and value of 999 characters each, the identifier
        // holding '=': the joined text splits at its first '=' only into an
        // identifier and a value that is too long for a document.
        id = "x=" + std::string(997, 'i');
        // Joined by '=', the text splits after "x", which leaves a value of 997 + 1 + 999 = 1997
        // characters.
        value = std::string(999, 'v');
    }
    return "<" + name + " class=\"symb_item\" ID=\"" + attribute(rng, id) + "\" value=\"" +
           attribute(rng, value) + "\"/>";
}

// These parameters carry no class attribute; the element name alone tells how the value is to be
// read.
std::string special_parameter(Rng& rng) {
    switch (pick(rng, 0, 4)) {
        case 0:
            return "<VERSION value=\"" + attribute(rng, random_text(rng)) + "\"/>";
        case 1:
            return "<PROFILE_NAME value=\"" + attribute(rng, random_text(rng)) + "\"/>";
        case 2:
            return "<ACTIVATION_CODE value=\"" + attribute(rng, random_text(rng)) + "\"/>";
        case 3:
            return "<MAC_ADDRESS value=\"" + attribute(rng, mac_text(rng)) + "\"/>";
        default:
            return "<REBOOT value=\"" + attribute(rng, boolean_text(rng)) + "\"/>";
    }
}

std::string random_parameter(Rng& rng) {
    // One in ten each is a special parameter, a symbolic item or an array; the other seven are
    // plain typed values.
    const int kind = pick(rng, 0, 9);
    if (kind == 0) return special_parameter(rng);
    const std::string name = random_name(rng);
    if (kind == 1) return symbolic_item(rng, name);
    if (kind == 2) return array_parameter(rng, name);
    const std::string cls = random_class(rng);
    return "<" + name + " class=\"" + cls + "\" value=\"" + attribute(rng, typed_value(rng, cls)) + "\"/>";
}

}  // namespace

// Tab, newline and carriage return become character references because a parser turns literal ones
// in an attribute into spaces. Apostrophes stay as they are, so the result belongs between double
// quotes.
std::string xml_attribute_text(const std::string& latin1) {
    std::string out;
    for (const char c : latin1) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

// Parameters are drawn one after another, so a larger count with the same seed extends the shorter
// document rather than changing it. A count of zero gives an empty Provider.
std::string random_profile_doc(unsigned seed, int param_count) {
    Rng rng(seed);
    std::string doc = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame>\n  <Provider>\n";
    for (int i = 0; i < param_count; ++i) {
        if (chance(rng, 3)) doc += "    <!-- a comment between parameters -->\n";
        doc += "    " + random_parameter(rng) + "\n";
    }
    return doc + "  </Provider>\n</ProviderFrame>\n";
}

}  // namespace vtest
