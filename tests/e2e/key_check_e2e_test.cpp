// A wrong key file or password in the programs that use the profile key:
// the expected key check value (VELMORA_KEY_CHECK_VALUE) in the generator,
// the dump and the batch; the batch's check of the profiles it would
// replace, and -newkey; the check value that the dump shows.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <utility>

#include "e2e_support.h"

using namespace vtest;

namespace {

// The check values of the tests' profile key (kProfileKeyHex) and of a
// second key.
const char kKeyCheck[] = "CCAC92";
const char kOtherKeyHex[] = "00112233445566778899aabbccddeeff";
const char kOtherKeyCheck[] = "FDE4FB";

const char kTable[] = "output,SipUser\nprofiles/a.bin,4922100001\nprofiles/b.bin,4922100002\nprofiles/c.bin,4922100003\n";
const std::vector<std::string> kOutputs = {"profiles/a.bin", "profiles/b.bin", "profiles/c.bin"};

std::string mismatch(const std::string& key_file, const std::string& actual, const std::string& expected) {
    return "The key check value of key file '" + key_file + "' is " + actual + ", not " + expected +
           " as VELMORA_KEY_CHECK_VALUE expects: the key file or the key-file password is wrong\n";
}

const char kMalformed[] = "VELMORA_KEY_CHECK_VALUE is malformed: it must hold exactly 6 hexadecimal digits\n";

std::string files_found(std::size_t found, std::size_t reading, const std::string& how) {
    const std::size_t not_reading = found - reading;
    return "Of the " + std::to_string(found) + (found == 1 ? " existing file, " : " existing files, ") +
           std::to_string(reading) +
           (reading == 1 ? " reads " : " read ") + how + ", " + std::to_string(not_reading) +
           (not_reading == 1 ? " does not\n" : " do not\n");
}

// The line that names a row whose existing file does not read under the
// run's key.
std::string not_reading(long line, const std::string& output, const std::string& key_file = "key") {
    return "Device table 'phones.csv', line " + std::to_string(line) + ": the existing profile '" + output +
           "' does not read as a profile under the key of key file '" + key_file +
           "': the key file or the key-file password is wrong (if the fleet is moving to a new key, -oldkey names "
           "the old one)\n";
}

// The refusal of a run whose one existing file, at this line, does not
// read under the run's key.
std::string not_readable(long line, const std::string& output) {
    return not_reading(line, output) +
           files_found(1, 0, "under the key of key file 'key' (check value " + std::string(kKeyCheck) + ")");
}

// The refusal of a run over a fleet of which no existing file reads under
// the run's key: a line for each of the first `found` rows of the table
// (profiles/a.bin on line 2, b.bin on line 3, ...), then the count.
std::string none_readable(std::size_t found, const std::string& key_file, const std::string& check) {
    std::string err;
    for (std::size_t i = 0; i < found; ++i)
        err += not_reading(static_cast<long>(i) + 2, "profiles/" + std::string(1, static_cast<char>('a' + i)) + ".bin",
                           key_file);
    return err + files_found(found, 0, "under the key of key file '" + key_file + "' (check value " + check + ")");
}

std::string not_unencrypted(long line, const std::string& output) {
    return "Device table 'phones.csv', line " + std::to_string(line) + ": the existing file '" + output +
           "' is not an unencrypted profile, and -noencrypt would replace it by one (if the fleet is moving from "
           "encrypted profiles, -oldkey names their key file)\n" +
           files_found(1, 0, "as unencrypted profiles");
}

const char kNewKeyNeedsMore[] =
    "-newkey needs -oldkey, the key file of the fleet's old key, or VELMORA_KEY_CHECK_VALUE, the check value of the "
    "new key: without either, a wrong key file or key-file password would replace the fleet with profiles no phone "
    "reads\n";

const char kNewKeyUnencrypted[] =
    "-newkey with -noencrypt needs -oldkey, the key file of the encrypted profiles that become unencrypted\n";

}  // namespace

