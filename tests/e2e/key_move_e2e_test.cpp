// A fleet that moves to a new key with velmora_profile_batch: -oldkey with
// the new key's check value, -newkey, the moves between encrypted and
// unencrypted profiles, the old key's own password setting, the refusal of a
// file that is no profile of the fleet, and a move that was stopped halfway
// and is finished by the command the refused run prints.

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "e2e_support.h"

using namespace vtest;

namespace {

const char kKeyCheck[] = "CCAC92";  // of kProfileKeyHex, in the file "key"
const char kOtherKeyHex[] = "00112233445566778899aabbccddeeff";
const char kOtherKeyCheck[] = "FDE4FB";  // in the file "other"
const char kOldPasswordHex[] = "0f0e0d0c0b0a09080706050403020100";

const char kTable[] =
    "output,SipUser\nprofiles/a.bin,4922100001\nprofiles/b.bin,4922100002\nprofiles/c.bin,4922100003\n"
    "profiles/d.bin,4922100004\n";
const std::vector<std::string> kOutputs = {"profiles/a.bin", "profiles/b.bin", "profiles/c.bin", "profiles/d.bin"};

std::string under(const std::string& key_file, const std::string& check) {
    return "under the key of key file '" + key_file + "' (check value " + check + ")";
}

std::string counts(std::size_t found, std::size_t old_count, const std::string& old_how, std::size_t new_count,
                   const std::string& new_how) {
    const auto verb = [](std::size_t n) { return n == 1 ? " reads " : " read "; };
    const std::size_t neither = found - old_count - new_count;
    return "Of the " + std::to_string(found) + (found == 1 ? " existing file, " : " existing files, ") +
           std::to_string(old_count) + verb(old_count) +
           old_how + ", " + std::to_string(new_count) + verb(new_count) + new_how + ", " + std::to_string(neither) +
           verb(neither) + "neither\n";
}

}  // namespace

class KeyMoveE2E : public E2ETest {
protected:
    void SetUp() override {
        const std::string examples = VELMORA_EXAMPLES_DIR;
        write("fleet-template.xml", read_file(examples + "/fleet-template.xml"));
        write("profile.xsd", read_file(examples + "/profile.xsd"));
        write("key", make_key_file(kPasswordHex, kProfileKeyHex));
        write("other", make_key_file(kPasswordHex, kOtherKeyHex));
        write("phones.csv", kTable);
        mkdir(path("profiles").c_str(), 0755);
    }

    // The batch with the key-file password, and the check value setting
    // when one is given.
    RunResult move(const std::vector<std::string>& args, const std::string& check,
                   std::vector<std::pair<std::string, std::string>> env = {}) const {
        if (!check.empty()) env.emplace_back("VELMORA_KEY_CHECK_VALUE", check);
        return batch_with_password(args, with_env(env));
    }

    void make_fleet(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"fleet-template.xml", "phones.csv", "-s"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult r = batch_with_password(args);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
    }

    std::map<std::string, std::string> fleet() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : list_dir(path("profiles"))) files[name] = read("profiles/" + name);
        return files;
    }

    // The check value of the key each output is encrypted under, as the dump
    // shows it; "plain" for an unencrypted profile.
    std::string key_of(const std::string& output) const {
        if (dump({output, "-noencrypt"}).exit_status == 0) return "plain";
        for (const char* key_file : {"key", "other"}) {
            const RunResult r = dump_with_password({output, "-key", key_file});
            if (r.exit_status == 0) return r.out.substr(17, 6);  // "Key check value: XXXXXX"
        }
        return "none";
    }

    void expect_fleet_under(const std::string& check) const {
        for (const std::string& output : kOutputs) EXPECT_EQ(key_of(output), check) << output;
    }

    void expect_refused(const RunResult& r, const std::string& err, const std::map<std::string, std::string>& before) {
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_TRUE(fleet() == before) << "the fleet's files changed";
    }
};

