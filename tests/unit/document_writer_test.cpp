// The profile document of decoded records, in-process: round trips through
// the generator's own conversion, every byte of a text, parameter names, and
// what cannot be written as a document.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "profile/record_decoder.h"
#include "dump/document_writer.h"
#include "record_decoder_support.h"
#include "profile_docs.h"
#include "run_program.h"

using namespace dtest;
using vtest::from_hex;
using vtest::TempDir;

// What the generator makes from one document the dump writes as another
// that the generator makes into the same bytes.
TEST(DecodingTest, RoundTripOfGeneratedDocuments) {
    const TempDir dir;
    int converted = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        const std::string doc = vtest::random_profile_doc(seed, 80);
        std::string profile;
        ASSERT_TRUE(convert(dir, doc, &profile)) << "seed " << seed << "\n" << doc;
        expect_round_trip(dir, profile, "seed " + std::to_string(seed));

        // The same profile after encryption's padding decodes into the same
        // records, and the padding is not shown as records.
        std::string padded = profile;
        padded.append((16 - padded.size() % 16) % 16, '\0');
        const Decoded plain = decode(profile);
        const Decoded with_padding = decode(padded, true);
        ASSERT_EQ(with_padding.result, 0) << with_padding.error;
        EXPECT_EQ(with_padding.records.size(), plain.records.size());
        converted += profile.size() > 0;
    }
    EXPECT_EQ(converted, 60);
}

// Every byte a text can hold: those XML can carry come back through the
// document unchanged (markup and white space included); the others make the
// profile impossible to write as a document, and the message points at the
// byte.
TEST(DecodingTest, EveryByteOfAText) {
    const TempDir dir;
    for (int b = 1; b < 256; ++b) {
        const std::string profile = parameter("S", "string", std::string("a") + static_cast<char>(b) + "z");
        const bool carried = b == 0x09 || b == 0x0A || b == 0x0D || b >= 0x20;
        if (carried) {
            expect_round_trip(dir, profile, "byte " + std::to_string(b));
        } else {
            char expected[128];
            std::snprintf(expected, sizeof expected,
                          "Profile not writable as a document at offset 9 (0x9): a text holds the byte "
                          "0x%02x, which no XML document can carry",
                          b);
            EXPECT_EQ(document_error(profile), expected);
        }
    }
    std::string all;
    for (int b = 1; b < 256; ++b)
        if (b == 0x09 || b == 0x0A || b == 0x0D || b >= 0x20) all.push_back(static_cast<char>(b));
    expect_round_trip(dir, parameter("S", "string", all), "all bytes");

    // DEL and the C1 controls are written as character references, never as
    // the bytes that a terminal would take for control sequences.
    const Decoded d = decode(parameter("S", "string", all));
    std::string doc, error;
    ASSERT_EQ(iFormatProfileDocument(d.records, &doc, &error), 0) << error;
    for (int b = 0x7F; b <= 0x9F; ++b) {
        EXPECT_EQ(doc.find(static_cast<char>(b)), std::string::npos) << b;
        EXPECT_NE(doc.find("&#" + std::to_string(b) + ";"), std::string::npos) << b;
    }
    EXPECT_NE(doc.find("~&#127;&#128;"), std::string::npos);
    EXPECT_NE(doc.find("&#159;\xA0\xA1"), std::string::npos) << "0xA0 on are written as they are";
    expect_round_trip(dir, symbolic_item(all.substr(0, 40) + "&<>\"", all), "all bytes, symbolic");
}

