// -diff: what a run changes inside each phone's profile, in the listing's
// columns: the rows whose cells change show exactly their changed
// parameters (old -> new), a template's change shows in every row (an added
// and a removed parameter, an array element), a new row shows every record
// as added, and an unchanged row nothing; -s keeps the diff, secret values
// are only said to have changed, and the report gains nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace vtest;

namespace {

// A line of the diff: the mark, then the listing's columns (kind, name,
// class, value) without the offset.
std::string column(const std::string& text, std::size_t width) {
    return text + std::string(text.size() + 1 < width ? width - text.size() : 1, ' ');
}

std::string line(char mark, const std::string& kind, const std::string& name, const std::string& cls,
                 const std::string& value) {
    return std::string(1, mark) + " " + column(kind, 17) + column(name, 22) + column(cls, 11) + value + "\n";
}

std::string header(int table_line, const std::string& output) {
    return "Table line " + std::to_string(table_line) + ", output file '" + output + "':\n";
}

std::string integer(unsigned value) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", value);
    return std::to_string(value) + " (" + hex + ")";
}

// The template: a secret parameter no column sets (ProvisioningToken), one
// a column sets (SipPassword), an array and a boolean that a later template
// drops.
std::string template_doc(const std::string& codec, bool auto_answer, bool extra, const std::string& token) {
    return profile_doc(std::string("<VERSION value=\"1.0\"/>\n<MAC_ADDRESS value=\"00:00:00:00:00:00\"/>\n") +
                       "<SipUser class=\"string\" value=\"100\"/>\n"
                       "<SipPassword class=\"string\" value=\"template-password\"/>\n"
                       "<ProvisioningToken class=\"string\" value=\"" + token + "\"/>\n"
                       "<RingVolume class=\"integer\" value=\"6\"/>\n" +
                       (auto_answer ? "<AutoAnswer class=\"boolean\" value=\"false\"/>\n" : "") +
                       (extra ? "<Backlight class=\"boolean\" value=\"true\"/>\n" : "") +
                       "<Codecs class=\"array\"><ARRAYELEMENT class=\"string\" value=\"G722\"/>"
                       "<ARRAYELEMENT class=\"string\" value=\"" + codec + "\"/></Codecs>\n");
}

struct Phone {
    std::string sip_user;
    std::string password;
};

std::string output_of(std::size_t i) {
    return "out/p" + std::to_string(i) + ".bin";
}

std::string table_of(const std::vector<Phone>& phones) {
    std::string text = "output,MAC_ADDRESS,SipUser,SipPassword\n";
    for (std::size_t i = 0; i < phones.size(); ++i)
        text += output_of(i) + ",00:1a:e8:4c:03:0" + std::to_string(i) + "," + phones[i].sip_user + "," +
                phones[i].password + "\n";
    return text;
}

const char kToken[] = "tok-first-7781";

class DiffE2E : public E2ETest {
protected:
    void SetUp() override {
        write("key", make_key_file(kPasswordHex, kProfileKeyHex));
        write("profile.xml", template_doc("PCMA", true, false, kToken));
        mkdir(path("out").c_str(), 0755);
        phones = {{"4922100", "pw-zero-1111"}, {"4922101", "pw-one-2222"}, {"4922102", "pw-two-3333"},
                  {"4922103", "pw-three-4444"}};
        write("phones.csv", table_of(phones));
        const RunResult made = run({"-s"});
        ASSERT_EQ(made.exit_status, 0) << made.describe();
    }

    RunResult run(std::vector<std::string> options) const {
        std::vector<std::string> args = {"profile.xml", "phones.csv", "-novalidation", "-secret",
                                         "SipPassword,ProvisioningToken", "-j", "2"};
        args.insert(args.end(), options.begin(), options.end());
        return batch_with_password(args);
    }

    // No secret value, old or new, anywhere in what the run printed.
    void expect_no_secret(const RunResult& r) const {
        for (const std::string secret : {"pw-", "template-password", "tok-"}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in\n" << r.out;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
        }
    }

