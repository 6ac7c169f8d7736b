// velmora_profile_batch as a user runs it: every profile of a fleet is the
// profile velmora_profile_gen makes from the substituted document (written
// here with an escaping of the test's own), rows fail on their own and keep
// their earlier files, messages come grouped in table order whatever -j is,
// table errors write nothing, and a run stopped by a signal leaves no
// temporary file.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "e2e_support.h"

using namespace vtest;

namespace {


// The cell as the text of a double-quoted attribute of an ISO-8859-1
// document, written otherwise than the program writes it: every markup
// character and every character outside printable Latin-1 as a decimal
// character reference.
std::string escape_cell(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        unsigned long code = c;
        std::size_t len = 1;
        if (c >= 0xF0) { code = c & 0x07; len = 4; }
        else if (c >= 0xE0) { code = c & 0x0F; len = 3; }
        else if (c >= 0xC0) { code = c & 0x1F; len = 2; }
        for (std::size_t k = 1; k < len; ++k) code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += len;
        if (code == '&' || code == '<' || code == '"' || code == '\'' || code < 0x20 || code > 0xFF)
            out += "&#" + std::to_string(code) + ";";
        else
            out.push_back(static_cast<char>(code));
    }
    return out;
}

// The template with the value attribute of the named parameter replaced.
std::string substitute(std::string doc, const std::string& param, const std::string& cell) {
    const std::size_t tag = doc.find("<" + param + " ");
    const std::size_t start = doc.find("value=\"", tag) + 7;
    const std::size_t end = doc.find('"', start);
    if (tag == std::string::npos || end == std::string::npos) throw std::runtime_error("no " + param);
    return doc.replace(start, end - start, escape_cell(cell));
}

// One field of a CSV row, quoted when it must be.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += "\"\"";
        else out.push_back(c);
    }
    return out + "\"";
}

struct Phone {
    std::vector<std::string> cells;  // by column, after "output"
    bool fails;
    // The batch's line after the generator's conversion message, naming the
    // column (empty: none).
    std::string column_line = "";
};

const std::vector<std::string> kColumns = {"MAC_ADDRESS", "DisplayName", "PROFILE_NAME", "SipUser", "Language"};

// Good rows (Latin-1 text, XML's special characters, commas, quotes, line
// ends and tabs, empty cells that keep the template's value) and failing
// rows (a value the schema refuses; a character outside ISO-8859-1; a
// character XML cannot carry).
const std::vector<Phone> kFleet = {
    {{"00:1a:e8:00:00:01", "Empfang", "B\xC3\xBCro K\xC3\xB6ln", "+4922100001", "de"}, false},
    {{"00:1a:e8:00:00:02", "M\xC3\xBCller, \"Chef\" & <Team>", "it's \xC3\xA9t\xC3\xA9", "4922100002", "fr"}, false},
    {{"00:1a:e8:00:00:03", "", "", "", ""}, false},
    {{"zz:1a:e8:00:00:04", "Lager", "", "4922100004", ""}, true},
    {{"00:1a:e8:00:00:05", "Tab\there\r\nand line", "a,b,,c", "", "en"}, false},
    {{"00:1a:e8:00:00:06", "Euro \xE2\x82\xAC", "", "", ""},
     true,
     "Column 'DisplayName': the character U+20AC (character 6 of the value) is not in ISO-8859-1, the only "
     "characters a profile can hold\n"},
    {{"00:1a:e8:00:00:07", "", "\xC3\xBF\xC2\xA0\xC2\xB5", "4922100007", "nl"}, false},
    {{"00:1a:e8:00:00:08", "bell \x07", "", "", ""}, true},
    {{"00:1a:e8:00:00:09", "", "", "1", ""}, true},
};

// The summary line of a run.
std::string summary(std::size_t made_new, std::size_t changed, std::size_t unchanged, std::size_t failed) {
    return "Profiles generated: " + std::to_string(made_new + changed + unchanged) +
           " (new: " + std::to_string(made_new) + ", changed: " + std::to_string(changed) +
           ", unchanged: " + std::to_string(unchanged) + "), rows failed: " + std::to_string(failed) + "\n";
}

std::string output_name(std::size_t i) {
    return "out/phone" + std::to_string(i) + ".bin";
}

}  // namespace

class BatchE2E : public E2ETest {
protected:
    void SetUp() override {
        write_fleet_ground("profile.xml");
        mkdir(path("single").c_str(), 0755);
        mkdir(path("single/out").c_str(), 0755);
        write("single/key", read("key"));
        write("single/profile.xsd", read("profile.xsd"));
    }

    std::string table(const std::vector<Phone>& fleet) const {
        std::string text = "output";
        for (const auto& column : kColumns) text += "," + column;
        text += "\r\n";
        for (std::size_t i = 0; i < fleet.size(); ++i) {
            text += output_name(i);
            for (const auto& cell : fleet[i].cells) text += "," + csv_field(cell);
            text += "\r\n";
        }
        return text;
    }

    // The usage, as printed when the command line is refused.
    std::string usage() const {
        return "Usage: " + GetParam().batch_path + " TemplateFile DeviceTable [options]; -h for the options\n";
    }

    // The whole usage, as -h prints it.
    std::string help() const {
        return "Usage: " + GetParam().batch_path +
               " TemplateFile DeviceTable [-s] [-noencrypt] [-novalidation] [-key path/keyfile] [-j N] [-newkey] "
               "[-oldkey path/keyfile] [-oldnoencrypt] [-wait] [-waitlimit SECONDS] [-lockdir DIR] [-sync] [-sep C] [-required NAMES] "
               "[-unique NAMES] [-ignore NAMES] [-secret NAMES] [-rewrite] [-dryrun] "
               "[-report path/file] [-reportcolumns NAMES] [-summary path/file] [-metrics path/file] [-slice K/N] "
               "[-verbose] [-output PATTERN] [-outputroot DIR] [-prune DIR] [-diff] [-templatecolumn NAME] "
               "[-templatedir DIR]\n"
               "   -s = silent operation\n"
               "   -noencrypt = write the binary profiles unencrypted\n"
               "   -novalidation = skip the schema check\n"
               "   -key = the key file (default: key in the current directory)\n"
               "   -j = the number of phones worked on at once (default: the CPUs this process may use)\n"
               "   -newkey = the fleet moves to the key: replace existing encrypted profiles under another key (needs "
               "VELMORA_KEY_CHECK_VALUE)\n"
               "   -oldkey = the key file of the key the fleet moves from: replace existing profiles that read under "
               "it\n"
               "   -oldnoencrypt = the fleet moves from unencrypted profiles to the key: replace those\n"
               "   -wait = wait for another batch that writes to the same directories, rather than stop (at most 10 "
               "minutes)\n"
               "   -waitlimit = how many seconds -wait waits at most, from 1 to 86400 (implies -wait)\n"
               "   -lockdir = the directory of the lock files (default: the user's own, see the manual)\n"
               "   -sync = make each profile durable (fsync) before it counts as made\n"
               "   -sep = the table's separator: ',' or ';' or tab (default: recognised from its header)\n"
               "   -required = columns that every row must fill (NAMES: one column, or several separated by "
               "commas)\n"
               "   -unique = columns in which no two rows may hold the same value\n"
               "   -ignore = columns that are read and checked but put into no profile\n"
               "   -secret = columns or template parameters whose values are never printed (shown as <secret NAME>)\n"
               "   -rewrite = write every profile, even where its file holds it already (default: those left "
               "untouched)\n"
               "   -dryrun = make and check every profile, write none, and say what writing them would change\n"
               "   -report = write one line per row (line, output, outcome, message) to this file, in the table's "
               "CSV dialect\n"
               "   -reportcolumns = columns whose cells each line of the report holds too (such as the MAC address)\n"
               "   -summary = write what the run did (status, counts, times) as one JSON object to this file, on every "
               "run\n"
               "   -metrics = write the same figures to this file in the text format of a metrics collector's text "
               "files\n"
               "   -slice = make only the K-th of N equal slices of the rows (all of them are read and checked)\n"
               "   -verbose = print every row's messages (default: only those of rows that failed or warned)\n"
               "   -output = make each phone's output path from its cells, in place of the output column: {COLUMN} is "
               "the cell, {MAC_ADDRESS:hex}, {MAC_ADDRESS:HEX} and {MAC_ADDRESS:colons} the MAC address, {{ and }} "
               "braces\n"
               "   -outputroot = the directory every output must lie beneath (default: the directory the -output "
               "pattern begins with, else the current directory; / lets the outputs go anywhere)\n"
               "   -prune = move the profiles in the output directories that no row makes (orphans) into this "
               "directory\n"
               "   -diff = print the parameters that change in each new or changed profile, old -> new\n"
               "   -templatecolumn = the column whose cells name each phone's template (default: template, unless the "
               "template has a parameter of that name); an empty cell takes TemplateFile\n"
               "   -templatedir = the directory the templates of the template column lie beneath, which only root and "
               "the user may change (default: the directory of TemplateFile)\n";
    }

    // The fleet's table as a spreadsheet may export it: cells separated by
    // sep (quoted where they hold it, a double quote or a line end), with
    // a blank row (only separators) before the header and after every row
    // when blank_rows, and header cells added at the end (spreadsheet
    // artefacts: empty names) with their cells.
    std::string export_table(const std::vector<Phone>& fleet, const std::string& sep, bool blank_rows,
                             const std::vector<std::string>& extra_header = {},
                             const std::vector<std::string>& extra_cells = {}) const {
        auto field = [&sep](const std::string& text) {
            if (text.find_first_of(sep + "\"\r\n") == std::string::npos) return text;
            std::string out = "\"";
            for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
            return out + "\"";
        };
        std::string blank;
        for (std::size_t c = 0; c < kColumns.size() + extra_header.size(); ++c) blank += sep;
        blank += "\r\n";
        std::string text = blank_rows ? blank : "";
        text += "output";
        for (const auto& column : kColumns) text += sep + column;
        for (const auto& name : extra_header) text += sep + name;
        text += "\r\n";
        for (std::size_t i = 0; i < fleet.size(); ++i) {
            text += output_name(i);
            for (const auto& cell : fleet[i].cells) text += sep + field(cell);
            for (const auto& cell : extra_cells) text += sep + field(cell);
            text += "\r\n";
            if (blank_rows) text += blank;
        }
        return text;
    }

    // The fleet's profiles as files hold them now (or "(none)"), each
    // removed.
    std::vector<std::string> take_profiles(std::size_t count) const {
        std::vector<std::string> content;
        for (std::size_t i = 0; i < count; ++i) {
            content.push_back(file_exists(path(output_name(i))) ? read(output_name(i)) : "(none)");
            unlink(path(output_name(i)).c_str());
        }
        return content;
    }

    // The batch (without encryption) as a user who is not root: root writes
    // anywhere, so as root it runs as nobody (setpriv), in the given groups.
    // Empty *skip when it ran; otherwise why it could not.
    RunResult batch_unprivileged(const std::vector<std::string>& args, std::string* skip,
                                 const std::string& groups = "--clear-groups") const {
        skip->clear();
        if (geteuid() != 0) return batch(args);
        chmod(dir.path().c_str(), 0755);
        return batch_as_nobody(args, skip, groups);
    }

    // The generator on phone i's substituted document, written in single/
    // under the template's name, so that every message names the same file.
    RunResult single_run(const std::vector<Phone>& fleet, std::size_t i, std::vector<std::string> options) const {
        std::string doc = read("profile.xml");
        for (std::size_t c = 0; c < kColumns.size(); ++c)
            if (!fleet[i].cells[c].empty()) doc = substitute(doc, kColumns[c], fleet[i].cells[c]);
        write("single/profile.xml", doc);
        std::vector<std::string> args = {"profile.xml", output_name(i)};
        args.insert(args.end(), options.begin(), options.end());
        RunOptions run_options;
        run_options.cwd = path("single");
        return gen_with_password(args, run_options);
    }
};

