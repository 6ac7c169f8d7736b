// The stages of a run, driven in-process: failures of the streams they
// write, which the command line cannot easily provoke, and whole runs one
// after another in one process.

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gen/generator.h"
#include "profile/stage_settings.h"
#include "profile/copy.h"
#include "profile/conversion.h"
#include "run_program.h"
#include "stage_support.h"

using vtest::TempDir;
using vtest::kPasswordHex;
using vtest::open_file;

namespace {

// The descriptors the process has open.
std::size_t open_descriptors() {
    // The count includes the dot entries and the descriptor opendir itself holds. That surplus is
    // the same at each call, so only the comparison of two counts means anything.
    std::size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (readdir(dir) != nullptr) ++count;
    // Closing here keeps the helper from adding a descriptor of its own to the next count.
    closedir(dir);
    return count;
}

// Taking the arguments by value gives the run writable strings of its own, as a real main would
// get. The pointers in argv stay valid because args is not resized after they are taken.
int run_main(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The closing null follows the convention for argv and is not counted: argc comes from args,
    // so four arguments give argc 4 and five pointers.
    argv.push_back(nullptr);
    return iProfileGenMain(static_cast<int>(args.size()), argv.data(), VERSION_SHARED);
}

// Gives each test a fresh directory and the password in the environment. The environment belongs
// to the whole process, so TearDown has to remove the variable or it would reach later tests in
// the same binary.
class StagesTest : public testing::Test {
protected:
    TempDir dir;
    void SetUp() override { setenv("VELMORA_KEYFILE_PASSWORD", kPasswordHex, 1); }
    void TearDown() override { unsetenv("VELMORA_KEYFILE_PASSWORD"); }
};

}  // namespace

