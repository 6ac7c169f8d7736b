// velmora_profile_key: key files made, moved to a new password and checked,
// against an independent AES implementation and the other programs.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <filesystem>

#include "e2e_support.h"

using namespace vtest;

namespace {

const char* const kNewPasswordHex = "3c5a7e9b1d2f4a6c8e0b2d4f6a8c0e1a";

using Env = std::vector<std::pair<std::string, std::string>>;

// The check value by openssl: the zero block encrypted under the key, its
// first three bytes in upper-case hexadecimal.
std::string kcv_by_openssl(const std::string& key_hex) {
    std::string hex = to_hex(openssl_ecb(true, key_hex, std::string(16, '\0')).substr(0, 3));
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    return hex;
}

std::string kcv_line(const std::string& kcv) {
    return "Key check value: " + kcv + "\n";
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Neither password shows anywhere, in any spelling.
void expect_no_secret(const RunResult& r) {
    for (const char* secret : {kPasswordHex, kNewPasswordHex}) {
        EXPECT_EQ(lower(r.out).find(secret), std::string::npos) << r.describe();
        EXPECT_EQ(lower(r.err).find(secret), std::string::npos) << r.describe();
    }
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The names in a directory, sorted.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

class KeyE2E : public E2ETest {
protected:
    RunResult key_with(const std::vector<std::string>& args, Env env) const {
        return key(args, with_env(std::move(env)));
    }
    // The key file's content, decrypted by openssl.
    std::string content(const std::string& name, const std::string& password_hex) const {
        return openssl_ecb(false, password_hex, read(name));
    }
};

// A new key file: 128 bytes of mode 0600 that decrypt under the password to
// a profile key with the printed check value; the generator encrypts under
// that key, and the dump reads the profile back with the same key file.
TEST_P(KeyE2E, NewKeyFileHoldsTheKeyOfItsCheckValue) {
    const RunResult r = key_with({"new", "lab.key"}, {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    expect_no_secret(r);
    const std::string file = read("lab.key");
    ASSERT_EQ(file.size(), 128u);
    EXPECT_EQ(mode_of(path("lab.key")), 0600u);
    const std::string profile_key_hex = to_hex(content("lab.key", kPasswordHex).substr(0, 16));
    EXPECT_EQ(r.out, kcv_line(kcv_by_openssl(profile_key_hex)));

    // Another run, another key and other bytes throughout.
    const RunResult again = key_with({"new", "lab2.key"}, {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
    ASSERT_EQ(again.exit_status, 0) << again.describe();
    EXPECT_NE(again.out, r.out);
    const std::string plain = content("lab.key", kPasswordHex);
    const std::string plain2 = content("lab2.key", kPasswordHex);
    for (std::size_t block = 0; block < 128; block += 16)
        EXPECT_NE(plain.substr(block, 16), plain2.substr(block, 16)) << "block at " << block;

    write("in.xml", profile_doc("<VERSION value=\"1.0\"/>\n<Volume class=\"integer\" value=\"0x10\"/>"));
    const RunResult made = gen_with_password({"in.xml", "out.bin", "-s", "-novalidation", "-key", "lab.key"});
    ASSERT_EQ(made.exit_status, 0) << made.describe();
    const RunResult plain_made = gen({"in.xml", "plain.bin", "-s", "-novalidation", "-noencrypt"});
    ASSERT_EQ(plain_made.exit_status, 0) << plain_made.describe();
    std::string padded = read("plain.bin");
    padded.append((16 - padded.size() % 16) % 16, '\0');
    EXPECT_EQ(read("out.bin"), openssl_ecb(true, profile_key_hex, padded));
    const RunResult shown = dump_with_password({"out.bin", "-key", "lab.key"});
    EXPECT_EQ(shown.exit_status, 0) << shown.describe();
    EXPECT_NE(shown.out.find("Volume"), std::string::npos) << shown.describe();

    const RunResult checked = key_with({"check", "lab.key"}, {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
    EXPECT_EQ(checked.exit_status, 0) << checked.describe();
    EXPECT_EQ(checked.out, r.out);
}

// Every decrypted byte and the check value stay; the old password no
// longer opens the new file. The new password in either form, and the
// expected check value (which rewrap needs) of either case.
TEST_P(KeyE2E, RewrapKeepsTheContentUnderTheNewPassword) {
    write("old.key", make_key_file(kPasswordHex, kProfileKeyHex));
    write_secret("new-password", std::string(kNewPasswordHex) + "\n");
    const std::string kcv = kcv_by_openssl(kProfileKeyHex);
    const Env settings[] = {
        {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}, {"VELMORA_NEW_KEYFILE_PASSWORD", kNewPasswordHex},
         {"VELMORA_KEY_CHECK_VALUE", kcv}},
        {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}, {"VELMORA_NEW_KEYFILE_PASSWORD_FILE", path("new-password")},
         {"VELMORA_KEY_CHECK_VALUE", kcv}},
        {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}, {"VELMORA_NEW_KEYFILE_PASSWORD", kNewPasswordHex},
         {"VELMORA_KEY_CHECK_VALUE", lower(kcv)}},
    };
    for (const Env& env : settings) {
        std::remove(path("new.key").c_str());
        const RunResult r = key_with({"rewrap", "old.key", "new.key"}, env);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, kcv_line(kcv));
        EXPECT_EQ(r.err, "");
        expect_no_secret(r);
        ASSERT_EQ(read("new.key").size(), 128u);
        EXPECT_EQ(mode_of(path("new.key")), 0600u);
        EXPECT_EQ(content("new.key", kNewPasswordHex), content("old.key", kPasswordHex));
        EXPECT_NE(content("new.key", kPasswordHex), content("old.key", kPasswordHex));
    }
    const RunResult checked = key_with({"check", "new.key"}, {{"VELMORA_KEYFILE_PASSWORD", kNewPasswordHex}});
    EXPECT_EQ(checked.exit_status, 0) << checked.describe();
    EXPECT_EQ(checked.out, kcv_line(kcv));
}

// A new password: 32 random lower-case hexadecimal digits and a line feed in
// a new file of mode 0600 whatever the umask, and nothing printed. The file
// is a password file as the settings read it: a key file made under it
// decrypts under its digits (by openssl), and no program warns of it.
TEST_P(KeyE2E, PasswordMakesAPasswordFile) {
    RunOptions options;
    options.cwd = dir.path();
    options.use_wrapper = false;
    const RunResult r =
        run_program({"/bin/bash", "-c", "umask 0; exec \"$0\" password pw", GetParam().key_path}, options);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::string text = read("pw");
    ASSERT_EQ(text.size(), 33u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 32u) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(mode_of(path("pw")), 0600u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"pw"}) << "nothing but the file";

    const RunResult again = key({"password", "pw2"});
    ASSERT_EQ(again.exit_status, 0) << again.describe();
    EXPECT_NE(read("pw2"), text);

    const Env env = {{"VELMORA_KEYFILE_PASSWORD_FILE", path("pw")}};
    const RunResult made = key_with({"new", "site.key"}, env);
    ASSERT_EQ(made.exit_status, 0) << made.describe();
    EXPECT_EQ(made.err, "");
    const std::string profile_key_hex = to_hex(content("site.key", text.substr(0, 32)).substr(0, 16));
    EXPECT_EQ(made.out, kcv_line(kcv_by_openssl(profile_key_hex)));
    const RunResult checked = key_with({"check", "site.key"}, env);
    EXPECT_EQ(checked.exit_status, 0) << checked.describe();
    EXPECT_EQ(checked.out, made.out);
    EXPECT_EQ(checked.err, "");
}

// The bundled example key file under the bundled password, read from its
// file as an operator would set it.
TEST_P(KeyE2E, CheckOfTheBundledExample) {
    const std::string examples = VELMORA_EXAMPLES_DIR;
    std::string password = read_file(examples + "/example-password");
    password.erase(password.find_last_not_of('\n') + 1);
    const std::string profile_key_hex = to_hex(openssl_ecb(false, password, read_file(examples + "/key").substr(0, 16)));
    const std::string kcv = kcv_by_openssl(profile_key_hex);
    const Env env = {{"VELMORA_KEYFILE_PASSWORD_FILE", private_example_password()}};
    RunOptions options = with_env(env);
    options.cwd = examples;
    const RunResult r = key({"check", "key"}, options);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, kcv_line(kcv));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(lower(password)), std::string::npos);

    options.env.emplace_back("VELMORA_KEY_CHECK_VALUE", lower(kcv));
    const RunResult expected = key({"check", "key"}, options);
    EXPECT_EQ(expected.exit_status, 0) << expected.describe();
    EXPECT_EQ(expected.out, kcv_line(kcv));
}

// A key file and a password handed over through pipes (a pipeline into
// /dev/stdin, and a process substitution on a descriptor) are read as
// files are.
TEST_P(KeyE2E, KeyFileAndPasswordThroughPipes) {
    const std::string key_file = make_key_file(kPasswordHex, kProfileKeyHex);
    RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
    options.stdin_data = key_file;
    RunResult r = key({"check", "/dev/stdin"}, options);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, kcv_line(kcv_by_openssl(kProfileKeyHex)));

    write("old.key", key_file);
    options = {};
    options.cwd = dir.path();
    options.use_wrapper = false;
    options.unset_env = {"VELMORA_KEYFILE_PASSWORD"};
    r = run_program({"/bin/bash", "-c",
                     "exec 3< <(echo \"$1\"); VELMORA_KEYFILE_PASSWORD_FILE=/dev/fd/3 exec \"$0\" check old.key",
                     GetParam().key_path, kPasswordHex},
                    options);
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, kcv_line(kcv_by_openssl(kProfileKeyHex)));

