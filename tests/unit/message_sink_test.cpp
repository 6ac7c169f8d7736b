// The message sink: the standard one writes what printf would, each message
// on its stream; a sink of another kind gets every piece tagged by stream.
// The XML scope: the one pointer through which the XML library's hooks
// reach the run under way, set and given back by scope objects, nested.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <libxml/parser.h>

#include "batch/mem_stream.h"
#include "batch/messages.h"
#include "common/message_sink.h"
#include "xml/report_escaping.h"
#include "xml/xml_owned.h"
#include "xml/xml_scope.h"

namespace {

// Every piece a sink was given, with its stream.
class RecordingSink : public MESSAGE_SINK {
public:
    std::vector<std::pair<MESSAGE_STREAM, std::string>> pieces;
    std::string all(MESSAGE_STREAM e) const {
        std::string s;
        for (const auto& piece : pieces)
            if (piece.first == e) s += piece.second;
        return s;
    }

protected:
    void vWrite(MESSAGE_STREAM e, const char* pc, std::size_t len) override { pieces.emplace_back(e, std::string(pc, len)); }
};

TEST(MessageSink, StandardSinkWritesWhatPrintfWould) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    stdSink().vOut("Output file '%s' was successfully generated.\n", "out.bin");
    stdSink().vErr("Couldn't open file '%s'\n", "in.xml");
    stdSink().vText(MESSAGE_STREAM::ERR, "plain\n");
    stdSink().vText(MESSAGE_STREAM::OUT, std::string("a\0b\n", 4).data(), 4);
    const std::string longer(5000, 'x');
    stdSink().vErr("%s\n", longer.c_str());
    stdSink().vFlush(MESSAGE_STREAM::OUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Output file 'out.bin' was successfully generated.\n" + std::string("a\0b\n", 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't open file 'in.xml'\nplain\n" + longer + "\n");
}

TEST(MessageSink, QuotedArgumentsKeepOnlyTheMessagesOwnLineBreaks) {
    RecordingSink sink;
    // A name with a line feed, a tab and a terminal escape: inside quotes,
    // every one is escaped; the message's own line breaks stay.
    sink.vErr("Document '%s' (line %ld): %s\n", "tp\"}\n\x1b[2J\tx", 7L, "line one\nline two");
    EXPECT_EQ(sink.all(MESSAGE_STREAM::ERR),
              "Document 'tp\"}\\x0a\\x1b[2J\\x09x' (line 7): line one\nline two\n");
    // Every other conversion is written as printf writes it.
    struct Case {
        const char* what;
        std::string got;
        std::string want;
    };
    const auto both = [](auto... args) {
        RecordingSink quoting;
        quoting.vPrint(MESSAGE_STREAM::OUT, args...);
        char buf[256];
        std::snprintf(buf, sizeof buf, args...);
        return std::make_pair(quoting.all(MESSAGE_STREAM::OUT), std::string(buf));
    };
    const std::pair<std::string, std::string> cases[] = {
        both("'%s' %d %ld %lld %zu %zd %lu %u %x %04o %5.2f %c %% %-6s|%.*s|%*d|%p\n", "a", -1, -2L, -3LL,
             std::size_t{4}, static_cast<std::ptrdiff_t>(-5), 6UL, 7U, 255U, 0755U, 3.14159, 'z', "left", 3,
             "abcdef", 4, 9, static_cast<void*>(nullptr)),
        both("'%s' %hhu %hd %jd %ju %s\n", "b", 300, static_cast<short>(-7), static_cast<intmax_t>(-8),
             static_cast<uintmax_t>(9), "end"),
        both("'%s'%s'%s' '%5s' '%s\n", "c", "d", "e", "f", "g"),
    };
    for (const auto& c : cases) EXPECT_EQ(c.first, c.second);
}

TEST(MessageSink, EachMessageIsOnePieceTaggedByItsStream) {
    RecordingSink sink;
    sink.vOut("banner %d\n", 1);
    sink.vErr("error %s\n", "two");
    sink.vPrint(MESSAGE_STREAM::OUT, "%s", "three\n");
    sink.vText(MESSAGE_STREAM::ERR, "four\n");
    const std::vector<std::pair<MESSAGE_STREAM, std::string>> expected = {
        {MESSAGE_STREAM::OUT, "banner 1\n"},
        {MESSAGE_STREAM::ERR, "error two\n"},
        {MESSAGE_STREAM::OUT, "three\n"},
        {MESSAGE_STREAM::ERR, "four\n"},
    };
    EXPECT_EQ(sink.pieces, expected);
}

