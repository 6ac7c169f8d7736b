// The device table reader against the cases of RFC 4180, its refusals with
// their line numbers, and table text as messages show it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/device_table.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// One accepted table and what the parser must make of it. rows and lines run in parallel, so entry
// 0 of both is the header and entry i is the data row i - 1 of the parsed table.
struct TableCase {
    const char* name;
    std::string text;
    Rows rows;                // header first
    std::vector<long> lines;  // the line of each row, header first
};

class TableParse : public testing::TestWithParam<TableCase> {};

// Each cell by its length, and checked to end with its zero byte.
std::string cell_text(const char* pc, std::size_t len) {
    // Reads one byte past the cell's length, so the table's storage must hold a terminator behind
    // each cell, the last one included. The string is then built from the length, not the
    // terminator, so a wrong length shows up as a difference in the rows.
    EXPECT_EQ(pc[len], '\0');
    return std::string(pc, len);
}

// Rebuilds the table through its accessors in the shape of the expected rows, header first, and
// compares the whole at the end, so that one wrong cell or line number is printed with its
// surroundings.
TEST_P(TableParse, GivesTheFieldsAndLines) {
    const TableCase& c = GetParam();
    DEVICE_TABLE table;
    // A copy, because the parameter is const and the parser empties the string it is given.
    std::string text = c.text;
    std::string error;
    // Stops here on a refusal, since the loops below read the table.
    ASSERT_EQ(iParseDeviceTable(&text, &table, &error), 0) << error;
    EXPECT_TRUE(text.empty());
    // Starts with one empty row for the header; the data rows are appended behind it, because
    // uiCount() and the row index of pcCell() leave the header out.
    Rows rows(1);
    for (std::size_t col = 0; col < table.uiColumns; ++col)
        rows[0].push_back(cell_text(table.pcHeader(col), table.uiHeaderLen(col)));
    std::vector<long> lines = {table.iHeaderLine};
    for (std::size_t row = 0; row < table.uiCount(); ++row) {
        rows.emplace_back();
        for (std::size_t col = 0; col < table.uiColumns; ++col)
            rows.back().push_back(cell_text(table.pcCell(row, col), table.uiCellLen(row, col)));
        lines.push_back(table.vLines[row]);
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(lines, c.lines);
}

const TableCase kTables[] = {
    {"crlf", "output,A\r\nx.bin,1\r\ny.bin,2\r\n", {{"output", "A"}, {"x.bin", "1"}, {"y.bin", "2"}}, {1, 2, 3}},
    {"lf", "output,A\nx.bin,1\n", {{"output", "A"}, {"x.bin", "1"}}, {1, 2}},
    {"last_line_without_end", "output,A\nx.bin,1", {{"output", "A"}, {"x.bin", "1"}}, {1, 2}},
    {"last_field_empty_without_end", "output,A\nx.bin,", {{"output", "A"}, {"x.bin", ""}}, {1, 2}},
    {"last_field_quoted_without_end", "output,A\nx.bin,\"a\"\"\"", {{"output", "A"}, {"x.bin", "a\""}}, {1, 2}},
    {"header_without_end", "output", {{"output"}}, {1}},
    {"empty_fields", "output,A,B\nx.bin,,\n", {{"output", "A", "B"}, {"x.bin", "", ""}}, {1, 2}},
    {"quoted_comma_and_quotes", "output,A\n\"x,1.bin\",\"say \"\"hi\"\"\"\n",
     {{"output", "A"}, {"x,1.bin", "say \"hi\""}}, {1, 2}},
    {"quoted_empty", "output,A\n\"x\",\"\"\n", {{"output", "A"}, {"x", ""}}, {1, 2}},
    {"quoted_line_ends_count_lines", "output,A\nx,\"one\r\ntwo\nthree\"\ny,2\n",
     {{"output", "A"}, {"x", "one\r\ntwo\nthree"}, {"y", "2"}}, {1, 2, 5}},
    {"byte_order_mark", "\xEF\xBB\xBFoutput,A\nx,\xC3\xA9\n", {{"output", "A"}, {"x", "\xC3\xA9"}}, {1, 2}},
    {"blank_lines_skipped", "output,A\n\nx,1\r\n\r\n\ny,2\n\n", {{"output", "A"}, {"x", "1"}, {"y", "2"}},
     {1, 3, 6}},
    {"spaces_are_text", "output, A \n x ,1\n", {{"output", " A "}, {" x ", "1"}}, {1, 2}},
    {"header_only", "output\n", {{"output"}}, {1}},
    {"blank_rows_skipped", ",,\noutput,A,B\n,,\r\nx,1,\n\"\",\"\",\n,\ny,,2\n,,",
     {{"output", "A", "B"}, {"x", "1", ""}, {"y", "", "2"}}, {2, 4, 7}},
    {"quoted_empty_output_is_a_row", "output\n\"\"\n", {{"output"}, {""}}, {1, 2}},
    {"semicolons", "output;A\r\n\"x;1\";\"a,b\"\r\n;;\r\ny;\r\n",
     {{"output", "A"}, {"x;1", "a,b"}, {"y", ""}}, {1, 2, 4}},
    {"tabs", "output\tA\n\"x\ty\"\t1,2;3\n\t\n", {{"output", "A"}, {"x\ty", "1,2;3"}}, {1, 2}},
};

// The case name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(Rfc4180, TableParse, testing::ValuesIn(kTables),
                         [](const testing::TestParamInfo<TableCase>& param_info) { return param_info.param.name; });