// Names that the parser gives back unchanged are written as they are,
// whatever colons they hold (the generator reads an undeclared prefix as
// part of the name); the others are refused, naming the offending byte.
TEST(DecodingTest, ParameterNames) {
    const TempDir dir;
    const std::string writable[] = {
        "a", "_", "K\xC3\xB6ln", "\xC3\x80\xC3\xBF", "a\xC2\xB7", "A-.09", "a:b", ":a", "a:", "a:b:c",
        "xmlns:b", "xmlns", "xml", "xml:1", "XML:a",
        std::string(50000, 'n'),
        // The parser's length limit holds for each part of a prefixed name.
        std::string(30000, 'p') + ":" + std::string(30000, 'l'),
    };
    testing::internal::CaptureStderr();  // the parser reports undeclared prefixes
    for (const std::string& name : writable)
        expect_round_trip(dir, parameter(name, "boolean", "1"), "name " + name.substr(0, 20));
    testing::internal::GetCapturedStderr();

    const struct {
        std::string name;
        const char* error;  // after "Profile not writable as a document at offset "
    } refused[] = {
        {"", "4 (0x4): the parameter name is empty"},
        {"a b", "5 (0x5): the parameter name holds U+0020, which no XML name may hold"},
        {"a=", "5 (0x5): the parameter name holds U+003D, which no XML name may hold"},
        {"1a", "4 (0x4): the parameter name starts with U+0031, which cannot start an XML name"},
        {"-a", "4 (0x4): the parameter name starts with U+002D, which cannot start an XML name"},
        {"\xC2\xB7", "4 (0x4): the parameter name starts with U+00B7, which cannot start an XML name"},
        {"a\xC3\x97", "5 (0x5): the parameter name holds U+00D7, which no XML name may hold"},
        {"ab\xC4\x80", "6 (0x6): the parameter name holds U+0100, which an ISO-8859-1 document cannot carry"},
        {"a\xE2\x82\xAC", "5 (0x5): the parameter name holds U+20AC, which an ISO-8859-1 document cannot carry"},
        {"a\xF6", "5 (0x5): the parameter name is no valid UTF-8"},
        {"a\xC3", "5 (0x5): the parameter name is no valid UTF-8"},
        {"\xC0\x80", "4 (0x4): the parameter name is no valid UTF-8"},
        {"a\xED\xA0\x80", "5 (0x5): the parameter name is no valid UTF-8"},
        {"xml:a",
         "4 (0x4): the XML parser would not give this parameter name back unchanged (a reserved prefix "
         "\"xml:\", or longer than the parser accepts)"},
        {std::string(50001, 'n'),
         "8 (0x8): the XML parser would not give this parameter name back unchanged (a reserved prefix "
         "\"xml:\", or longer than the parser accepts)"},
    };
    for (const auto& c : refused) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(document_error(parameter(c.name, "integer", "1")),
                  std::string("Profile not writable as a document at offset ") + c.error)
            << c.name.substr(0, 20);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the name check prints nothing";
    }
}

TEST(DecodingTest, TextsTooLongForADocument) {
    const TempDir dir;
    const std::string text999(999, 't');
    expect_round_trip(dir, parameter("S", "string", text999), "999 characters");
    expect_round_trip(dir, version(text999), "version of 999 characters");
    EXPECT_EQ(document_error(parameter("S", "string", text999 + "t")),
              "Profile not writable as a document at offset 12 (0xc): a text of 1000 characters (a "
              "document value holds at most 999)");
    EXPECT_EQ(document_error(version(text999 + "t")),
              "Profile not writable as a document at offset 4 (0x4): a text of 1000 characters (a "
              "document value holds at most 999)");

    // A symbolic item splits at the first '=' that leaves identifier and
    // value short enough; with none, it cannot be written.
    expect_round_trip(dir, symbolic_item("x=" + std::string(997, 'i'), std::string(999, 'v')),
                      "identifier holding '='");
    expect_round_trip(dir, symbolic_item(std::string(999, 'i'), "=" + std::string(998, 'v')),
                      "value holding '='");
    EXPECT_EQ(document_error(symbolic_item("x", std::string(500, 'v') + "=" + std::string(1000, 'w'))),
              "Profile not writable as a document at offset 8 (0x8): no '=' splits the symbolic item's "
              "text of 1503 characters into an identifier and a value of at most 999 characters each");
    EXPECT_EQ(document_error(symbolic_item("x", "\x01")),
              "Profile not writable as a document at offset 6 (0x6): a text holds the byte 0x01, which "
              "no XML document can carry");
}