// Every profile, every message and the exit status, against single runs:
// with -verbose every row's messages; by default those of the rows that
// failed or printed on standard error; a row that failed prints only on
// standard error.
TEST_P(BatchE2E, FleetMatchesSingleRunsOfTheGenerator) {
    const std::vector<std::vector<std::string>> option_sets = {
        {"-verbose"}, {}, {"-novalidation", "-noencrypt", "-s", "-verbose"}, {"-novalidation", "-noencrypt", "-s"}};
    for (const auto& options : option_sets) {
        const bool verbose = std::find(options.begin(), options.end(), "-verbose") != options.end();
        const bool silent = std::find(options.begin(), options.end(), "-s") != options.end();
        const bool validated = !silent;
        SCOPED_TRACE(std::string(validated ? "default options" : "-novalidation -noencrypt -s") +
                     (verbose ? " -verbose" : ""));
        write("phones.csv", table(kFleet));
        // The earlier files are profiles of the fleet (of another display
        // name than any row's), which every row that is made replaces.
        write("earlier.xml", substitute(read("profile.xml"), "DisplayName", "earlier profile"));
        const bool plain = std::find(options.begin(), options.end(), "-noencrypt") != options.end();
        const RunResult earlier_run = plain ? gen({"earlier.xml", "earlier.bin", "-s", "-noencrypt"})
                                            : gen_with_password({"earlier.xml", "earlier.bin", "-s"});
        ASSERT_EQ(earlier_run.exit_status, 0) << earlier_run.describe();
        const std::string earlier = read("earlier.bin");
        for (std::size_t i = 0; i < kFleet.size(); ++i) write(output_name(i), earlier);

        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult r = batch_with_password(args);

        std::vector<std::string> single_options;
        for (const std::string& option : options)
            if (option != "-verbose") single_options.push_back(option);
        std::string expected_out, expected_err;
        std::size_t made = 0, failed = 0;
        long line = 2;  // where the row starts in the table: cells may hold line ends
        for (std::size_t i = 0; i < kFleet.size(); ++i) {
            SCOPED_TRACE("phone " + std::to_string(i));
            const RunResult single = single_run(kFleet, i, single_options);
            ASSERT_TRUE(single.exit_status == 0 || single.exit_status == 1) << single.describe();
            // Without validation only the conversion and the parser refuse.
            if (validated) {
                EXPECT_EQ(single.exit_status, kFleet[i].fails ? 1 : 0) << single.describe();
            }
            const bool fails = single.exit_status == 1;
            const std::string header =
                "Table line " + std::to_string(line) + ", output file '" + output_name(i) + "':\n";
            for (const auto& cell : kFleet[i].cells) line += std::count(cell.begin(), cell.end(), '\n');
            ++line;
            std::string single_out = single.out;
            if (!silent) {
                ASSERT_EQ(single_out.compare(0, banner(GetParam()).size(), banner(GetParam())), 0);
                single_out.erase(0, banner(GetParam()).size());
            }
            if (verbose || fails || !single.err.empty()) {
                // A failed row prints on standard error only.
                if (!single_out.empty() && !fails) expected_out += header + single_out;
                if (!single.err.empty()) expected_err += header + single.err + kFleet[i].column_line;
            }
            if (fails) {
                ++failed;
                EXPECT_EQ(read(output_name(i)), earlier) << "a failed row keeps its earlier file";
            } else {
                ++made;
                EXPECT_EQ(read(output_name(i)), read("single/" + output_name(i)));
            }
        }
        // With -s only a run in which rows failed ends with the summary.
        if (!silent || failed > 0) {
            (failed == 0 ? expected_out : expected_err) += summary(0, made, 0, failed);
        }
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, expected_out);
        EXPECT_EQ(r.err, expected_err);
        std::vector<std::string> expected_files;
        for (std::size_t i = 0; i < kFleet.size(); ++i) expected_files.push_back(output_name(i).substr(4));
        std::sort(expected_files.begin(), expected_files.end());
        EXPECT_EQ(list_dir(path("out")), expected_files) << "no temporary file remains";
    }
}

