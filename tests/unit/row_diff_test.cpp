// -diff's comparison in-process: records matched by kind, name and
// occurrence, a change of class, array elements by index, and the secret
// values masked (a symbolic item too, when a secret name is no record).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/row_diff.h"
#include "profile/record_encoder.h"

namespace {

// Builds decoded records by hand and compares the text sProfileDiff returns for them, so no
// profile file is read. parameter() fills the common fields, and text() and array() build on it;
// the expected side is put together by line(), which pads its fields with column(). The tests
// compare the whole string, so order, spacing and line ends count as much as the values. A number
// goes into uiValue and a string into sText, which is how the Port case gets the same 5060 under
// two classes.
DECODED_RECORD parameter(const std::string& name, BYTE value_tag, UINT value, const std::string& text = "") {
    DECODED_RECORD td;
    td.bTag = PARAMETER_TAG;
    td.bValueTag = value_tag;
    td.sName = name;
    td.uiValue = value;
    td.sText = text;
    return td;
}

DECODED_RECORD text(const std::string& name, const std::string& value) {
    return parameter(name, STRING_TAG, 0, value);
}

DECODED_RECORD symbolic(const std::string& id, const std::string& value) {
    DECODED_RECORD td;
    // Both tags are the symbolic item's, while parameter() keeps bTag at PARAMETER_TAG and varies
    // only bValueTag.
    td.bTag = td.bValueTag = SYMB_ITEM_TAG;
    td.sName = id;
    td.sText = value;
    return td;
}

DECODED_RECORD array(const std::string& name, const std::vector<std::string>& elements) {
    DECODED_RECORD td = parameter(name, ARRAY_TAG, 0);
    for (const std::string& element : elements) {
        // Elements get no name: the expected Codecs[1] is the array's name plus the zero-based
        // place in vElements, so the push order matters.
        DECODED_RECORD tdElem;
        tdElem.bTag = tdElem.bValueTag = STRING_TAG;
        tdElem.sText = element;
        td.vElements.push_back(tdElem);
    }
    return td;
}

std::string column(const std::string& s, std::size_t width) {
    // At least one space follows the text. With width 22, a 4-character name gets 18 spaces, and
    // one of 21 or 30 characters gets 1. Comparing before subtracting keeps the unsigned
    // difference from wrapping round for long text.
    return s + std::string(s.size() + 1 < width ? width - s.size() : 1, ' ');
}

std::string line(char mark, const std::string& kind, const std::string& name, const std::string& cls,
                 const std::string& value) {
    // The value starts after 2 + 17 + 22 + 11 = 52 characters unless a column overflows, so a
    // change to the diff's layout must be repeated in these widths.
    return std::string(1, mark) + " " + column(kind, 17) + column(name, 22) + column(cls, 11) + value + "\n";
}

SECRET_NAME secret(const std::string& name) {
    SECRET_NAME st;
    st.sName = name;
    // The marker carries the name, so a test can tell which secret was masked; the symbolic item
    // case expects one without a name.
    st.sMarker = "<secret " + name + ">";
    st.bParameter = true;
    return st;
}

}  // namespace

TEST(RowDiffTest, RecordsMatchedAndCompared) {
    // The expected lines put removed records first, then the rest in the order of the new records:
    // Pin stands before Old in the old records, yet Old's removal is printed above Pin's change.
    // Element lines follow directly below the line of their array.
    const struct {
        const char* what;
        std::vector<DECODED_RECORD> old_records, new_records;
        std::vector<SECRET_NAME> secrets;
        std::string diff;
    } cases[] = {
        {"the same records: nothing", {text("A", "x"), text("A", "y")}, {text("A", "x"), text("A", "y")}, {}, ""},
        {"the second of two same-named records changes",
         {text("Line", "a"), text("Line", "b")},
         {text("Line", "a"), text("Line", "c")},
         {},
         line('~', "parameter", "Line", "string", "\"b\" -> \"c\"")},
        {"a record removed in the middle, another added at the end",
         {text("A", "1"), text("B", "2"), text("C", "3")},
         {text("A", "1"), text("C", "3"), text("D", "4")},
         {},
         line('-', "parameter", "B", "string", "\"2\"") + line('+', "parameter", "D", "string", "\"4\"")},
        {"another class: removed and added",
         {text("Port", "5060")},
         {parameter("Port", INTEGER_TAG, 5060)},
         {},
         line('-', "parameter", "Port", "string", "\"5060\"") +
             line('+', "parameter", "Port", "integer", "5060 (0x000013c4)")},
        {"array elements by index: one changed, one added",
         {array("Codecs", {"G722", "PCMA"})},
         {array("Codecs", {"G722", "PCMU", "G729"})},
         {},
         line('~', "parameter", "Codecs", "array", "2 elements -> 3 elements") +
             line('~', "  element", "Codecs[1]", "string", "\"PCMA\" -> \"PCMU\"") +
             line('+', "  element", "Codecs[2]", "string", "\"G729\"")},
        {"array elements by index: two removed from the end, the first of them too",
         {array("Codecs", {"G722", "PCMA", "G729"})},
         {array("Codecs", {"G722"})},
         {},
         line('~', "parameter", "Codecs", "array", "3 elements -> 1 element") +
             line('-', "  element", "Codecs[1]", "string", "\"PCMA\"") +
             line('-', "  element", "Codecs[2]", "string", "\"G729\"")},
        {"a secret changed, added and removed: only its marker",
         {text("Pin", "1234"), text("Old", "gone")},
         {text("Pin", "9999"), text("New", "come")},
         {secret("Pin"), secret("Old"), secret("New")},
         line('-', "parameter", "Old", "string", "<secret Old>") +
             line('~', "parameter", "Pin", "string", "<secret Pin> changed") +
             line('+', "parameter", "New", "string", "<secret New>")},
        {"a secret array: no element shown",
         {array("Keys", {"k1"})},
         {array("Keys", {"k2"})},
         {secret("Keys")},
         line('~', "parameter", "Keys", "array", "<secret Keys> changed")},
        {"a secret name that is no record: symbolic items masked",
         {symbolic("lang", "de"), text("A", "1")},
         {symbolic("lang", "en"), text("A", "2")},
         {secret("Language")},
         line('~', "symbolic-item", "lang", "symb_item", "<secret> changed") +
             line('~', "parameter", "A", "string", "\"1\" -> \"2\"")},
        {"every secret name a record: symbolic items shown",
         {symbolic("lang", "de"), text("A", "1")},
         {symbolic("lang", "en"), text("A", "1")},
         {secret("A")},
         line('~', "symbolic-item", "lang", "symb_item", "\"de\" -> \"en\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old records go in by pointer because null is a valid argument, meaning that there is
        // no old profile.
        EXPECT_EQ(sProfileDiff(&c.old_records, c.new_records, c.secrets), c.diff);
    }
}

// Without an old profile, every record is added, secrets masked.
TEST(RowDiffTest, NoOldProfileAddsEverything) {
    // The secret sits between two open records, which shows that masking one record leaves its
    // neighbours readable. The array still yields two lines, its element count and then its single
    // element.
    const std::vector<DECODED_RECORD> records = {text("User", "42"), text("Pin", "1234"), array("Codecs", {"G722"})};
    EXPECT_EQ(sProfileDiff(nullptr, records, {secret("Pin")}),
              line('+', "parameter", "User", "string", "\"42\"") +
                  line('+', "parameter", "Pin", "string", "<secret Pin>") +
                  line('+', "parameter", "Codecs", "array", "1 element") +
                  line('+', "  element", "Codecs[0]", "string", "\"G722\""));
}