    std::vector<Phone> phones;
};

// Two phones' cells changed: a dry run and then the real run show exactly
// their changed parameters, the secret column only as changed; the other
// rows print nothing, nor does a run after it. The report is the one the
// run makes without -diff.
TEST_P(DiffE2E, TwoChangedPhonesShowExactlyTheirParameters) {
    phones[1].sip_user = "4922199";
    phones[3].password = "pw-three-changed";
    write("phones.csv", table_of(phones));
    const std::string diff = header(3, output_of(1)) +
                             line('~', "parameter", "SipUser", "string", "\"4922101\" -> \"4922199\"") +
                             header(5, output_of(3)) +
                             line('~', "parameter", "SipPassword", "string", "<secret SipPassword> changed");

    const RunResult plain_dry = run({"-dryrun", "-report", "plain.csv"});
    ASSERT_EQ(plain_dry.exit_status, 0) << plain_dry.describe();
    const RunResult dry = run({"-dryrun", "-diff", "-report", "diff.csv"});
    ASSERT_EQ(dry.exit_status, 0) << dry.describe();
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(dry.out, header(3, output_of(1)) + "Output file 'out/p1.bin' would be changed.\n" +
                           line('~', "parameter", "SipUser", "string", "\"4922101\" -> \"4922199\"") +
                           header(5, output_of(3)) + "Output file 'out/p3.bin' would be changed.\n" +
                           line('~', "parameter", "SipPassword", "string", "<secret SipPassword> changed") +
                           "Dry run, nothing was written. Profiles that would be generated: 4 (new: 0, changed: 2, "
                           "unchanged: 2), rows that would fail: 0\n");
    EXPECT_EQ(read("diff.csv"), read("plain.csv")) << "the report gains nothing";
    expect_no_secret(dry);

    // The real run: the rows' messages are not shown, their diffs are; -s
    // keeps the diff and drops the summary.
    const RunResult real = run({"-diff", "-s"});
    ASSERT_EQ(real.exit_status, 0) << real.describe();
    EXPECT_EQ(real.out, diff);
    EXPECT_EQ(real.err, "");
    expect_no_secret(real);

    const RunResult again = run({"-diff"});
    ASSERT_EQ(again.exit_status, 0) << again.describe();
    EXPECT_EQ(again.out, "Profiles generated: 4 (new: 0, changed: 0, unchanged: 4), rows failed: 0\n")
        << "unchanged rows print nothing";
    // -rewrite replaces every file, and a profile that keeps its bytes
    // prints nothing either.
    const RunResult rewrite = run({"-diff", "-rewrite", "-s"});
    ASSERT_EQ(rewrite.exit_status, 0) << rewrite.describe();
    EXPECT_EQ(rewrite.out, "");
    EXPECT_EQ(rewrite.err, "");
}