TEST_F(StagesTest, ConversionReportsATempFileThatCannotBeWritten) {
    vtest::write_file(dir / "in.xml",
                      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                      "<ProviderFrame><Provider><P class=\"boolean\" value=\"1\"/></Provider></ProviderFrame>\n");
    STAGE_SETTINGS settings;
    // Opening /dev/full succeeds and only writing to it fails, with ENOSPC. The settings own the
    // stream from here on and close it when they go out of scope.
    settings.fpTmp = open_file("/dev/full", "w+b");
    // Capturing has to start before the conversion, since stdSink() sends the message to the
    // process's real standard error.
    testing::internal::CaptureStderr();
    FilePtr in = open_file(dir / "in.xml", "r");
    EXPECT_EQ(iParseDoc(settings, stdSink(), in.get(), (dir / "in.xml").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't write temp file: No space left on device\n");
}

TEST_F(StagesTest, CopyFailsOnReadOrWriteErrors) {
    // 100000 bytes are more than a usual stream buffer holds, so the write fails while the copy is
    // still running, not just at its end.
    vtest::write_file(dir / "src", std::string(100000, 'x'));
    FilePtr src = open_file(dir / "src", "rb");
    FilePtr full = open_file("/dev/full", "wb");
    EXPECT_EQ(iCopyFile(src.get(), full.get()), -1);
    EXPECT_TRUE(std::ferror(full.get()));

    // Small enough to stay in the stream's buffer: the final flush fails.
    vtest::write_file(dir / "small", "abc");
    FilePtr small = open_file(dir / "small", "rb");
    FilePtr full2 = open_file("/dev/full", "wb");
    // With three bytes the writes into the buffer succeed, so -1 can be returned only if the copy
    // also checks its flush.
    EXPECT_EQ(iCopyFile(small.get(), full2.get()), -1);

    // On Linux a directory can be opened for reading, but reading from it fails. This gives a read
    // error without a damaged disk.
    FilePtr directory = open_file(dir.path(), "r");
    FilePtr dest = open_file(dir / "dest", "wb");
    EXPECT_EQ(iCopyFile(directory.get(), dest.get()), -1);
    // A failed read and the end of the file both look like a short read; the stream's error flag
    // tells them apart.
    EXPECT_TRUE(std::ferror(directory.get()));
}

// The copy starts both streams from their beginning and leaves the
// destination after the copied bytes.
TEST_F(StagesTest, CopyRewindsAndLeavesDestinationAtItsEnd) {
    vtest::write_file(dir / "src", "0123456789");
    FilePtr src = open_file(dir / "src", "rb");
    // From offset 4 a copy that did not rewind would carry over just 6 of the 10 bytes.
    std::fseek(src.get(), 4, SEEK_SET);
    FilePtr tmp(std::tmpfile());
    // Leaves the destination at offset 31, so a copy without a rewind there would end at 41
    // instead of 10.
    std::fputs("previous content that is longer", tmp.get());
    ASSERT_EQ(iCopyFile(src.get(), tmp.get()), 0);
    // This checks the position and not the file's length: the old text was longer than the ten
    // copied bytes, so a reader must go by the position.
    EXPECT_EQ(std::ftell(tmp.get()), 10);
}

// Runs in one process do not inherit each other's settings or streams, and
// leave none open.
TEST_F(StagesTest, RunsInOneProcessAreIndependent) {
    // Taken before the first run, so a stream left open by either run shows up in the last
    // comparison.
    const std::size_t descriptors = open_descriptors();
    const std::string in = dir / "in.xml";
    vtest::write_file(in, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                          "<ProviderFrame><Provider><P class=\"boolean\" value=\"0\"/></Provider></ProviderFrame>\n");
    testing::internal::CaptureStdout();
    // Uses the switches the second run leaves out, -s and -novalidation, so that a setting
    // surviving in a global would change that run's result.
    EXPECT_EQ(run_main({"gen", in, dir / "a.bin", "-s", "-novalidation", "-noencrypt"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(vtest::to_hex(vtest::read_file(dir / "a.bin")), "01 07 02 02 50 00 03 01 00");

    // Neither silence nor skipped validation carries over: this run validates
    // and fails for want of a schema, and says so.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // No schema is named, which is why the path in the message is printed as (null). If
    // -novalidation had carried over, the schema would not be opened and the run would not fail
    // this way.
    EXPECT_EQ(run_main({"gen", in, dir / "b.bin", "-noencrypt"}), 1);
    // Some output is enough here: it proves that -s was forgotten, without tying the test to the
    // wording.
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't open XML Schema file '(null)'\n");
    // The second run ended early with an error, so this covers the clean-up on the failure path as
    // well as on the normal one.
    EXPECT_EQ(open_descriptors(), descriptors);
}

namespace {

// Every piece of text a sink was given, by stream.
class RecordingSink : public MESSAGE_SINK {
public:
    std::string out;
    std::string err;

protected:
    // Appends by length because the piece need not end in a null byte. Anything not meant for OUT
    // lands in err.
    void vWrite(MESSAGE_STREAM e, const char* pc, std::size_t len) override {
        (e == MESSAGE_STREAM::OUT ? out : err).append(pc, len);
    }
};

// Parameters are put straight between the two halves, so the first element after the head has
// index 0.
const char kHead[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame><Provider>";
const char kTail[] = "</Provider></ProviderFrame>\n";

}  // namespace

// A failed conversion says which check failed, on which parameter (its name
// and its place among the parameters) and which attribute, besides its
// message on the sink's standard error.
TEST_F(StagesTest, ConversionFailureNamesParameterAttributeAndCheck) {
    using CHECK = CONVERSION_FAILURE::CHECK;
    // Long enough to overflow the buffer for a converted string; the same 1000 must come back in
    // uiChars.
    const std::string k1000(1000, 'v');
    // index counts parameters from 0, while position counts characters from 1: in x&#8364;y the
    // euro sign is at 2, with code 0x20AC, which is 8364. A fault inside an array is reported
    // under the enclosing parameter, so the second element of L still gives index 0, with
    // array_element set.
    const struct {
        const char* what;
        std::string params;
        CHECK check;
        const char* parameter;
        std::size_t index;
        const char* attribute;
        bool array_element;
        unsigned long code;     // CHARACTER
        std::size_t position;   // CHARACTER
        std::size_t chars;      // LENGTH
        const char* message;
    } cases[] = {
        {"missing value", "<A class=\"integer\" value=\"1\"/><B class=\"string\"/>", CHECK::MISSING_ATTRIBUTE, "B", 1,
         "value", false, 0, 0, 0, "Illegal XML document: Parameter B has missing attribute 'value'!\n"},
        {"missing class", "<A class=\"integer\" value=\"1\"/><C value=\"1\"/>", CHECK::MISSING_ATTRIBUTE, "C", 1,
         "class", false, 0, 0, 0, "Illegal XML document: Parameter C has missing attribute 'class'!\n"},
        {"missing ID", "<S class=\"symb_item\" value=\"1\"/>", CHECK::MISSING_ATTRIBUTE, "S", 0, "ID", false, 0, 0, 0,
         "Illegal XML document: Parameter S has missing attribute 'ID'!\n"},
        {"character outside ISO-8859-1", "<A class=\"integer\" value=\"1\"/><N class=\"string\" value=\"x&#8364;y\"/>",
         CHECK::CHARACTER, "N", 1, "value", false, 0x20AC, 2, 0,
         "Conversion failed: could not find given UTF-8 character\n"},
        {"character in an ID", "<S class=\"symb_item\" ID=\"&#8364;\" value=\"v\"/>", CHECK::CHARACTER, "S", 0, "ID",
         false, 0x20AC, 1, 0, "Conversion failed: could not find given UTF-8 character\n"},
        {"character in an array element",
         "<L class=\"array\"><ARRAYELEMENT class=\"string\" value=\"ok\"/>"
         "<ARRAYELEMENT class=\"string\" value=\"&#937;\"/></L>",
         CHECK::CHARACTER, "L", 0, "value", true, 0x3A9, 1, 0,
         "Conversion failed: could not find given UTF-8 character\n"},
        {"value too long", "<A class=\"integer\" value=\"1\"/><VERSION value=\"" + k1000 + "\"/>", CHECK::LENGTH, "VERSION", 1,
         "value", false, 0, 0, 1000, "Conversion failed: Output buffer too small for converted string\n"},
        {"illegal class", "<A class=\"float\" value=\"1.5\"/>", CHECK::RECORD, "A", 0, "", false, 0, 0, 0,
         "Fatal error while processing Parameter A: illegal class attribute in XML file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string doc = dir / "doc.xml";
        vtest::write_file(doc, kHead + c.params + kTail);
        STAGE_SETTINGS settings;
        settings.fpTmp.reset(std::tmpfile());
        RecordingSink sink;
        // Declared inside the loop so that no field filled by one case can satisfy the checks of
        // the next.
        CONVERSION_FAILURE failure;
        FilePtr in = open_file(doc, "r");
        EXPECT_EQ(iParseDoc(settings, sink, in.get(), doc.c_str(), &failure), -1);
        EXPECT_EQ(sink.out, "");
        EXPECT_EQ(sink.err, c.message);
        EXPECT_EQ(failure.eCheck, c.check);
        EXPECT_EQ(failure.sParameter, c.parameter);
        EXPECT_EQ(failure.uiParameter, c.index);
        EXPECT_EQ(failure.sAttribute, c.attribute);
        EXPECT_EQ(failure.bArrayElement, c.array_element);
        // The text details are compared only for the checks that concern them; in the other rows
        // the zeros are just fillers.
        if (c.check == CHECK::CHARACTER) {
            EXPECT_EQ(failure.stText.ulCode, c.code);
            EXPECT_EQ(failure.stText.uiPosition, c.position);
        }
        if (c.check == CHECK::LENGTH) {
            EXPECT_EQ(failure.stText.uiChars, c.chars);
        }
    }

    // A document that is no profile document, and one that converts.
    vtest::write_file(dir / "root.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Frame><Provider/></Frame>\n");
    // One operand must be a std::string, because two character arrays cannot be joined with +.
    vtest::write_file(dir / "good.xml", kHead + std::string("<A class=\"integer\" value=\"1\"/>") + kTail);
    for (const char* name : {"root.xml", "good.xml"}) {
        STAGE_SETTINGS settings;
        settings.fpTmp.reset(std::tmpfile());
        RecordingSink sink;
        CONVERSION_FAILURE failure;
        FilePtr in = open_file(dir / name, "r");
        const bool good = std::string(name) == "good.xml";
        EXPECT_EQ(iParseDoc(settings, sink, in.get(), (dir / name).c_str(), &failure), good ? 0 : -1);
        // root.xml is well-formed but has the wrong root element, so it fails as a document before
        // any parameter is reached, and the name stays empty. A successful conversion leaves the
        // failure at NONE.
        EXPECT_EQ(failure.eCheck, good ? CONVERSION_FAILURE::CHECK::NONE : CONVERSION_FAILURE::CHECK::DOCUMENT);
        EXPECT_EQ(failure.sParameter, "");
    }
}
