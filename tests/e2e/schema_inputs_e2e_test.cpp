// The schema a document names, and every file the schema reads, are inputs
// of the run: never its output, by whatever name, in the generator and in
// the batch. The generator opens its output without emptying it, and empties
// it (after a failure too) through what it opened, never by its name again.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "e2e_support.h"

using namespace vtest;

namespace {

// A schema in two files: the one the documents name includes the other.
const char kMainSchema[] = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:include schemaLocation="types.xsd"/>
  <xs:element name="ProviderFrame" type="FrameType"/>
</xs:schema>
)";

const char kIncludedSchema[] = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:complexType name="FrameType">
    <xs:sequence><xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
    <xs:anyAttribute processContents="skip"/>
  </xs:complexType>
</xs:schema>
)";

const char kSchemaRef[] =
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\"profile.xsd\"";

}  // namespace

class SchemaInputsE2E : public E2ETest {
protected:
    std::string doc = profile_doc("<SipUser class=\"string\" value=\"100\"/>", kSchemaRef);
    std::string key_file = make_key_file(kPasswordHex, kProfileKeyHex);

    void SetUp() override {
        write("profile.xsd", kMainSchema);
        write("types.xsd", kIncludedSchema);
        write("in.xml", doc);
        write("key", key_file);
        mkdir(path("sub").c_str(), 0755);
        mkdir(path("out").c_str(), 0755);
        ASSERT_EQ(link(path("profile.xsd").c_str(), path("sub/hard-link.xsd").c_str()), 0);
        ASSERT_EQ(symlink("../types.xsd", path("sub/link-to-types.xsd").c_str()), 0);
    }

    // Nothing the run read was touched.
    void expect_inputs_intact() const {
        EXPECT_EQ(read("profile.xsd"), kMainSchema);
        EXPECT_EQ(read("types.xsd"), kIncludedSchema);
        EXPECT_EQ(read("in.xml"), doc);
        EXPECT_EQ(read("key"), key_file);
    }
};