    // A pipe that is still empty when the program opens it (the writer comes
    // a second later) is waited for: it is read as any pipe, not refused as
    // having nothing to read yet.
    const struct {
        const char* what;
        const char* script;
    } slow[] = {
        {"the key file", "(sleep 1; cat old.key) | VELMORA_KEYFILE_PASSWORD=\"$1\" \"$0\" check /dev/stdin"},
        {"the password", "exec 3< <(sleep 1; echo \"$1\"); VELMORA_KEYFILE_PASSWORD_FILE=/dev/fd/3 exec \"$0\" check old.key"},
    };
    for (const auto& c : slow) {
        SCOPED_TRACE(c.what);
        r = run_program({"/bin/bash", "-c", c.script, GetParam().key_path, kPasswordHex}, options);
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, kcv_line(kcv_by_openssl(kProfileKeyHex)));
        EXPECT_EQ(r.err, "");
    }
}

TEST_P(KeyE2E, HelpAndVersion) {
    for (const char* word : {"-h", "--help"}) {
        const RunResult r = key({word});
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out.rfind("Usage: " + GetParam().key_path + " [--help | --version] COMMAND\n", 0), 0u)
            << r.describe();
        EXPECT_NE(r.out.find("  rewrap OLDKEYFILE NEWKEYFILE "), std::string::npos) << r.describe();
        EXPECT_NE(r.out.find("See velmora_profile_key(1).\n"), std::string::npos) << r.describe();
        EXPECT_EQ(r.err, "");
    }
    const RunResult version = key({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, std::string("velmora_profile_key ") + VELMORA_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

// Each refusal: exit status 1, nothing on standard output, exactly its line
// on standard error, and no file written or changed.
TEST_P(KeyE2E, Refusals) {
    const std::string old_key = make_key_file(kPasswordHex, kProfileKeyHex);
    write("old.key", old_key);
    write("taken", "taken");
    write("short.key", old_key.substr(0, 127));
    write_secret("bad-password", "not a password\n");
    mkdir(path("kdir").c_str(), 0755);
    ASSERT_EQ(symlink("nowhere.key", path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo.key").c_str(), 0600), 0);
    const std::vector<std::string> before = listing(dir.path());

    const std::string usage = "Usage: " + GetParam().key_path +
                              " check KEYFILE | new KEYFILE | rewrap OLDKEYFILE NEWKEYFILE | password FILE; -h for the options\n";
    const std::string no_path = "' is no key file's path (name a file whose name starts with '-' as ./-name)\n";
    const std::string kcv = kcv_by_openssl(kProfileKeyHex);
    const std::string other_kcv = kcv == "ABCDEF" ? "123456" : "ABCDEF";
    const Env pw = {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}};
    // rewrap always works against the check value of the key file's key.
    const Env passwords = {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex},
                           {"VELMORA_NEW_KEYFILE_PASSWORD", kNewPasswordHex}};
    const Env both = {passwords[0], passwords[1], {"VELMORA_KEY_CHECK_VALUE", kcv}};
    const Env kcv_only = {{"VELMORA_KEY_CHECK_VALUE", kcv}};
    const std::string kcv_needed =
        "rewrap needs VELMORA_KEY_CHECK_VALUE: set it to the key check value recorded when the key file was made "
        "(under a wrong key-file password, check prints another value)\n";
    auto with = [](Env env, std::vector<std::pair<std::string, std::string>> more) {
        env.insert(env.end(), more.begin(), more.end());
        return env;
    };
    const std::string not_set =
        "The key-file password is not set: set VELMORA_KEYFILE_PASSWORD to its 32 hexadecimal digits, or "
        "VELMORA_KEYFILE_PASSWORD_FILE to the path of a file holding them\n";
    const std::string new_not_set =
        "The new key-file password is not set: set VELMORA_NEW_KEYFILE_PASSWORD to its 32 hexadecimal digits, or "
        "VELMORA_NEW_KEYFILE_PASSWORD_FILE to the path of a file holding them\n";
    const std::string new_twice =
        "The new key-file password is set twice: set either VELMORA_NEW_KEYFILE_PASSWORD or "
        "VELMORA_NEW_KEYFILE_PASSWORD_FILE, not both\n";
    const std::string bad_kcv = "VELMORA_KEY_CHECK_VALUE is malformed: it must hold exactly 6 hexadecimal digits\n";
    const std::string mismatch = "The key check value of key file 'old.key' is " + kcv + ", not " + other_kcv +
                                 " as VELMORA_KEY_CHECK_VALUE expects: the key file or the key-file password is wrong\n";
    const std::string exists = " exists already: a new key file never replaces a file\n";
    const std::string password_exists = " exists already: a new password never replaces a file\n";
    const std::string fifo = "a FIFO is not read (give the file itself, or a pipe)\n";
    const std::string proc = "nothing on the proc or sys file systems is read\n";

    const struct Case {
        std::vector<std::string> args;
        Env env;
        std::string err;
    } cases[] = {
        // The command line.
        {{}, pw, usage},
        {{"frob"}, pw, "unknown command 'frob'\n" + usage},
        {{"CHECK", "old.key"}, pw, "unknown command 'CHECK'; did you mean check?\n" + usage},
        {{"check"}, pw, "check takes one path, KEYFILE; 0 given\n" + usage},
        {{"check", "old.key", "extra"}, pw, "check takes one path, KEYFILE; 2 given\n" + usage},
        {{"check", "-key"}, pw, "'-key" + no_path + usage},
        {{"check", ""}, pw, "'" + no_path + usage},
        {{"new"}, pw, "new takes one path, KEYFILE; 0 given\n" + usage},
        {{"new", "a", "b"}, pw, "new takes one path, KEYFILE; 2 given\n" + usage},
        {{"rewrap", "old.key"}, both, "rewrap takes two paths, OLDKEYFILE NEWKEYFILE; 1 given\n" + usage},
        {{"rewrap", "old.key", "new.key", "extra"}, both,
         "rewrap takes two paths, OLDKEYFILE NEWKEYFILE; 3 given\n" + usage},
        {{"rewrap", "old.key", "--help"}, both, "'--help" + no_path + usage},
        {{"--help", "check"}, pw, "--help takes nothing after it\n" + usage},
        {{"--version", "x"}, pw, "--version takes nothing after it\n" + usage},
        {{"-x"}, pw, "Unknown option '-x'\n" + usage},
        {{"passwrd", "pw"}, {}, "unknown command 'passwrd'; did you mean password?\n" + usage},
        {{"password"}, {}, "password takes one path, FILE; 0 given\n" + usage},
        {{"password", "a", "b"}, {}, "password takes one path, FILE; 2 given\n" + usage},
        {{"password", "-pw"}, {}, "'-pw' is no password file's path (name a file whose name starts with '-' as ./-name)\n" + usage},
        // Targets.
        {{"new", "taken"}, pw, "Key file 'taken'" + exists},
        {{"new", "old.key"}, pw, "Key file 'old.key'" + exists},
        {{"new", "kdir"}, pw, "Key file 'kdir'" + exists},
        {{"rewrap", "old.key", "taken"}, both, "Key file 'taken'" + exists},
        {{"rewrap", "old.key", "old.key"}, both, "Key file 'old.key'" + exists},
        // A dangling link is taken before any secret is read (no password is
        // set): nothing is ever written through it.
        {{"new", "dangling"}, {}, "Key file 'dangling'" + exists},
        {{"rewrap", "old.key", "dangling"}, kcv_only, "Key file 'dangling'" + exists},
        {{"new", "nodir/new.key"}, pw, "Couldn't write key file 'nodir/new.key': No such file or directory\n"},
        // A new password never replaces anything either, a link to nowhere
        // included.
        {{"password", "taken"}, {}, "Password file 'taken'" + password_exists},
        {{"password", "kdir"}, {}, "Password file 'kdir'" + password_exists},
        {{"password", "dangling"}, {}, "Password file 'dangling'" + password_exists},
        {{"password", "nodir/pw"}, {}, "Couldn't write password file 'nodir/pw': No such file or directory\n"},
        {{"password", "taken/pw"}, {}, "Couldn't write password file 'taken/pw': Not a directory\n"},
        {{"new", "taken/new.key"}, pw, "Couldn't write key file 'taken/new.key': Not a directory\n"},
        {{"rewrap", "old.key", "nodir/new.key"}, both,
         "Couldn't write key file 'nodir/new.key': No such file or directory\n"},
        // Key files read.
        {{"check", "missing.key"}, pw, "Couldn't open key file 'missing.key'\n"},
        {{"check", "short.key"}, pw, "Key file 'short.key' is shorter than 128 bytes\n"},
        {{"check", "kdir"}, pw, "Couldn't read key file 'kdir': Is a directory\n"},
        {{"rewrap", "short.key", "new.key"}, both, "Key file 'short.key' is shorter than 128 bytes\n"},
        {{"rewrap", "missing.key", "new.key"}, both, "Couldn't open key file 'missing.key'\n"},
        // Key files and password files are opened without blocking, and only
        // when they are regular files or pipes open already: a FIFO that
        // nobody writes would hang the run, and the kernel's files hold the
        // environment, passwords included.
        {{"check", "fifo.key"}, pw, "Refused to read key file 'fifo.key': " + fifo},
        {{"check", "/dev/null"}, pw, "Refused to read key file '/dev/null': only a regular file or a pipe is read\n"},
        {{"check", "/proc/self/environ"}, pw, "Refused to read key file '/proc/self/environ': " + proc},
        {{"rewrap", "/proc/self/environ", "new.key"}, both, "Refused to read key file '/proc/self/environ': " + proc},
        {{"check", "old.key"}, {{"VELMORA_KEYFILE_PASSWORD_FILE", path("fifo.key")}},
         "The file named by VELMORA_KEYFILE_PASSWORD_FILE is refused: " + fifo},
        {{"check", "old.key"}, {{"VELMORA_KEYFILE_PASSWORD_FILE", "/proc/self/environ"}},
         "The file named by VELMORA_KEYFILE_PASSWORD_FILE is refused: " + proc},
        {{"rewrap", "old.key", "new.key"}, with(pw, {{"VELMORA_NEW_KEYFILE_PASSWORD_FILE", "/proc/self/environ"}, kcv_only[0]}),
         "The file named by VELMORA_NEW_KEYFILE_PASSWORD_FILE is refused: " + proc},
        // Password settings.
        {{"check", "old.key"}, {}, not_set},
        {{"new", "new.key"}, {}, not_set},
        {{"new", "new.key"}, {{"VELMORA_KEYFILE_PASSWORD", "0123"}},
         "VELMORA_KEYFILE_PASSWORD is malformed: it must hold exactly 32 hexadecimal digits\n"},
        {{"new", "new.key"}, with(pw, {{"VELMORA_KEYFILE_PASSWORD_FILE", path("bad-password")}}),
         "The key-file password is set twice: set either VELMORA_KEYFILE_PASSWORD or "
         "VELMORA_KEYFILE_PASSWORD_FILE, not both\n"},
        {{"new", "new.key"}, {{"VELMORA_KEYFILE_PASSWORD_FILE", path("bad-password")}},
         "The file named by VELMORA_KEYFILE_PASSWORD_FILE is malformed: it must hold exactly 32 hexadecimal "
         "digits, optionally followed by one line feed\n"},
        {{"rewrap", "old.key", "new.key"}, with(kcv_only, {{"VELMORA_NEW_KEYFILE_PASSWORD", kNewPasswordHex}}), not_set},
        {{"rewrap", "old.key", "new.key"}, with(pw, kcv_only), new_not_set},
        {{"rewrap", "old.key", "new.key"}, with(pw, {{"VELMORA_NEW_KEYFILE_PASSWORD", ""}, kcv_only[0]}), new_not_set},
        {{"rewrap", "old.key", "new.key"},
         with(pw, {{"VELMORA_NEW_KEYFILE_PASSWORD", std::string(kNewPasswordHex) + "0"}, kcv_only[0]}),
         "VELMORA_NEW_KEYFILE_PASSWORD is malformed: it must hold exactly 32 hexadecimal digits\n"},
        {{"rewrap", "old.key", "new.key"}, with(both, {{"VELMORA_NEW_KEYFILE_PASSWORD_FILE", path("bad-password")}}),
         new_twice},
        {{"rewrap", "old.key", "new.key"},
         with(pw, {{"VELMORA_NEW_KEYFILE_PASSWORD_FILE", path("bad-password")}, kcv_only[0]}),
         "The file named by VELMORA_NEW_KEYFILE_PASSWORD_FILE is malformed: it must hold exactly 32 hexadecimal "
         "digits, optionally followed by one line feed\n"},
        {{"rewrap", "old.key", "new.key"}, with(pw, {{"VELMORA_NEW_KEYFILE_PASSWORD_FILE", path("missing")}, kcv_only[0]}),
         "The file named by VELMORA_NEW_KEYFILE_PASSWORD_FILE cannot be read: No such file or directory\n"},
        // Check values: rewrap refuses to work without one, before anything
        // is read (a wrong password would give a key file of another key).
        {{"rewrap", "old.key", "new.key"}, passwords, kcv_needed},
        {{"rewrap", "old.key", "new.key"}, with(passwords, {{"VELMORA_KEY_CHECK_VALUE", ""}}), kcv_needed},
        {{"rewrap", "missing.key", "taken"}, {}, kcv_needed},
        {{"check", "old.key"}, with(pw, {{"VELMORA_KEY_CHECK_VALUE", other_kcv}}), mismatch},
        {{"rewrap", "old.key", "new.key"}, with(passwords, {{"VELMORA_KEY_CHECK_VALUE", lower(other_kcv)}}), mismatch},
        {{"check", "old.key"}, with(pw, {{"VELMORA_KEY_CHECK_VALUE", kcv.substr(0, 5)}}), bad_kcv},
        {{"check", "old.key"}, with(pw, {{"VELMORA_KEY_CHECK_VALUE", kcv + "0"}}), bad_kcv},
        {{"check", "old.key"}, with(pw, {{"VELMORA_KEY_CHECK_VALUE", "12345G"}}), bad_kcv},
        {{"rewrap", "old.key", "new.key"}, with(passwords, {{"VELMORA_KEY_CHECK_VALUE", "0x" + kcv.substr(0, 4)}}),
         bad_kcv},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += " '" + arg + "'";
        RunOptions options = with_env(c.env);
        options.unset_env = {"VELMORA_KEYFILE_PASSWORD", "VELMORA_KEYFILE_PASSWORD_FILE", "VELMORA_NEW_KEYFILE_PASSWORD",
                             "VELMORA_NEW_KEYFILE_PASSWORD_FILE", "VELMORA_KEY_CHECK_VALUE"};
        const RunResult r = key(c.args, options);
        EXPECT_EQ(r.exit_status, 1) << shown << "\n" << r.describe();
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        expect_no_secret(r);
        EXPECT_EQ(listing(dir.path()), before) << shown;
        EXPECT_EQ(read("old.key"), old_key) << shown;
        EXPECT_EQ(read("taken"), "taken") << shown;
        EXPECT_TRUE(listing(path("kdir")).empty()) << shown;
    }
}

// Standard output on a full device: the key file of new and rewrap is put
// in place before the check value is printed, so it is there and complete,
// and the status is 1 with the line that says the value was not printed.
TEST_P(KeyE2E, CheckValueThatCannotBePrinted) {
    write("old.key", make_key_file(kPasswordHex, kProfileKeyHex));
    const Env both = {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex},
                      {"VELMORA_NEW_KEYFILE_PASSWORD", kNewPasswordHex},
                      {"VELMORA_KEY_CHECK_VALUE", kcv_by_openssl(kProfileKeyHex)}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"new", "new.key"}, std::vector<std::string>{"rewrap", "old.key", "new.key"}}) {
        SCOPED_TRACE(args[0]);
        std::remove(path("new.key").c_str());
        RunOptions options = with_env(both);
        options.stdout_path = "/dev/full";
        const RunResult r = key(args, options);
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.err, "Couldn't write standard output: No space left on device\n");
        ASSERT_EQ(read("new.key").size(), 128u) << "the key file is in place";
        EXPECT_EQ(mode_of(path("new.key")), 0600u);
    }
    EXPECT_EQ(content("new.key", kNewPasswordHex), content("old.key", kPasswordHex));
}