// A template's change shows in every row: a parameter removed, one added,
// an array element changed by its index, the value of a secret parameter
// that no column sets only as changed.
TEST_P(DiffE2E, TemplateChangeShowsInEveryRow) {
    write("profile.xml", template_doc("PCMU", false, true, "tok-second-9902"));
    const RunResult r = run({"-diff", "-verbose"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    std::string expected;
    for (std::size_t i = 0; i < phones.size(); ++i)
        expected += header(static_cast<int>(i) + 2, output_of(i)) + "Output file '" + output_of(i) +
                    "' was successfully generated.\n" + line('-', "parameter", "AutoAnswer", "boolean", "0") +
                    line('~', "parameter", "ProvisioningToken", "string", "<secret ProvisioningToken> changed") +
                    line('+', "parameter", "Backlight", "boolean", "1") +
                    line('~', "  element", "Codecs[1]", "string", "\"PCMA\" -> \"PCMU\"");
    EXPECT_EQ(r.out, expected + "Profiles generated: 4 (new: 0, changed: 4, unchanged: 0), rows failed: 0\n");
    EXPECT_EQ(r.err, "");
    expect_no_secret(r);
}

// A new row shows every record of its profile as added, secrets masked;
// the rows whose files are there print nothing.
TEST_P(DiffE2E, NewRowShowsEveryRecordAdded) {
    phones.push_back({"4922104", "pw-four-5555"});
    write("phones.csv", table_of(phones));
    const RunResult r = run({"-diff", "-dryrun", "-s"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, header(6, output_of(4)) + line('+', "version", "", "", "\"1.0\"") +
                         line('+', "mac-address", "", "", "00:1a:e8:4c:03:04") +
                         line('+', "parameter", "SipUser", "string", "\"4922104\"") +
                         line('+', "parameter", "SipPassword", "string", "<secret SipPassword>") +
                         line('+', "parameter", "ProvisioningToken", "string", "<secret ProvisioningToken>") +
                         line('+', "parameter", "RingVolume", "integer", integer(6)) +
                         line('+', "parameter", "AutoAnswer", "boolean", "0") +
                         line('+', "parameter", "Codecs", "array", "2 elements") +
                         line('+', "  element", "Codecs[0]", "string", "\"G722\"") +
                         line('+', "  element", "Codecs[1]", "string", "\"PCMA\""));
    EXPECT_EQ(r.err, "");
    expect_no_secret(r);
}

// A move to a new key: every file is replaced, and each old profile is
// decoded under the key it reads under, so that only what changes in the
// parameters shows (here one phone's cell), in the move and after it.
TEST_P(DiffE2E, KeyMoveShowsOnlyTheParametersThatChange) {
    write("other", make_key_file(kPasswordHex, "00112233445566778899aabbccddeeff"));
    phones[2].sip_user = "4922177";
    write("phones.csv", table_of(phones));
    const RunOptions new_check = with_env({{"VELMORA_KEY_CHECK_VALUE", "FDE4FB"}});
    const std::vector<std::string> move = {"profile.xml", "phones.csv", "-novalidation", "-secret", "SipPassword",
                                           "-key", "other", "-oldkey", "key", "-diff", "-s"};
    const std::string diff =
        header(4, output_of(2)) + line('~', "parameter", "SipUser", "string", "\"4922102\" -> \"4922177\"");
    const RunResult dry = batch_with_password([&] {
        std::vector<std::string> args = move;
        args.push_back("-dryrun");
        return args;
    }(), new_check);
    ASSERT_EQ(dry.exit_status, 0) << dry.describe();
    EXPECT_EQ(dry.out, diff);
    EXPECT_EQ(dry.err, "");

    const RunResult moved = batch_with_password(move, new_check);
    ASSERT_EQ(moved.exit_status, 0) << moved.describe();
    EXPECT_EQ(moved.out, diff) << "the rows whose parameters stay print nothing";
    EXPECT_EQ(moved.err, "");
    const RunResult after = batch_with_password(move, new_check);
    ASSERT_EQ(after.exit_status, 0) << after.describe();
    EXPECT_EQ(after.out, "");
    EXPECT_EQ(after.err, "");
}

// With -newkey alone the old profiles read under no key of the run: each
// row says so and shows every record of its new profile as added.
TEST_P(DiffE2E, ProfileUnderAnUnknownKeyShowsEverythingAdded) {
    write("other", make_key_file(kPasswordHex, "00112233445566778899aabbccddeeff"));
    const RunResult r = batch_with_password({"profile.xml", "phones.csv", "-novalidation", "-secret", "SipPassword",
                                             "-key", "other", "-newkey", "-diff", "-dryrun", "-s", "-j", "1"},
                                            with_env({{"VELMORA_KEY_CHECK_VALUE", "FDE4FB"}}));
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    const std::string first =
        header(2, output_of(0)) +
        "? the existing file does not read as a profile under the run's keys: every record of the new one follows\n" +
        line('+', "version", "", "", "\"1.0\"") + line('+', "mac-address", "", "", "00:1a:e8:4c:03:00") +
        line('+', "parameter", "SipUser", "string", "\"4922100\"") +
        line('+', "parameter", "SipPassword", "string", "<secret SipPassword>") +
        line('+', "parameter", "ProvisioningToken", "string", "\"" + std::string(kToken) + "\"");
    EXPECT_EQ(r.out.compare(0, first.size(), first), 0) << r.out;
    EXPECT_NE(r.out.find(header(5, output_of(3)) + "? the existing file"), std::string::npos) << r.out;
}

// The batch of this variant that stops itself between its checks and its
// first write (tests/support/batch_paused.cpp), started in dir with the
// key-file password; its output in batch.out and batch.err there.
pid_t start_paused(const Variant& variant, const std::string& dir, const std::vector<std::string>& args) {
    std::string program = variant.name == "shared" ? VELMORA_BATCH_PAUSED_SHARED : "";
#ifdef VELMORA_BATCH_PAUSED_STATIC
    if (variant.name == "static") program = VELMORA_BATCH_PAUSED_STATIC;
#endif
    if (program.empty()) return -1;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (std::string& word : argv) c_argv.push_back(word.data());
    c_argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(open("batch.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
        dup2(open("batch.err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 2);
        setenv("VELMORA_KEYFILE_PASSWORD", kPasswordHex, 1);
        unsetenv("VELMORA_KEYFILE_PASSWORD_FILE");
        execv(c_argv[0], c_argv.data());
        _exit(127);
    }
    return pid;
}

// The check reads each existing profile once; a target written to after
// it is read again by its worker: one that now holds other bytes of the
// same size is replaced (and -diff shows what it held then), one that now
// holds its row's very profile is left as it is.
TEST_P(DiffE2E, TargetWrittenAfterTheCheckIsReadAgain) {
    const std::string p0 = read(output_of(0)), p1 = read(output_of(1)), p2 = read(output_of(2));
    ASSERT_EQ(p0.size(), p1.size());
    write(output_of(2), p0);  // another phone's profile, of the same size
    const pid_t pid = start_paused(GetParam(), dir.path(),
                                   {"profile.xml", "phones.csv", "-novalidation", "-secret", "SipPassword", "-diff"});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << read("batch.err");
    // Past the file system's coarse clock tick, so that the writes show in
    // the files' times.
    usleep(50 * 1000);
    write(output_of(1), p0);
    ASSERT_EQ(chmod(path(output_of(1)).c_str(), 0640), 0);
    write(output_of(2), p2);
    const struct stat before = [&] {
        struct stat st {};
        stat(path(output_of(2)).c_str(), &st);
        return st;
    }();
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read("batch.err");
    EXPECT_EQ(read(output_of(1)), p1) << "the row's profile replaced the bytes written after the check";
    struct stat replaced {};
    ASSERT_EQ(stat(path(output_of(1)).c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 07777, 0640u) << "the replacement takes the mode the target has now";
    struct stat after {};
    ASSERT_EQ(stat(path(output_of(2)).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a target that holds its profile again is left as it is";
    EXPECT_EQ(read("batch.out"), header(3, output_of(1)) +
                                     line('~', "mac-address", "", "", "00:1a:e8:4c:03:00 -> 00:1a:e8:4c:03:01") +
                                     line('~', "parameter", "SipUser", "string", "\"4922100\" -> \"4922101\"") +
                                     line('~', "parameter", "SipPassword", "string", "<secret SipPassword> changed") +
                                     "Profiles generated: 4 (new: 0, changed: 1, unchanged: 3), rows failed: 0\n");
    EXPECT_EQ(read("batch.err"), "");
}

INSTANTIATE_TEST_SUITE_P(Variants, DiffE2E, testing::ValuesIn(variants()), variant_name);

}  // namespace
