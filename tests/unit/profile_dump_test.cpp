// The dump's run in-process on unencrypted profiles: read from a file and
// written record by record, a profile gives exactly the listing and the
// document of the whole-profile decoder, whatever records straddle the
// boundaries of the read window; and a failure gives the same message,
// with the output empty while it is held back and cut after the last whole
// record once it is being written.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "decoding.h"
#include "owned.h"
#include "production.h"
#include "profile_dump.h"
#include "run_program.h"

using vtest::from_hex;
using vtest::TempDir;

namespace {

std::string as_string(const ByteBuf& buf, UINT len) {
    return buf ? std::string(reinterpret_cast<const char*>(buf.get()), len) : "";
}

std::string parameter(const std::string& name, const char* cls, const std::string& value) {
    UINT len = 0;
    const ByteBuf buf = pbBuildParameterTlv(name.c_str(), cls, value.c_str(), &len);
    EXPECT_TRUE(buf) << name;
    return as_string(buf, len);
}

std::string version(const std::string& text) {
    UINT len = 0;
    const ByteBuf buf = pbBuildVersionTlv(text.c_str(), &len);
    EXPECT_TRUE(buf);
    return as_string(buf, len);
}

// Records of every size up to the longest, in an order that puts record
// boundaries at ever other places of the read window, until the profile is
// at least min_size bytes long. With documentable, only texts that a
// document can carry.
std::string mixed_profile(std::size_t min_size, bool documentable, unsigned seed) {
    std::mt19937 rng(seed);
    auto below = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    std::string profile;
    while (profile.size() < min_size) {
        switch (below(6)) {
            case 0:
                profile += parameter("Volume" + std::to_string(below(100)), "integer", std::to_string(below(1000)));
                break;
            case 1:
                profile += parameter("Flag", "boolean", below(2) ? "1" : "0");
                break;
            case 2:
                profile += parameter("Text", "string", std::string(below(1000), static_cast<char>('a' + below(26))));
                break;
            case 3:
                profile += from_hex("01 0C 02 02 41 00 06 06 03 01 01 05 01 00");
                break;
            case 4:
                profile += version(std::string(documentable ? below(1000) : below(65535), 'v'));
                break;
            default:
                // The longest record there is, now and then.
                if (!documentable && below(4) == 0) profile += version(std::string(65534, 'L'));
                break;
        }
    }
    return profile;
}

struct DumpRun {
    int status;
    std::string out;
    std::string err;
};

// iDumpProfile on the profile as a file, with -noencrypt.
DumpRun dump_file(const TempDir& dir, const std::string& profile, bool xml) {
    vtest::write_file(dir / "profile.bin", profile);
    const FilePtr in(std::fopen((dir / "profile.bin").c_str(), "rb"));
    const FilePtr out(std::tmpfile());
    if (!in || !out) throw std::runtime_error("cannot open the files of the run");
    DumpRun run;
    testing::internal::CaptureStderr();
    run.status = iDumpProfile(in.get(), "profile.bin", true, xml, nullptr, out.get());
    run.err = testing::internal::GetCapturedStderr();
    std::rewind(out.get());
    char buf[65536];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, out.get())) > 0;) run.out.append(buf, got);
    return run;
}

// What the whole-profile decoder and formatters make of the profile: the
// output, or the message.
DumpRun reference(const std::string& profile, bool xml) {
    std::vector<DECODED_RECORD> records;
    DumpRun run{0, "", ""};
    std::string error;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(profile.data());
    const int result = iDecodeProfile(bytes, profile.size(), false, &records, &error) != 0 ? -1
                       : xml ? iFormatProfileDocument(records, &run.out, &error)
                             : iFormatListing(records, profile.size(), &run.out, &error);
    if (result != 0) run = {1, "", error + "\n"};
    return run;
}

// The output of a run that is written as it is made and fails at the record
// that starts at bad_offset: the reference output of the records before it,
// without what ends the whole output.
std::string written_before(const std::string& profile, std::size_t bad_offset, bool xml) {
    const std::string whole = reference(profile.substr(0, bad_offset), xml).out;
    const std::string tail = xml ? sDocumentTail() : whole.substr(whole.rfind('\n', whole.size() - 2) + 1);
    return whole.substr(0, whole.size() - tail.size());
}

}  // namespace

TEST(ProfileDumpTest, RecordByRecordAsTheWholeProfile) {
    const TempDir dir;
    const struct {
        const char* what;
        std::string profile;
        bool xml;
    } cases[] = {
        {"empty", "", false},
        {"empty, document", "", true},
        {"one record", version("2.6"), false},
        {"short listing, held back", mixed_profile(40000, false, 1), false},
        {"short document, held back", mixed_profile(40000, true, 2), true},
        {"long listing, written as it comes", mixed_profile(3u << 20, false, 3), false},
        {"long document, written as it comes", mixed_profile(3u << 20, true, 4), true},
        {"longest records back to back", version(std::string(65534, 'a')) + version(std::string(65534, 'b')) +
                                             version(std::string(65534, 'c')) + version("") +
                                             version(std::string(65534, 'd')),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DumpRun expected = reference(c.profile, c.xml);
        ASSERT_EQ(expected.status, 0) << expected.err;
        const DumpRun run = dump_file(dir, c.profile, c.xml);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == expected.out) << run.out.size() << " bytes written, " << expected.out.size()
                                             << " expected";
    }
}

// A fault gives the whole-profile decoder's message. A short output is not
// written at all; a long one is cut after the last whole record before the
// fault. A malformed record is reported even when a record before it cannot
// be written as a document, as ever.
TEST(ProfileDumpTest, FailuresFoundAfterOutputWasMade) {
    const TempDir dir;
    const std::string long_profile = mixed_profile(3u << 20, true, 5);
    const std::string short_profile = mixed_profile(20000, true, 6);
    const std::string malformed = from_hex("01 05 02 02 50 00 03");  // cut off within its value
    const std::string too_long_text = parameter("S", "string", std::string(1000, 't'));
    const struct {
        const char* what;
        std::string profile;
        bool xml;
        bool written;  // output up to the fault expected (else none)
    } cases[] = {
        {"short listing", short_profile + malformed, false, false},
        {"short document", short_profile + malformed, true, false},
        {"long listing", long_profile + malformed, false, true},
        {"long document", long_profile + malformed, true, true},
        {"long document, record not writable", long_profile + too_long_text + short_profile, true, true},
        {"not writable, then malformed", too_long_text + long_profile + malformed, true, false},
        {"long, malformed at the start", malformed + long_profile, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DumpRun expected = reference(c.profile, c.xml);
        ASSERT_EQ(expected.status, 1);
        const DumpRun run = dump_file(dir, c.profile, c.xml);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, expected.err);
        if (!c.written) {
            EXPECT_EQ(run.out, "");
            continue;
        }
        // The fault is the record after the long profile.
        EXPECT_TRUE(run.out == written_before(c.profile, long_profile.size(), c.xml))
            << run.out.size() << " bytes written";
        EXPECT_GT(run.out.size(), 1u << 20);
    }
}