// The words of a move as they go together, each refused with one line
// before anything is read or written.
TEST_P(KeyMoveE2E, MoveWordsThatDoNotGoTogetherAreRefused) {
    make_fleet();
    const auto before = fleet();
    const std::string needs_check =
        " needs VELMORA_KEY_CHECK_VALUE, the check value of the new key: without it, a wrong key file or key-file "
        "password would move the fleet to a key no phone has\n";
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string check;
        std::string err;
    } cases[] = {
        {"-newkey alone",
         {"-newkey"},
         "",
         "-newkey needs -oldkey, the key file of the fleet's old key, or VELMORA_KEY_CHECK_VALUE, the check value of "
         "the new key: without either, a wrong key file or key-file password would replace the fleet with profiles "
         "no phone reads\n"},
        {"-newkey -noencrypt",
         {"-newkey", "-noencrypt"},
         kKeyCheck,
         "-newkey with -noencrypt needs -oldkey, the key file of the encrypted profiles that become unencrypted\n"},
        {"-oldkey without the check value", {"-key", "other", "-oldkey", "key"}, "", "A move to a new key (-oldkey)" + needs_check},
        {"-oldkey -newkey without the check value",
         {"-key", "other", "-oldkey", "key", "-newkey"},
         "",
         "A move to a new key (-oldkey)" + needs_check},
        {"-oldnoencrypt without the check value", {"-oldnoencrypt"}, "", "A move to a new key (-oldnoencrypt)" + needs_check},
        {"-oldkey and -oldnoencrypt",
         {"-oldkey", "key", "-oldnoencrypt"},
         kKeyCheck,
         "-oldkey and -oldnoencrypt both say what the fleet is now: give one of them\n"},
        {"-oldnoencrypt -noencrypt",
         {"-oldnoencrypt", "-noencrypt"},
         "",
         "-oldnoencrypt says that the fleet is unencrypted, and -noencrypt keeps it so: there is no move\n"},
        {"-oldkey of a file that is not there", {"-key", "other", "-oldkey", "nowhere"}, kOtherKeyCheck,
         "Couldn't open key file 'nowhere'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"fleet-template.xml", "phones.csv", "-s"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        expect_refused(move(args, c.check), c.err, before);
    }
}

// A move with -oldkey and the new key's check value replaces every profile
// that reads under the old key, says how many it found, and exits with 0;
// run again, every profile reads under the new key already. -newkey with the
// check value moves a fleet too, without the old key.
TEST_P(KeyMoveE2E, MoveWithTheOldKeyReplacesTheFleet) {
    make_fleet();
    write("profiles/b.bin", "");  // what a failed run of the generator leaves
    RunResult r = move({"fleet-template.xml", "phones.csv", "-key", "other", "-oldkey", "key"}, kOtherKeyCheck);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              counts(3, 3, under("key", kKeyCheck), 0, under("other", kOtherKeyCheck)));
    expect_fleet_under(kOtherKeyCheck);

    r = move({"fleet-template.xml", "phones.csv", "-key", "other", "-oldkey", "key"}, kOtherKeyCheck);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              counts(4, 0, under("key", kKeyCheck), 4, under("other", kOtherKeyCheck)));

    // Back with -newkey and the check value alone: encrypted files under
    // another key are replaced, as whole 16-byte blocks.
    r = move({"fleet-template.xml", "phones.csv", "-newkey"}, kKeyCheck);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              counts(4, 4, "as whole 16-byte blocks (encrypted under another key)", 0, under("key", kKeyCheck)));
    expect_fleet_under(kKeyCheck);
    // A plain run under the new key makes the fleet as ever.
    r = batch_with_password({"fleet-template.xml", "phones.csv", "-s"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out + r.err, "");
}

