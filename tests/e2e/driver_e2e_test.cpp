// The command line and the run sequence, through the real programs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "e2e_support.h"

using namespace vtest;

namespace {

const char kUsage[] =
    " [xml]InputFile binOutputFile [-s] [-noencrypt] [-noconvert] [-novalidation] "
    "[-key path/keyfile]\n   -s = silent operation\n";

const std::string kSimpleDoc = profile_doc("<Volume class=\"integer\" value=\"0x10\"/>");
const std::string kSimpleRecord = "01 0F 02 07 56 6F 6C 75 6D 65 00 04 04 00 00 00 10";

std::string success_line(const std::string& out_name) {
    return "Output file '" + out_name + "' was successfully generated.\n";
}

}  // namespace

class DriverE2E : public E2ETest {};

TEST_P(DriverE2E, FewerThanTwoPathsShowBannerAndUsageOnStderr) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"in.xml"}}) {
        const RunResult r = gen(args);
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, banner(GetParam()) + "Usage: " + GetParam().gen_path + kUsage);
    }
}

// The static variant needs no shared library at all; the other is linked
// against them.
TEST_P(DriverE2E, LinkVariant) {
    RunOptions options;
    options.use_wrapper = false;
    const RunResult r = run_program({"/usr/bin/file", "-L", GetParam().gen_path}, options);
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    const bool is_static = GetParam().name == "static";
    EXPECT_NE(r.out.find(is_static ? "statically linked" : "dynamically linked"), std::string::npos) << r.out;
}

