// The messages between the parent and its workers, over each worker's
// channel (a socket pair), and the chunks of a row's captured output.
//
// parent -> worker: a run request, a run of rows to make: the first row's
// index and the number of rows (8 bytes each).
// worker -> parent, once the run is made: for each row of it a row result
// frame: the row index (8 bytes), the row's outcome (4 bytes, ROW_OUTCOME),
// the length of the captured output (4 bytes), the output. Rows go out in
// runs so that the parent and the workers exchange a few messages per run,
// not per row.
// A row's captured output is a sequence of chunks: the stream (1 stdout,
// 2 stderr, 3 the row's -diff lines, which go to stdout whether the row's
// messages are shown or not; 1 byte), the length of the text (4 bytes),
// the text.
//
// Numbers are in the machine's own byte order: both ends are the same
// program on the same machine.
#ifndef VELMORA_BATCH_MESSAGES_H
#define VELMORA_BATCH_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>

// What became of a row. The numbers are those of the row result frame.
enum class ROW_OUTCOME : std::uint32_t {
    NEW = 0,        // its profile was made where there was none
    FAILED = 1,     // its profile was not made (the row's messages say why)
    CHANGED = 2,    // its profile replaced one with other bytes (or any, with -rewrite)
    UNCHANGED = 3,  // its target already held its profile, byte for byte, and was left untouched
    NOT_DONE = 4,   // a stop signal came before the row was made (never sent by a worker)
};

// Whether the outcome is a row whose profile is in place.
inline bool bOutcomeMade(ROW_OUTCOME e) {
    return e == ROW_OUTCOME::NEW || e == ROW_OUTCOME::CHANGED || e == ROW_OUTCOME::UNCHANGED;
}

// The outcome's word in the report and in messages: "new", "changed",
// "unchanged", "failed", "not done".
const char* pcOutcomeWord(ROW_OUTCOME e);

struct RUN_REQUEST {
    std::uint64_t uiFirst = 0;  // the first row's index
    std::uint64_t uiCount = 0;  // the number of rows
};

struct ROW_RESULT_FRAME {
    std::uint64_t uiRow = 0;
    ROW_OUTCOME eOutcome = ROW_OUTCOME::FAILED;
    const char* pcOutput = nullptr;  // the captured output's chunks, inside the decoded bytes
    std::size_t uiOutputLen = 0;
};

constexpr int DIFF_STREAM = 3;

struct OUTPUT_CHUNK {
    int iStream = 2;                // 1 stdout, DIFF_STREAM, otherwise stderr (2)
    const char* pcText = nullptr;   // inside the decoded bytes
    std::size_t uiLen = 0;
};

constexpr std::size_t RUN_REQUEST_LEN = 16;
constexpr std::size_t RESULT_HEADER_LEN = 16;
constexpr std::size_t CHUNK_HEADER_LEN = 5;

// Each decoder reads one message from the start of pc[0, uiLen): the
// number of bytes it takes, with *pst filled, or 0 while the bytes are not
// yet a whole message (nothing is filled then).
void vAppendRunRequest(std::string* ps, const RUN_REQUEST& stRequest);
std::size_t uiDecodeRunRequest(const char* pc, std::size_t uiLen, RUN_REQUEST* pst);

void vAppendRowResult(std::string* ps, std::uint64_t uiRow, ROW_OUTCOME eOutcome, const std::string& sOutput);
std::size_t uiDecodeRowResult(const char* pc, std::size_t uiLen, ROW_RESULT_FRAME* pst);

// A chunk of iStream's text; vExtendOutputChunk adds uiMore bytes to the
// length of the chunk whose header starts at uiAt (their text is appended
// by the caller).
void vAppendOutputChunk(std::string* ps, int iStream, const char* pcText, std::size_t uiLen);
void vExtendOutputChunk(std::string* ps, std::size_t uiAt, std::size_t uiMore);
std::size_t uiDecodeOutputChunk(const char* pc, std::size_t uiLen, OUTPUT_CHUNK* pst);

// Sends the whole buffer on the channel: false when it is gone.
bool bSendAll(int iFd, const char* pc, std::size_t uiLen);

#endif