// The generator refuses an output that is the schema or a file it includes,
// under any name, before it writes a byte: status 1 with one line, and the
// file keeps its content. The same run onto another file succeeds.
TEST_P(SchemaInputsE2E, GeneratorRefusesTheSchemaAsOutput) {
    const struct {
        std::vector<std::string> args;
        std::string err;  // empty: the run succeeds
    } cases[] = {
        {{"in.xml", "profile.xsd", "-s"}, "Refused to overwrite 'profile.xsd': it is the schema\n"},
        {{"in.xml", "profile.xsd", "-s", "-noencrypt"}, "Refused to overwrite 'profile.xsd': it is the schema\n"},
        {{"in.xml", "profile.xsd", "-s", "-noconvert", "-noencrypt"},
         "Refused to overwrite 'profile.xsd': it is the schema\n"},
        {{"in.xml", "./sub/../profile.xsd", "-s"}, "Refused to overwrite './sub/../profile.xsd': it is the schema\n"},
        {{"in.xml", "sub/hard-link.xsd", "-s"}, "Refused to overwrite 'sub/hard-link.xsd': it is the schema\n"},
        {{"in.xml", "types.xsd", "-s"}, "Refused to overwrite 'types.xsd': it is a file the schema reads\n"},
        {{"in.xml", "sub/link-to-types.xsd", "-s"},
         "Refused to overwrite 'sub/link-to-types.xsd': it is a file the schema reads\n"},
        {{"in.xml", "out/profile.bin", "-s"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 3 ? " " + c.args[3] : ""));
        const RunResult r = gen_with_password(c.args);
        EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        expect_inputs_intact();
    }
    EXPECT_NE(read("out/profile.bin"), "");

    // Without -s the banner comes first, and nothing says it validated.
    const RunResult r = gen_with_password({"in.xml", "profile.xsd"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, banner(GetParam()));
    EXPECT_EQ(r.err, "Refused to overwrite 'profile.xsd': it is the schema\n");
    expect_inputs_intact();
}

// A run that fails once the schema has been read keeps the schema too: the
// output is emptied after a failure only when it is no file the run read.
TEST_P(SchemaInputsE2E, FailedRunKeepsTheSchema) {
    // A schema that the library cannot compile, named as the output.
    const std::string broken = "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element/></xs:schema>\n";
    write("profile.xsd", broken);
    const RunResult r = gen_with_password({"in.xml", "profile.xsd", "-s"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const std::string last = "XML Schema file 'profile.xsd' could not be compiled\n"
                             "Refused to overwrite 'profile.xsd': it is the schema\n";
    ASSERT_GE(r.err.size(), last.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
    EXPECT_EQ(read("profile.xsd"), broken);

    // A run that fails on another output empties that output, as always.
    write("out/profile.bin", "an earlier profile");
    EXPECT_EQ(gen_with_password({"in.xml", "out/profile.bin", "-s"}).exit_status, 1);
    EXPECT_EQ(read("out/profile.bin"), "");
}

// The output is opened where the run used to open it, but emptied only when
// the profile is written: a run refused or failed before then leaves what
// was there (a refused output), or empties it (a failure). A run that fails
// empties the file it opened: a link put in the output's place in between
// leads nowhere it writes.
TEST_P(SchemaInputsE2E, FailureEmptiesWhatWasOpenedNotTheName) {
    ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
    write("out/profile.bin", "an earlier profile");
    write("victim", "not a profile");

    const int watch_fd = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch_fd, 0);
    ASSERT_GE(inotify_add_watch(watch_fd, path("out/profile.bin").c_str(), IN_OPEN), 0);
    bool swapped = false;
    std::thread writer([&] {
        // The FIFO opens once the generator has opened its input (tried for
        // a minute at most, so that a run that never opens it cannot hang
        // the test); the generator then opens its output, and the swap
        // follows.
        int fifo = -1;
        for (int i = 0; i < 6000 && fifo < 0; ++i) {
            fifo = open(path("in.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fifo < 0) usleep(10000);
        }
        if (fifo < 0) return;
        fcntl(fifo, F_SETFL, fcntl(fifo, F_GETFL) & ~O_NONBLOCK);
        pollfd pfd{watch_fd, POLLIN, 0};
        if (poll(&pfd, 1, 60000) == 1) {
            swapped = rename(path("out/profile.bin").c_str(), path("out/opened.bin").c_str()) == 0 &&
                      symlink("../victim", path("out/profile.bin").c_str()) == 0;
        }
        const std::string broken = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<ProviderFrame>";
        (void)!::write(fifo, broken.data(), broken.size());
        close(fifo);
    });
    const RunResult r = gen_with_password({"in.fifo", "out/profile.bin", "-s"});
    writer.join();
    close(watch_fd);
    ASSERT_TRUE(swapped) << r.describe();
    EXPECT_EQ(r.exit_status, 1) << r.describe();
    EXPECT_NE(r.err.find("XML document not parsed successfully\n"), std::string::npos) << r.err;
    EXPECT_EQ(read("out/opened.bin"), "");
    EXPECT_EQ(read("victim"), "not a profile");
    struct stat st {};
    ASSERT_EQ(lstat(path("out/profile.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A batch row whose output is the template's schema or a file it includes,
// by any name, refuses the run before anything is written (status 2), in a
// move to a new key too, where the existing-profile check would not stand
// alone between a schema and its overwriting.
TEST_P(SchemaInputsE2E, BatchRefusesTheSchemaAsOutput) {
    const std::string t = "Device table 'phones.csv', line 3: the output '";
    const struct {
        std::string output;
        std::string err;
    } cases[] = {
        {"profile.xsd", t + "profile.xsd' is the schema, which is not overwritten\n"},
        {"sub/hard-link.xsd", t + "sub/hard-link.xsd' is the schema, which is not overwritten\n"},
        {"./sub/../profile.xsd", t + "./sub/../profile.xsd' is the schema, which is not overwritten\n"},
        {"types.xsd", t + "types.xsd' is a file the schema reads, which is not overwritten\n"},
        {"sub/link-to-types.xsd", t + "sub/link-to-types.xsd' is a file the schema reads, which is not overwritten\n"},
    };
    for (const auto& c : cases) {
        // Moves to a new key (with its check value) replace more than an
        // ordinary run does, and are refused alike.
        for (const std::vector<std::string>& options :
             std::vector<std::vector<std::string>>{{}, {"-newkey"}, {"-oldnoencrypt"}}) {
            SCOPED_TRACE(c.output + (options.empty() ? "" : " " + options[0]));
            write("phones.csv", "output,SipUser\nout/a.bin,101\n" + c.output + ",102\n");
            std::vector<std::string> args = {"in.xml", "phones.csv"};
            args.insert(args.end(), options.begin(), options.end());
            RunOptions run;
            if (!options.empty()) run.env.emplace_back("VELMORA_KEY_CHECK_VALUE", "CCAC92");  // of kProfileKeyHex
            const RunResult r = batch_with_password(args, run);
            EXPECT_EQ(r.exit_status, kBatchRefusedStatus) << r.describe();
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
            expect_inputs_intact();
            EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{});
        }
    }
    // The same run onto profiles only makes them.
    write("phones.csv", "output,SipUser\nout/a.bin,101\n");
    const RunResult r = batch_with_password({"in.xml", "phones.csv", "-s"});
    EXPECT_EQ(r.exit_status, 0) << r.describe();
    EXPECT_EQ(list_dir(path("out")), std::vector<std::string>{"a.bin"});
}

INSTANTIATE_TEST_SUITE_P(Variants, SchemaInputsE2E, testing::ValuesIn(variants()), variant_name);