TEST(TableRefusal, SaysWhatAndWhere) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "the table is empty: its first line must name the columns"},
        {"\n\n", "the table is empty: its first line must name the columns"},
        {"output,A\nx,\"open\n\n", "line 2: a field that starts with a double quote has no closing one"},
        {"output,A\nx,1\ny\n", "line 3: 1 fields where the header on line 1 has 2"},
        {"output,A\nx,1,2\n", "line 2: 3 fields where the header on line 1 has 2"},
        {"output,A\nx,\"a\"b\n", "line 2: text after the closing double quote of a field (a double quote inside a "
                                 "quoted field is written twice)"},
        {"output,A\nx,a\"b\n", "line 2: a double quote inside a field that does not start with one (quote the "
                               "whole field and write the double quote twice)"},
        {"output,A\nx,a\rb\n", "line 2: a carriage return that does not end a line (quote the field)"},
        {"output,A\n\"x\n\",\xE9\n", "line 3: not valid UTF-8 text (the table must be UTF-8)"},
        {std::string("output,A\nx,a\0b\n", 14), "line 2: a NUL byte, which a table cannot hold"},
        {"output,A\nx,\xED\xA0\x80\n", "line 2: not valid UTF-8 text (the table must be UTF-8)"},
        {"output,A\nx,\xC0\xAF\n", "line 2: not valid UTF-8 text (the table must be UTF-8)"},
    };
    for (const auto& c : cases) {
        DEVICE_TABLE table;
        std::string text = c.first;
        std::string error;
        // The expected code is derived from the expected message: text that is not UTF-8 has a
        // return value of its own, every other refusal here gives -1.
        const bool bNotUtf8 = c.second.find("not valid UTF-8") != std::string::npos;
        EXPECT_EQ(iParseDeviceTable(&text, &table, &error), bNotUtf8 ? NOT_UTF8_TABLE : -1) << c.first;
        EXPECT_EQ(error, c.second) << c.first;
    }
}

// columns is compared only when the table is accepted and error only when it is refused, so the
// unused one is 0 or null.
struct SeparatorCase {
    const char* name;
    std::string text;
    char given;     // 0: recognised
    char expected;  // 0: refused with the error
    std::size_t columns;
    const char* error;
};

