// The messages between the batch's parent and its workers: each decoder,
// fed an encoded message cut at every byte, waits (takes nothing and fills
// nothing) until the message is whole, then takes exactly its bytes and
// gives back what was encoded, whatever follows it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "batch/messages.h"

namespace {

// Bytes of another message behind the one decoded.
const std::string sTrailer("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11", 17);

// The decoded request is compared with stRequest field by field, so the struct holds only the
// input and no expected bytes.
struct RunRequestCase {
    const char* name;
    RUN_REQUEST stRequest;
};

TEST(BatchMessagesTest, RunRequestWaitsForAllItsBytes) {
    // The last case fills the high bytes of both numbers, and its first number has eight different
    // bytes, so a field cut to 32 bits or bytes lost on the way would show.
    const RunRequestCase aCases[] = {
        {"first row, one row", {0, 1}},
        {"a run further on", {4096, 32}},
        {"large numbers", {UINT64_C(0x0102030405060708), UINT64_C(0xfffffffffffffff0)}},
    };
    for (const RunRequestCase& stCase : aCases) {
        SCOPED_TRACE(stCase.name);
        std::string s;
        vAppendRunRequest(&s, stCase.stRequest);
        ASSERT_EQ(s.size(), RUN_REQUEST_LEN);
        // Each length from 0 to RUN_REQUEST_LEN - 1 is tried; the whole message is left to the
        // loop below.
        for (std::size_t uiCut = 0; uiCut < s.size(); ++uiCut) {
            // No case uses 7, so a field that still reads 7 was not written by the decoder. The
            // struct is made anew for each cut, so one early write can't hide behind another.
            RUN_REQUEST st{7, 7};
            EXPECT_EQ(uiDecodeRunRequest(s.data(), uiCut, &st), 0u) << "cut at " << uiCut;
            EXPECT_EQ(st.uiFirst, 7u);
            EXPECT_EQ(st.uiCount, 7u);
        }
        // With 17 more bytes behind it the message must still count as RUN_REQUEST_LEN, or a
        // reader would skip into the next one.
        const std::string sMore = s + sTrailer;
        // The cast gives both pointers one type, which the braced list needs: s is not const and
        // sMore is.
        for (const std::string* ps : {static_cast<const std::string*>(&s), &sMore}) {
            RUN_REQUEST st;
            EXPECT_EQ(uiDecodeRunRequest(ps->data(), ps->size(), &st), RUN_REQUEST_LEN);
            EXPECT_EQ(st.uiFirst, stCase.stRequest.uiFirst);
            EXPECT_EQ(st.uiCount, stCase.stRequest.uiCount);
        }
    }
}

struct RowResultCase {
    const char* name;
    std::uint64_t uiRow;
    ROW_OUTCOME eOutcome;
    std::string sOutput;
};

TEST(BatchMessagesTest, RowResultWaitsForAllItsBytes) {
    // Two encoded chunks serve as a row's output here. The row message carries them as plain
    // bytes, whose own headers must come back untouched.
    std::string sChunks;
    vAppendOutputChunk(&sChunks, 1, "made\n", 5);
    vAppendOutputChunk(&sChunks, 2, "warning\n", 8);
    // Row 1 << 40 does not fit in 32 bits, and a length of 300 (0x12c) needs a second byte, so a
    // narrowed field would change the decoded values.
    const RowResultCase aCases[] = {
        {"new, nothing printed", 0, ROW_OUTCOME::NEW, ""},
        {"failed, with output", 12345, ROW_OUTCOME::FAILED, sChunks},
        {"changed, output of 300 bytes (length above one byte)", UINT64_C(1) << 40, ROW_OUTCOME::CHANGED,
         std::string(300, 'x')},
        {"unchanged", 3, ROW_OUTCOME::UNCHANGED, sChunks},
    };
    for (const RowResultCase& stCase : aCases) {
        SCOPED_TRACE(stCase.name);
        std::string s;
        vAppendRowResult(&s, stCase.uiRow, stCase.eOutcome, stCase.sOutput);
        ASSERT_EQ(s.size(), RESULT_HEADER_LEN + stCase.sOutput.size());
        // Where there is output, the later cuts leave the header whole and the output short. The
        // decoder must return 0 there too, although it could already read the row and outcome.
        for (std::size_t uiCut = 0; uiCut < s.size(); ++uiCut) {
            ROW_RESULT_FRAME st;
            st.uiRow = 7;
            EXPECT_EQ(uiDecodeRowResult(s.data(), uiCut, &st), 0u) << "cut at " << uiCut;
            EXPECT_EQ(st.uiRow, 7u);
            EXPECT_EQ(st.pcOutput, nullptr);
        }
        const std::string sMore = s + sTrailer;
        for (const std::string* ps : {static_cast<const std::string*>(&s), &sMore}) {
            ROW_RESULT_FRAME st;
            EXPECT_EQ(uiDecodeRowResult(ps->data(), ps->size(), &st), s.size());
            EXPECT_EQ(st.uiRow, stCase.uiRow);
            EXPECT_EQ(st.eOutcome, stCase.eOutcome);
            // The output has no terminator and in sMore the trailer follows it directly, so only
            // uiOutputLen tells where it ends.
            EXPECT_EQ(std::string(st.pcOutput, st.uiOutputLen), stCase.sOutput);
        }
    }
}

TEST(BatchMessagesTest, AnOutcomeNoWorkerSendsIsAFailure) {
    for (const std::uint32_t uiOutcome : {4u, 5u, 0xffffffffu}) {
        std::string s;
        vAppendRowResult(&s, 9, ROW_OUTCOME::NEW, "");
        // Overwrites the four bytes of the outcome, at offset 8, in the machine's byte order. The
        // message keeps its length and is taken whole, so an unknown outcome does not put the
        // reader out of step with what follows.
        s.replace(8, 4, reinterpret_cast<const char*>(&uiOutcome), 4);
        ROW_RESULT_FRAME st;
        ASSERT_EQ(uiDecodeRowResult(s.data(), s.size(), &st), RESULT_HEADER_LEN);
        EXPECT_EQ(st.eOutcome, ROW_OUTCOME::FAILED) << uiOutcome;
    }
}

struct ChunkCase {
    const char* name;
    int iStream;
    std::string sText;
};

TEST(BatchMessagesTest, OutputChunkWaitsForAllItsBytes) {
    // A length of 70000 (0x11170) is above 65535 and needs a third byte; the empty text makes a
    // message that is a header and nothing more.
    const ChunkCase aCases[] = {
        {"stdout, empty", 1, ""},
        {"stderr, a line", 2, "Couldn't open file 'x'\n"},
        {"stdout, 70000 bytes (length over two bytes)", 1, std::string(70000, 'y')},
        {"the -diff lines", DIFF_STREAM, "~ parameter  Volume  integer  1 -> 2\n"},
    };
    for (const ChunkCase& stCase : aCases) {
        SCOPED_TRACE(stCase.name);
        std::string s;
        vAppendOutputChunk(&s, stCase.iStream, stCase.sText.data(), stCase.sText.size());
        ASSERT_EQ(s.size(), CHUNK_HEADER_LEN + stCase.sText.size());
        for (std::size_t uiCut = 0; uiCut < s.size(); ++uiCut) {
            OUTPUT_CHUNK st;
            st.iStream = 7;
            EXPECT_EQ(uiDecodeOutputChunk(s.data(), uiCut, &st), 0u) << "cut at " << uiCut;
            EXPECT_EQ(st.iStream, 7);
        }
        const std::string sMore = s + sTrailer;
        for (const std::string* ps : {static_cast<const std::string*>(&s), &sMore}) {
            OUTPUT_CHUNK st;
            EXPECT_EQ(uiDecodeOutputChunk(ps->data(), ps->size(), &st), s.size());
            EXPECT_EQ(st.iStream, stCase.iStream);
            EXPECT_EQ(std::string(st.pcText, st.uiLen), stCase.sText);
        }
    }
}

// A chunk extended in place (as a stream writes on into it) decodes as one.
TEST(BatchMessagesTest, ExtendedChunkDecodesAsOne) {
    std::string s;
    vAppendOutputChunk(&s, 2, "first ", 6);
    // Raises the length of the chunk starting at 0 by 7, from 6 to 13, without adding text. The
    // chunk is incomplete until the 7 bytes of "second\n" are appended.
    vExtendOutputChunk(&s, 0, 7);
    s += "second\n";
    vAppendOutputChunk(&s, 1, "out", 3);
    OUTPUT_CHUNK st;
    const std::size_t uiUsed = uiDecodeOutputChunk(s.data(), s.size(), &st);
    ASSERT_EQ(uiUsed, CHUNK_HEADER_LEN + 13);
    EXPECT_EQ(st.iStream, 2);
    EXPECT_EQ(std::string(st.pcText, st.uiLen), "first second\n");
    ASSERT_EQ(uiDecodeOutputChunk(s.data() + uiUsed, s.size() - uiUsed, &st), CHUNK_HEADER_LEN + 3);
    EXPECT_EQ(st.iStream, 1);
    EXPECT_EQ(std::string(st.pcText, st.uiLen), "out");
}

// A row's output of several chunks, cut inside the second, gives the first
// whole and waits for the second.
TEST(BatchMessagesTest, ChunkSequenceCutInTheSecondChunk) {
    std::string s;
    vAppendOutputChunk(&s, 1, "a\n", 2);
    vAppendOutputChunk(&s, 2, "bc\n", 3);
    std::vector<std::string> vTexts;
    OUTPUT_CHUNK st;
    const std::string sCut = s.substr(0, s.size() - 1);
    std::size_t uiAt = 0;
    // Each pass decodes at uiAt and moves on by the bytes used; 0 ends the loop. The first chunk
    // gives CHUNK_HEADER_LEN + 2, the second lacks its newline and gives 0, so uiAt stays at its
    // start, where a reader would resume.
    for (std::size_t uiUsed = 0; (uiUsed = uiDecodeOutputChunk(sCut.data() + uiAt, sCut.size() - uiAt, &st)) != 0;
         uiAt += uiUsed)
        vTexts.emplace_back(st.pcText, st.uiLen);
    EXPECT_EQ(vTexts, std::vector<std::string>{"a\n"});
    EXPECT_EQ(uiAt, CHUNK_HEADER_LEN + 2);
}

}  // namespace
