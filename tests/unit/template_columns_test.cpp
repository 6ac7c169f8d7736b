// The batch's mapping of a device table's columns onto a template: which
// column is the output, which value attribute each other column replaces,
// the order the values are put in, and each refusal with its message.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch_run.h"
#include "batch/template_columns.h"
#include "run_program.h"

namespace {

const char* const kHead = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame><Provider>";
const char* const kTail = "</Provider></ProviderFrame>\n";

struct MapCase {
    const char* name;
    const char* header;      // the table's first line
    const char* parameters;  // inside Provider
    const char* error;       // the message, or null when the mapping succeeds
    std::vector<std::size_t> param_columns;  // on success: by position in the template
};

const MapCase kCases[] = {
    {"columns in another order than the parameters", "B,output,A", "<A value=\"1\"/><B value=\"2\"/>", nullptr,
     {2, 0}},
    {"no output column", "A", "<A value=\"1\"/>",
     "Device table 't.csv', line 1: no column 'output' names the profile file of each phone\n", {}},
    {"prefixed element, value after another attribute", "output,A", "<p:A xmlns:p=\"u\" class=\"string\" value=\"1\"/>", nullptr, {1}},
    {"output column only", "output", "<A value=\"1\"/>", nullptr, {}},
    {"a column twice", "output,A,A", "<A value=\"1\"/>",
     "Device table 't.csv', line 1: the column 'A' occurs more than once\n", {}},
    {"no such parameter", "output,C", "<A value=\"1\"/>",
     "Device table 't.csv', line 1: the column 'C' names no parameter of the template 't.xml' (-ignore C keeps it "
     "out of the profiles)\n",
     {}},
    {"every problem of the header in one run", "output,C,A,D E,\"F,G\"", "<A class=\"array\" value=\"1\"/>",
     "Device table 't.csv', line 1: the column 'C' names no parameter of the template 't.xml' (-ignore C keeps it "
     "out of the profiles)\n"
     "Device table 't.csv', line 1: the column 'A' names an array parameter, which has no value of its own to "
     "replace\n"
     "Device table 't.csv', line 1: the column 'D E' names no parameter of the template 't.xml' (-ignore 'D E' "
     "keeps it out of the profiles)\n"
     "Device table 't.csv', line 1: the column 'F,G' names no parameter of the template 't.xml'\n",
     {}},
    {"parameter twice", "output,A", "<A value=\"1\"/><A value=\"2\"/>",
     "Device table 't.csv', line 1: the column 'A' names a parameter that occurs 2 times in the template 't.xml'\n",
     {}},
    {"array parameter", "output,A", "<A class=\"array\" value=\"1\"/>",
     "Device table 't.csv', line 1: the column 'A' names an array parameter, which has no value of its own to "
     "replace\n",
     {}},
    {"no value attribute", "output,A", "<A class=\"string\"/>",
     "Device table 't.csv', line 1: the parameter 'A' has no value attribute written in the template 't.xml' to "
     "replace\n",
     {}},
};

TEST(TemplateColumnsTest, MapsColumnsOrRefusesWithTheMessage) {
    for (const MapCase& c : kCases) {
        SCOPED_TRACE(c.name);
        BATCH_RUN stRun;
        stRun.stOptions.pcTemplateName = "t.xml";
        stRun.stOptions.pcTableName = "t.csv";
        stRun.vTemplates.clear();
        stRun.vTemplates.emplace_back();
        stRun.vTemplates[0].sName = "t.xml";
        stRun.vTemplates[0].sBytes = std::string(kHead) + c.parameters + kTail;
        std::string sTable = std::string(c.header) + "\n";
        std::string sError;
        ASSERT_EQ(iParseDeviceTable(&sTable, &stRun.stRows, &sError), 0) << sError;
        testing::internal::CaptureStderr();
        const bool bMapped = bMapTemplateColumns(&stRun);
        const std::string sErr = testing::internal::GetCapturedStderr();
        if (c.error != nullptr) {
            EXPECT_FALSE(bMapped);
            EXPECT_EQ(sErr, c.error);
            continue;
        }
        ASSERT_TRUE(bMapped) << sErr;
        EXPECT_EQ(sErr, "");
        const RUN_TEMPLATE& stTemplate = stRun.vTemplates[0];
        EXPECT_EQ(stTemplate.stColumns.vParamColumns, c.param_columns);
        EXPECT_TRUE(stTemplate.bTreeRows);
        // Each column's span is its value's text in the template.
        for (const std::size_t iCol : stTemplate.stColumns.vParamColumns) {
            const VALUE_REPLACEMENT& stSpan = stTemplate.stColumns.vColumnSpans[iCol];
            EXPECT_EQ(stTemplate.sBytes.substr(stSpan.uiValueStart, stSpan.uiValueEnd - stSpan.uiValueStart),
                      c.param_columns.size() == 2 ? (iCol == 2 ? "1" : "2") : "1");
        }
    }
}

// A document type declaration keeps rows from being made from the tree.
TEST(TemplateColumnsTest, DoctypeMakesRowsParsed) {
    BATCH_RUN stRun;
    stRun.stOptions.pcTemplateName = "t.xml";
    stRun.stOptions.pcTableName = "t.csv";
    stRun.vTemplates.clear();
    stRun.vTemplates.emplace_back();
    stRun.vTemplates[0].sName = "t.xml";
    stRun.vTemplates[0].sBytes =
        std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE ProviderFrame []>\n") +
        "<ProviderFrame><Provider><A value=\"1\"/></Provider></ProviderFrame>\n";
    std::string sTable = "output,A\n";
    std::string sError;
    ASSERT_EQ(iParseDeviceTable(&sTable, &stRun.stRows, &sError), 0) << sError;
    ASSERT_TRUE(bMapTemplateColumns(&stRun));
    EXPECT_FALSE(stRun.vTemplates[0].bTreeRows);
}

}  // namespace

