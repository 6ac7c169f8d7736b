/*
 * Runs profile bytes through the decoder, the record check, the listing and the document writer,
 * and makes input records with the encoder. decode() is the base: listing(), expect_round_trip()
 * and document_error() start from its result, while expect_check_agrees() walks a guarded copy of
 * its own. convert() goes the other way, from a document to profile bytes, by way of doc.xml in
 * the test's directory and a temporary file. expect_round_trip() joins both directions and
 * compares the bytes.
 */
#include "record_decoder_support.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "dump/document_writer.h"
#include "profile/listing.h"
#include "profile/record_encoder.h"
#include "profile/stage_settings.h"
#include "profile/stage_settings.h"
#include "profile/conversion.h"

using vtest::TempDir;

namespace {

// The record builders the tests use (their messages: standard error).
RECORD_ENCODER& encoder() {
    static RECORD_ENCODER stEncoder(stdSink());
    return stEncoder;
}

// A copy of the bytes that ends at the end of a readable page, with an
// inaccessible page after it.
class GuardedBytes {
public:
    // Rounds the size up to whole pages and adds one that can't be accessed. With pages of 4096,
    // 5000 bytes take 2 data pages, the guard page starts at 8192 and the copy at 3192, so its
    // last byte is at 8191 and reading one further faults. Empty input maps the guard page alone.
    explicit GuardedBytes(const std::string& bytes) : size_(bytes.size()) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t data_pages = (bytes.size() + page - 1) / page;
        map_size_ = (data_pages + 1) * page;
        void* map = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
        map_ = static_cast<BYTE*>(map);
        BYTE* guard = map_ + data_pages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        data_ = guard - bytes.size();
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBytes() { munmap(map_, map_size_); }
    // A copy would unmap the same pages a second time.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    const BYTE* data() const { return size_ == 0 ? nullptr : data_; }
    std::size_t size() const { return size_; }

private:
    BYTE* map_;
    BYTE* data_;
    std::size_t size_;
    std::size_t map_size_;
};

// The length is passed on because records contain zero bytes, at which a plain C string would end.
std::string as_string(const ByteBuf& buf, UINT len) {
    return std::string(reinterpret_cast<const char*>(buf.get()), len);
}

}  // namespace

namespace dtest {

Decoded decode(const std::string& bytes, bool padded) {
    // The mapping is gone when this returns, so the records must not point into it.
    const GuardedBytes guarded(bytes);
    Decoded d;
    d.result = iDecodeProfile(guarded.data(), guarded.size(), padded, &d.records, &d.error);
    return d;
}

// Walks both functions over the bytes in step, from one record's end to the next. A result of 1
// means a record was read; with any other, the two have agreed on the end or on the error and the
// walk stops. A failed assertion leaves only this function, so callers that go on must ask for
// fatal failures themselves.
void expect_check_agrees(const std::string& bytes, bool padded) {
    const GuardedBytes guarded(bytes);
    for (std::size_t at = 0;;) {
        const BYTE* p = at < guarded.size() ? guarded.data() + at : nullptr;
        DECODED_RECORD record;
        std::string decode_error, check_error;
        std::size_t length = 0;
        const int decoded = iDecodeRecord(p, guarded.size() - at, at, padded, &record, &decode_error);
        const int checked = iCheckRecord(p, guarded.size() - at, at, padded, &length, &check_error);
        ASSERT_EQ(checked, decoded) << "at offset " << at << ": " << decode_error;
        ASSERT_EQ(check_error, decode_error);
        if (decoded != 1) return;
        ASSERT_EQ(length, record.uiLen) << "at offset " << at;
        at += length;
    }
}

std::string listing(const std::string& bytes, bool padded) {
    const Decoded d = decode(bytes, padded);
    EXPECT_EQ(d.result, 0) << d.error;
    std::string out, error;
    EXPECT_EQ(iFormatListing(d.records, bytes.size(), &out, &error), 0) << error;
    return out;
}

std::string parameter(const std::string& name, const char* cls, const std::string& value) {
    UINT len = 0;
    const ByteBuf buf = encoder().pbBuildParameterTlv(name.c_str(), cls, value.c_str(), &len);
    EXPECT_TRUE(buf) << name;
    return buf ? as_string(buf, len) : "";
}

std::string symbolic_item(const std::string& id, const std::string& value) {
    UINT len = 0;
    const ByteBuf buf = encoder().pbBuildSymbolicParameterTlv("S", "symb_item", id.c_str(), value.c_str(), &len);
    EXPECT_TRUE(buf);
    return buf ? as_string(buf, len) : "";
}

std::string version(const std::string& text) {
    UINT len = 0;
    const ByteBuf buf = encoder().pbBuildVersionTlv(text.c_str(), &len);
    EXPECT_TRUE(buf);
    return buf ? as_string(buf, len) : "";
}

bool convert(const TempDir& dir, const std::string& doc, std::string* profile) {
    vtest::write_file(dir / "doc.xml", doc);
    STAGE_SETTINGS settings;
    settings.fpTmp.reset(std::tmpfile());
    const FilePtr in(std::fopen((dir / "doc.xml").c_str(), "r"));
    const bool ok = in && iParseDoc(settings, stdSink(), in.get(), (dir / "doc.xml").c_str()) == 0;
    // Emptied on failure too, so no bytes of an earlier conversion remain.
    profile->clear();
    if (ok) {
        // The conversion leaves the position behind what it wrote; reading has to start at the
        // front.
        std::rewind(settings.fpTmp.get());
        char buf[4096];
        for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, settings.fpTmp.get())) > 0;) profile->append(buf, got);
    }
    return ok;
}

void expect_round_trip(const TempDir& dir, const std::string& profile, const std::string& what) {
    const Decoded d = decode(profile);
    ASSERT_EQ(d.result, 0) << what << ": " << d.error;
    std::string doc, error;
    ASSERT_EQ(iFormatProfileDocument(d.records, &doc, &error), 0) << what << ": " << error;
    std::string again;
    ASSERT_TRUE(convert(dir, doc, &again)) << what << "\n" << doc;
    // Compared as a bool so that a failure prints 200 bytes in hex and not two whole binary
    // strings.
    EXPECT_TRUE(again == profile) << what << "\nprofile: " << vtest::to_hex(profile.substr(0, 200))
                                  << "\nagain:   " << vtest::to_hex(again.substr(0, 200));
}

std::string document_error(const std::string& profile) {
    const Decoded d = decode(profile);
    EXPECT_EQ(d.result, 0) << d.error;
    std::string doc, error;
    EXPECT_EQ(iFormatProfileDocument(d.records, &doc, &error), -1) << doc;
    return error;
}

}  // namespace dtest
