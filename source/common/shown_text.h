// How text that the tool did not write itself is printed: a path from the
// command line or from a resolved link, a directory's name, a cell of a
// table, a line of a document that a report quotes. Every byte that could
// drive a terminal, or that is no text at all, is shown as \xhh instead, so
// that a name cannot retitle or clear the terminal, and binary bytes never
// reach it raw.
#ifndef VELMORA_COMMON_SHOWN_TEXT_H
#define VELMORA_COMMON_SHOWN_TEXT_H

#include <cstddef>
#include <string>

// What is escaped besides the bytes that always are.
enum class SHOWN_BREAKS : unsigned char {
    KEPT,     // line feed and tab stay as they are (whole lines, reports)
    ESCAPED,  // they are escaped too (a value quoted inside a line)
};

// Appends the text as it is shown: each byte of a C0 control character
// (but line feed and tab with SHOWN_BREAKS::KEPT), of DEL and of a C1
// control character (U+0080 to U+009F) is written as \xhh (ESC as \x1b),
// and so is each byte that is not part of a valid UTF-8 sequence (a lone
// continuation byte, an overlong form, a surrogate, a sequence cut short,
// anything above U+10FFFF, the bytes 0xF5 to 0xFF). Everything else, valid
// characters and the backslash too, is appended unchanged.
void vAppendShownText(std::string* psOut, const char* pcText, std::size_t uiLen, SHOWN_BREAKS eBreaks);

// The text as it is shown, by default as a value quoted in a line.
std::string sShownText(const char* pcText, std::size_t uiLen, SHOWN_BREAKS eBreaks = SHOWN_BREAKS::ESCAPED);

// The text in single quotes, as a message names a path, a name or a cell:
// shown as a value quoted in a line is (line feed and tab escaped too), so
// that only the message's own line breaks end its lines. A format's own
// "'%s'" arguments are shown so by the message sink already.
std::string sQuotedText(const std::string& sText);

// A word as the shell takes it back: as it is when it holds only
// characters the shell leaves alone, else in single quotes (a command the
// user may copy).
std::string sShellWord(const std::string& sWord);

// The iconv command that writes the file at sPath converted from one
// encoding to another into a copy beside it, whose name has pcSuffix before
// its extension ("fleet-utf8.csv"); sCopy receives that name.
std::string sConvertingCommand(const char* pcFrom, const char* pcTo, const std::string& sPath, const char* pcSuffix,
                               std::string* psCopy = nullptr);

#endif