TEST_P(DriverE2E, SuccessfulRunPrintsBannerAndSuccessLine) {
    write("in.xml", kSimpleDoc);
    const RunResult r = gen({"in.xml", "out.bin", "-novalidation", "-noencrypt"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, banner(GetParam()) + success_line("out.bin"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(to_hex(read("out.bin")), kSimpleRecord);
}

TEST_P(DriverE2E, SilentRunPrintsNothing) {
    write("in.xml", kSimpleDoc);
    const RunResult r = gen({"in.xml", "out.bin", "-s", "-novalidation", "-noencrypt"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Option words are whole words compared without regard to case; unknown
// words are ignored; the two paths always come first.
TEST_P(DriverE2E, OptionWords) {
    write("in.xml", kSimpleDoc);
    struct Case {
        std::vector<std::string> options;
        bool silent;
    } cases[] = {
        {{"-S", "-NOVALIDATION", "-NoEncrypt"}, true},
        {{"-novalidation", "-silent", "-noencrypt"}, false},
        {{"-novalidation", "--s", "-noencrypt", "extra"}, false},
        {{"-noencrypt", "-novalidation", "-noencrypt", "-s", "-s"}, true},
        // Words that only begin like "-key" name no key file.
        {{"-novalidation", "-noencrypt", "-keyfile", "missing", "-keys"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"in.xml", "out.bin"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = gen(args);
        ASSERT_EQ(r.exit_status, 0) << r.describe();
        EXPECT_EQ(r.out, c.silent ? "" : banner(GetParam()) + success_line("out.bin"));
        EXPECT_EQ(to_hex(read("out.bin")), kSimpleRecord);
    }
}

TEST_P(DriverE2E, OptionBeforeThePathsIsTakenAsAPath) {
    write("in.xml", kSimpleDoc);
    const RunResult r = gen({"-novalidation", "in.xml", "out.bin"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, banner(GetParam()));
    EXPECT_EQ(r.err, "Couldn't open file '-novalidation'\n");
    EXPECT_FALSE(file_exists(path("out.bin")));
}

// With the input followed by "-s" alone, "-s" is the output path.
TEST_P(DriverE2E, SecondWordIsAlwaysTheOutputPath) {
    write("in.xml", kSimpleDoc);
    const RunResult r = gen({"in.xml", "-s"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, banner(GetParam()));  // not silent
    // The run went on to validation, which finds no schema reference.
    EXPECT_EQ(r.err, "Couldn't open XML Schema file '(null)'\n");
    ASSERT_TRUE(file_exists(path("-s")));
    EXPECT_EQ(read("-s"), "");
}

TEST_P(DriverE2E, KeyFileThatCannotBeOpenedStopsBeforeTheBanner) {
    write("in.xml", kSimpleDoc);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"in.xml", "out.bin", "-key", "missing"}, "Couldn't open key file 'missing'\n"},
        {{"in.xml", "out.bin", "-noencrypt", "-key"}, "Couldn't open key file '(null)'\n"},
        // Even a run that does not encrypt must find a key file it names.
        {{"in.xml", "out.bin", "-noencrypt", "-novalidation", "-key", "missing"},
         "Couldn't open key file 'missing'\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = gen(c.args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(path("out.bin")));
    }
}

// The word after "-key" names the key file and is also an option word.
TEST_P(DriverE2E, WordAfterKeyIsAlsoAnOption) {
    write("in.xml", kSimpleDoc);
    write("-s", "not a key file, never read");
    const RunResult r = gen({"in.xml", "out.bin", "-novalidation", "-noencrypt", "-key", "-s"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(to_hex(read("out.bin")), kSimpleRecord);
}

TEST_P(DriverE2E, NoEncryptNeedsNoKeyFile) {
    write("in.xml", kSimpleDoc);
    const RunResult r = gen({"in.xml", "out.bin", "-s", "-novalidation", "-noencrypt"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
}

TEST_P(DriverE2E, MissingDefaultKeyFileLeavesAnEmptyOutput) {
    write("in.xml", kSimpleDoc);
    const RunResult r = gen_with_password({"in.xml", "out.bin", "-novalidation"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, banner(GetParam()));
    EXPECT_EQ(r.err, "Couldn't open key file\n");
    ASSERT_TRUE(file_exists(path("out.bin")));
    EXPECT_EQ(read("out.bin"), "");
}

TEST_P(DriverE2E, InputOrOutputThatCannotBeOpened) {
    write("in.xml", kSimpleDoc);
    const RunResult missing_in = gen({"nothere.xml", "out.bin", "-novalidation", "-noencrypt"});
    EXPECT_EQ(missing_in.exit_status, 1);
    EXPECT_EQ(missing_in.out, banner(GetParam()));
    EXPECT_EQ(missing_in.err, "Couldn't open file 'nothere.xml'\n");
    EXPECT_FALSE(file_exists(path("out.bin")));

    const RunResult bad_out = gen({"in.xml", "no/such/dir/out.bin", "-novalidation", "-noencrypt"});
    EXPECT_EQ(bad_out.exit_status, 1);
    EXPECT_EQ(bad_out.err, "Couldn't open file 'no/such/dir/out.bin'\n");

    // A directory, by its name or through a link: the link, even one that
    // names the directory as "dir/." (which the walk reaches as no file), is
    // neither replaced nor written through.
    mkdir(path("outdir").c_str(), 0755);
    ASSERT_EQ(symlink("outdir", path("to-dir.bin").c_str()), 0);
    ASSERT_EQ(symlink("outdir/.", path("to-dot.bin").c_str()), 0);
    const struct {
        const char* output;
        const char* link;  // what the link leads to, or null for no link
    } directories[] = {{"outdir", nullptr}, {"to-dir.bin", "outdir"}, {"to-dot.bin", "outdir/."}};
    for (const auto& c : directories) {
        SCOPED_TRACE(c.output);
        const RunResult dir_out = gen({"in.xml", c.output, "-novalidation", "-noencrypt", "-s"});
        EXPECT_EQ(dir_out.exit_status, 1);
        EXPECT_EQ(dir_out.out, "");
        EXPECT_EQ(dir_out.err, std::string("Couldn't open file '") + c.output + "'\n");
        if (c.link != nullptr) {
            char target[64] = {};
            const ssize_t length = readlink(path(c.output).c_str(), target, sizeof target - 1);
            EXPECT_EQ(length, static_cast<ssize_t>(std::strlen(c.link))) << "the link is still there";
            EXPECT_STREQ(target, c.link);
        }
        EXPECT_EQ(list_dir(path("outdir")), std::vector<std::string>{});
    }
}

// With no file descriptor left for the temporary file (standard streams,
// input and output take the five allowed), the run stops there and leaves
// the output created and empty.
TEST_P(DriverE2E, TemporaryFileThatCannotBeCreated) {
    if (under_wrapper() || kSanitizedBuild) GTEST_SKIP() << "a checker needs descriptors of its own";
    write("in.xml", kSimpleDoc);
    write("out.bin", "old content");
    RunOptions options;
    options.open_files_limit = 5;
    const RunResult r = gen({"in.xml", "out.bin", "-novalidation", "-noencrypt"}, options);
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_EQ(r.out, banner(GetParam()));
    EXPECT_EQ(r.err, "Couldn't open temp file\n");
    EXPECT_EQ(read("out.bin"), "");
}

// A failing stage empties the output, whatever the file held before.
TEST_P(DriverE2E, FailingStageEmptiesTheOutput) {
    write("in.xml", profile_doc("<Good class=\"integer\" value=\"1\"/><Bad value=\"1\"/>"));
    write("out.bin", "old content that must go");
    const RunResult r = gen({"in.xml", "out.bin", "-s", "-novalidation", "-noencrypt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Illegal XML document: Parameter Bad has missing attribute 'class'!\n");
    EXPECT_EQ(read("out.bin"), "");
}

// Without conversion the document's bytes pass unchanged, whatever they are
// (its declared encoding is not looked at), across several copy chunks.
TEST_P(DriverE2E, NoConvertNoEncryptCopiesTheInputByteForByte) {
    std::string content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    for (int i = 0; content.size() < 200000; ++i) content.push_back(static_cast<char>(i * 7 % 256));
    write("in.bin", content);
    const RunResult r = gen({"in.bin", "out.bin", "-s", "-noconvert", "-noencrypt", "-novalidation"});
    ASSERT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_TRUE(read("out.bin") == content);

    write("empty", "");
    const RunResult empty = gen({"empty", "out.bin", "-s", "-noconvert", "-noencrypt", "-novalidation"});
    ASSERT_EQ(empty.exit_status, 0) << empty.describe();
    EXPECT_EQ(read("out.bin"), "");
}

namespace {

// Runs a command in a private mount namespace in which "small" in the
// scratch directory is a tmpfs of 64 KiB; afterwards the content of
// small/out.bin, if it exists, is copied to left.bin outside it. The
// key-file password is set. Without
// the rights to mount, *skip_reason says why and the result is empty.
RunResult run_on_small_file_system(const TempDir& dir, const std::vector<std::string>& command,
                                   std::string* skip_reason) {
    mkdir((dir / "small").c_str(), 0755);
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    if (geteuid() != 0) argv.push_back("--map-root-user");
    RunOptions options = with_env({{"VELMORA_KEYFILE_PASSWORD", kPasswordHex}});
    options.cwd = dir.path();
    options.use_wrapper = false;  // put before the program below instead
    RunOptions probe = options;
    std::vector<std::string> probe_argv = argv;
    probe_argv.insert(probe_argv.end(), {"/bin/mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", "small"});
    const RunResult mounted = run_program(probe_argv, probe);
    if (mounted.exit_status != 0) {
        *skip_reason = "no tmpfs in a private mount namespace here (unshare and mount need CAP_SYS_ADMIN "
                       "or user namespaces): " + mounted.err;
        return {};
    }
    argv.insert(argv.end(), {"/bin/sh", "-c",
                             "mount -t tmpfs -o size=64k tmpfs small || exit 97\n"
                             "\"$@\"\n"
                             "status=$?\n"
                             "if [ -f small/out.bin ]; then cat small/out.bin >left.bin; fi\n"
                             "exit $status",
                             "sh"});
    if (under_wrapper()) {
        std::istringstream wrapper(std::getenv("VELMORA_TEST_WRAPPER"));
        for (std::string word; wrapper >> word;) argv.push_back(word);
    }
    argv.insert(argv.end(), command.begin(), command.end());
    return run_program(argv, options);
}

}  // namespace

// Output that cannot be written completely is a failure, never a success:
// one clear message, no success line, exit status 1, and the output left
// empty. /dev/full refuses the first write; on a full file system bytes
// have reached the output file before a write fails.
TEST_P(DriverE2E, OutputWriteErrorIsAFailure) {
    write("in.xml", kSimpleDoc);
    write("key", make_key_file(kPasswordHex, kProfileKeyHex));
    write("big.bin", std::string(300000, 'x'));
    const struct Case {
        std::vector<std::string> args;
        bool small_file_system;  // the output is small/out.bin on a 64 KiB tmpfs
    } cases[] = {
        {{"in.xml", "/dev/full", "-novalidation", "-noencrypt"}, false},
        {{"in.xml", "/dev/full", "-novalidation"}, false},
        {{"big.bin", "/dev/full", "-novalidation", "-noconvert", "-noencrypt"}, false},
        {{"big.bin", "/dev/full", "-novalidation", "-noconvert"}, false},
        {{"big.bin", "small/out.bin", "-novalidation", "-noconvert", "-noencrypt"}, true},
        {{"big.bin", "small/out.bin", "-novalidation", "-noconvert"}, true},
    };
    for (const Case& c : cases) {
        RunResult r;
        if (c.small_file_system) {
            std::vector<std::string> command = {GetParam().gen_path};
            command.insert(command.end(), c.args.begin(), c.args.end());
            std::string skip_reason;
            std::remove(path("left.bin").c_str());
            r = run_on_small_file_system(dir, command, &skip_reason);
            if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
            ASSERT_TRUE(file_exists(path("left.bin"))) << r.describe();
            EXPECT_EQ(read("left.bin").size(), 0u) << "bytes left in the output";
        } else {
            r = gen_with_password(c.args);
        }
        EXPECT_EQ(r.exit_status, 1) << r.describe();
        EXPECT_EQ(r.out, banner(GetParam())) << r.describe();
        const std::string write_error = "Couldn't write file '" + c.args[1] + "': No space left on device\n";
        const std::string encrypt_error = "Fatal Error while encrypting file\n";
        EXPECT_TRUE(r.err == write_error || r.err == encrypt_error) << r.describe();
    }
}

TEST_P(DriverE2E, UnreadableInputIsAFailure) {
    mkdir(path("indir").c_str(), 0755);
    const RunResult copy = gen({"indir", "out.bin", "-s", "-noconvert", "-noencrypt", "-novalidation"});
    EXPECT_EQ(copy.exit_status, 1);
    EXPECT_EQ(copy.err, "Couldn't read file 'indir': Is a directory\n");
    EXPECT_EQ(read("out.bin"), "");

    const RunResult convert = gen({"indir", "out.bin", "-s", "-noencrypt", "-novalidation"});
    EXPECT_EQ(convert.exit_status, 1);
    EXPECT_NE(convert.err.find("XML document not parsed successfully\n"), std::string::npos)
        << convert.describe();
    EXPECT_EQ(read("out.bin"), "");
}

INSTANTIATE_TEST_SUITE_P(Variants, DriverE2E, testing::ValuesIn(variants()), variant_name);