TEST_P(BatchE2E, SuccessfulFleetSaysSoOnStandardOutput) {
    const std::vector<Phone> fleet = {kFleet[0], kFleet[1], kFleet[2]};
    write("phones.csv", table(fleet));
    const RunResult r = batch_with_password({"profile.xml", "phones.csv", "-S"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const RunResult loud = batch_with_password({"profile.xml", "phones.csv", "-j", "2"});
    EXPECT_EQ(loud.exit_status, 0) << loud.describe();
    EXPECT_EQ(loud.err, "") << "no progress line when standard error is not a terminal";
    EXPECT_EQ(loud.out, summary(0, 0, 3, 0)) << "by default a row that made its profile prints nothing";
}

// The order of everything printed is the table's, whatever -j is; and the
// rows made from the template's tree (a worker sets each row's values in its
// copy in turn, restoring the template's for empty cells) are the rows made
// by parsing each substituted text.
TEST_P(BatchE2E, JobsDoNotChangeFilesOrOutput) {
    std::vector<Phone> fleet;
    for (int round = 0; round < 4; ++round)
        for (std::size_t i = 0; i < kFleet.size(); ++i) {
            Phone phone = kFleet[i];
            if (!phone.cells[0].empty()) phone.cells[0].replace(12, 2, std::to_string(10 + round));
            fleet.push_back(phone);
        }
    write("phones.csv", table(fleet));
    std::vector<RunResult> results;
    std::vector<std::vector<std::string>> files;
    for (const char* jobs : {"1", "4", "parse"}) {
        RunOptions options;
        if (std::string(jobs) == "parse") options.env.emplace_back("VELMORA_BATCH_ROWS", "parse");
        const RunResult r = batch_with_password({"profile.xml", "phones.csv", "-j", jobs[0] == 'p' ? "3" : jobs}, options);
        results.push_back(r);
        std::vector<std::string> content;
        for (std::size_t i = 0; i < fleet.size(); ++i)
            content.push_back(file_exists(path(output_name(i))) ? read(output_name(i)) : "(none)");
        files.push_back(content);
        for (std::size_t i = 0; i < fleet.size(); ++i) unlink(path(output_name(i)).c_str());
    }
    for (std::size_t k = 0; k < results.size(); ++k) {
        SCOPED_TRACE(k == 0 ? "-j 1" : k == 1 ? "-j 4" : "parsed rows");
        EXPECT_EQ(results[k].exit_status, 1);
        EXPECT_EQ(results[k].out, results[0].out);
        EXPECT_EQ(results[k].err, results[0].err);
        EXPECT_EQ(files[k], files[0]);
    }
}

// Templates whose rows cannot simply be the template's tree with other
// values: a document type declaration that normalises a value, and values
// of type ID, which the validation records in the tree. Each row's profile
// and messages are the generator's on the substituted document.
TEST_P(BatchE2E, UnusualTemplatesMatchSingleRuns) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
    const std::string frame =
        "<ProviderFrame xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:noNamespaceSchemaLocation=\"t.xsd\">\n<Provider>\n";
    auto schema = [](const std::string& type) {
        std::string params;
        for (const char* name : {"A", "B", "C"})
            params += std::string("<xs:element name=\"") + name +
                      "\"><xs:complexType><xs:attribute name=\"class\" type=\"xs:string\"/>"
                      "<xs:attribute name=\"value\" type=\"" + type + "\"/></xs:complexType></xs:element>";
        return "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"ProviderFrame\">"
               "<xs:complexType><xs:sequence><xs:element name=\"Provider\"><xs:complexType><xs:sequence>" +
               params + "</xs:sequence></xs:complexType></xs:element></xs:sequence></xs:complexType></xs:element>"
                        "</xs:schema>";
    };
    const std::string params =
        "<A class=\"string\" value=\"a1\"/>\n<B class=\"string\" value=\"b1\"/>\n"
        "<C class=\"string\" value=\"c1\"/>\n</Provider>\n</ProviderFrame>\n";
    struct Case {
        const char* name;
        std::string templ, xsd;
        std::vector<std::vector<std::string>> rows;  // cells of A, B, C
    };
    const std::vector<Case> cases = {
        {"document type declaration", head + "<!DOCTYPE ProviderFrame [<!ATTLIST B value NMTOKENS #IMPLIED>]>\n" + frame + params,
         schema("xs:string"),
         {{"x", "  two   words ", "y"}, {"", "", ""}, {"p q", " r ", "s"}}},
        {"values of type ID", head + frame + params, schema("xs:ID"),
         {{"x", "y", "z"}, {"x", "x", ""}, {"y", "x", "z"}, {"", "", "a1"}, {"z", "z", "z"}, {"x", "y", "z"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("t.xml", c.templ);
        write("t.xsd", c.xsd);
        write("single/t.xsd", c.xsd);
        std::string text = "output,A,B,C\n", expected_err;
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            text += output_name(i) + "," + c.rows[i][0] + "," + c.rows[i][1] + "," + c.rows[i][2] + "\n";
        write("t.csv", text);
        const RunResult r = batch_with_password({"t.xml", "t.csv", "-s", "-j", "1"});
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            SCOPED_TRACE("row " + std::to_string(i));
            std::string doc = c.templ;
            for (std::size_t k = 0; k < 3; ++k)
                if (!c.rows[i][k].empty()) doc = substitute(doc, std::string(1, static_cast<char>('A' + k)), c.rows[i][k]);
            write("single/t.xml", doc);
            RunOptions in_single;
            in_single.cwd = path("single");
            const RunResult single = gen_with_password({"t.xml", output_name(i), "-s"}, in_single);
            EXPECT_EQ(single.out, "");
            if (!single.err.empty())
                expected_err += "Table line " + std::to_string(i + 2) + ", output file '" + output_name(i) + "':\n" + single.err;
            if (single.exit_status == 0)
                EXPECT_EQ(read(output_name(i)), read("single/" + output_name(i)));
            else
                EXPECT_FALSE(file_exists(path(output_name(i))));
            unlink(path(output_name(i)).c_str());
        }
        EXPECT_EQ(r.err.substr(0, r.err.rfind("Profiles generated")), expected_err);
    }
}

// A value the conversion refuses (a character outside ISO-8859-1, more than
// 999 characters) fails its row with the generator's message, followed by a
// line that names the column: the first in the template's order whose cell
// the conversion meets, whatever the table's order of columns. A value the
// template keeps or holds itself is no column's, and gets no such line.
TEST_P(BatchE2E, ConversionFailuresNameTheColumn) {
    const std::string schema =
        "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"ProviderFrame\">"
        "<xs:complexType><xs:sequence><xs:element name=\"Provider\"><xs:complexType><xs:sequence>"
        "<xs:any processContents=\"skip\" maxOccurs=\"unbounded\"/></xs:sequence></xs:complexType></xs:element>"
        "</xs:sequence></xs:complexType></xs:element></xs:schema>";
    write("t.xsd", schema);
    const std::string root = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\"t.xsd\"";
    const std::string kChar = "Conversion failed: could not find given UTF-8 character\n";
    const std::string kLength = "Conversion failed: Output buffer too small for converted string\n";
    const std::string euro = "\xE2\x82\xAC", omega = "\xCE\xA9", e_acute = "\xC3\xA9";
    auto not_latin1 = [](const std::string& column, const std::string& code, int position) {
        return "Column '" + column + "': the character U+" + code + " (character " + std::to_string(position) +
               " of the value) is not in ISO-8859-1, the only characters a profile can hold\n";
    };
    auto too_long = [](const std::string& column, int chars) {
        return "Column '" + column + "': the value has " + std::to_string(chars) +
               " characters; at most 999 fit in a profile\n";
    };
    struct Row {
        std::vector<std::string> cells;  // in the table's order of columns
        std::string err;                 // after the row's header; empty: made
    };
    struct Case {
        const char* name;
        std::string provider;  // the template's parameters
        std::string header;    // the table's columns after output
        std::vector<Row> rows;
    };
    const std::vector<Case> cases = {
        {"cells",
         "<A class=\"string\" value=\"a\"/>\n<B class=\"symb_item\" ID=\"b\" value=\"b\"/>\n"
         "<C class=\"string\" value=\"c\"/>",
         "C,B,A",
         {
             {{"Preis 5 " + euro, "", ""}, kChar + not_latin1("C", "20AC", 9)},
             {{"", std::string(1000, 'x'), ""}, kLength + too_long("B", 1000)},
             {{"fine", "", ""}, ""},
             // Both refused: the template's first of them is met first.
             {{euro, "", omega}, kChar + not_latin1("A", "03A9", 1)},
             {{std::string(1000, 'y'), "x" + euro, ""}, kChar + not_latin1("B", "20AC", 2)},
             // Beyond 999 characters a character is not looked at: too long.
             {{"", "", std::string(999, 'a') + euro + e_acute}, kLength + too_long("A", 1001)},
             {{"", "", std::string(999, 'a') + "\xF0\x9F\x98\x80"}, kLength + too_long("A", 1000)},
             {{"", "", "\xF0\x9F\x98\x80"}, kChar + not_latin1("A", "1F600", 1)},
             {{e_acute + e_acute, "", ""}, ""},
         }},
        // The template's own value of T, before the column C, fails every
        // row; where C's cell keeps the template's refused value, no cell
        // explains it.
        {"template values",
         "<T class=\"string\" value=\"&#x20AC;\"/>\n<C class=\"string\" value=\"c\"/>", "C",
         {{{euro}, kChar}, {{"fine"}, kChar}}},
        // An ID before its value, and an array's elements, are no cells.
        {"ID", "<S class=\"symb_item\" ID=\"&#x20AC;\" value=\"s\"/>", "S", {{{euro}, kChar}}},
        {"array element",
         "<R class=\"array\"><ARRAYELEMENT class=\"string\" value=\"&#x3A9;\"/></R>\n<C class=\"string\" value=\"c\"/>",
         "C", {{{euro}, kChar}}},
        {"kept value", "<A class=\"string\" value=\"&#x20AC;\"/>\n<C class=\"string\" value=\"c\"/>", "C,A",
         {{{euro, ""}, kChar}, {{euro, "a"}, kChar + not_latin1("C", "20AC", 1)}, {{"c", "a"}, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("t.xml", profile_doc(c.provider, root));
        std::string text = "output," + c.header + "\n";
        std::string expected_err;
        std::size_t made = 0;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            text += output_name(i);
            for (const auto& cell : c.rows[i].cells) text += "," + csv_field(cell);
            text += "\n";
            if (c.rows[i].err.empty())
                ++made;
            else
                expected_err += "Table line " + std::to_string(i + 2) + ", output file '" + output_name(i) +
                                "':\n" + c.rows[i].err;
        }
        write("t.csv", text);
        expected_err += summary(made, 0, 0, c.rows.size() - made);
        // Rows made from the template's tree and rows parsed alike.
        for (const bool parse : {false, true}) {
            SCOPED_TRACE(parse ? "parsed rows" : "rows from the tree");
            RunOptions options;
            if (parse) options.env.emplace_back("VELMORA_BATCH_ROWS", "parse");
            const RunResult r = batch({"t.xml", "t.csv", "-s", "-noencrypt", "-j", "2"}, options);
            EXPECT_EQ(r.exit_status, made == c.rows.size() ? 0 : 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, expected_err);
            for (std::size_t i = 0; i < c.rows.size(); ++i) {
                EXPECT_EQ(file_exists(path(output_name(i))), c.rows[i].err.empty()) << output_name(i);
                unlink(path(output_name(i)).c_str());
            }
        }
    }
}

// The exit status tells what happened: 0 every row made its profile, 1 some
// rows failed (the others were made), 2 the run was refused before anything
// was written (the stop signals: StoppedBySignalLeavesNoTemporaryFile).
TEST_P(BatchE2E, ExitStatusTellsWhatHappened) {
    write("notwellformed.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame>\n");
    write("noschema.xml", profile_doc("<SipUser class=\"string\" value=\"1\"/>",
                                      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                      "xsi:noNamespaceSchemaLocation=\"missing.xsd\""));
    write("good.csv", "output,SipUser\nout/a.bin,4922100001\nout/b.bin,4922100002\n");
    write("one-fails.csv", "output,SipUser\nout/a.bin,4922100001\nout/b.bin,1\n");
    write("malformed.csv", "output,SipUser\nout/a.bin\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::size_t made;  // profiles in out/ afterwards
    } cases[] = {
        {"every row made", {"profile.xml", "good.csv", "-s"}, 0, 2},
        {"a row failed", {"profile.xml", "one-fails.csv", "-s"}, 1, 1},
        {"usage", {"profile.xml"}, kBatchRefusedStatus, 0},
        {"unknown option", {"profile.xml", "good.csv", "-keyfile", "key"}, kBatchRefusedStatus, 0},
        {"table missing", {"profile.xml", "missing.csv"}, kBatchRefusedStatus, 0},
        {"table malformed", {"profile.xml", "malformed.csv"}, kBatchRefusedStatus, 0},
        {"template not well-formed", {"notwellformed.xml", "good.csv"}, kBatchRefusedStatus, 0},
        {"schema missing", {"noschema.xml", "good.csv"}, kBatchRefusedStatus, 0},
        {"key file missing", {"profile.xml", "good.csv", "-key", "nokey"}, kBatchRefusedStatus, 0},
        {"help", {"--help"}, 0, 0},
        {"version", {"--version"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = batch_with_password(c.args);
        EXPECT_EQ(r.exit_status, c.status) << r.describe();
        EXPECT_EQ(list_dir(path("out")).size(), c.made);
        for (const std::string& name : list_dir(path("out"))) unlink(path("out/" + name).c_str());
    }
}

// Refused before anything is written: exit status 2, one line, no file
// touched.
TEST_P(BatchE2E, RefusalsWriteNothing) {
    write("template-array.xml", read("profile.xml"));
    write("notwellformed.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame>\n");
    write("wrongroot.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Frame/>\n");
    write("utf8.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ProviderFrame><Provider/></ProviderFrame>\n");
    write("twice.xml", profile_doc("<A class=\"string\" value=\"1\"/><A class=\"string\" value=\"2\"/>"
                                   "<N class=\"string\"/>"));
    write("out/existing.bin", "earlier");
    ASSERT_EQ(symlink("profile.xml", path("template-link").c_str()), 0);
    struct Case {
        std::string name;
        std::string templ;
        std::string table;
        std::vector<std::string> options;
        std::string err;
    };
    const std::string t = "Device table 'phones.csv', ";
    const std::string long_name(256, 'n');
    std::string long_path = "out";
    while (long_path.size() < 4096 - 6) long_path += "/d";
    long_path += std::string(4096 - long_path.size() - 4, 'x') + ".bin";
    const std::vector<Case> cases = {
        {"no output column", "profile.xml", "MAC_ADDRESS\n00:1a:e8:00:00:01\n", {},
         t + "line 1: no column 'output' names the profile file of each phone\n"},
        {"unknown column", "profile.xml", "output,Nonsense\nout/a.bin,1\n", {},
         t + "line 1: the column 'Nonsense' names no parameter of the template 'profile.xml' (-ignore Nonsense "
             "keeps it out of the profiles)\n"},
        {"column twice", "profile.xml", "output,SipUser,SipUser\nout/a.bin,1,2\n", {},
         t + "line 1: the column 'SipUser' occurs more than once\n"},
        {"parameter twice", "twice.xml", "output,A\nout/a.bin,1\n", {"-novalidation"},
         t + "line 1: the column 'A' names a parameter that occurs 2 times in the template 'twice.xml'\n"},
        {"array parameter", "profile.xml", "output,Codecs\nout/a.bin,G711\n", {},
         t + "line 1: the column 'Codecs' names an array parameter, which has no value of its own to replace\n"},
        {"no value attribute", "twice.xml", "output,N\nout/a.bin,1\n", {"-novalidation"},
         t + "line 1: the parameter 'N' has no value attribute written in the template 'twice.xml' to replace\n"},
        {"same output twice", "profile.xml", "output\nout/a.bin\nout/b.bin\nout/../out/a.bin\n", {},
         t + "line 4: the output 'out/../out/a.bin' is the same file as on line 2\n"},
        {"empty output", "profile.xml", "output\nout/a.bin\n\"\"\n", {}, t + "line 3: the output path is empty\n"},
        {"C1 control in an output", "profile.xml", "output\nout/a\xC2\x9B" "2J.bin\n", {},
         t + "line 2: the output path holds a control character\n"},
        {"escape sequence in a column name", "profile.xml", "output,\x1B[2JSip\xC2\x9BUser\nout/a.bin,1\n", {},
         t + "line 1: the column '\\x1b[2JSip\\xc2\\x9bUser' names no parameter of the template 'profile.xml' "
             "(-ignore '\\x1b[2JSip\\xc2\\x9bUser' keeps it out of the profiles)\n"},
        {"unterminated quote", "profile.xml", "output,SipUser\nout/a.bin,1\nout/b.bin,\"2\n", {},
         t + "line 3: a field that starts with a double quote has no closing one\n"},
        {"fields missing", "profile.xml", "output,SipUser\nout/a.bin,1\nout/b.bin\n", {},
         t + "line 3: 1 fields where the header on line 1 has 2\n"},
        {"output is the template", "profile.xml", "output\nout/a.bin\nprofile.xml\n", {},
         t + "line 3: the output 'profile.xml' is the template, which is not overwritten\n"},
        {"output is the table", "profile.xml", "output\n./phones.csv\n", {},
         t + "line 2: the output './phones.csv' is the device table, which is not overwritten\n"},
        {"output is the key file", "profile.xml", "output\nkey\n", {},
         t + "line 2: the output 'key' is the key file, which is not overwritten\n"},
        {"output is a directory", "profile.xml", "output\nout/a.bin\nout\n", {},
         t + "line 3: the output 'out' is not a regular file\n"},
        {"output is a device", "profile.xml", "output\n/dev/null\n", {"-outputroot", "/"},
         t + "line 2: the output '/dev/null' is not a regular file\n"},
        // The same refusals where a row before names the same directory,
        // which the check then does not walk again.
        {"output is the template, beside a row's", "profile.xml", "output\nt.bin\nprofile.xml\n", {},
         t + "line 3: the output 'profile.xml' is the template, which is not overwritten\n"},
        {"output is a directory, beside a row's", "profile.xml", "output\nt.bin\nout\n", {},
         t + "line 3: the output 'out' is not a regular file\n"},
        {"output is a link to the template, beside a row's", "profile.xml", "output\nt.bin\ntemplate-link\n", {},
         t + "line 3: the output 'template-link' is the template, which is not overwritten\n"},
        {"same output twice, in one directory", "profile.xml", "output\nout/a.bin\nout/a.bin\n", {},
         t + "line 3: the output 'out/a.bin' is the same file as on line 2\n"},
        {"output is a link to the template", "profile.xml", "output\nout/a.bin\ntemplate-link\n", {},
         t + "line 3: the output 'template-link' is the template, which is not overwritten\n"},
        {"missing template", "missing.xml", "output\nout/a.bin\n", {}, "Couldn't open file 'missing.xml'\n"},
        {"endless template", "/dev/zero", "output\nout/a.bin\n", {},
         "Template '/dev/zero' is larger than 256 MiB, far beyond any profile document: it is not read\n"},
        {"template not well-formed", "notwellformed.xml", "output\nout/a.bin\n", {}, ""},
        {"template root", "wrongroot.xml", "output\nout/a.bin\n", {},
         "XML document of the wrong type, root node is not 'ProviderFrame'!\n"},
        {"template encoding", "utf8.xml", "output\nout/a.bin\n", {"-novalidation"},
         "Error: This program only processes XML documents with encoding='ISO-8859-1'\n"
         "(a template saved as UTF-8: iconv -f UTF-8 -t ISO-8859-1 utf8.xml > utf8-latin1.xml && sed -i "
         "'1s/encoding=.UTF-8./encoding=\"ISO-8859-1\"/I' utf8-latin1.xml makes an ISO-8859-1 copy)\n"},
        {"key file missing", "profile.xml", "output\nout/a.bin\n", {"-key", "nokey"}, "Couldn't open key file 'nokey'\n"},
        {"bad -j", "profile.xml", "output\nout/a.bin\n", {"-j", "0"},
         "-j takes the number of phones worked on at once, from 1 to 1024; not '0'\n" + usage()},
        {"missing directory", "profile.xml", "output\nout/a.bin\nnope/b.bin\n", {},
         t + "line 3: the output directory 'nope' of 'nope/b.bin' cannot be written: No such file or directory "
             "(mkdir -p nope makes it)\n"},
        {"directory is a file", "profile.xml", "output\nout/a.bin\nout/existing.bin/b.bin\n", {},
         t + "line 3: the output directory 'out/existing.bin' of 'out/existing.bin/b.bin' cannot be written: "
             "Not a directory\n"},
        // Names longer than the file system takes, and paths longer than a
        // path may be, are refused before anything is written, not failed
        // when their row is made; so is one beside ordinary rows.
        {"name too long", "profile.xml", "output\nout/" + long_name + "\n", {},
         t + "line 2: the output 'out/" + long_name + "' ends in a name of 256 bytes, longer than the 255 that its "
             "directory 'out' takes\n"},
        {"name too long, beside rows", "profile.xml", "output\nout/a.bin\nout/" + long_name + "\nout/b.bin\n", {},
         t + "line 3: the output 'out/" + long_name + "' ends in a name of 256 bytes, longer than the 255 that its "
             "directory 'out' takes\n"},
        {"path too long", "profile.xml", "output\nout/a.bin\n" + long_path + "\n", {},
         t + "line 3: the output path is 4096 bytes long, longer than a path may be (4095 bytes)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("phones.csv", c.table);
        std::vector<std::string> args = {c.templ, "phones.csv"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
        EXPECT_EQ(r.out, "");
        if (c.err.empty()) {
            EXPECT_NE(r.err.find("\nXML document not parsed successfully\n"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{"existing.bin"});
        EXPECT_EQ(read("out/existing.bin"), "earlier");
    }

    // The password file, and a password that is not set.
    write_secret("password", std::string(kPasswordHex) + "\n");
    write("phones.csv", "output\nout/a.bin\npassword\n");
    RunOptions options;
    options.env = {{"VELMORA_KEYFILE_PASSWORD_FILE", path("password")}};
    RunResult r = batch({"profile.xml", "phones.csv"}, options);
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
    EXPECT_EQ(r.err, t + "line 3: the output 'password' is the key-file password file, which is not overwritten\n");
    // Neither is ever read as a template or a table, whose bytes would
    // reach the messages.
    write("phones.csv", "output\nout/a.bin\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"key", "phones.csv"}, {"profile.xml", "key"}, {"password", "phones.csv"}, {"profile.xml", "password"}}) {
        r = batch(args, options);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Refused to load '" + args[args[0] == "profile.xml" ? 1 : 0] +
                             "': the key file and the key-file password file are not read\n");
    }
    r = batch({"profile.xml", "phones.csv"});
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Fatal Error: Could not load the secret key\n");
    EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{"existing.bin"});
}

// The command line names places, and the table only names things beneath
// them: an output outside the output root (an absolute path elsewhere, a
// ".." that climbs out, a link that leads out) refuses the run before
// anything is written, in a dry run too, each such row named on its line.
// Seen from cfg/, beside a directory only root may enter that holds a file
// only root may read.
TEST_P(BatchE2E, OutputsOutsideTheOutputRootAreRefused) {
    for (const char* d : {"cfg", "cfg/out", "www"}) ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0) << d;
    write("cfg/profile.xml", read("profile.xml"));
    write("cfg/profile.xsd", read("profile.xsd"));
    ASSERT_EQ(mkdir(path("secret").c_str(), 0700), 0);
    write("secret/keep", "kept");
    ASSERT_EQ(chmod(path("secret/keep").c_str(), 0600), 0);
    char real_dir[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real_dir), nullptr);
    const std::string real = real_dir;
    // The operator's own links (root's, one name each): allowed by the link
    // rule, but leading out of the root.
    ASSERT_EQ(symlink(path("secret").c_str(), path("cfg/out/abs").c_str()), 0);
    ASSERT_EQ(symlink("../../secret", path("cfg/out/up").c_str()), 0);
    ASSERT_EQ(symlink("../../secret/keep", path("cfg/out/keep.bin").c_str()), 0);
    ASSERT_EQ(symlink(path("secret/zz").c_str(), path("cfg/out/dangling.bin").c_str()), 0);
    // A link whose own name, which no cell holds, has a line end.
    ASSERT_EQ(symlink("nl\ndir", path("cfg/out/hop").c_str()), 0);
    ASSERT_EQ(symlink("../../secret", path("cfg/out/nl\ndir").c_str()), 0);
    struct Case {
        std::string name;
        std::string outputs;  // the output cells, one per line
        std::vector<std::string> options;
        std::string err;
    };
    const std::string t = "Device table 'phones.csv', ";
    const auto outside = [&](int line, const std::string& output, const std::string& root = ".") {
        return t + "line " + std::to_string(line) + ": the output '" + output + "' lies outside the output root '" +
               root + "' (-outputroot)\n";
    };
    const auto leads_out = [&](int line, const std::string& output, const std::string& link) {
        return t + "line " + std::to_string(line) + ": the output '" + output + "' is refused: '" + link +
               "' is a symbolic link that leads out of the output root '.'\n";
    };
    const std::vector<Case> cases = {
        {"absolute, elsewhere", real + "/secret/nologin\n", {}, outside(2, real + "/secret/nologin")},
        {"absolute, an existing file", real + "/secret/keep\n", {}, outside(2, real + "/secret/keep")},
        {"climbs out", "../secret/environment\n", {}, outside(2, "../secret/environment")},
        {"climbs far out", "../../../../../../../../../.." + real + "/secret/x\n", {},
         outside(2, "../../../../../../../../../.." + real + "/secret/x")},
        {"climbs out on the way", "out/../../secret/x\n", {}, outside(2, "out/../../secret/x")},
        {"the root's parent", "..\n", {}, outside(2, "..")},
        {"a directory beside the root's name", real + "/cfgx/a.bin\n", {}, outside(2, real + "/cfgx/a.bin")},
        {"a link to an absolute path", "out/abs/cron\n", {}, leads_out(2, "out/abs/cron", "out/abs")},
        {"a link that climbs out", "out/up/preload\n", {}, leads_out(2, "out/up/preload", "out/up")},
        {"the output a link that leads out", "out/keep.bin\n", {}, leads_out(2, "out/keep.bin", "out/keep.bin")},
        {"a link to nothing outside", "out/dangling.bin\n", {},
         leads_out(2, "out/dangling.bin", "out/dangling.bin")},
        {"a link named with a line end", "out/hop/f\n", {}, leads_out(2, "out/hop/f", "out/nl\\x0adir")},
        {"every row named, in table order", "out/a.bin\n/etc/nologin\nout/b.bin\n../secret/x\nout/up/y\n", {},
         outside(3, "/etc/nologin") + outside(5, "../secret/x") + leads_out(6, "out/up/y", "out/up")},
        {"another root", "out/a.bin\n../www/b.bin\n", {"-outputroot", "../www"}, outside(2, "out/a.bin", "../www")},
        {"another root, absolute", real + "/cfg/out/a.bin\n", {"-outputroot", "out/abs"},
         t + "line 2: the output '" + real + "/cfg/out/a.bin' lies outside the output root 'out/abs' (-outputroot)\n"},
        {"a root that is not there", "out/a.bin\n", {"-outputroot", "nowhere"},
         "-outputroot 'nowhere': the directory cannot be opened: No such file or directory\n"},
        {"a root that is a file", "out/a.bin\n", {"-outputroot", "../secret/keep"},
         "-outputroot '../secret/keep': the directory cannot be opened: Not a directory\n"},
    };
    RunOptions in_cfg;
    in_cfg.cwd = path("cfg");
    for (const Case& c : cases) {
        for (const bool dry : {false, true}) {
            SCOPED_TRACE(c.name + (dry ? ", -dryrun" : ""));
            write("cfg/phones.csv", "output\n" + c.outputs);
            std::vector<std::string> args = {"profile.xml", "phones.csv", "-key", "../key"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            if (dry) args.push_back("-dryrun");
            const RunResult r = batch_with_password(args, in_cfg);
            EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(list_dir(path("secret")), std::vector<std::string>{"keep"});
            EXPECT_EQ(read("secret/keep"), "kept");
            struct stat st {};
            ASSERT_EQ(stat(path("secret/keep").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(list_dir(path("cfg/out")),
                      (std::vector<std::string>{"abs", "dangling.bin", "hop", "keep.bin", "nl\ndir", "up"}));
            EXPECT_EQ(list_dir(path("www")), std::vector<std::string>{});
            EXPECT_EQ(list_dir(path("cfg")),
                      (std::vector<std::string>{"out", "phones.csv", "profile.xml", "profile.xsd"}));
        }
    }
}

// What lies beneath the output root is made as before: a relative path, an
// absolute one that begins with the root as given or with its real path, a
// ".." that comes back beneath it, a link that stays beneath it, a root
// reached through a link the link rule follows; "-outputroot /" lets the
// outputs go anywhere the link rule lets them, as before there was a root.
TEST_P(BatchE2E, OutputsBeneathTheOutputRootAreMade) {
    for (const char* d : {"cfg", "cfg/out", "www", "elsewhere"}) ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0) << d;
    write("cfg/profile.xml", read("profile.xml"));
    write("cfg/profile.xsd", read("profile.xsd"));
    char real_dir[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real_dir), nullptr);
    const std::string real = real_dir;
    ASSERT_EQ(symlink("../out", path("cfg/out/back").c_str()), 0);
    ASSERT_EQ(symlink("../www", path("cfg/web").c_str()), 0);
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("cfg/out/abs").c_str()), 0);
    struct Case {
        std::string name;
        std::string output;
        std::vector<std::string> options;
        std::string made;  // the file made, from the test's directory
    };
    const std::vector<Case> cases = {
        {"relative", "out/a.bin", {}, "cfg/out/a.bin"},
        {"a name alone", "b.bin", {}, "cfg/b.bin"},
        {"with '.' and empty parts", "./out//c.bin", {}, "cfg/out/c.bin"},
        {"absolute, beneath", real + "/cfg/out/d.bin", {}, "cfg/out/d.bin"},
        {"a '..' that comes back", "out/../out/e.bin", {}, "cfg/out/e.bin"},
        {"a leading '..' that comes back", "../cfg/out/f.bin", {}, "cfg/out/f.bin"},
        {"a link that stays beneath", "out/back/g.bin", {}, "cfg/out/g.bin"},
        {"another root", "../www/h.bin", {"-outputroot", "../www"}, "www/h.bin"},
        {"another root, absolute", real + "/www/i.bin", {"-outputroot", real + "/www"}, "www/i.bin"},
        {"a root reached through a link", "web/j.bin", {"-outputroot", "web"}, "www/j.bin"},
        {"a root reached through a link, by its real path", real + "/www/k.bin", {"-outputroot", "web"},
         "www/k.bin"},
        {"a name as long as the directory takes", "out/" + std::string(255, 'n'), {}, "cfg/out/" + std::string(255, 'n')},
        {"the root '/', climbing out", "../elsewhere/l.bin", {"-outputroot", "/"}, "elsewhere/l.bin"},
        {"the root '/', through a link to an absolute path", "out/abs/m.bin", {"-outputroot", "/"},
         "elsewhere/m.bin"},
        {"a root whose real path is '/'", "../elsewhere/n.bin", {"-outputroot", "/.."}, "elsewhere/n.bin"},
    };
    RunOptions in_cfg;
    in_cfg.cwd = path("cfg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("cfg/phones.csv", "output,SipUser\n" + c.output + ",4922100001\n");
        std::vector<std::string> args = {"profile.xml", "phones.csv", "-key", "../key", "-s"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = batch_with_password(args, in_cfg);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_GT(read(c.made).size(), 100u);
        unlink(path(c.made).c_str());
    }
}

TEST_P(BatchE2E, CommandLine) {
    const std::string usage_line = help().substr(0, help().find('\n') + 1);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"profile.xml"}}) {
        const RunResult r = batch(args);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage());
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--help", "t.csv", "-s"}}) {
        const RunResult r = batch(args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, help());
    }
    const RunResult version = batch({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "velmora_profile_batch 2.6.0\n");

    // Option words in any case; -key takes the next word, which is then no
    // option word.
    write("phones.csv", "output,SipUser\nout/a.bin,4922100001\n");
    RunResult r = batch({"profile.xml", "phones.csv", "-NoEncrypt", "-J", "3", "-S"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out + r.err, "");
    write("-s", read("key"));
    // Over the unencrypted profile just made, an encrypted one needs
    // -oldnoencrypt (and the new key's check value).
    RunOptions with_check;
    with_check.env = {{"VELMORA_KEY_CHECK_VALUE", "CCAC92"}};
    r = batch_with_password({"profile.xml", "phones.csv", "-key", "-s", "-OldNoEncrypt"}, with_check);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Of the 1 existing file, 1 reads as unencrypted profiles, 0 read under the key of key file '-s' "
                     "(check value CCAC92), 0 read neither\n" +
                         summary(0, 1, 0, 0));
    unlink(path("out/a.bin").c_str());
}

// A word that is no option, or an option without its value or with a bad
// one, is refused with the usage before anything is opened: nothing is read
// (the key file named before it is not opened) and nothing is written,
// where ignoring the word would have made the profile.
TEST_P(BatchE2E, CommandLineRefusals) {
    write("phones.csv", "output,SipUser\nout/a.bin,4922100001\n");
    const std::string jobs = "-j takes the number of phones worked on at once, from 1 to 1024; ";
    const std::string slice = "-slice takes K/N, the K-th of N slices of the rows (1 <= K <= N <= 1000000); ";
    struct Case {
        std::vector<std::string> words;
        std::string err;  // before the usage
    };
    const std::vector<Case> cases = {
        {{"-keyfile", "key"}, "Unknown option '-keyfile'\n"},
        {{"-j4"}, "Unknown option '-j4'; did you mean -j 4?\n"},
        {{"--jobs", "4"}, "Unknown option '--jobs'; did you mean -j?\n"},
        {{"-silent"}, "Unknown option '-silent'; did you mean -s?\n"},
        {{"-s", "extra.csv"}, "Unknown option 'extra.csv'\n"},
        {{"-key", "nokey", "-bogus"}, "Unknown option '-bogus'\n"},
        {{"-key"}, "-key takes the path of the key file; none was given\n"},
        {{"-s", "-j"}, jobs + "none was given\n"},
        {{"-j", "0"}, jobs + "not '0'\n"},
        {{"-j", "1025"}, jobs + "not '1025'\n"},
        {{"-j", "-1"}, jobs + "not '-1'\n"},
        {{"-j", "2x"}, jobs + "not '2x'\n"},
        {{"-j", ""}, jobs + "not ''\n"},
        {{"-j", "99999999999999999999"}, jobs + "not '99999999999999999999'\n"},
        {{"-report"}, "-report takes the path of the report file; none was given\n"},
        {{"-report", ""}, "-report takes the path of the report file; none was given\n"},
        {{"-slice"}, slice + "none was given\n"},
        {{"-slice", "0/3"}, slice + "not '0/3'\n"},
        {{"-slice", "4/3"}, slice + "not '4/3'\n"},
        {{"-slice", "1/0"}, slice + "not '1/0'\n"},
        {{"-slice", "3"}, slice + "not '3'\n"},
        {{"-slice", "1/3x"}, slice + "not '1/3x'\n"},
        {{"-slice", "-1/3"}, slice + "not '-1/3'\n"},
        {{"-slice", "1/1000001"}, slice + "not '1/1000001'\n"},
        {{"-slice", "1/99999999999999999999"}, slice + "not '1/99999999999999999999'\n"},
        {{"-slice", "1 /3"}, slice + "not '1 /3'\n"},
        {{"-templatedir"}, "-templatedir takes the directory of the templates the template column names; none was "
                           "given\n"},
        {{"-templatedir", ""}, "-templatedir takes the directory of the templates the template column names; none "
                               "was given\n"},
        {{"-templatedi", "tpl"}, "Unknown option '-templatedi'; did you mean -templatedir?\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& word : c.words) shown += " '" + word + "'";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + usage());
        EXPECT_FALSE(file_exists(path("out/a.bin")));
    }
}

// A profile replaces its target only when complete, keeps the target's
// permissions, and is written through a symbolic link as the generator does.
TEST_P(BatchE2E, ReplacesTargetsInPlace) {
    write("phones.csv",
          "output,SipUser\nout/mode.bin,4922100001\nout/link.bin,4922100002\nout/new.bin,4922100003\n"
          "out/dangling.bin,4922100004\n");
    write("out/mode.bin", "");
    chmod(path("out/mode.bin").c_str(), 0640);
    write("real.bin", "");
    ASSERT_EQ(symlink("../real.bin", path("out/link.bin").c_str()), 0);
    // A link to nowhere cannot be written through: it is replaced.
    ASSERT_EQ(symlink("../nowhere/x.bin", path("out/dangling.bin").c_str()), 0);
    const RunResult r = batch({"profile.xml", "phones.csv", "-noencrypt", "-s"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    struct stat st {};
    ASSERT_EQ(stat(path("out/mode.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat(path("out/link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_GT(read("real.bin").size(), 100u);
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(path("out/new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    EXPECT_GT(read("out/new.bin").size(), 100u);
    ASSERT_EQ(lstat(path("out/dangling.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GT(read("out/dangling.bin").size(), 100u);
    EXPECT_EQ(list_dir(path("out")), (std::vector<std::string>{"dangling.bin", "link.bin", "mode.bin", "new.bin"}));
}

// A target whose name is as long as a file name may be is made, and made
// again over itself (-rewrite): the temporary name beside it is cut short
// to fit.
TEST_P(BatchE2E, LongestFileNamesCanBeReplaced) {
    const std::string name = std::string(250, 'p') + ".bin";
    write("phones.csv", "output,SipUser\nout/" + name + ",4922100001\nout/short.bin,4922100002\n");
    write("out/short.bin", "");
    for (int run = 0; run < 3; ++run) {
        const RunResult r = batch({"profile.xml", "phones.csv", "-noencrypt", "-s", "-rewrite"});
        EXPECT_EQ(r.exit_status, 0) << "run " << run << ": " << r.describe();
        EXPECT_GT(read("out/" + name).size(), 100u);
        EXPECT_EQ(list_dir(path("out")), (std::vector<std::string>{name, "short.bin"}));
    }
}

// A replaced profile keeps its owner and group, as the generator's write
// into the file keeps them, and its mode, also bits the umask would clear,
// where the file is the run's user's, root's or its directory's owner's.
// Another user's file is replaced by a new one of the run's, without set-id
// bits and group and other write. Setting another owner takes root; a user
// who is not keeps the group of a file where it is a member of that group.
TEST_P(BatchE2E, ReplacedFilesKeepOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files other owners takes root";
    struct Case {
        const char* name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        uid_t want_uid;
        gid_t want_gid;
        mode_t want_mode;
    };
    const std::vector<Case> cases = {
        {"root:www-data 0640", 0, 33, 0640, 0, 33, 0640},
        {"nobody:nogroup 0664, another user's", 65534, 65534, 0664, 0, 0, 0644},
        {"www-data:root 0600, another user's", 33, 0, 0600, 0, 0, 0600},
        {"root:www-data 02664", 0, 33, 02664, 0, 33, 02664},
        {"root:www-data 04755", 0, 33, 04755, 0, 33, 04755},
        {"root:root 02755", 0, 0, 02755, 0, 0, 02755},
    };
    std::string text = "output,SipUser\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        text += output_name(i) + ",492210000" + std::to_string(i) + "\n";
        write(output_name(i), "");
        ASSERT_EQ(chown(path(output_name(i)).c_str(), cases[i].uid, cases[i].gid), 0);
        ASSERT_EQ(chmod(path(output_name(i)).c_str(), cases[i].mode), 0);
    }
    write("phones.csv", text);
    const mode_t mask = umask(022);
    // The old files are empty, as a failed run of the generator leaves them.
    const RunResult r = batch({"profile.xml", "phones.csv", "-noencrypt", "-s"});
    umask(mask);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        struct stat st {};
        ASSERT_EQ(stat(path(output_name(i)).c_str(), &st), 0);
        EXPECT_GT(st.st_size, 100) << "replaced";
        EXPECT_EQ(st.st_uid, cases[i].want_uid);
        EXPECT_EQ(st.st_gid, cases[i].want_gid);
        EXPECT_EQ(st.st_mode & 07777, cases[i].want_mode);
    }

    // Not root, in the group www-data: the group is kept, the owner is the
    // user's; not in the group: the file is the user's alone.
    ASSERT_EQ(chmod(path("out").c_str(), 0777), 0);
    write("phones.csv", "output,SipUser\nout/in-group.bin,4922100001\nout/other.bin,4922100002\n");
    for (const char* name : {"out/in-group.bin", "out/other.bin"}) {
        write(name, "");
        ASSERT_EQ(chmod(path(name).c_str(), 0664), 0);
    }
    ASSERT_EQ(chown(path("out/in-group.bin").c_str(), 0, 33), 0);
    ASSERT_EQ(chown(path("out/other.bin").c_str(), 0, 0), 0);
    std::string skip;
    const RunResult as_user = batch_unprivileged({"profile.xml", "phones.csv", "-noencrypt", "-s"}, &skip,
                                                  "--groups=33");
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(as_user.exit_status, 0) << as_user.describe();
    for (const auto& [name, gid] : std::vector<std::pair<const char*, gid_t>>{{"out/in-group.bin", 33},
                                                                              {"out/other.bin", 65534}}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        EXPECT_GT(st.st_size, 100) << "replaced";
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
    }
}

// An output directory that cannot be written is found before anything is
// written, with the system's reason, once for each directory. Root writes
// anywhere, so as root the program runs as nobody.
TEST_P(BatchE2E, UnwritableDirectoriesRefusedUpFront) {
    ASSERT_EQ(chmod(path("out").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
    write("ro/writable.bin", "earlier");
    ASSERT_EQ(chmod(path("ro/writable.bin").c_str(), 0666), 0);
    write("ro/readonly.bin", "earlier");
    ASSERT_EQ(chmod(path("ro/readonly.bin").c_str(), 0444), 0);
    ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
    ASSERT_EQ(symlink("../ro/writable.bin", path("out/link.bin").c_str()), 0);
    char real_dir[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real_dir), nullptr);
    const std::string t = "Device table 'phones.csv', ";
    struct Case {
        const char* name;
        std::string table;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"new file", "output\nout/a.bin\nro/a.bin\nro/b.bin\n",
         t + "line 3: the output directory 'ro' of 'ro/a.bin' cannot be written: Permission denied\n" + t +
             "line 4: the output directory 'ro' of 'ro/b.bin' cannot be written: Permission denied\n"},
        {"writable file", "output\nout/a.bin\nro/writable.bin\n",
         t + "line 3: the output 'ro/writable.bin' is writable but its directory 'ro' is not, so no new file can be "
             "made beside it: Permission denied\n"},
        {"read-only file", "output\nout/a.bin\nro/readonly.bin\n",
         t + "line 3: the output directory 'ro' of 'ro/readonly.bin' cannot be written: Permission denied\n"},
        {"link to a writable file", "output\nout/a.bin\nout/link.bin\n",
         t + "line 3: the output 'out/link.bin' is writable but its directory '" + real_dir +
             "/ro' is not, so no new file can be made beside it: Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("phones.csv", c.table);
        std::string skip;
        const RunResult r = batch_unprivileged({"profile.xml", "phones.csv", "-noencrypt"}, &skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{"link.bin"});
        EXPECT_EQ(list_dir(path("ro")), (std::vector<std::string>{"readonly.bin", "writable.bin"}));
        EXPECT_EQ(read("ro/writable.bin"), "earlier");
    }
}

// With -s a run ends silently only when every row made its profile; after
// a failed row the summary is on standard error.
TEST_P(BatchE2E, SilentRunSummarizesFailures) {
    struct Case {
        const char* name;
        std::string table;
        int status;
        std::string err_tail;
    };
    const std::vector<Case> cases = {
        {"all made", "output,SipUser\nout/a.bin,4922100001\nout/b.bin,4922100002\n", 0, ""},
        {"a row failed", "output,SipUser\nout/a.bin,4922100001\nout/b.bin,1\n", 1, summary(0, 0, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("phones.csv", c.table);
        const RunResult r = batch({"profile.xml", "phones.csv", "-s", "-noencrypt"});
        EXPECT_EQ(r.exit_status, c.status) << r.describe();
        EXPECT_EQ(r.out, "");
        ASSERT_GE(r.err.size(), c.err_tail.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail);
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        }
    }
}

// Tables as spreadsheets export them: separated by ';' or tabs (recognised
// from the header, or given with -sep), with blank rows, with unnamed
// columns at the header's end, with an inventory column that -ignore keeps
// out of the profiles: the same profiles as the comma table, byte for byte.
TEST_P(BatchE2E, SpreadsheetExportsMakeTheSameProfiles) {
    const std::vector<Phone> fleet = {kFleet[0], kFleet[1], kFleet[2], kFleet[4], kFleet[6]};
    write("phones.csv", table(fleet));
    const RunResult comma = batch_with_password({"profile.xml", "phones.csv", "-verbose"});
    ASSERT_EQ(comma.exit_status, 0) << comma.describe();
    const std::vector<std::string> expected = take_profiles(fleet.size());
    struct Case {
        const char* name;
        std::string table;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"semicolons", export_table(fleet, ";", false), {}},
        {"tabs", export_table(fleet, "\t", false), {}},
        {"-sep ';'", export_table(fleet, ";", false), {"-sep", ";"}},
        {"-SEP TAB", export_table(fleet, "\t", false), {"-SEP", "TAB"}},
        {"-sep with a tab character", export_table(fleet, "\t", false), {"-sep", "\t"}},
        {"-sep ','", table(fleet), {"-sep", ","}},
        {"rules that hold", table(fleet), {"-unique", "PROFILE_NAME,SipUser", "-required", "output"}},
        {"blank rows", export_table(fleet, ",", true), {}},
        {"blank rows of semicolons", export_table(fleet, ";", true), {}},
        {"unnamed columns at the end", export_table(fleet, ";", false, {"", ""}, {"", "junk ; \"x\""}), {}},
        {"inventory column ignored", export_table(fleet, ",", false, {"Room", ""}, {"R 1.07", ""}),
         {"-ignore", "Room", "-required", "Room"}},
        {"inventory column last", export_table(fleet, ",", false, {"Serial"}, {"x"}),
         {"-ignore", "Serial"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("phones.csv", c.table);
        std::vector<std::string> args = {"profile.xml", "phones.csv", "-verbose"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(take_profiles(fleet.size()), expected);
        if (c.table.compare(0, 6, "output") == 0) {
            EXPECT_EQ(r.out, comma.out);
        } else {
            // Messages name the physical lines: a blank row, the header,
            // then each phone followed by a blank row.
            EXPECT_NE(r.out.find("Table line 3, output file '" + output_name(0) + "':\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Table line 5, output file '" + output_name(1) + "':\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.substr(r.out.rfind("Profiles")), summary(5, 0, 0, 0));
        }
    }
    // An ignored column that names a parameter keeps the template's value.
    std::vector<Phone> without_names = fleet;
    for (Phone& phone : without_names) phone.cells[1].clear();
    write("phones.csv", table(without_names));
    ASSERT_EQ(batch_with_password({"profile.xml", "phones.csv", "-s"}).exit_status, 0);
    const std::vector<std::string> template_names = take_profiles(fleet.size());
    write("phones.csv", table(fleet));
    const RunResult ignored = batch_with_password({"profile.xml", "phones.csv", "-s", "-ignore", "DisplayName"});
    EXPECT_EQ(ignored.exit_status, 0) << ignored.describe();
    EXPECT_EQ(take_profiles(fleet.size()), template_names);
}

// A phone's identity missing or shared, a table whose separator cannot be
// told, a column the command line names that the table does not have, and
// each refused option word: refused before anything is written, with the
// table lines involved.
TEST_P(BatchE2E, TableRulesRefusedBeforeAnythingIsWritten) {
    write("out/existing.bin", "earlier");
    const std::string t = "Device table 'phones.csv', ";
    const std::string mac = " (a phone's MAC address is always required and unique)\n";
    const std::string head = "output,MAC_ADDRESS,SipUser\n";
    const std::string good = head + "out/a.bin,00:1a:e8:00:00:01,1\nout/b.bin,00:1a:e8:00:00:02,2\n";
    std::string twelve_empty = "output,SipUser\n", ten_lines;
    for (int i = 0; i < 12; ++i) {
        twelve_empty += "out/p" + std::to_string(i) + ".bin,\n";
        if (i < 10) ten_lines += t + "line " + std::to_string(i + 2) + ": the column 'SipUser' is empty (-required SipUser)\n";
    }
    struct Case {
        const char* name;
        std::string table;
        std::vector<std::string> options;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"identity missing",
         head + "out/a.bin,00:1a:e8:00:00:01,+492211234567\nout/b.bin,00:1a:e8:00:00:02,\n\nout/c.bin,00:1a:e8:00:00:03,\n",
         {"-required", "SipUser"},
         t + "line 3: the column 'SipUser' is empty (-required SipUser)\n" + t +
             "line 5: the column 'SipUser' is empty (-required SipUser)\n"},
        {"identity shared",
         head + "out/a.bin,00:1a:e8:00:00:01,+492211234567\nout/b.bin,00:1a:e8:00:00:02,2\nout/c.bin,00:1a:e8:00:00:03,\n"
                "out/d.bin,00:1a:e8:00:00:04,+492211234567\n",
         {"-unique", "SipUser"},
         t + "lines 2 and 5: the column 'SipUser' holds the same value '+492211234567' (-unique SipUser)\n"},
        {"lists, repeats and any case",
         head + "out/a.bin,00:1a:e8:00:00:01,7\nout/b.bin,00:1a:e8:00:00:02,\nout/c.bin,00:1a:e8:00:00:03,7\n",
         {"-REQUIRED", "SipUser,MAC_ADDRESS", "-Unique", "SipUser", "-unique", "SipUser"},
         t + "line 3: the column 'SipUser' is empty (-required SipUser)\n" + t +
             "lines 2 and 4: the column 'SipUser' holds the same value '7' (-unique SipUser)\n"},
        {"MAC addresses differing in case", head + "out/a.bin,00:1A:E8:4C:02:7F,1\nout/b.bin,00:1a:e8:4c:02:7f,2\n", {},
         t + "lines 2 and 3: the column 'MAC_ADDRESS' holds the same MAC address, '00:1A:E8:4C:02:7F' and "
             "'00:1a:e8:4c:02:7f'" + mac},
        {"MAC address missing", head + "out/a.bin,00:1a:e8:00:00:01,1\nout/b.bin,,2\n", {},
         t + "line 3: the column 'MAC_ADDRESS' is empty" + mac},
        {"MAC addresses in a semicolon table, shown escaped",
         "output;MAC_ADDRESS\nout/a.bin;\"00:1a:e8:00:00:01\x1b[0m\"\nout/b.bin;\"00:1a:e8:00:00:01\x1b[0m\"\n", {},
         t + "lines 2 and 3: the column 'MAC_ADDRESS' holds the same value '00:1a:e8:00:00:01\\x1b[0m'" + mac},
        {"ten shown, then how many more", twelve_empty, {"-required", "SipUser"},
         ten_lines + "Device table 'phones.csv': 2 more of these, not shown\n"},
        {"separator not recognised", "output;SipUser\tLanguage\nout/a.bin;1\tde\n", {},
         t + "line 1: the header holds both ';' and tabs and no comma: say which separates the cells (-sep ';' or "
             "-sep tab)\n"},
        {"wrong -sep, hint ';'", "output;SipUser\nout/a.bin;1\n", {"-sep", ","},
         t + "line 1: no column 'output' names the profile file of each phone\n"
             "(the header holds ';': if the table is separated by ';', say -sep ';')\n"},
        {"wrong -sep, hint tab", "output\tSipUser\nout/a.bin\t1\n", {"-sep", ";"},
         t + "line 1: no column 'output' names the profile file of each phone\n"
             "(the header holds a tab: if the table is separated by tabs, say -sep tab)\n"},
        {"unknown column", good, {"-required", "SipUser,SipUsr"},
         "-required takes columns of the device table 'phones.csv'; it has no column 'SipUsr'\n"},
        {"the value is no option word", good, {"-unique", "-s"},
         "-unique takes columns of the device table 'phones.csv'; it has no column '-s'\n"},
        {"output ignored", good, {"-ignore", "output"},
         "-ignore takes columns of the device table 'phones.csv' other than 'output', which names each phone's "
         "profile file\n"},
        {"unknown column ignored", good, {"-ignore", "Room"},
         "-ignore takes columns of the device table 'phones.csv'; it has no column 'Room'\n"},
        {"inventory column not ignored", "output,Room\nout/a.bin,1\n", {},
         t + "line 1: the column 'Room' names no parameter of the template 'profile.xml' (-ignore Room keeps it "
             "out of the profiles)\n"},
        {"empty header cell before a name", "output,,SipUser\nout/a.bin,,1\n", {},
         t + "line 1: the column '' names no parameter of the template 'profile.xml'\n"},
        {"-required without its value", good, {"-required"},
         "-required takes one column name or several separated by commas; none was given\n" + usage()},
        {"-unique with an empty name", good, {"-unique", "SipUser,"},
         "-unique takes one column name or several separated by commas; not 'SipUser,'\n" + usage()},
        {"-ignore without its value", good, {"-s", "-ignore"},
         "-ignore takes one column name or several separated by commas; none was given\n" + usage()},
        {"-sep without its value", good, {"-sep"},
         "-sep takes the separator of the table's cells: ',' or ';' or tab; none was given\n" + usage()},
        {"-sep of another character", good, {"-sep", "|"},
         "-sep takes the separator of the table's cells: ',' or ';' or tab; not '|'\n" + usage()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("phones.csv", c.table);
        std::vector<std::string> args = {"profile.xml", "phones.csv"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{"existing.bin"});
        EXPECT_EQ(read("out/existing.bin"), "earlier");
    }
}

// Every program turns core dumps off first thing, whatever its switches: a
// run still waiting for its input (a FIFO that nobody writes yet), which
// has read no key and may never read one (-noencrypt), already has a core
// size limit of 0, so a SIGQUIT then writes none of what it read.
TEST_P(BatchE2E, CoreDumpsAreOffBeforeAnythingIsRead) {
    if (under_wrapper()) GTEST_SKIP() << "a memory checker keeps its own limits";
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &limit), 0);
    if (limit.rlim_max == 0) GTEST_SKIP() << "core dumps are off for the tests already (hard limit 0)";
    const struct rlimit saved = limit;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &limit), 0);  // inherited by the programs started below
    ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
    const struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
    } cases[] = {
        {"generator, -noencrypt", GetParam().gen_path, {"in.fifo", "out.bin", "-noencrypt"}},
        {"dump, -noencrypt", GetParam().dump_path, {"in.fifo", "-noencrypt"}},
        {"batch reading its table, -noencrypt", GetParam().batch_path, {"profile.xml", "in.fifo", "-noencrypt"}},
        {"batch reading its table", GetParam().batch_path, {"profile.xml", "in.fifo"}},
    };
    write_secret("password", std::string(kPasswordHex) + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The password in a file: a password in the environment would turn
        // core dumps off before main already.
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<char*> c_argv;
        for (auto& a : argv) c_argv.push_back(a.data());
        c_argv.push_back(nullptr);
        const std::string password_file = path("password");
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            close_range(3, ~0U, 0);
            unsetenv("VELMORA_KEYFILE_PASSWORD");
            setenv("VELMORA_KEYFILE_PASSWORD_FILE", password_file.c_str(), 1);
            execv(c_argv[0], c_argv.data());
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        const std::string limits = "/proc/" + std::to_string(pid) + "/limits";
        // "Max core file size  SOFT  HARD  bytes"
        std::string soft, hard;
        for (int i = 0; i < 500 && !(soft == "0" && hard == "0"); ++i) {  // at most 5 s
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::istringstream lines(read_file(limits));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("Max core file size", 0) != 0) continue;
                std::istringstream words(line.substr(18));
                words >> soft >> hard;
            }
        }
        EXPECT_EQ(soft, "0");
        EXPECT_EQ(hard, "0");
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    setrlimit(RLIMIT_CORE, &saved);
}

// Each stop signal, to the process group as a terminal sends its interrupt
// and quit keys and its hang-up, or to the program alone: the phones done
// are done, the others are left as they were, the summary names the signal
// (also with -s, which prints only it), the status is 128 + the signal's
// number, and no temporary file remains.
TEST_P(BatchE2E, StoppedBySignalLeavesNoTemporaryFile) {
    const int rows = 3000;
    std::string text = "output,SipUser\n";
    for (int i = 0; i < rows; ++i) text += "out/p" + std::to_string(i) + ".bin,49221" + std::to_string(10000 + i) + "\n";
    write("phones.csv", text);
    struct Stop {
        int sig;
        const char* name;
        bool to_group;
        const char* option;  // -s, -verbose or none
    };
    const Stop stops[] = {
        {SIGINT, "SIGINT", true, "-verbose"}, {SIGTERM, "SIGTERM", false, "-verbose"}, {SIGHUP, "SIGHUP", true, ""},
        {SIGQUIT, "SIGQUIT", true, ""},       {SIGINT, "SIGINT", true, "-s"},          {SIGTERM, "SIGTERM", false, "-s"},
    };
    for (const Stop& stop : stops) {
        const int sig = stop.sig;
        const std::string option = stop.option;
        SCOPED_TRACE(std::string(stop.name) + " " + option);
        for (const std::string& name : list_dir(path("out"))) unlink(path("out/" + name).c_str());
        std::vector<std::string> args = {"profile.xml", "phones.csv", "-j", "2", "-report", "report.csv"};
        if (!option.empty()) args.push_back(option);
        const pid_t pid = start_batch(GetParam().batch_path, dir.path(), args);
        ASSERT_GT(pid, 0);
        // Stopped once some phones are done.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (list_dir(path("out")).size() < 5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        kill(stop.to_group ? -pid : pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);

        const std::string err = read("batch.err");
        const std::size_t last = err.rfind("Profiles generated: ");
        ASSERT_NE(last, std::string::npos) << err;
        std::size_t made = 0, failed = 0, not_done = 0;
        char by[16] = {};
        std::size_t made_new = 0, changed = 0, unchanged = 0;
        ASSERT_EQ(std::sscanf(err.c_str() + last,
                              "Profiles generated: %zu (new: %zu, changed: %zu, unchanged: %zu), rows failed: %zu, rows "
                              "not done: %zu (stopped by %15[A-Z])",
                              &made, &made_new, &changed, &unchanged, &failed, &not_done, by),
                  7)
            << err;
        EXPECT_EQ(made_new, made);
        EXPECT_EQ(std::string(by), stop.name);
        EXPECT_EQ(failed, 0u) << err;
        EXPECT_GT(not_done, 0u) << "the run ended before the signal";
        EXPECT_EQ(made + not_done, static_cast<std::size_t>(rows));
        // The profiles made are the first rows' and complete; nothing else.
        const std::vector<std::string> files = list_dir(path("out"));
        EXPECT_EQ(files.size(), made);
        for (std::size_t i = 0; i < made; ++i) {
            const std::string name = "out/p" + std::to_string(i) + ".bin";
            ASSERT_TRUE(file_exists(path(name))) << name;
            EXPECT_EQ(read(name).size(), 496u) << name;
        }
        // The report tells of every row: the first made, the others not done.
        const std::string report = read("report.csv");
        std::string expected_report = "line,output,outcome,message\n";
        for (int i = 0; i < rows; ++i)
            expected_report += std::to_string(i + 2) + ",out/p" + std::to_string(i) + ".bin," +
                               (static_cast<std::size_t>(i) < made ? "new" : "not done") + ",\n";
        EXPECT_EQ(report, expected_report);
        const std::string out = read("batch.out");
        if (option != "-verbose") {
            // Silent, or no row failed: nothing but the summary, a line of
            // its own.
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, summary(made, 0, 0, 0).substr(0, summary(made, 0, 0, 0).size() - 1) +
                               ", rows not done: " + std::to_string(not_done) + " (stopped by " + by + ")\n");
        } else {
            // Each phone's lines are whole: the output ends with a complete row.
            EXPECT_EQ(out.substr(out.size() - 1), "\n");
        }
    }
}

// Workers do not outlive the parent: killed with SIGKILL, it cannot tell
// them, and they end when their channel to it closes, after finishing the
// phone they have (so again no temporary file remains).
TEST_P(BatchE2E, WorkersEndWhenTheParentDies) {
    std::string text = "output,SipUser\n";
    for (int i = 0; i < 3000; ++i) text += "out/p" + std::to_string(i) + ".bin,49221" + std::to_string(10000 + i) + "\n";
    write("phones.csv", text);
    // The workers, orphaned, become this process's children.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const pid_t pid = start_batch(GetParam().batch_path, dir.path(), {"profile.xml", "phones.csv", "-j", "3"});
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (list_dir(path("out")).size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    int workers = 0;
    for (pid_t worker; (worker = waitpid(-pid, &status, 0)) > 0;) {
        ++workers;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << worker << " status " << status;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(workers, 3);
    for (const std::string& name : list_dir(path("out"))) {
        EXPECT_EQ(name.find(".velmora-"), std::string::npos) << name;
        EXPECT_EQ(read("out/" + name).size(), 496u) << name;
    }
}

// The batch of this variant that stops itself between its checks and its
// first write (tests/support/batch_paused.cpp).
std::string paused_batch(const Variant& variant) {
#ifdef VELMORA_BATCH_PAUSED_STATIC
    if (variant.name == "static") return VELMORA_BATCH_PAUSED_STATIC;
#endif
    return variant.name == "shared" ? VELMORA_BATCH_PAUSED_SHARED : "";
}

// What is swapped on the outputs' paths between the check and the write
// changes nothing: a directory link turned to the inputs' directory, a file
// link turned to the key file; a target that became the key file or a link
// to the template fails its row, and so does one that became a link to
// anything else (no link the check did not judge is replaced or followed);
// and what appeared where nothing was is left alone unless it is the very
// profile of its row.
TEST_P(BatchE2E, PathsSwappedAfterTheCheckRedirectNoWrite) {
    const std::string program = paused_batch(GetParam());
    ASSERT_FALSE(program.empty());
    // The profile that out/again.bin will get, made beforehand.
    write("once.csv", "output,SipUser\nout/again.bin,4922100006\n");
    const RunResult once = batch_with_password({"profile.xml", "once.csv", "-s"});
    ASSERT_EQ(once.exit_status, 0) << once.describe();
    const std::string again = read("out/again.bin");
    unlink(path("out/again.bin").c_str());

    mkdir(path("real").c_str(), 0755);
    ASSERT_EQ(symlink("real", path("d").c_str()), 0);
    write("real.bin", "");
    ASSERT_EQ(symlink("../real.bin", path("out/link.bin").c_str()), 0);
    write("out/hard.bin", "");
    write("out/sym.bin", "");
    write("out/planted.bin", "");
    write("elsewhere.bin", "another file");
    write("phones.csv",
          "output,SipUser\nd/key,4922100001\nout/link.bin,4922100002\nout/hard.bin,4922100003\n"
          "out/sym.bin,4922100004\nout/new.bin,4922100005\nout/again.bin,4922100006\n"
          "out/planted.bin,4922100007\n");
    const std::string key = read("key"), doc = read("profile.xml");

    const pid_t pid = start_batch(program, dir.path(), {"profile.xml", "phones.csv", "-j", "2"});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the batch ended before its first write: " << read("batch.err");
    // The swaps, as someone could make them while a long run works.
    ASSERT_EQ(unlink(path("d").c_str()), 0);
    ASSERT_EQ(symlink(".", path("d").c_str()), 0);
    ASSERT_EQ(unlink(path("out/link.bin").c_str()), 0);
    ASSERT_EQ(symlink("../key", path("out/link.bin").c_str()), 0);
    ASSERT_EQ(unlink(path("out/hard.bin").c_str()), 0);
    ASSERT_EQ(link(path("key").c_str(), path("out/hard.bin").c_str()), 0);
    ASSERT_EQ(unlink(path("out/sym.bin").c_str()), 0);
    ASSERT_EQ(symlink("../profile.xml", path("out/sym.bin").c_str()), 0);
    ASSERT_EQ(unlink(path("out/planted.bin").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere.bin", path("out/planted.bin").c_str()), 0);
    write("out/new.bin", "foreign");
    write("out/again.bin", again);
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);

    const std::string err = read("batch.err");
    for (const std::string& line : {
             std::string("Output file 'out/hard.bin' is now the key file, which is not overwritten: the row is not "
                         "made\n"),
             std::string("Output file 'out/sym.bin' is now the template, which is not overwritten: the row is not "
                         "made\n"),
             std::string("Output file 'out/new.bin' has appeared since the outputs were checked, and is not this "
                         "run's: it is left as it is and the row is not made\n"),
             std::string("Output file 'out/planted.bin' has become a symbolic link since the outputs were checked: "
                         "it is left as it is and the row is not made\n"),
             summary(2, 1, 0, 4)})
        EXPECT_NE(err.find(line), std::string::npos) << line << "in:\n" << err;
    // The inputs are as they were; the profiles went where the check saw
    // their paths lead.
    EXPECT_EQ(read("key"), key);
    EXPECT_EQ(read("profile.xml"), doc);
    EXPECT_EQ(read("real/key").size(), 496u);
    EXPECT_EQ(read("real.bin").size(), 496u);
    EXPECT_EQ(read("out/new.bin"), "foreign");
    EXPECT_EQ(read("out/again.bin"), again);
    EXPECT_EQ(read("elsewhere.bin"), "another file");
    for (const char* name : {"out/sym.bin", "out/planted.bin"}) {
        struct stat st {};
        ASSERT_EQ(lstat(path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
    EXPECT_EQ(list_dir(path("out")),
              (std::vector<std::string>{"again.bin", "hard.bin", "link.bin", "new.bin", "planted.bin", "sym.bin"}));
    EXPECT_EQ(list_dir(path("real")), (std::vector<std::string>{"key"}));
}

// With -sync each profile's own data reaches the disk before the rename or
// link that puts it in place, and its directory after: every placement of a
// profile, new (linked) or replaced (renamed), in every worker, follows an
// fsync of the new file itself, not only of the directory. Seen by strace.
TEST_P(BatchE2E, SyncMakesEachProfileDurableBeforeItIsPlaced) {
    if (under_wrapper()) GTEST_SKIP() << "strace and valgrind do not trace one another";
    const std::string strace = "/usr/bin/strace";
    if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is missing: install it (Debian package strace)";
    write("phones.csv", "output,SipUser\nout/a.bin,4922100001\nout/b.bin,4922100002\nout/c.bin,4922100003\n"
                        "out/d.bin,4922100004\n");
    const std::string out_dir = path("out");
    for (const char* options : {"-sync", "-sync -rewrite"}) {
        SCOPED_TRACE(options);
        std::vector<std::string> argv = {strace, "-f", "-y", "-qq", "-o", path("trace.txt"), "-e",
                                         "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat",
                                         GetParam().batch_path, "profile.xml", "phones.csv", "-s", "-j", "2"};
        std::istringstream words(options);
        for (std::string word; words >> word;) argv.push_back(word);
        RunOptions run;
        run.cwd = dir.path();
        run.use_wrapper = false;
        run.env = GetParam().env;
        run.env.emplace_back("VELMORA_KEYFILE_PASSWORD", kPasswordHex);
        // The leak checker of a sanitized build cannot work under ptrace:
        // the traced run does without it (the other tests keep it).
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            run.env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
        const RunResult r = run_program(argv, run);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        if (read("trace.txt").find("fsync(") == std::string::npos)
            GTEST_SKIP() << "strace traced nothing here: " << r.err;
        // pid -> whether a file other than the directory was synced since
        // that process last put a profile in place.
        std::map<std::string, bool> synced;
        int placed = 0;
        std::istringstream trace(read("trace.txt"));
        for (std::string line; std::getline(trace, line);) {
            const std::size_t space = line.find(' ');
            const std::size_t paren = line.find('(');
            if (space == std::string::npos || paren == std::string::npos || line.find("resumed>") != std::string::npos)
                continue;
            const std::string pid = line.substr(0, space);
            const std::string call = line.substr(line.find_first_not_of(' ', space), paren - line.find_first_not_of(' ', space));
            if (call == "fsync" || call == "fdatasync") {
                const std::size_t open = line.find('<', paren), close = line.find('>', open);
                if (open != std::string::npos && close != std::string::npos &&
                    line.substr(open + 1, close - open - 1) != out_dir)
                    synced[pid] = true;
            } else if ((call == "rename" || call == "renameat" || call == "renameat2" || call == "link" ||
                        call == "linkat") &&
                       line.find(".bin\"") != std::string::npos) {  // a temporary name ends otherwise
                ++placed;
                EXPECT_TRUE(synced[pid]) << "placed before its own data was synced: " << line;
                synced[pid] = false;
            }
        }
        EXPECT_EQ(placed, 4) << read("trace.txt");
    }
}

// Two batches over the same directory: while one works (here: stopped
// after its checks, holding its lock), another is refused at once and writes
// nothing, or with -wait waits and then runs. -sync makes the same files.
TEST_P(BatchE2E, SecondBatchOnTheSameOutputsWaitsOrIsRefused) {
    const std::string program = paused_batch(GetParam());
    ASSERT_FALSE(program.empty());
    write("phones.csv", "output,SipUser\nout/a.bin,4922100001\n");
    mkdir(path("b").c_str(), 0755);
    write("b/phones.csv", "output,SipUser\n../out/a.bin,4922100002\n../out/b.bin,4922100003\n");
    write("b/profile.xml", read("profile.xml"));
    write("b/profile.xsd", read("profile.xsd"));

    const pid_t first = start_batch(program, dir.path(), {"profile.xml", "phones.csv", "-s"});
    ASSERT_GT(first, 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, WUNTRACED), first);
    ASSERT_TRUE(WIFSTOPPED(status)) << read("batch.err");

    RunOptions in_b;
    in_b.cwd = path("b");
    // The table in b/ names outputs beside it: its root (-outputroot) is
    // the directory above.
    const RunResult refused =
        batch_with_password({"profile.xml", "phones.csv", "-key", "../key", "-outputroot", ".."}, in_b);
    EXPECT_EQ(refused.exit_status, kBatchRefusedStatus);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "Device table 'phones.csv', line 2: the directory of the output '../out/a.bin' is being written by "
              "another velmora_profile_batch run (pid " + std::to_string(first) + "); -wait waits for it to end\n");
    EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});

    // With -wait, the second run waits for the first to end.
    const pid_t second =
        start_batch(GetParam().batch_path, path("b"),
                    {"profile.xml", "phones.csv", "-key", "../key", "-outputroot", "..", "-wait", "-s"});
    ASSERT_GT(second, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waitpid(second, &status, WNOHANG), 0) << "the second run did not wait: " << read("b/batch.err");
    kill(first, SIGCONT);
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read("batch.err");
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read("b/batch.err");
    EXPECT_EQ(list_dir(path("out")), (std::vector<std::string>{"a.bin", "b.bin"}));

    // The second run's profiles, written again with -sync: the same bytes.
    const std::string a = read("out/a.bin"), b = read("out/b.bin");
    const RunResult synced =
        batch_with_password({"profile.xml", "phones.csv", "-key", "../key", "-outputroot", "..", "-sync", "-rewrite",
                             "-s"},
                            in_b);
    EXPECT_EQ(synced.exit_status, 0) << synced.describe();
    EXPECT_EQ(read("out/a.bin"), a);
    EXPECT_EQ(read("out/b.bin"), b);

    // A slice (or a dry run) shares the directories with the other slices
    // of its table: while one holds them, the others run, and an ordinary
    // run is refused.
    write("phones.csv", "output,SipUser\nout/a.bin,4922100001\nout/c.bin,4922100004\n");
    const pid_t slice = start_batch(program, dir.path(), {"profile.xml", "phones.csv", "-s", "-slice", "1/2"});
    ASSERT_GT(slice, 0);
    ASSERT_EQ(waitpid(slice, &status, WUNTRACED), slice);
    ASSERT_TRUE(WIFSTOPPED(status)) << read("batch.err");
    for (const char* other : {"-slice 2/2", "-dryrun"}) {
        SCOPED_TRACE(other);
        std::vector<std::string> args = {"profile.xml", "phones.csv", "-s"};
        args.push_back(std::string(other).substr(0, std::string(other).find(' ')));
        if (std::string(other).find(' ') != std::string::npos) args.push_back("2/2");
        const RunResult shared = batch_with_password(args);
        EXPECT_EQ(shared.exit_status, 0) << shared.describe();
    }
    EXPECT_TRUE(file_exists(path("out/c.bin"))) << "the second slice made its row";
    const RunResult whole = batch_with_password({"profile.xml", "phones.csv", "-s"});
    EXPECT_EQ(whole.exit_status, kBatchRefusedStatus);
    EXPECT_EQ(whole.err,
              "Device table 'phones.csv', line 2: the directory of the output 'out/a.bin' is being written by "
              "another velmora_profile_batch run (pid " + std::to_string(slice) + "); -wait waits for it to end\n");
    kill(slice, SIGCONT);
    ASSERT_EQ(waitpid(slice, &status, 0), slice);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read("batch.err");
}

// Edges of the table and the command line: a quoted last field before CRLF
// (as spreadsheets save), the largest -j, a table that is only a byte-order
// mark, and U+FFFF at the end of a cell, which XML cannot carry: that row's
// document is parsed (and refused by the parser), the others are made.
TEST_P(BatchE2E, TableAndCommandLineEdges) {
    write("plain.csv", "output,SipUser\r\nout/plain.bin,4922100001\r\n");
    write("quoted.csv", "output,SipUser\r\nout/quoted.bin,\"4922100001\"\r\n");
    for (const char* table : {"plain.csv", "quoted.csv"}) {
        const RunResult r = batch_with_password({"profile.xml", table, "-s", "-j", "1024"});
        EXPECT_EQ(r.exit_status, 0) << table << ": " << r.describe();
    }
    EXPECT_EQ(read("out/quoted.bin"), read("out/plain.bin"));

    write("bom.csv", "\xEF\xBB\xBF");
    RunResult r = batch_with_password({"profile.xml", "bom.csv"});
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
    EXPECT_EQ(r.err, "Device table 'bom.csv', the table is empty: its first line must name the columns\n");

    write("ffff.csv", "output,DisplayName\nout/ffff.bin,Phone\xEF\xBF\xBF\nout/next.bin,Phone\n");
    r = batch_with_password({"profile.xml", "ffff.csv", "-s", "-j", "1"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("Table line 2, output file 'out/ffff.bin':\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("XML document not parsed successfully\n"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(path("out/ffff.bin")));
    EXPECT_GT(read("out/next.bin").size(), 100u);
    // The profiles the first tables made are no row's of this one: orphans.
    const std::string made = summary(1, 0, 0, 1);
    EXPECT_EQ(r.err.substr(r.err.rfind("Profiles generated")), made.substr(0, made.size() - 1) + ", orphans: 2\n");
}

// A worker killed while it holds several rows: the row it was on fails, the
// others are made by another worker, each once, and the run fails.
TEST_P(BatchE2E, WorkerKilledWhileHoldingRows) {
    const int rows = 3000;
    std::string text = "output,SipUser\n";
    for (int i = 0; i < rows; ++i) text += "out/p" + std::to_string(i) + ".bin,49221" + std::to_string(10000 + i) + "\n";
    write("phones.csv", text);
    const pid_t pid = start_batch(GetParam().batch_path, dir.path(),
                                  {"profile.xml", "phones.csv", "-j", "2", "-verbose", "-report", "report.csv"});
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (list_dir(path("out")).size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A worker: a child of the batch (under a wrapper such as valgrind the
    // wrapper is the batch's process itself).
    pid_t worker = 0;
    std::istringstream children(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    children >> worker;
    if (worker <= 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        GTEST_SKIP() << "the run ended before a worker could be killed";
    }
    kill(worker, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);

    const std::string out = read("batch.out"), err = read("batch.err");
    std::size_t made = 0, failed = 0;
    const std::size_t last = err.rfind("Profiles generated: ");
    ASSERT_NE(last, std::string::npos) << err;
    ASSERT_EQ(std::sscanf(err.c_str() + last, "Profiles generated: %zu (new: %*d, changed: %*d, unchanged: %*d), rows failed: %zu",
                          &made, &failed),
              2)
        << err;
    EXPECT_LE(failed, 1u);
    EXPECT_EQ(made + failed, static_cast<std::size_t>(rows));
    // The row that failed may have been put in place whole before its
    // worker was killed; no other file is there, and no temporary one.
    const std::size_t files = list_dir(path("out")).size();
    EXPECT_TRUE(files == made || files == made + failed) << files;
    // Each row reported once: its success line once, on standard output.
    for (int i = 0; i < rows; ++i) {
        const std::string line = "Output file 'out/p" + std::to_string(i) + ".bin' was successfully generated.\n";
        const std::size_t first = out.find(line);
        if (first == std::string::npos) continue;
        EXPECT_EQ(out.find(line, first + 1), std::string::npos) << line;
    }
    if (failed == 1) {
        EXPECT_NE(err.find("The worker process for this row ended unexpectedly (signal 9)\n"), std::string::npos)
            << err;
    }
    // The report: each row once, in table order, the failed one with its
    // message.
    std::istringstream report(read("report.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(report, line));
    EXPECT_EQ(line, "line,output,outcome,message");
    std::size_t reported_failed = 0;
    for (int i = 0; i < rows; ++i) {
        ASSERT_TRUE(std::getline(report, line)) << "row " << i;
        const std::string start = std::to_string(i + 2) + ",out/p" + std::to_string(i) + ".bin,";
        if (line == start + "new,") continue;
        EXPECT_EQ(line, start + "failed,The worker process for this row ended unexpectedly (signal 9)");
        ++reported_failed;
    }
    EXPECT_FALSE(std::getline(report, line));
    EXPECT_EQ(reported_failed, failed);
}

// The worked example of the README: three phones, the first of which is the
// bundled example profile itself.
TEST_P(BatchE2E, ExampleFleet) {
    const std::string examples = VELMORA_EXAMPLES_DIR;
    for (const char* name : {"fleet-template.xml", "fleet.csv", "profile.xml", "profile.xsd", "key"})
        write(name, read_file(examples + "/" + name));
    mkdir(path("profiles").c_str(), 0755);
    RunOptions options;
    options.env = {{"VELMORA_KEYFILE_PASSWORD_FILE", private_example_password()}};
    const RunResult r = batch({"fleet-template.xml", "fleet.csv", "-verbose"}, options);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    std::string expected;
    int line = 2;
    for (const char* phone : {"reception", "sales", "lab"}) {
        expected += "Table line " + std::to_string(line++) + ", output file 'profiles/" + phone + ".bin':\n"
                    "Document 'fleet-template.xml' successfully validated\n"
                    "Output file 'profiles/" + phone + ".bin' was successfully generated.\n";
    }
    EXPECT_EQ(r.out, expected + summary(3, 0, 0, 0));
    const RunResult single = gen({"profile.xml", "example.bin", "-s"}, options);
    ASSERT_EQ(single.exit_status, 0) << single.describe();
    EXPECT_EQ(read("profiles/reception.bin"), read("example.bin"));
}

INSTANTIATE_TEST_SUITE_P(Variants, BatchE2E, testing::ValuesIn(variants()), variant_name);
