// Secret values and names that could drive a terminal, as a user meets
// them: the batch's -secret keeps the values of its columns and parameters
// out of every stream and the report (the library's reports show a marker
// that names the column, other rows print byte for byte what they print
// without it), and every program prints paths with control characters and
// bytes that are no UTF-8 escaped, as the parser's quoted lines are.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e_support.h"

using namespace vtest;

namespace {

// Whether the text would reach a terminal harmlessly: valid UTF-8, and no
// control character but line feed and tab (no C0, DEL or C1).
bool terminal_safe(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return false;
            ++i;
            continue;
        }
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (len == 0 || c > 0xF4 || i + len > text.size()) return false;
        unsigned long code = c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            code = code << 6 | (cont & 0x3F);
        }
        if ((len == 3 && code < 0x800) || (len == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x80 && code <= 0x9F))
            return false;
        i += len;
    }
    return true;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

const std::string kSecret = "hunter2";
const std::string kMarker = "<secret ACTIVATION_CODE>";

}  // namespace

class SecretsE2E : public E2ETest {
protected:
    void SetUp() override {
        write_fleet_ground("fleet-template.xml");
        // An activation code has exactly 14 characters: a wrong one is
        // reported with its value and its length.
        std::string schema = read("profile.xsd");
        const std::string pattern = "<xs:pattern value=\"[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}\"/>";
        ASSERT_NE(schema.find(pattern), std::string::npos);
        write("profile.xsd", replace_all(schema, pattern, "<xs:length value=\"14\"/>"));
    }

    // Runs the batch on the table with the words given, VELMORA_BATCH_ROWS
    // set as asked ("" for the default), as a dry run with a report (so
    // that runs one after the other have the same outcomes).
    RunResult run(const std::string& table, std::vector<std::string> words, const std::string& rows = "") {
        write("fleet.csv", table);
        std::vector<std::string> args = {"profile.xml", "fleet.csv", "-dryrun", "-report", "report.csv"};
        args.insert(args.end(), words.begin(), words.end());
        RunOptions options;
        if (!rows.empty()) options.env.emplace_back("VELMORA_BATCH_ROWS", rows);
        return batch_with_password(args, options);
    }
};

// A secret cell the schema refuses, among rows that fail otherwise: the
// value appears nowhere (the tree's way and the parse's way alike), the
// marker names the column in its place, and everything else is what the
// run prints without -secret.
TEST_P(SecretsE2E, SchemaReportsShowTheMarkerInPlaceOfTheValue) {
    const std::string table =
        "output,MAC_ADDRESS,ACTIVATION_CODE,DisplayName\n"
        "out/a.bin,00:1a:e8:00:00:01,ABCD-EFGH-IJKL,Empfang\n"
        "out/b.bin,00:1a:e8:00:00:02," + kSecret + ",Lager\n"
        // The row's other report is printed as the library prints it.
        "out/e.bin,00:1a:e8:00:00:05," + kSecret + "," + std::string(65, 'y') + "\n"
        "out/c.bin,00:1a:e8:00:00:03,," + std::string(70, 'x') + "\n"
        "out/d.bin,zz:1a:e8:00:00:04,,Labor\n";
    for (const std::string rows : {"", "parse"}) {
        SCOPED_TRACE(rows.empty() ? "rows from the tree" : "rows parsed");
        const RunResult plain = run(table, {}, rows);
        const std::string plain_report = read("report.csv");
        ASSERT_EQ(plain.exit_status, 1) << plain.describe();
        // The fixture shows the fault: without -secret the value is printed.
        ASSERT_NE(plain.err.find("The value '" + kSecret + "' has a length of '7'"), std::string::npos) << plain.err;
        ASSERT_NE(plain_report.find(kSecret), std::string::npos);

        const RunResult masked = run(table, {"-secret", "ACTIVATION_CODE"}, rows);
        const std::string report = read("report.csv");
        EXPECT_EQ(masked.exit_status, 1) << masked.describe();
        for (const std::string* text : {&masked.out, &masked.err, &report})
            EXPECT_EQ(text->find(kSecret), std::string::npos) << *text;
        const std::string masked_line = "The value " + kMarker + " has a length of '7'";
        EXPECT_EQ(masked.err, replace_all(plain.err, "The value '" + kSecret + "' has a length of '7'", masked_line));
        EXPECT_EQ(masked.out, plain.out);
        EXPECT_EQ(report, replace_all(plain_report, "The value '" + kSecret + "' has a length of '7'", masked_line));
    }
}