// A directory that the user cannot write to. Root writes anywhere, so as
// root the program runs as nobody (setpriv).
TEST_P(KeyE2E, UnwritableDirectory) {
    write("old.key", make_key_file(kPasswordHex, kProfileKeyHex));
    chmod(path("old.key").c_str(), 0644);
    mkdir(path("ro").c_str(), 0555);
    chmod(dir.path().c_str(), 0755);
    const Env both = {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex},
                      {"VELMORA_NEW_KEYFILE_PASSWORD", kNewPasswordHex},
                      {"VELMORA_KEY_CHECK_VALUE", kcv_by_openssl(kProfileKeyHex)}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"new", "ro/new.key"}, std::vector<std::string>{"rewrap", "old.key", "ro/new.key"},
          std::vector<std::string>{"password", "ro/new.key"}}) {
        RunResult r;
        if (geteuid() == 0) {
            std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             GetParam().key_path};
            argv.insert(argv.end(), args.begin(), args.end());
            RunOptions options = with_env(both);
            options.cwd = dir.path();
            options.use_wrapper = false;  // a checker would watch setpriv only
            r = run_program(argv, options);
            if (r.exit_status != 1 && r.err.find("setpriv") != std::string::npos)
                GTEST_SKIP() << "setpriv cannot run the program as nobody here: " << r.err;
        } else {
            r = key_with(args, both);
        }
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Couldn't write ") + (args[0] == "password" ? "password" : "key") +
                             " file 'ro/new.key': Permission denied\n");
        EXPECT_TRUE(listing(path("ro")).empty());
    }
}