TEST(XmlScope, SetWhileItLivesAndGivenBackWhenItGoes) {
    ASSERT_EQ(pstCurrentXmlScope(), nullptr);
    EXPECT_EQ(&xmlReportSink(), &stdSink());
    RecordingSink outer_sink;
    RecordingSink inner_sink;
    {
        XML_SCOPE outer(outer_sink);
        EXPECT_EQ(pstCurrentXmlScope(), &outer);
        EXPECT_EQ(&xmlReportSink(), &outer_sink);
        {
            XML_SCOPE inner(inner_sink);
            EXPECT_EQ(pstCurrentXmlScope(), &inner);
            EXPECT_EQ(&xmlReportSink(), &inner_sink);
            vMuteXmlReports(true);
            EXPECT_TRUE(inner.bReportsMuted);
            EXPECT_FALSE(outer.bReportsMuted);
        }
        EXPECT_EQ(pstCurrentXmlScope(), &outer);
        EXPECT_EQ(&xmlReportSink(), &outer_sink);
        EXPECT_FALSE(outer.bReportsMuted);
    }
    EXPECT_EQ(pstCurrentXmlScope(), nullptr);
    EXPECT_EQ(&xmlReportSink(), &stdSink());
}

// The library's reports (through its process-wide generic error function)
// reach the sink of the innermost scope, escaped, on standard error; the
// scope around it gets nothing.
TEST(XmlScope, LibraryReportsReachTheInnermostScopesSink) {
    xmlSetGenericErrorFunc(fpXmlReports(), nullptr);
    RecordingSink outer_sink;
    RecordingSink inner_sink;
    XML_SCOPE outer(outer_sink);
    {
        XML_SCOPE inner(inner_sink);
        const std::string doc = "<a>\x1b</a>";
        const XmlDocPtr x(xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "doc.xml", nullptr, 0));
        EXPECT_FALSE(x);
    }
    EXPECT_EQ(outer_sink.pieces.size(), 0u);
    EXPECT_EQ(inner_sink.all(MESSAGE_STREAM::OUT), "");
    const std::string err = inner_sink.all(MESSAGE_STREAM::ERR);
    EXPECT_EQ(err.rfind("doc.xml:1: parser error", 0), 0u) << err;
    EXPECT_NE(err.find("\\x1b"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

}  // namespace

namespace {

std::vector<std::pair<int, std::string>> chunks(const std::string& captured) {
    std::vector<std::pair<int, std::string>> all;
    OUTPUT_CHUNK chunk;
    for (std::size_t at = 0, used = 0;
         (used = uiDecodeOutputChunk(captured.data() + at, captured.size() - at, &chunk)) != 0; at += used)
        all.emplace_back(chunk.iStream, std::string(chunk.pcText, chunk.uiLen));
    return all;
}

// A batch worker's capture: the messages in the order written, as chunks
// tagged by stream, one per run of text on one stream; a buffer emptied
// between rows starts with a new chunk; pointed back, the sink writes to
// the standard streams again.
TEST(BatchSink, CapturesTaggedByStreamInOrder) {
    BATCH_SINK sink;
    std::string captured;
    sink.vCaptureInto(&captured);
    sink.vOut("Document '%s' ", "t.xml");
    sink.vOut("successfully validated\n");
    sink.vErr("Conversion failed: %s\n", "could not find given UTF-8 character");
    sink.vText(MESSAGE_STREAM::ERR, "Column 'Name': ...\n");
    sink.vOut("Output file 'a.bin' was successfully generated.\n");
    sink.vFlush(MESSAGE_STREAM::OUT);
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "Document 't.xml' successfully validated\n"},
        {2, "Conversion failed: could not find given UTF-8 character\nColumn 'Name': ...\n"},
        {1, "Output file 'a.bin' was successfully generated.\n"},
    };
    EXPECT_EQ(chunks(captured), expected);

    captured.clear();  // the next row
    sink.vOut("next\n");
    EXPECT_EQ(chunks(captured), (std::vector<std::pair<int, std::string>>{{1, "next\n"}}));

    sink.vCaptureInto(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sink.vOut("out\n");
    sink.vErr("err\n");
    sink.vFlush(MESSAGE_STREAM::OUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "err\n");
    EXPECT_EQ(chunks(captured), (std::vector<std::pair<int, std::string>>{{1, "next\n"}}));
}

}  // namespace