// Two templates named by a template column: each maps the columns it has a
// parameter for, in its own order, and keeps those only the other has as
// columns its rows must leave empty; the paths of one file are one
// template, whose parameters are located once.
TEST(TemplateColumnsTest, TwoTemplatesMapTheirOwnColumns) {
    const vtest::TempDir dir;
    const std::string desk = dir / "desk.xml";
    const std::string conf = dir / "conf.xml";
    vtest::write_file(desk, std::string(kHead) + "<A value=\"1\"/><B value=\"2\"/>" + kTail);
    vtest::write_file(conf, std::string(kHead) + "<C value=\"3\"/><A value=\"4\"/>" + kTail);
    BATCH_RUN stRun;
    stRun.stOptions.pcTemplateName = "desk.xml";
    stRun.stOptions.pcTableName = "t.csv";
    // The cells name templates beneath the test's directory.
    stRun.stOptions.pcTemplateDir = dir.path().c_str();
    stRun.vTemplates.emplace_back();
    stRun.vTemplates[0].sName = "desk.xml";
    stRun.vTemplates[0].sBytes = vtest::read_file(desk);
    std::string sTable = "output,template,A,B,C\n1.bin,,,,\n2.bin," + conf + ",,,\n3.bin," + dir.path() +
                         "/./conf.xml,,,\n";
    std::string sError;
    ASSERT_EQ(iParseDeviceTable(&sTable, &stRun.stRows, &sError), 0) << sError;
    testing::internal::CaptureStderr();
    const bool bMapped = bMapTemplateColumns(&stRun);
    const std::string sErr = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bMapped) << sErr;
    EXPECT_EQ(sErr, "");
    EXPECT_EQ(stRun.uiTemplateColumn, 1u);
    ASSERT_EQ(stRun.vTemplates.size(), 2u);
    EXPECT_EQ(stRun.vuiRowTemplate, (std::vector<std::uint16_t>{0, 1, 1}));
    EXPECT_EQ(stRun.vTemplates[1].sName, conf);
    EXPECT_EQ(stRun.vTemplates[0].stColumns.vParamColumns, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(stRun.vTemplates[0].stColumns.vMissingColumns, (std::vector<std::size_t>{4}));
    EXPECT_EQ(stRun.vTemplates[1].stColumns.vParamColumns, (std::vector<std::size_t>{4, 2}));
    EXPECT_EQ(stRun.vTemplates[1].stColumns.vMissingColumns, (std::vector<std::size_t>{3}));
    EXPECT_EQ(uiTemplatesInUse(stRun), 2u);
}