// A directory the user may write but not read (mode 0300, the user's own):
// the new file is linked in, but the directory cannot then be synced (which
// opens it for reading), so the file is not made: its name is taken away
// again, and the status is 1. Root reads any directory, so as root the
// program runs as a second user (setpriv).
TEST_P(KeyE2E, NameTakenAwayWhenTheDirectoryCannotBeSynced) {
    const uid_t user = 4242;
    write("old.key", make_key_file(kPasswordHex, kProfileKeyHex));
    chmod(path("old.key").c_str(), 0644);
    chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(mkdir(path("kd").c_str(), 0700), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path("kd").c_str(), user, user), 0);
    }
    ASSERT_EQ(chmod(path("kd").c_str(), 0300), 0);
    const Env both = {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex},
                      {"VELMORA_NEW_KEYFILE_PASSWORD", kNewPasswordHex},
                      {"VELMORA_KEY_CHECK_VALUE", kcv_by_openssl(kProfileKeyHex)}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"new", "kd/new.key"}, std::vector<std::string>{"rewrap", "old.key", "kd/new.key"},
          std::vector<std::string>{"password", "kd/new.key"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r;
        if (geteuid() == 0) {
            std::string skip;
            r = as_user(user, GetParam().key_path, args, &skip, "--clear-groups", with_env(both));
            if (!skip.empty()) GTEST_SKIP() << skip;
        } else {
            r = key_with(args, both);
        }
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Couldn't write ") + (args[0] == "password" ? "password" : "key") +
                             " file 'kd/new.key': Permission denied\n");
        ASSERT_EQ(chmod(path("kd").c_str(), 0700), 0);
        EXPECT_TRUE(listing(path("kd")).empty());
        ASSERT_EQ(chmod(path("kd").c_str(), 0300), 0);
    }
}