class KeyCheckE2E : public E2ETest {
protected:
    void SetUp() override {
        const std::string examples = VELMORA_EXAMPLES_DIR;
        write("fleet-template.xml", read_file(examples + "/fleet-template.xml"));
        write("profile.xml", read_file(examples + "/profile.xml"));
        write("profile.xsd", read_file(examples + "/profile.xsd"));
        write("key", make_key_file(kPasswordHex, kProfileKeyHex));
        write("other", make_key_file(kPasswordHex, kOtherKeyHex));
        write("phones.csv", kTable);
        mkdir(path("profiles").c_str(), 0755);
    }

    // The files of the fleet's outputs, by name.
    std::map<std::string, std::string> fleet_files() const {
        std::map<std::string, std::string> files;
        DIR* d = opendir(path("profiles").c_str());
        if (d == nullptr) return files;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") files[name] = read("profiles/" + name);
        }
        closedir(d);
        return files;
    }

    void make_fleet(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"fleet-template.xml", "phones.csv", "-s"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult r = batch_with_password(args);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        ASSERT_EQ(fleet_files().size(), kOutputs.size());
    }

    // A run that must be refused with exactly this line, leaving the
    // fleet's files as they were and nothing beside them.
    void expect_refused(const RunResult& r, const std::string& err) {
        const auto before = fleet_files();
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_TRUE(fleet_files() == before) << "the fleet's files changed";
    }
};

// Each program with the setting: the matching value in either case, an
// empty one (not set), another value, a malformed one, and a key file of
// another key. A refusal is one line, status 1, and nothing written: the
// generator's existing output, the dump's standard output and the fleet
// stay as they were.
TEST_P(KeyCheckE2E, ExpectedValueInEveryProgram) {
    ASSERT_EQ(gen_with_password({"profile.xml", "enc.bin", "-s"}).exit_status, 0);
    make_fleet();
    const auto fleet = fleet_files();
    const struct {
        std::string setting;
        std::vector<std::string> key_args;
        std::string err;  // empty: the run succeeds
    } cases[] = {
        {kKeyCheck, {}, ""},
        {"ccac92", {"-key", "key"}, ""},
        {"", {}, ""},
        {"CCAC93", {}, mismatch("key", kKeyCheck, "CCAC93")},
        {"CCAC93", {"-key", "key"}, mismatch("key", kKeyCheck, "CCAC93")},
        {kKeyCheck, {"-key", "other"}, mismatch("other", kOtherKeyCheck, kKeyCheck)},
        {"CCAC9", {}, kMalformed},
        {"CCAC92 ", {}, kMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("setting '" + c.setting + "'" + (c.key_args.empty() ? "" : " -key " + c.key_args[1]));
        RunOptions options;
        if (!c.setting.empty()) options.env = {{"VELMORA_KEY_CHECK_VALUE", c.setting}};

        write("out.bin", "earlier");
        std::vector<std::string> args = {"profile.xml", "out.bin"};
        args.insert(args.end(), c.key_args.begin(), c.key_args.end());
        RunResult r = gen_with_password(args, options);
        if (c.err.empty()) {
            EXPECT_EQ(r.exit_status, 0) << r.describe();
            EXPECT_TRUE(read("out.bin") == read("enc.bin"));
        } else {
            EXPECT_EQ(r.exit_status, 1) << r.describe();
            EXPECT_EQ(r.out, "") << "refused before the banner";
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(read("out.bin"), "earlier");
        }

        args = {"enc.bin"};
        args.insert(args.end(), c.key_args.begin(), c.key_args.end());
        r = dump_with_password(args, options);
        EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 1) << r.describe();
        EXPECT_EQ(r.err, c.err);
        if (!c.err.empty()) {
            EXPECT_EQ(r.out, "");
        }

        args = {"fleet-template.xml", "phones.csv", "-s"};
        args.insert(args.end(), c.key_args.begin(), c.key_args.end());
        r = batch_with_password(args, options);
        EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.out + r.err, c.err);
        EXPECT_TRUE(fleet_files() == fleet) << "the same key makes the same profiles; none is made otherwise";
    }
}