// A file that reads neither under the old key nor under the new one refuses
// the whole move before anything is written, naming its table line.
TEST_P(KeyMoveE2E, NoProfileOfTheFleetRefusesTheMove) {
    make_fleet();
    const struct {
        const char* what;
        std::string existing;  // at profiles/c.bin
        std::vector<std::string> options;
        std::string check;
        std::string old_how, new_how;
    } cases[] = {
        {"plain text, -oldkey", "an operator's notes\n", {"-key", "other", "-oldkey", "key"}, kOtherKeyCheck,
         under("key", kKeyCheck), under("other", kOtherKeyCheck)},
        {"whole blocks of noise, -oldkey", std::string(496, 'x'), {"-key", "other", "-oldkey", "key"}, kOtherKeyCheck,
         under("key", kKeyCheck), under("other", kOtherKeyCheck)},
        {"plain text, -newkey", "an operator's notes\n", {"-key", "other", "-newkey"}, kOtherKeyCheck,
         "as whole 16-byte blocks (encrypted under another key)", under("other", kOtherKeyCheck)},
        {"whole blocks of noise, -noencrypt -oldkey", std::string(496, 'x'), {"-noencrypt", "-oldkey", "key"}, "",
         under("key", kKeyCheck), "as unencrypted profiles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("profiles/c.bin", c.existing);
        const auto before = fleet();
        std::vector<std::string> args = {"fleet-template.xml", "phones.csv"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        expect_refused(move(args, c.check),
                       "Device table 'phones.csv', line 4: the existing file 'profiles/c.bin' reads neither " +
                           c.old_how + " nor " + c.new_how +
                           ": a move replaces only profiles of the fleet, under its old key or its new one\n" +
                           counts(4, 3, c.old_how, 0, c.new_how),
                       before);
    }
}

// A move stopped halfway leaves the fleet under two keys. A plain run under
// either key is refused, with what it found and the command that finishes
// the move; that command finishes it, and run again it changes nothing.
TEST_P(KeyMoveE2E, StoppedMoveIsFinishedByTheCommandItPrints) {
    make_fleet();
    // The first two phones moved to the new key, as a stopped run leaves them.
    write("half.csv", "output,SipUser\nprofiles/a.bin,4922100001\nprofiles/b.bin,4922100002\n");
    ASSERT_EQ(move({"fleet-template.xml", "half.csv", "-s", "-key", "other", "-oldkey", "key"}, kOtherKeyCheck).exit_status, 0);
    EXPECT_EQ(key_of("profiles/a.bin"), kOtherKeyCheck);
    EXPECT_EQ(key_of("profiles/c.bin"), kKeyCheck);
    const auto before = fleet();

    const std::string command = "VELMORA_KEY_CHECK_VALUE=FDE4FB " + GetParam().batch_path +
                                " fleet-template.xml phones.csv -s -key other -oldkey OLDKEYFILE";
    expect_refused(move({"fleet-template.xml", "phones.csv", "-s", "-key", "other"}, ""),
                   "Device table 'phones.csv', line 4: the existing profile 'profiles/c.bin' does not read as a "
                   "profile under the key of key file 'other': the key file or the key-file password is wrong (if "
                   "the fleet is moving to a new key, -oldkey names the old one)\n"
                   "Device table 'phones.csv', line 5: the existing profile 'profiles/d.bin' does not read as a "
                   "profile under the key of key file 'other': the key file or the key-file password is wrong (if "
                   "the fleet is moving to a new key, -oldkey names the old one)\n"
                   "Of the 4 existing files, 2 read " + under("other", kOtherKeyCheck) + ", 2 do not\n"
                   "A fleet under two keys is what a move to a new key leaves when it is stopped. If key file "
                   "'other' holds the new key, this finishes the move (OLDKEYFILE: the old key file; -oldnoencrypt "
                   "in its place for a fleet that was unencrypted):\n  " + command + "\n",
                   before);
    // Under the old key, the run says the same of its own key.
    const RunResult old_key = move({"fleet-template.xml", "phones.csv", "-s"}, "");
    EXPECT_EQ(old_key.exit_status, kBatchRefusedStatus);
    EXPECT_NE(old_key.err.find("Of the 4 existing files, 2 read " + under("key", kKeyCheck) + ", 2 do not\n"),
              std::string::npos)
        << old_key.err;

    // The printed command, with the old key file for OLDKEYFILE.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const RunResult r = move({"fleet-template.xml", "phones.csv", "-s", "-key", "other", "-oldkey", "key"},
                                 kOtherKeyCheck);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out + r.err, "");
        expect_fleet_under(kOtherKeyCheck);
    }
}

