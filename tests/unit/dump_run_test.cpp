// The dump's run in-process: read from a file (and decrypted block by
// block) and written record by record, a profile gives exactly the listing
// and the document of the whole-profile decoder, whatever records straddle
// the boundaries of the read window; and a failure gives the same message,
// with the output empty while it is held back and cut after the last whole
// record once it is being written.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "profile/record_decoder.h"
#include "dump/document_writer.h"
#include "profile/listing.h"
#include "crypto/password.h"
#include "crypto/profile_cipher.h"
#include "common/owned.h"
#include "profile/record_encoder.h"
#include "dump/dump_run.h"
#include "run_program.h"

using vtest::from_hex;
using vtest::TempDir;

namespace {

// The record builders the tests use (their messages: standard error).
RECORD_ENCODER& encoder() {
    static RECORD_ENCODER stEncoder(stdSink());
    return stEncoder;
}

std::string as_string(const ByteBuf& buf, UINT len) {
    return buf ? std::string(reinterpret_cast<const char*>(buf.get()), len) : "";
}

std::string parameter(const std::string& name, const char* cls, const std::string& value) {
    UINT len = 0;
    const ByteBuf buf = encoder().pbBuildParameterTlv(name.c_str(), cls, value.c_str(), &len);
    EXPECT_TRUE(buf) << name;
    return as_string(buf, len);
}

std::string version(const std::string& text) {
    UINT len = 0;
    const ByteBuf buf = encoder().pbBuildVersionTlv(text.c_str(), &len);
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

const char kPasswordHex[] = "e8a4f0c2b16d3e5a7c9b0d2f4e6a8c1b";

// A key file whose profile key is 00 01 02 .. 0f under kPasswordHex.
std::string key_file() {
    BYTE password[16], block[16];
    for (int i = 0; i < 16; ++i) {
        password[i] = static_cast<BYTE>(std::stoi(std::string(kPasswordHex + 2 * i, 2), nullptr, 16));
        block[i] = static_cast<BYTE>(i);
    }
    aes_ctx cx;
    if (aes_enc_key(password, 16, &cx) != aes_good || aes_enc_blk(block, block, &cx) != aes_good)
        throw std::runtime_error("cannot make the key file");
    return std::string(reinterpret_cast<const char*>(block), 16) + std::string(112, 'k');
}

// iDumpProfile on the profile as a file: with -noencrypt, or encrypted by
// the generator's own encryption and decrypted under the same key file.
DumpRun dump_file(const TempDir& dir, const std::string& profile, bool xml, bool encrypted = false) {
    vtest::write_file(dir / "profile.bin", profile);
    vtest::write_file(dir / "key", key_file());
    const FilePtr key(std::fopen((dir / "key").c_str(), "rb"));
    setenv(KEYFILE_PASSWORD_ENV, kPasswordHex, 1);
    if (encrypted) {
        const FilePtr plain(std::fopen((dir / "profile.bin").c_str(), "r+b"));  // padded in place
        const FilePtr enc(std::fopen((dir / "profile.enc").c_str(), "wb"));
        if (!plain || !enc || !key || std::fseek(plain.get(), 0, SEEK_END) != 0 ||
            iEncrypt(stdSink(), plain.get(), enc.get(), key.get()) != 0)
            throw std::runtime_error("cannot encrypt the profile");
        std::rewind(key.get());
    }
    const FilePtr in(std::fopen((dir / (encrypted ? "profile.enc" : "profile.bin")).c_str(), "rb"));
    const FilePtr out(std::tmpfile());
    if (!in || !out) throw std::runtime_error("cannot open the files of the run");
    DumpRun run;
    testing::internal::CaptureStderr();
    run.status = iDumpProfile(stdSink(), in.get(), "profile", !encrypted, xml, key.get(), "key", out.get());
    run.err = testing::internal::GetCapturedStderr();
    unsetenv(KEYFILE_PASSWORD_ENV);
    std::rewind(out.get());
    char buf[65536];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, out.get())) > 0;) run.out.append(buf, got);
    return run;
}

// What the whole-profile decoder and formatters make of the profile (with
// encryption's padding, and the key's check value, when encrypted): the
// output, or the message.
DumpRun reference(std::string profile, bool xml, bool encrypted = false) {
    if (encrypted) profile.append((16 - profile.size() % 16) % 16, '\0');
    std::vector<DECODED_RECORD> records;
    DumpRun run{0, "", ""};
    std::string error;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(profile.data());
    const int result = iDecodeProfile(bytes, profile.size(), encrypted, &records, &error) != 0 ? -1
                       : xml ? iFormatProfileDocument(records, &run.out, &error)
                             : iFormatListing(records, profile.size(), &run.out, &error);
    if (result != 0) {
        run = {1, "", error + "\n"};
    } else if (encrypted && xml) {  // the check value of key_file()'s profile key
        run.out.insert(run.out.find("<ProviderFrame>"),
                       "<!-- Decrypted under the profile key with the key check value C6A13B. -->\n");
    } else if (encrypted) {
        run.out.insert(0, "Key check value: C6A13B\n");
    }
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
        // The longest record, starting 65534 bytes in: the first read ends
        // 3 bytes into a block, which cannot be decrypted yet, so the window
        // must be filled again before it is decoded.
        {"longest record after the first read's last whole block",
         version(std::string(65529, 'a')) + version(std::string(65534, 'b')) + version(""), false},
    };
    for (const auto& c : cases) {
        for (const bool encrypted : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (encrypted ? ", encrypted" : ""));
            const DumpRun expected = reference(c.profile, c.xml, encrypted);
            ASSERT_EQ(expected.status, 0) << expected.err;
            const DumpRun run = dump_file(dir, c.profile, c.xml, encrypted);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(run.out == expected.out) << run.out.size() << " bytes written, " << expected.out.size()
                                                 << " expected";
        }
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