// Without a given separator, a comma outside quotes in the header wins over semicolons and tabs:
// "output,A;B\tC" has two columns. A given separator is taken even if the header lacks it, which
// leaves one column. A sep= line is consumed and the header follows it, but "sep=;x,output" is
// itself the header because more text follows the semicolon.
TEST(TableSeparator, RecognisedFromTheHeaderOrGiven) {
    const SeparatorCase cases[] = {
        {"comma", "output,A;B\tC\nx,1\n", 0, ',', 2, nullptr},
        {"semicolon", "output;A\nx;1,5\n", 0, ';', 2, nullptr},
        {"tab", "output\tA\nx\t1;2\n", 0, '\t', 2, nullptr},
        {"one column", "output\nx\n", 0, ',', 1, nullptr},
        {"quoted separators do not count", "\"out;put\"\t\"A,B\"\nx\t1\n", 0, '\t', 2, nullptr},
        {"quoted line end in the header", "\"a\nb,c\";output\nx;1\n", 0, ';', 2, nullptr},
        {"blank row before the header", "\r\n;;\n\noutput;A\n", 0, ';', 2, nullptr},
        {"blank row of tabs before the header", "\t\t\noutput\tA\n", 0, '\t', 2, nullptr},
        {"semicolon and tab", "\noutput;A\tB\n", 0, 0, 0,
         "line 2: the header holds both ';' and tabs and no comma: say which separates the cells (-sep ';' or "
         "-sep tab)"},
        {"semicolon and tab, given", "output;A\tB\nx;1\t2\n", ';', ';', 2, nullptr},
        {"comma given for a semicolon header", "output;A\nx;1\n", ',', ',', 1, nullptr},
        {"tab given for a comma header", "output,A\tB\nx,1\t2\n", '\t', '\t', 2, nullptr},
        // A spreadsheet's first line that declares the separator.
        {"sep= line", "sep=;\r\noutput;A,B\r\nx;1\r\n", 0, ';', 2, nullptr},
        {"sep= line after a byte order mark", "\xEF\xBB\xBFsep=,\noutput,A\n", 0, ',', 2, nullptr},
        {"sep= line of a tab", "sep=\t\noutput\tA;B\n", 0, '\t', 2, nullptr},
        {"sep= line that agrees with -sep", "sep=;\noutput;A\n", ';', ';', 2, nullptr},
        {"sep= line that disagrees with -sep", "sep=;\noutput;A\n", ',', 0, 0,
         "line 1: the line 'sep=;' declares the separator ';', but -sep gives ','"},
        {"sep= line of another character", "sep=|\noutput|A\n", 0, 0, 0,
         "line 1: the line 'sep=|' declares a separator other than ',', ';' or tab"},
        {"a header that starts with sep=", "sep=;x,output\n1,2\n", 0, ',', 2, nullptr},
    };
    for (const SeparatorCase& c : cases) {
        SCOPED_TRACE(c.name);
        DEVICE_TABLE table;
        std::string text = c.text;
        std::string error;
        const int result = iParseDeviceTable(&text, &table, &error, c.given);
        // A refused case ends here, before the assertion that demands success and the checks that
        // read the table.
        if (c.expected == 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_EQ(result, 0) << error;
        EXPECT_EQ(table.cSeparator, c.expected);
        EXPECT_EQ(table.uiColumns, c.columns);
    }
}

// Empty header cells at the end name no column; one before a name does.
TEST(TableHeader, UnnamedColumnsAtTheEnd) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"output,A\n", 2},      {"output,A,\nx,1,junk\n", 2}, {"output;A;;\nx;1;;\n", 2},
        {"output,,A,\n", 3},    {",output\n", 2},               {"output\t\"\"\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        DEVICE_TABLE table;
        std::string text = c.first;
        std::string error;
        ASSERT_EQ(iParseDeviceTable(&text, &table, &error), 0) << error;
        // This is the position after the last named column, not the number of names: "output,,A,"
        // gives 3 with two names in it. A quoted empty cell at the end counts as unnamed too. Rows
        // may still hold text under such a column, as "junk" does.
        EXPECT_EQ(table.uiNamedColumns, c.second);
    }
}

// Escapes are made byte by byte: the control character U+009B, valid as C2 9B, becomes \xc2\x9b,
// while U+00A0 right after it stays. Bytes that form no valid UTF-8 are escaped as well, including
// a lead byte cut off at the end. A backslash in the text is not doubled.
TEST(TableText, ShownWithoutControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain +49 (0) 221 'x' \\", "plain +49 (0) 221 'x' \\"},
        {"a\tb\nc\r\x1b[2J\x7f", "a\\x09b\\x0ac\\x0d\\x1b[2J\\x7f"},
        {"B\xC3\xBCro \xC2\x9B\xC2\xA0\xE2\x82\xAC", "B\xC3\xBCro \\xc2\\x9b\xC2\xA0\xE2\x82\xAC"},
        {"lone \x9B[2J \xFF \xC3", "lone \\x9b[2J \\xff \\xc3"},
    };
    for (const auto& c : cases) EXPECT_EQ(sShownTableText(c.first.data(), c.first.size()), c.second);
}

}  // namespace
