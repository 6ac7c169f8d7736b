// Where a program's messages go. Every message of every program, the
// progress lines, the refusals and the failures alike, is written to a sink
// the code is handed, tagged by the stream it belongs to (standard output or
// standard error). By default a sink writes to the process's standard
// streams, exactly as printf and fputs on stdout and stderr would (the same
// bytes, the same buffering: standard output buffered, standard error not);
// another kind of sink (a batch worker's capture, a filter) takes the
// tagged text instead by overriding vWrite.
#ifndef VELMORA_COMMON_MESSAGE_SINK_H
#define VELMORA_COMMON_MESSAGE_SINK_H

#include <cstdarg>
#include <cstddef>

enum class MESSAGE_STREAM : unsigned char {
    OUT = 1,  // standard output
    ERR = 2,  // standard error
};

class MESSAGE_SINK {
public:
    MESSAGE_SINK() = default;
    virtual ~MESSAGE_SINK() = default;
    MESSAGE_SINK(const MESSAGE_SINK&) = delete;
    MESSAGE_SINK& operator=(const MESSAGE_SINK&) = delete;

    // printf onto standard output, standard error, or the stream given. The
    // formatted line is shown as text the tool did not write itself is
    // (common/shown_text.h, line feeds and tabs kept): a path or a name in
    // it that holds control characters or bytes that are no UTF-8 is
    // printed with those escaped.
    void vOut(const char* pcFormat, ...) __attribute__((format(printf, 2, 3)));
    void vErr(const char* pcFormat, ...) __attribute__((format(printf, 2, 3)));
    void vPrint(MESSAGE_STREAM eStream, const char* pcFormat, ...) __attribute__((format(printf, 3, 4)));
    void vPrintV(MESSAGE_STREAM eStream, const char* pcFormat, std::va_list args)
        __attribute__((format(printf, 3, 0)));

    // The bytes as they are (no format), onto the stream given.
    void vText(MESSAGE_STREAM eStream, const char* pcText, std::size_t uiLen) { vWrite(eStream, pcText, uiLen); }
    // A zero-terminated text, as fputs.
    void vText(MESSAGE_STREAM eStream, const char* pcText);

    // Hands what was written to the stream on at once (fflush of the
    // standard stream; nothing for a sink that holds no buffer).
    virtual void vFlush(MESSAGE_STREAM eStream);

private:
    // The formatted text, escaped where it must be, to vWrite.
    void vWriteShown(MESSAGE_STREAM eStream, const char* pcText, std::size_t uiLen);

protected:
    // Takes one piece of text of the stream. The default writes it to the
    // standard stream (stdout or stderr, as they are at the time).
    virtual void vWrite(MESSAGE_STREAM eStream, const char* pcText, std::size_t uiLen);
};

// The sink onto the standard streams, for code that has been handed no other
// (a program's own run hands it on from its start). It holds nothing.
MESSAGE_SINK& stdSink();

#endif