// Runs that read no key do not look at the setting, even a malformed one.
TEST_P(KeyCheckE2E, RunsWithoutKeyIgnoreTheSetting) {
    ASSERT_EQ(gen({"profile.xml", "plain.bin", "-s", "-noencrypt"}).exit_status, 0);
    for (const char* setting : {"CCAC93", "not hex"}) {
        SCOPED_TRACE(setting);
        const RunOptions options = with_env({{"VELMORA_KEY_CHECK_VALUE", setting}});
        RunResult r = gen({"profile.xml", "again.bin", "-s", "-noencrypt"}, options);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_TRUE(read("again.bin") == read("plain.bin"));
        r = dump({"plain.bin", "-noencrypt"}, options);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out.find("Key check value"), std::string::npos);
        r = batch({"fleet-template.xml", "phones.csv", "-s", "-noencrypt"}, options);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
    }
}

// Set to the right value, or not set at all, the generator prints the same
// messages and writes the same bytes; unset, a failure of the key still
// comes in the encryption stage and leaves the output empty, as it always
// has.
TEST_P(KeyCheckE2E, GeneratorUnchangedWithoutTheSetting) {
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-s"}, {"-novalidation"}, {"-noconvert"}, {"-noencrypt"}};
    for (const auto& options : option_sets) {
        std::vector<std::string> args = {"profile.xml", "unset.bin"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult unset = gen_with_password(args);
        args[1] = "set.bin";
        const RunResult set = gen_with_password(args, with_env({{"VELMORA_KEY_CHECK_VALUE", kKeyCheck}}));
        SCOPED_TRACE(options.empty() ? "no options" : options[0]);
        EXPECT_EQ(unset.exit_status, 0) << unset.describe();
        EXPECT_EQ(set.exit_status, 0) << set.describe();
        std::string set_out = set.out;
        const std::size_t name = set_out.find("set.bin");
        if (name != std::string::npos) set_out.replace(name, 3, "unset");
        EXPECT_EQ(set_out, unset.out);
        EXPECT_EQ(set.err, unset.err);
        EXPECT_TRUE(read("set.bin") == read("unset.bin"));
    }

    write("out.bin", "earlier");
    const RunResult r = gen({"profile.xml", "out.bin"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, banner(GetParam()) + "Document 'profile.xml' successfully validated\n");
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Fatal Error: Could not load the secret key\n");
    EXPECT_EQ(read("out.bin"), "");
}

// The case this is for: a wrong key-file password over an existing fleet is
// refused before anything is written; the right one makes the fleet.
TEST_P(KeyCheckE2E, WrongPasswordDoesNotReplaceTheFleet) {
    make_fleet();
    const std::string wrong_password = "00000000000000000000000000000001";
    RunResult r = batch({"fleet-template.xml", "phones.csv"}, with_env({{"VELMORA_KEYFILE_PASSWORD", wrong_password}}));
    // The key that the wrong password makes of the key file, by its check value.
    const RunResult wrong_key = key({"check", "key"}, with_env({{"VELMORA_KEYFILE_PASSWORD", wrong_password}}));
    ASSERT_EQ(wrong_key.exit_status, 0) << wrong_key.describe();
    const std::string wrong_check = wrong_key.out.substr(wrong_key.out.size() - 7, 6);
    expect_refused(r, none_readable(3, "key", wrong_check));
    // The same password with the check value set is refused by the value.
    r = batch({"fleet-template.xml", "phones.csv"},
              with_env({{"VELMORA_KEYFILE_PASSWORD", wrong_password}, {"VELMORA_KEY_CHECK_VALUE", kKeyCheck}}));
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus);
    EXPECT_EQ(r.err.rfind("The key check value of key file 'key' is ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(", not CCAC92 as VELMORA_KEY_CHECK_VALUE expects"), std::string::npos) << r.err;

    r = batch_with_password({"fleet-template.xml", "phones.csv", "-s"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out + r.err, "");
}

// A fleet moved to a new key: refused without -oldkey (naming every row
// whose profile does not read), and by -newkey alone without the new
// key's check value; made with -oldkey, and from then on made under the
// new key without it.
TEST_P(KeyCheckE2E, FleetMovedToANewKey) {
    make_fleet();
    write("phones.csv", std::string(kTable) + "profiles/d.bin,4922100004\n");
    expect_refused(batch_with_password({"fleet-template.xml", "phones.csv", "-key", "other"}),
                   none_readable(3, "other", kOtherKeyCheck));
    expect_refused(batch_with_password({"fleet-template.xml", "phones.csv", "-key", "other", "-newkey"}),
                   kNewKeyNeedsMore);
    RunResult r = batch_with_password({"fleet-template.xml", "phones.csv", "-s", "-key", "other", "-oldkey", "key"},
                                      with_env({{"VELMORA_KEY_CHECK_VALUE", kOtherKeyCheck}}));
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    for (const char* output : {"profiles/a.bin", "profiles/d.bin"}) {
        r = dump_with_password({output, "-key", "other"});
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Key check value: " + std::string(kOtherKeyCheck) + "\n");
    }
    r = batch_with_password({"fleet-template.xml", "phones.csv", "-s", "-key", "other"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    expect_refused(batch_with_password({"fleet-template.xml", "phones.csv"}),
                   none_readable(4, "key", kKeyCheck));
}

// Every row whose existing file does not read is named in one run, in
// table order: three bad files among good ones give three lines, then the
// count (and the command that finishes a stopped move, as ever when some
// read); twelve give ten lines and the number of the others. Nothing is
// written, and the summary's reasons are the lines printed.
TEST_P(KeyCheckE2E, EveryFileThatDoesNotReadIsNamed) {
    std::string table = "output,SipUser\n";
    for (int i = 1; i <= 12; ++i)
        table += "profiles/p" + std::to_string(i) + ".bin,49221000" + std::to_string(10 + i) + "\n";
    write("phones.csv", table);
    ASSERT_EQ(batch_with_password({"fleet-template.xml", "phones.csv", "-s"}).exit_status, 0);
    for (const int i : {11, 2, 5}) write("profiles/p" + std::to_string(i) + ".bin", "an operator's notes\n");
    const std::string under_key = "under the key of key file 'key' (check value " + std::string(kKeyCheck) + ")";
    const struct {
        const char* what;
        std::vector<std::string> key_args;
        std::vector<int> shown;  // the phones named, in order
        std::string after;       // the lines after them, up to the count of the files
        std::string then;        // how the rest of standard error begins
    } cases[] = {
        {"three files", {}, {2, 5, 11}, files_found(12, 9, under_key), "A fleet under two keys is what a move"},
        {"twelve files", {"-key", "other"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         "Device table 'phones.csv': 2 more of these, not shown\n" +
             files_found(12, 0, "under the key of key file 'other' (check value " + std::string(kOtherKeyCheck) + ")"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = fleet_files();
        remove(path("summary.json").c_str());
        std::vector<std::string> args = {"fleet-template.xml", "phones.csv", "-s", "-summary", "summary.json"};
        args.insert(args.end(), c.key_args.begin(), c.key_args.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.out, "");
        std::string lines;
        std::string reasons;
        for (const int i : c.shown) {
            const std::string line = not_reading(i + 1, "profiles/p" + std::to_string(i) + ".bin",
                                                 c.key_args.empty() ? "key" : c.key_args[1]);
            lines += line;
            reasons += (reasons.empty() ? "\"" : ",\"") + line.substr(0, line.size() - 1) + "\"";
        }
        const std::string expected = lines + c.after;
        EXPECT_EQ(r.err.substr(0, expected.size()), expected);
        EXPECT_EQ(r.err.substr(expected.size(), c.then.size()), c.then);
        if (c.then.empty()) {
            EXPECT_EQ(r.err.size(), expected.size()) << r.err;
        }
        EXPECT_TRUE(fleet_files() == before) << "the fleet's files changed";
        const std::string summary = read("summary.json");
        EXPECT_EQ(summary.rfind("{\"status\":2,", 0), 0u) << summary;
        EXPECT_NE(summary.find("\"reasons\":[" + reasons + ","), std::string::npos) << summary;
    }
}

// What the batch finds at an output before it replaces it: a row whose file
// does not read is named, empty files are always replaced, and
// with -noencrypt the files must be unencrypted profiles.
TEST_P(KeyCheckE2E, ExistingFilesAreCheckedBeforeTheyAreReplaced) {
    ASSERT_EQ(gen_with_password({"profile.xml", "enc.bin", "-s"}).exit_status, 0);
    ASSERT_EQ(gen({"profile.xml", "plain.bin", "-s", "-noencrypt"}).exit_status, 0);
    // A first record longer than the prefix that is read at first.
    std::string elements;
    for (int i = 0; i < 8; ++i) elements += "<ARRAYELEMENT class=\"string\" value=\"" + std::string(900, 'x') + "\"/>";
    write("long.xml", profile_doc("<Long class=\"array\">" + elements + "</Long>"));
    ASSERT_EQ(gen_with_password({"long.xml", "long.bin", "-s", "-novalidation"}).exit_status, 0);
    ASSERT_EQ(gen({"long.xml", "long-plain.bin", "-s", "-novalidation", "-noencrypt"}).exit_status, 0);
    const std::string enc = read("enc.bin"), plain = read("plain.bin");
    const std::string too_short_block = enc.substr(0, enc.size() - 1);
    const struct {
        const char* what;
        std::string existing;  // at profiles/b.bin (a.bin is an empty file)
        std::vector<std::string> options;
        std::string err;  // empty: made
    } cases[] = {
        {"encrypted profile", enc, {}, ""},
        {"long first record", read("long.bin"), {}, ""},
        {"unencrypted profile", plain, {}, not_readable(3, "profiles/b.bin")},
        {"not a profile", "earlier profile", {}, not_readable(3, "profiles/b.bin")},
        {"not whole blocks", too_short_block, {}, not_readable(3, "profiles/b.bin")},
        {"not a profile, -newkey", "earlier profile", {"-newkey"}, kNewKeyNeedsMore},
        {"unencrypted, -noencrypt", plain, {"-noencrypt"}, ""},
        {"long first record, -noencrypt", read("long-plain.bin"), {"-noencrypt"}, ""},
        {"encrypted, -noencrypt", enc, {"-noencrypt"}, not_unencrypted(3, "profiles/b.bin")},
        {"encrypted, -noencrypt -newkey", enc, {"-noencrypt", "-newkey"}, kNewKeyUnencrypted},
        {"encrypted, -noencrypt -oldkey", enc, {"-noencrypt", "-oldkey", "key"}, ""},
        {"unencrypted and stray bytes, -noencrypt", plain + "xyz", {"-noencrypt"}, not_unencrypted(3, "profiles/b.bin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("profiles/a.bin", "");
        write("profiles/b.bin", c.existing);
        remove(path("profiles/c.bin").c_str());
        std::vector<std::string> args = {"fleet-template.xml", "phones.csv", "-s"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = batch_with_password(args);
        if (!c.err.empty()) {
            expect_refused(r, c.err);
            continue;
        }
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out + r.err, "");
        for (const std::string& output : kOutputs) EXPECT_GT(read(output).size(), 100u) << output;
    }

    // An output that is a link is checked by what it leads to: a plain-text
    // file there is no profile, and stays as it is.
    remove(path("profiles/b.bin").c_str());
    write("notes.txt", "an operator's notes, not a profile\n");
    ASSERT_EQ(symlink("../notes.txt", path("profiles/b.bin").c_str()), 0);
    expect_refused(batch_with_password({"fleet-template.xml", "phones.csv", "-s"}), not_readable(3, "profiles/b.bin"));
    EXPECT_EQ(read("notes.txt"), "an operator's notes, not a profile\n");
}

namespace {

// 480 bytes that read as nothing: whole blocks, as a profile would be.
std::string planted_bytes() {
    std::string bytes(480, '\0');
    std::uint32_t state = 0x2545F491;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

uid_t owner_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

}  // namespace

// Another user's file at an output (480 bytes that uid 4242 planted) says
// nothing of the key: where the key is confirmed otherwise (a profile of
// the operator's reads under it, or VELMORA_KEY_CHECK_VALUE names it), only
// its row fails, with a line that names the owner, the file stays as it
// is and the rest of the fleet is made; where nothing confirms the key, and
// for a file of the operator's or of the directory's owner, the whole run
// is refused as ever.
TEST_P(KeyCheckE2E, AnotherUsersFileAtAnOutput) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner takes root";
    const std::string planted = planted_bytes();
    const RunOptions key_checked = with_env({{"VELMORA_KEY_CHECK_VALUE", kKeyCheck}});
    const auto foreign = [&](uid_t owner, const std::string& reads) {
        return "Table line 3, output file 'profiles/b.bin':\nDevice table 'phones.csv', line 3: the existing file "
               "'profiles/b.bin' is owned by " + uid_text(owner) + " and " + reads + ": left as it is\n";
    };
    const std::string under_key = "under the key of key file 'key' (check value " + std::string(kKeyCheck) + ")";
    const std::string under_other =
        "under the key of key file 'other' (check value " + std::string(kOtherKeyCheck) + ")";
    struct Case {
        const char* what;
        uid_t owner;                     // of profiles/b.bin
        uid_t dir_owner;                 // of profiles/
        std::vector<std::string> fleet;  // the words the fleet is made with; none: a.bin and c.bin are not there
        std::vector<std::string> words;  // the run's
        RunOptions options;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"beside the operator's profiles", 4242, 0, {"-s"}, {}, {}, 1,
         foreign(4242, "does not read under the key") +
             "Profiles generated: 2 (new: 0, changed: 0, unchanged: 2), rows failed: 1\n"},
        {"the key named by its check value", 4242, 0, {}, {}, key_checked, 1,
         foreign(4242, "does not read under the key") +
             "Profiles generated: 2 (new: 2, changed: 0, unchanged: 0), rows failed: 1\n"},
        {"beside the operator's unencrypted profiles", 4242, 0, {"-s", "-noencrypt"}, {"-noencrypt"}, {}, 1,
         foreign(4242, "is not an unencrypted profile") +
             "Profiles generated: 2 (new: 0, changed: 0, unchanged: 2), rows failed: 1\n"},
        {"in a move to another key", 4242, 0, {"-s"}, {"-key", "other", "-oldkey", "key"},
         with_env({{"VELMORA_KEY_CHECK_VALUE", kOtherKeyCheck}}), 1,
         foreign(4242, "reads neither " + under_key + " nor " + under_other) +
             "Profiles generated: 2 (new: 0, changed: 2, unchanged: 0), rows failed: 1\n"},
        {"nothing confirms the key", 4242, 0, {}, {}, {}, kBatchRefusedStatus, not_readable(3, "profiles/b.bin")},
        {"the operator's own file", 0, 0, {}, {}, key_checked, kBatchRefusedStatus, not_readable(3, "profiles/b.bin")},
        {"the directory owner's file", 4242, 4242, {}, {}, key_checked, kBatchRefusedStatus,
         not_readable(3, "profiles/b.bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& output : kOutputs) remove(path(output).c_str());
        ASSERT_EQ(chown(path("profiles").c_str(), c.dir_owner, c.dir_owner), 0);
        if (!c.fleet.empty()) {
            std::vector<std::string> args = {"fleet-template.xml", "phones.csv"};
            args.insert(args.end(), c.fleet.begin(), c.fleet.end());
            ASSERT_EQ(batch_with_password(args).exit_status, 0);
        }
        write("profiles/b.bin", planted);
        ASSERT_EQ(chown(path("profiles/b.bin").c_str(), c.owner, c.owner), 0);
        std::vector<std::string> args = {"fleet-template.xml", "phones.csv", "-s", "-summary", "summary.json"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult r = batch_with_password(args, c.options);
        EXPECT_EQ(r.exit_status, c.status) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read("profiles/b.bin") == planted) << "the planted file was replaced";
        EXPECT_EQ(owner_of(path("profiles/b.bin")), c.owner);
        if (c.status == 1) {
            for (const char* made : {"profiles/a.bin", "profiles/c.bin"})
                EXPECT_TRUE(file_exists(path(made)) && read(made).size() > 100u) << made;
            EXPECT_NE(read("summary.json").find(R"("failed":1,)"), std::string::npos) << read("summary.json");
        } else {
            EXPECT_EQ(c.fleet.empty(), !file_exists(path("profiles/a.bin")));
        }
    }
}

// Where nothing confirms the key, another user's files are named among the
// operator's, all in table order; where the key is confirmed, only the
// operator's file refuses the run, and only it is named and counted.
TEST_P(KeyCheckE2E, AnotherUsersFilesAmongTheOperatorsThatDoNotRead) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner takes root";
    for (const std::string& output : kOutputs) {
        write(output, planted_bytes());
        ASSERT_EQ(chown(path(output).c_str(), 4242, 4242), 0);
    }
    ASSERT_EQ(chown(path("profiles/b.bin").c_str(), 0, 0), 0);
    const std::string under_key = "under the key of key file 'key' (check value " + std::string(kKeyCheck) + ")";
    expect_refused(batch_with_password({"fleet-template.xml", "phones.csv", "-s"}),
                   not_reading(2, "profiles/a.bin") + not_reading(3, "profiles/b.bin") +
                       not_reading(4, "profiles/c.bin") + files_found(3, 0, under_key));
    expect_refused(batch_with_password({"fleet-template.xml", "phones.csv", "-s"},
                                       with_env({{"VELMORA_KEY_CHECK_VALUE", kKeyCheck}})),
                   not_readable(3, "profiles/b.bin"));
}

// The same as an ordinary user (uid 4242) over a fleet of theirs: a file
// of uid 4243 at an output fails its row alone, a file of their own that
// does not read refuses the run.
TEST_P(KeyCheckE2E, AnotherUsersFileAtAnOutputOfAnOrdinaryUser) {
    if (geteuid() != 0) GTEST_SKIP() << "running the batch as another user takes root";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    make_fleet();
    const std::string planted = planted_bytes();
    write("profiles/b.bin", planted);
    for (const std::string& name : list_dir(dir.path()))
        ASSERT_EQ(chown(path(name).c_str(), 4242, 4242), 0) << name;
    ASSERT_EQ(chown(dir.path().c_str(), 4242, 4242), 0);
    for (const std::string& output : kOutputs) ASSERT_EQ(chown(path(output).c_str(), 4242, 4242), 0);
    const auto run = [&] {
        std::string skip;
        const RunResult r = as_user(4242, GetParam().batch_path,
                                    {"fleet-template.xml", "phones.csv", "-s", "-lockdir", "locks"}, &skip,
                                    "--clear-groups", with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}}));
        return std::make_pair(r, skip);
    };
    ASSERT_EQ(chown(path("profiles/b.bin").c_str(), 4243, 4243), 0);
    const auto [foreign, skip] = run();
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(foreign.exit_status, 1) << foreign.describe();
    EXPECT_EQ(foreign.err, "Table line 3, output file 'profiles/b.bin':\nDevice table 'phones.csv', line 3: the "
                           "existing file 'profiles/b.bin' is owned by " + uid_text(4243) +
                               " and does not read under the key: left as it is\n"
                               "Profiles generated: 2 (new: 0, changed: 0, unchanged: 2), rows failed: 1\n");
    EXPECT_TRUE(read("profiles/b.bin") == planted);
    ASSERT_EQ(chown(path("profiles/b.bin").c_str(), 4242, 4242), 0);
    const RunResult own = run().first;
    EXPECT_EQ(own.exit_status, kBatchRefusedStatus) << own.describe();
    EXPECT_EQ(own.err.substr(0, own.err.find('\n') + 1), not_reading(3, "profiles/b.bin"));
    EXPECT_TRUE(read("profiles/b.bin") == planted);
}

// The dump names the key it decrypted with by its check value, in the
// listing's first line and in a comment of the document, which still
// converts into the same profile.
TEST_P(KeyCheckE2E, DumpShowsTheKeyCheckValue) {
    ASSERT_EQ(gen_with_password({"profile.xml", "enc.bin", "-s", "-key", "other"}).exit_status, 0);
    RunResult r = dump_with_password({"enc.bin", "-key", "other"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n') + 1) + 1),
              "Key check value: FDE4FB\noffset  kind             name                  class      value\n");
    r = dump_with_password({"enc.bin", "-key", "other", "-xml"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const std::string comment = "<!-- Decrypted under the profile key with the key check value FDE4FB. -->\n";
    EXPECT_NE(r.out.find(comment + "<ProviderFrame>\n"), std::string::npos) << r.out.substr(0, 300);
    EXPECT_EQ(r.out.find(kPasswordHex), std::string::npos);
    EXPECT_EQ(r.out.find(kOtherKeyHex), std::string::npos);
    write("again.xml", r.out);
    r = gen_with_password({"again.xml", "again.bin", "-s", "-novalidation", "-key", "other"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_TRUE(read("again.bin") == read("enc.bin"));
}

INSTANTIATE_TEST_SUITE_P(Variants, KeyCheckE2E, testing::ValuesIn(variants()), variant_name);
