// The columns -required, -unique, -ignore and -secret name, and the rows checked
// against them (with the MAC address column, always required and unique by
// the bytes the generator makes of it): each violation with its table lines,
// in table order, at most ten of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "batch/column_checks.h"
#include "batch/row_document.h"
#include "batch/template_columns.h"

namespace {

// One table with its rules and the whole text expected on stderr. The lists in the rules stand in
// the order required, unique, ignored, secret, and a case that leaves out the last has no secret
// columns.
struct RuleCase {
    const char* name;
    std::string table;
    COLUMN_RULES rules;
    std::string err;  // empty: the table passes
};

const std::string t = "Device table 't.csv', ";
const std::string kMac = " (a phone's MAC address is always required and unique)\n";

std::string many_rows(int rows, bool empty) {
    std::string text = "output,SipUser\n";
    for (int i = 0; i < rows; ++i) text += "p" + std::to_string(i) + ".bin," + (empty ? "" : "same") + "\n";
    return text;
}

std::string first_ten_empty() {
    std::string err;
    for (int line = 2; line < 12; ++line)
        err += t + "line " + std::to_string(line) + ": the column 'SipUser' is empty (-required SipUser)\n";
    return err;
}

const std::vector<RuleCase>& cases() {
    // The MAC address column needs no rule to be checked. When -required and -unique name it as
    // well, an empty cell is still reported once, in the MAC address wording. Two cells with equal
    // bytes but different spelling are both quoted; two spelled alike are shown once, as one
    // value.
    static const std::vector<RuleCase> all = {
        {"no rules, no MAC column", "output,SipUser\na,\nb,\nc,1\nd,1\n", {}, ""},
        {"required filled, unique distinct", "output,SipUser\na,1\nb,2\n", {{"SipUser"}, {"SipUser"}, {}}, ""},
        {"required empty", "output,SipUser,Name\na,1,x\nb,,y\n\nc,,z\n", {{"SipUser"}, {}, {}},
         t + "line 3: the column 'SipUser' is empty (-required SipUser)\n" + t +
             "line 5: the column 'SipUser' is empty (-required SipUser)\n"},
        {"unique: empty cells are no value", "output,SipUser\na,\nb,\nc,+49\n", {{}, {"SipUser"}, {}}, ""},
        {"unique repeated, each paired with its first", "output,SipUser\na,+492211234567\nb,2\nc,+492211234567\nd,+492211234567\n",
         {{}, {"SipUser"}, {}},
         t + "lines 2 and 4: the column 'SipUser' holds the same value '+492211234567' (-unique SipUser)\n" + t +
             "lines 2 and 5: the column 'SipUser' holds the same value '+492211234567' (-unique SipUser)\n"},
        {"unique compares exactly", "output,SipUser\na,abc\nb,ABC\nc,abc \n", {{}, {"SipUser"}, {}}, ""},
        {"in table order across columns", "output,A,B\na,,1\nb,x,1\nc,,2\n", {{"A"}, {"B"}, {}},
         t + "line 2: the column 'A' is empty (-required A)\n" + t +
             "lines 2 and 3: the column 'B' holds the same value '1' (-unique B)\n" + t +
             "line 4: the column 'A' is empty (-required A)\n"},
        {"an ignored column is still checked", "output,Room\na,1\nb,1\n", {{}, {"Room"}, {"Room"}},
         t + "lines 2 and 3: the column 'Room' holds the same value '1' (-unique Room)\n"},
        {"values shown without control characters", "output,A\na,\"x\ty\x1b[2J\"\nb,\"x\ty\x1b[2J\"\n",
         {{}, {"A"}, {}}, t + "lines 2 and 3: the column 'A' holds the same value 'x\\x09y\\x1b[2J' (-unique A)\n"},
        {"MAC addresses by their bytes",
         "output,MAC_ADDRESS\na,00:1A:E8:4C:02:7F\nb,00:1a:e8:4c:02:80\nc,00:1a:e8:4c:02:7f\n", {},
         t + "lines 2 and 4: the column 'MAC_ADDRESS' holds the same MAC address, '00:1A:E8:4C:02:7F' and "
             "'00:1a:e8:4c:02:7f'" + kMac},
        {"MAC written alike", "output,MAC_ADDRESS\na,00:1a:e8:4c:02:01\nb,00:1a:e8:4c:02:01\n", {},
         t + "lines 2 and 3: the column 'MAC_ADDRESS' holds the same value '00:1a:e8:4c:02:01'" + kMac},
        {"MAC other separators, same bytes", "output,MAC_ADDRESS\na,00-1a-e8-4c-02-01\nb,00:1A:E8:4C:02:01\n", {},
         t + "lines 2 and 3: the column 'MAC_ADDRESS' holds the same MAC address, '00-1a-e8-4c-02-01' and "
             "'00:1A:E8:4C:02:01'" + kMac},
        {"MAC distinct", "output,MAC_ADDRESS\na,00:1a:e8:4c:02:01\nb,00:1a:e8:4c:02:10\n", {}, ""},
        {"MAC empty, also with -required", "output,MAC_ADDRESS\na,00:1a:e8:4c:02:01\nb,\n",
         {{"MAC_ADDRESS"}, {"MAC_ADDRESS"}, {}}, t + "line 3: the column 'MAC_ADDRESS' is empty" + kMac},
        {"MAC outside Latin-1 compared as text",
         "output,MAC_ADDRESS\na,00:1a:\xE2\x82\xAC\nb,00:1a:\xE2\x82\xAC\nc,00:1a:\n", {},
         t + "lines 2 and 3: the column 'MAC_ADDRESS' holds the same value '00:1a:\xE2\x82\xAC'" + kMac},
        {"an unnamed column is not looked at", "output,\na,1\nb,1\n", {}, ""},
        {"ten shown", many_rows(10, true), {{"SipUser"}, {}, {}}, first_ten_empty()},
        {"more than ten", many_rows(25, true), {{"SipUser"}, {}, {}},
         first_ten_empty() + "Device table 't.csv': 15 more of these, not shown\n"},
        {"name not a column", "output,SipUser\na,1\n", {{"SipUser", "SipUsr"}, {}, {}},
         "-required takes columns of the device table 't.csv'; it has no column 'SipUsr'\n"},
        {"names are compared exactly", "output,SipUser\na,1\n", {{}, {"sipuser"}, {}},
         "-unique takes columns of the device table 't.csv'; it has no column 'sipuser'\n"},
        {"unnamed column at the end is none", "output,A,\na,1,2\n", {{}, {}, {"Room"}},
         "-ignore takes columns of the device table 't.csv'; it has no column 'Room'\n"},
        {"secret values shown as the marker, without quotes", "output,A,B\na,x,1\nb,x,1\n",
         {{}, {"A", "B"}, {}, {"A"}},
         t + "lines 2 and 3: the column 'A' holds the same value <secret A> (-unique A)\n" + t +
             "lines 2 and 3: the column 'B' holds the same value '1' (-unique B)\n"},
        {"secret MAC addresses", "output,MAC_ADDRESS\na,00:1A:E8:4C:02:7F\nb,00:1a:e8:4c:02:7f\n",
         {{}, {}, {}, {"MAC_ADDRESS"}},
         t + "lines 2 and 3: the column 'MAC_ADDRESS' holds the same MAC address, <secret MAC_ADDRESS> and "
             "<secret MAC_ADDRESS>" + kMac},
        {"output cannot be secret", "output,A\na,1\n", {{}, {}, {}, {"A", "output"}},
         "-secret takes columns of the device table 't.csv' other than 'output': the output paths are named in "
         "every message\n"},
        {"secret name neither column nor parameter", "output,A\na,1\n", {{}, {}, {}, {"Pin"}},
         "-secret takes columns of the device table 't.csv' or parameters of the template 't.xml'; neither has "
         "'Pin'\n"},
        {"output cannot be ignored", "output,A\na,1\n", {{}, {}, {"A", "output"}},
         "-ignore takes columns of the device table 't.csv' other than 'output', which names each phone's profile "
         "file\n"},
    };
    return all;
}

TEST(ColumnRules, RowsCheckedWithTheirLines) {
    for (const RuleCase& c : cases()) {
        SCOPED_TRACE(c.name);
        BATCH_RUN stRun;
        stRun.stOptions.pcTableName = "t.csv";
        stRun.stOptions.pcTemplateName = "t.xml";
        stRun.stOptions.stRules = c.rules;
        // The cases are shared and const, while the parser takes the text by a pointer it may
        // write through, so each run parses its own copy.
        std::string text = c.table, error;
        ASSERT_EQ(iParseDeviceTable(&text, &stRun.stRows, &error), 0) << error;
        const std::vector<std::string> vHeader = vsHeaderCells(stRun.stRows);
        // Capturing starts after the table is parsed, so a failed assertion above can't leave the
        // capture open.
        testing::internal::CaptureStderr();
        PHASE_PROBLEMS stProblems(stRun);
        // The steps run in this order and the first that fails ends the chain, so a wrong column
        // name is reported without any row being checked. The empty list means the template has no
        // parameters, which is why the secret name 'Pin' is found in neither place.
        const bool bPassed = bResolveColumnRules(&stRun, vHeader, &stProblems) &&
                             bResolveSecretNames(&stRun, vHeader, {}, &stProblems) && bCheckColumnRules(stRun, vHeader);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // The result and the text must agree: a table that passes prints nothing, and one that
        // fails says why.
        EXPECT_EQ(bPassed, c.err.empty());
    }
}

// -secret names columns and parameters; a row's secret elements are those
// whose values it prints: a secret column's parameter where the row's cell
// is not empty, and a secret parameter that no column sets (an ignored
// column sets none) in every row.
TEST(ColumnRules, SecretNamesAndTheRowsSecretElements) {
    BATCH_RUN stRun;
    stRun.stOptions.pcTableName = "t.csv";
    stRun.stOptions.pcTemplateName = "t.xml";
    stRun.stOptions.stRules.vIgnored = {"Room"};
    // The four names cover the different sources: Pin and Tag are columns that set parameters,
    // Code is a parameter without a column, and Room is a parameter whose column is ignored.
    stRun.stOptions.stRules.vSecret = {"Pin", "Code", "Room", "Tag"};
    std::string text = "output,Pin,Room,Tag\na,1234,r1,t\nb,,r2,\n", error;
    ASSERT_EQ(iParseDeviceTable(&text, &stRun.stRows, &error), 0) << error;
    const std::vector<std::string> vHeader = vsHeaderCells(stRun.stRows);
    PHASE_PROBLEMS stProblems(stRun);
    ASSERT_TRUE(bResolveColumnRules(&stRun, vHeader, &stProblems));
    ASSERT_TRUE(bResolveSecretNames(&stRun, vHeader, {"Pin", "Code", "Room", "Tag"}, &stProblems));
    // One flag per table column, in header order: output, Pin, Room, Tag. Room is marked although
    // it is ignored, and Code has no place here because it is no column.
    EXPECT_EQ(stRun.vbSecretColumns, (std::vector<bool>{false, true, true, true}));
    ASSERT_EQ(stRun.vSecrets.size(), 4u);
    // vSecrets keeps the order of the option, so index 1 is Code, whatever the order of the
    // columns.
    EXPECT_EQ(stRun.vSecrets[1].sMarker, "<secret Code>");
    EXPECT_FALSE(stRun.vSecrets[1].bColumn);
    EXPECT_TRUE(stRun.vSecrets[1].bParameter);
    // Joins each element's name and marker into one string, so a comparison covers both and their
    // order. Rows count from 0 without the header: row 0 is a, row 1 is b.
    const auto names = [&stRun](std::size_t uiRow) {
        std::vector<SECRET_ELEMENT> vSecrets;
        vRowSecretElements(stRun, uiRow, &vSecrets);
        std::vector<std::string> vNames;
        for (const SECRET_ELEMENT& st : vSecrets) vNames.push_back(st.sName + " " + st.sMarker);
        return vNames;
    };
    // Pin and Tag are listed because their cells hold 1234 and t. Code and Room are listed because
    // no column sets them; the r1 in Room's cell plays no part.
    EXPECT_EQ(names(0), (std::vector<std::string>{"Pin <secret Pin>", "Code <secret Code>", "Room <secret Room>",
                                                  "Tag <secret Tag>"}));
    // The cells of Pin and Tag are empty in row b, so both drop out, while Code and Room stay as
    // in every row.
    EXPECT_EQ(names(1), (std::vector<std::string>{"Code <secret Code>", "Room <secret Room>"}));
}

TEST(ColumnRules, IgnoredColumnsMarked) {
    BATCH_RUN stRun;
    stRun.stOptions.pcTableName = "t.csv";
    stRun.stOptions.stRules.vIgnored = {"Room"};
    // The header has five cells, the last two without a name. These are marked as ignored together
    // with Room, though no option names them, while output and A are not.
    std::string text = "output,Room,A,,\na,1,2,3,4\n", error;
    ASSERT_EQ(iParseDeviceTable(&text, &stRun.stRows, &error), 0) << error;
    PHASE_PROBLEMS stProblems(stRun);
    ASSERT_TRUE(bResolveColumnRules(&stRun, vsHeaderCells(stRun.stRows), &stProblems));
    EXPECT_EQ(stRun.vbIgnoredColumns, (std::vector<bool>{false, true, false, true, true}));
}

TEST(ColumnRules, NamesFromTheCommandLine) {
    std::vector<std::string> names;
    EXPECT_TRUE(bAddColumnNames("SipUser", &names));
    // SipUser is already in the list, so it is not added again and keeps its first place; only A
    // and B are new.
    EXPECT_TRUE(bAddColumnNames("A,SipUser,B", &names));
    EXPECT_EQ(names, (std::vector<std::string>{"SipUser", "A", "B"}));
    // One empty name, whether first, last or between two commas, makes the whole argument fail,
    // and the list keeps the three names from above.
    for (const char* bad : {"", ",", "A,", ",A", "A,,B"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(bAddColumnNames(bad, &names));
        EXPECT_EQ(names.size(), 3u) << "nothing added";
    }
}

TEST(ColumnRules, MacAddressBytesAreTheGenerators) {
    // The first byte is the highest of the six, and a missing or unreadable field counts as 0.
    // Fields start at every third character, whatever stands between them, and a number runs on as
    // long as there are hexadecimal digits. In the second case the fields at 9, 12 and 15 read
    // 4aa5ba6c, 5ba6c and 6c, each ending in the byte 6C; those at 0, 3 and 6 are too large for 32
    // bits and give FF.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"00:1a:e8:4c:02:7F", 0x001AE84C027Full},
        {"00a01ae3a4aa5ba6c", 0xFFFFFF6C6C6Cull},  // read as the generator reads it
        {"00:01", 0x000100000000ull},
        {"", 0},
        {"zz:1a:e8:4c:02:7f", 0x001AE84C027Full},
        // The conversion's Latin-1: the letter is one byte, so the second
        // field starts at the "a".
        {"\xC3\xBC:1a", 0x000A00000000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Starts at 1 so that the empty address, whose result is 0, proves that the value was
        // written.
        std::uint64_t bytes = 1;
        ASSERT_TRUE(bMacAddressBytes(c.first, std::strlen(c.first), &bytes));
        EXPECT_EQ(bytes, c.second);
    }
    std::uint64_t bytes = 0;
    // The three bytes are one character that Latin-1 does not have, so there are no bytes to
    // compare. Such addresses are compared as text, as the table case with the same character
    // shows.
    EXPECT_FALSE(bMacAddressBytes("\xE2\x82\xAC", 3, &bytes));
}

}  // namespace