// A secret cell that XML cannot carry takes the parse's way: the parser's
// report quotes the line of the document that holds the value; with -secret
// that line and its caret are left out, the report itself stays.
TEST_P(SecretsE2E, ParseReportsLeaveOutTheQuotedLine) {
    const std::string table =
        "output,MAC_ADDRESS,ACTIVATION_CODE\n"
        "out/a.bin,00:1a:e8:00:00:01," + kSecret + "\x01\n"
        "out/b.bin,00:1a:e8:00:00:02,ABCD-EFGH-IJKL\n";
    const RunResult plain = run(table, {});
    ASSERT_EQ(plain.exit_status, 1) << plain.describe();
    ASSERT_NE(plain.err.find(kSecret), std::string::npos) << plain.err;

    const RunResult masked = run(table, {"-secret", "ACTIVATION_CODE"});
    EXPECT_EQ(masked.exit_status, 1) << masked.describe();
    EXPECT_EQ(masked.err.find(kSecret), std::string::npos) << masked.err;
    EXPECT_EQ(read("report.csv").find(kSecret), std::string::npos);
    EXPECT_NE(masked.err.find("parser error : xmlParseCharRef: invalid xmlChar value 1\n"), std::string::npos)
        << masked.err;
    EXPECT_EQ(masked.err.find('^'), std::string::npos) << masked.err;
    EXPECT_EQ(masked.out, plain.out);
}

// The identity checks list a secret column's values as its marker; the
// MAC address column too, when it is secret.
TEST_P(SecretsE2E, IdentityListingsShowTheMarker) {
    const std::string table =
        "output,MAC_ADDRESS,ACTIVATION_CODE\n"
        "out/a.bin,00:1a:e8:00:00:01," + kSecret + "\n"
        "out/b.bin,00:1A:E8:00:00:01," + kSecret + "\n";
    const RunResult plain = run(table, {"-unique", "ACTIVATION_CODE"});
    ASSERT_EQ(plain.exit_status, kBatchRefusedStatus) << plain.describe();
    ASSERT_NE(plain.err.find(kSecret), std::string::npos);

    const RunResult masked = run(table, {"-unique", "ACTIVATION_CODE", "-secret", "ACTIVATION_CODE,MAC_ADDRESS"});
    EXPECT_EQ(masked.exit_status, kBatchRefusedStatus) << masked.describe();
    EXPECT_EQ(masked.out, "");
    EXPECT_EQ(masked.err,
              "Device table 'fleet.csv', lines 2 and 3: the column 'MAC_ADDRESS' holds the same MAC address, "
              "<secret MAC_ADDRESS> and <secret MAC_ADDRESS> (a phone's MAC address is always required and unique)\n"
              "Device table 'fleet.csv', lines 2 and 3: the column 'ACTIVATION_CODE' holds the same value " +
                  kMarker + " (-unique ACTIVATION_CODE)\n");
    // Without -secret, values stay quoted as before.
    EXPECT_NE(plain.err.find("holds the same value '" + kSecret + "' (-unique ACTIVATION_CODE)"), std::string::npos);
}

// A conversion failure in a secret cell names the column and the place,
// not the character.
TEST_P(SecretsE2E, ConversionColumnLineShowsTheMarker) {
    const std::string table =
        "output,MAC_ADDRESS,DisplayName\n"
        "out/a.bin,00:1a:e8:00:00:01,Euro \xE2\x82\xAC\n";
    const RunResult plain = run(table, {});
    ASSERT_NE(plain.err.find("Column 'DisplayName': the character U+20AC (character 6"), std::string::npos)
        << plain.err;
    const RunResult masked = run(table, {"-secret", "DisplayName"});
    EXPECT_EQ(masked.exit_status, 1) << masked.describe();
    EXPECT_EQ(masked.err, replace_all(plain.err, "the character U+20AC", "the character <secret DisplayName>"));
    EXPECT_EQ(masked.err.find("\xE2\x82\xAC"), std::string::npos);
    EXPECT_EQ(masked.err.find("20AC"), std::string::npos);
}

// A secret parameter that no column sets: its template value is masked in
// every row's reports.
TEST_P(SecretsE2E, TemplateParameterWithoutColumn) {
    write("profile.xml", replace_all(read("profile.xml"), "value=\"7Q4K-92XM-LD3P\"", "value=\"" + kSecret + "\""));
    const std::string table = "output,MAC_ADDRESS\nout/a.bin,00:1a:e8:00:00:01\nout/b.bin,00:1a:e8:00:00:02\n";
    const RunResult plain = run(table, {});
    ASSERT_NE(plain.err.find(kSecret), std::string::npos) << plain.err;
    const RunResult masked = run(table, {"-secret", "ACTIVATION_CODE"});
    EXPECT_EQ(masked.exit_status, 1) << masked.describe();
    EXPECT_EQ(masked.err.find(kSecret), std::string::npos) << masked.err;
    EXPECT_EQ(masked.err, replace_all(plain.err, "'" + kSecret + "'", kMarker));
}