// A new file's bytes are on the disk before it has its name: the key
// file of new and rewrap and the password file of password are each synced
// (as strace sees the program) between their making and their linking in,
// so a crash never leaves a key file that is there but empty.
TEST_P(KeyE2E, NewFileSyncedBeforeItIsLinkedIn) {
    write("old.key", make_key_file(kPasswordHex, kProfileKeyHex));
    const Env both = {{"VELMORA_KEYFILE_PASSWORD", kPasswordHex},
                      {"VELMORA_NEW_KEYFILE_PASSWORD", kNewPasswordHex},
                      {"VELMORA_KEY_CHECK_VALUE", kcv_by_openssl(kProfileKeyHex)}};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"new", "new.key"}, std::vector<std::string>{"rewrap", "old.key", "new.key"},
          std::vector<std::string>{"password", "new.key"}}) {
        SCOPED_TRACE(args[0]);
        std::remove(path("new.key").c_str());
        std::vector<std::string> trace;
        std::string skip;
        const RunResult r = traced(GetParam().key_path, args, "open,openat,creat,fsync,fdatasync,link,linkat,rename,"
                                   "renameat,renameat2", &trace, &skip, with_env(both));
        if (!skip.empty()) GTEST_SKIP() << skip;
        EXPECT_EQ(r.exit_status, 0) << r.describe();
        ASSERT_TRUE(file_exists(path("new.key")));
        // Linked in from the unnamed file (/proc/self/fd/N), or from a
        // temporary name that was opened as a descriptor.
        std::string all;
        for (const std::string& line : trace) all += line + "\n";
        const std::size_t link = find_call(trace, {"link", ", \"new.key\""});
        ASSERT_NE(link, std::string::npos) << all;
        std::string fd;
        const std::size_t by_fd = trace[link].find("\"/proc/self/fd/");
        if (by_fd != std::string::npos) {
            fd = trace[link].substr(by_fd + 15, trace[link].find('"', by_fd + 1) - by_fd - 15);
        } else {
            const std::size_t open = find_call(trace, {"open", ".new.key.velmora-", "O_CREAT"});
            ASSERT_NE(open, std::string::npos) << all;
            fd = call_result(trace[open]);
        }
        EXPECT_TRUE(synced_before(trace, fd, link)) << "descriptor " << fd << "\n" << all;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, KeyE2E, testing::ValuesIn(variants()), variant_name);