// Between encrypted and unencrypted profiles, both ways: -noencrypt -oldkey
// (the old key is the fleet's, the new fleet has none) and -oldnoencrypt
// (the fleet has no key yet), each needing what proves the new side right.
TEST_P(KeyMoveE2E, MovesBetweenEncryptedAndUnencryptedProfiles) {
    make_fleet();
    RunResult r = move({"fleet-template.xml", "phones.csv", "-noencrypt", "-oldkey", "key"}, "");
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              counts(4, 4, under("key", kKeyCheck), 0, "as unencrypted profiles"));
    expect_fleet_under("plain");
    r = batch({"fleet-template.xml", "phones.csv", "-s", "-noencrypt"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();

    r = move({"fleet-template.xml", "phones.csv", "-oldnoencrypt"}, kKeyCheck);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              counts(4, 4, "as unencrypted profiles", 0, under("key", kKeyCheck)));
    expect_fleet_under(kKeyCheck);
    r = batch_with_password({"fleet-template.xml", "phones.csv", "-s"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
}

// The old key file under a password of its own: VELMORA_OLD_KEYFILE_PASSWORD_FILE
// (or the variable) reads it, the run's own setting the new one; a wrong old
// password makes another key of the old file, under which nothing reads.
TEST_P(KeyMoveE2E, OldKeyFileUnderItsOwnPassword) {
    write("old", make_key_file(kOldPasswordHex, kOtherKeyHex));
    make_fleet({"-key", "other"});
    const auto before = fleet();
    write_secret("old-password", std::string(kOldPasswordHex) + "\n");
    const std::vector<std::string> args = {"fleet-template.xml", "phones.csv", "-s", "-oldkey", "old"};

    // Under the run's own password the old file holds another key.
    RunResult r = move(args, kKeyCheck);
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
    EXPECT_NE(r.err.find("reads neither under the key of key file 'old'"), std::string::npos) << r.err;
    EXPECT_TRUE(fleet() == before);
    // Both forms of the old setting at once are refused, naming them.
    r = move(args, kKeyCheck,
             {{"VELMORA_OLD_KEYFILE_PASSWORD_FILE", path("old-password")}, {"VELMORA_OLD_KEYFILE_PASSWORD", kOldPasswordHex}});
    EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
    EXPECT_EQ(r.err, "The old key-file password is set twice: set either VELMORA_OLD_KEYFILE_PASSWORD or "
                     "VELMORA_OLD_KEYFILE_PASSWORD_FILE, not both\n"
                     "Fatal Error: Could not load the secret key\n"
                     "The old key of key file 'old' (-oldkey) could not be loaded\n");
    EXPECT_TRUE(fleet() == before);

    r = move(args, kKeyCheck, {{"VELMORA_OLD_KEYFILE_PASSWORD_FILE", path("old-password")}});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out + r.err, "");
    expect_fleet_under(kKeyCheck);
}

// The old key file and the old password file are secrets as the run's own
// are: no output may be either of them.
TEST_P(KeyMoveE2E, OldKeyFilesAreNoOutputs) {
    write_secret("old-password", std::string(kPasswordHex) + "\n");
    write("old", make_key_file(kPasswordHex, kOtherKeyHex));
    const struct {
        const char* output;
        const char* what;
    } cases[] = {{"old", "the key file"}, {"old-password", "the key-file password file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        write("one.csv", std::string("output,SipUser\n") + c.output + ",4922100001\n");
        const std::string before = read(c.output);
        const RunResult r = move({"fleet-template.xml", "one.csv", "-oldkey", "old"}, kKeyCheck,
                                 {{"VELMORA_OLD_KEYFILE_PASSWORD_FILE", path("old-password")}});
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.err, "Device table 'one.csv', line 2: the output '" + std::string(c.output) + "' is " + c.what +
                             ", which is not overwritten\n");
        EXPECT_EQ(read(c.output), before);
    }
}

// Only a record cut off by the end of what was read is forgiven: a file of
// 4096 bytes and more whose first record is followed by junk is no profile,
// encrypted or not, and is left as it is.
TEST_P(KeyMoveE2E, JunkAfterTheFirstRecordOfALargeFileIsNoProfile) {
    make_fleet({"-noencrypt"});
    const std::string plain = read("profiles/a.bin");
    const std::size_t first_len = 2 + static_cast<unsigned char>(plain[1]);  // the version record
    ASSERT_LT(static_cast<unsigned char>(plain[1]), 0x80);
    std::string junk = plain.substr(0, first_len) + std::string(5000, 'x');
    const std::string plain_junk = junk;
    junk.resize((junk.size() + 15) / 16 * 16, '\0');
    const std::string encrypted_junk = openssl_ecb(true, kProfileKeyHex, junk);
    const struct {
        const char* what;
        std::string existing;
        std::vector<std::string> options;
        std::string first_line;
    } cases[] = {
        {"unencrypted, -noencrypt", plain_junk, {"-noencrypt"},
         "Device table 'phones.csv', line 3: the existing file 'profiles/b.bin' is not an unencrypted profile"},
        {"encrypted", encrypted_junk, {},
         "Device table 'phones.csv', line 3: the existing profile 'profiles/b.bin' does not read as a profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& output : kOutputs) write(output, "");
        write("profiles/b.bin", c.existing);
        const auto before = fleet();
        std::vector<std::string> args = {"fleet-template.xml", "phones.csv", "-s"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = batch_with_password(args);
        EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
        EXPECT_EQ(r.err.substr(0, c.first_line.size()), c.first_line) << r.err;
        EXPECT_TRUE(fleet() == before) << "the fleet's files changed";
    }
}

// Looking at the existing profiles (the check, and a dry run's compare)
// leaves their access times as they were, where the process may ask that.
TEST_P(KeyMoveE2E, ExistingProfilesAreReadWithoutTouchingTheirAccessTime) {
    make_fleet();
    const struct timespec old_times[2] = {{1000000000, 0}, {UTIME_OMIT, 0}};
    for (const std::string& output : kOutputs) ASSERT_EQ(utimensat(AT_FDCWD, path(output).c_str(), old_times, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(path("profiles/a.bin").c_str(), &st), 0);
    if (st.st_atime != 1000000000) GTEST_SKIP() << "the file system keeps no access times";
    const RunResult r = batch_with_password({"fleet-template.xml", "phones.csv", "-s", "-dryrun"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    for (const std::string& output : kOutputs) {
        ASSERT_EQ(stat(path(output).c_str(), &st), 0);
        // Only the owner (or root) may ask for it: the tests' files are ours.
        EXPECT_EQ(st.st_atime, 1000000000) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, KeyMoveE2E, testing::ValuesIn(variants()), variant_name);