// -secret takes names as -required does; output, and names that are no
// column or parameter, are refused before anything is written.
TEST_P(SecretsE2E, RefusedNames) {
    const std::string table = "output,MAC_ADDRESS\nout/a.bin,00:1a:e8:00:00:01\n";
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"-secret", "output"},
         "-secret takes columns of the device table 'fleet.csv' other than 'output': the output paths are named in "
         "every message\n"},
        {{"-secret", "MAC_ADDRESS", "-secret", "ACTIVATION_CODE,output"},
         "-secret takes columns of the device table 'fleet.csv' other than 'output': the output paths are named in "
         "every message\n"},
        {{"-secret", "Nope"},
         "-secret takes columns of the device table 'fleet.csv' or parameters of the template 'profile.xml'; "
         "neither has 'Nope'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        const RunResult result = run(table, c.words);
        EXPECT_EQ(result.exit_status, kBatchRefusedStatus) << result.describe();
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});
    }
    const RunResult empty = run(table, {"-secret", "MAC_ADDRESS,"});
    EXPECT_EQ(empty.exit_status, kBatchRefusedStatus);
    EXPECT_EQ(empty.err.rfind("-secret takes one column name or several separated by commas; not 'MAC_ADDRESS,'\n", 0),
              0u)
        << empty.err;
}

// Every program prints a path that holds an escape sequence or a byte that
// is no UTF-8 escaped, on whichever stream the line goes.
TEST_P(SecretsE2E, PathsAreEscapedByEveryProgram) {
    for (const std::string name : {"d\x1b[31m", "d\xff"}) {
        const std::string shown = name == "d\xff" ? "d\\xff" : "d\\x1b[31m";
        SCOPED_TRACE(shown);
        ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0);
        const struct {
            const char* what;
            RunResult result;
            std::string line;
        } cases[] = {
            {"gen", gen_with_password({name + "/missing.xml", "x.bin"}), "Couldn't open file '" + shown + "/missing.xml'\n"},
            {"gen's output", gen_with_password({"profile.xml", name + "/p.bin", "-noencrypt", "-s"}), ""},
            {"dump", dump_with_password({name + "/missing.bin"}), "Couldn't open file '" + shown + "/missing.bin'\n"},
            {"batch", batch_with_password({name + "/t.xml", "fleet.csv"}), "Couldn't open file '" + shown + "/t.xml'\n"},
            {"key", key({"check", name + "/key"}), "Couldn't open key file '" + shown + "/key'\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_TRUE(terminal_safe(c.result.out)) << c.result.out;
            EXPECT_TRUE(terminal_safe(c.result.err)) << c.result.err;
            if (!c.line.empty()) {
                EXPECT_NE(c.result.err.find(c.line), std::string::npos) << c.result.err;
            }
        }
        const RunResult made = gen_with_password({"profile.xml", name + "/q.bin", "-noencrypt"});
        EXPECT_EQ(made.exit_status, 0) << made.describe();
        EXPECT_NE(made.out.find("Output file '" + shown + "/q.bin' was successfully generated.\n"), std::string::npos)
            << made.out;
    }
}

// The generator's arguments swapped: the encrypted profile is read as the
// document, and the parser's report quotes its binary bytes, escaped.
TEST_P(SecretsE2E, SwappedArgumentsPrintNoRawBytes) {
    const RunResult made = gen_with_password({"profile.xml", "phone.bin"});
    ASSERT_EQ(made.exit_status, 0) << made.describe();
    const std::string profile = read("phone.bin");
    const RunResult swapped = gen_with_password({"phone.bin", "profile.xml"});
    EXPECT_EQ(swapped.exit_status, 1) << swapped.describe();
    EXPECT_NE(swapped.err.find("phone.bin:1: parser error"), std::string::npos) << swapped.err;
    EXPECT_TRUE(terminal_safe(swapped.err)) << swapped.err;
    EXPECT_TRUE(terminal_safe(swapped.out)) << swapped.out;
    EXPECT_NE(swapped.err.find("\\x"), std::string::npos) << swapped.err;
}

INSTANTIATE_TEST_SUITE_P(Variants, SecretsE2E, testing::ValuesIn(variants()), variant_name);
