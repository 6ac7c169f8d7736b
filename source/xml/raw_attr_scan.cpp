// The look at a document's raw bytes for start tags with too many
// attributes.

#include "xml/raw_attr_scan.h"

#include <cstring>
#include <new>

#include "xml/parse_guard.h"
#include "xml/report_escaping.h"

namespace {

// Walks a document's raw bytes with a small state machine and cuts the input off at the '=' that
// takes a start tag past the attribute limit. uiPassRawInput feeds the bytes to bScanByte one at a
// time; the position is kept in the current guard's RAW_ATTR_SCAN, so a tag or delimiter may be
// split between two pieces. The guard's bRefused is shared with the start-element callback, and a
// refusal by either ends the input. RAW_TEXT must stay first, because a new RAW_ATTR_SCAN starts
// with iState 0.
enum RAW_STATE {
    RAW_TEXT,
    RAW_LT,             // after '<'
    RAW_END_TAG,        // "</..."
    RAW_TAG_NAME,       // "<name"
    RAW_TAG,            // inside a start tag
    RAW_TAG_QUOTE,      // inside a quoted attribute value
    RAW_BANG,           // after "<!"
    RAW_COMMENT,
    RAW_CDATA,
    RAW_PI,
    RAW_DOCTYPE,
    RAW_DOCTYPE_QUOTE,
    RAW_DOCTYPE_COMMENT,
    RAW_DOCTYPE_PI,
    RAW_OFF,            // not an ASCII-compatible encoding: not looked at
};

constexpr std::size_t MAX_SHOWN_NAME = 200;

bool bEndsWith(const RAW_ATTR_SCAN& st, const char* pcEnd) {
    // pcEnd may be at most four bytes long, the size of acLast; a longer one would compare from
    // before the array.
    const std::size_t uiLen = std::strlen(pcEnd);
    return std::memcmp(st.acLast + sizeof st.acLast - uiLen, pcEnd, uiLen) == 0;
}

bool bIsBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool bIsNameStart(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

// Follows one byte; false when it is the '=' of an attribute over the limit.
bool bScanByte(RAW_ATTR_SCAN& st, unsigned char c) {
    // The window shifts before the state is looked at, so bEndsWith already sees the current byte
    // as the last one.
    std::memmove(st.acLast, st.acLast + 1, sizeof st.acLast - 1);
    st.acLast[sizeof st.acLast - 1] = static_cast<char>(c);
    switch (st.iState) {
    case RAW_TEXT:
        if (c == '<') st.iState = RAW_LT;
        break;
    case RAW_LT:
        if (c == '/') {
            st.iState = RAW_END_TAG;
        } else if (c == '!') {
            st.iState = RAW_BANG;
            st.sMarkup.clear();
        } else if (c == '?') {
            st.iState = RAW_PI;
            // Forgets the '?' of the opening "<?", so that "<?>" is not taken for a complete
            // instruction.
            std::memset(st.acLast, 0, sizeof st.acLast);
        } else if (bIsNameStart(c)) {
            st.iState = RAW_TAG_NAME;
            st.sName.assign(1, static_cast<char>(c));
            st.iAttributes = 0;
        } else {
            // In "<<a" the second '<' may still open a tag, so the scan stays here.
            st.iState = c == '<' ? RAW_LT : RAW_TEXT;
        }
        break;
    case RAW_END_TAG:
        if (c == '>') st.iState = RAW_TEXT;
        break;
    case RAW_TAG_NAME:
        if (c == '>') {
            st.iState = RAW_TEXT;
        } else if (bIsBlank(c) || c == '/') {
            st.iState = RAW_TAG;
        } else if (st.sName.size() < MAX_SHOWN_NAME) {
            st.sName += static_cast<char>(c);
        }
        break;
    case RAW_TAG:
        if (c == '"' || c == '\'') {
            st.iState = RAW_TAG_QUOTE;
            st.cQuote = static_cast<char>(c);
        } else if (c == '>') {
            // A '/' needs no case: in "<a/>" the '>' alone ends the tag.
            st.iState = RAW_TEXT;
        } else if (c == '=' && ++st.iAttributes > MAX_ATTRIBUTES_PER_ELEMENT) {
            return false;
        }
        break;
    case RAW_TAG_QUOTE:
        // Only the same kind of quote closes the value, so an '=', a '>' or the other quote inside
        // it neither counts nor ends the tag.
        if (c == static_cast<unsigned char>(st.cQuote)) st.iState = RAW_TAG;
        break;
    case RAW_BANG:
        st.sMarkup += static_cast<char>(c);
        if (st.sMarkup == "--") {
            st.iState = RAW_COMMENT;
            // Without this the dashes of "<!--" would count towards the end, and "<!-->" would
            // close the comment at once.
            std::memset(st.acLast, 0, sizeof st.acLast);
        } else if (st.sMarkup == "[CDATA[") {
            st.iState = RAW_CDATA;
        } else if (st.sMarkup == "DOCTYPE") {
            st.iState = RAW_DOCTYPE;
            // sMarkup holds only a prefix of one of the three words: "DOC" waits for more, "DOX"
            // drops back to text. It thus never grows past seven bytes.
            st.iDoctypeDepth = 0;
        } else if (std::strncmp("--", st.sMarkup.c_str(), st.sMarkup.size()) != 0 &&
                   std::strncmp("[CDATA[", st.sMarkup.c_str(), st.sMarkup.size()) != 0 &&
                   std::strncmp("DOCTYPE", st.sMarkup.c_str(), st.sMarkup.size()) != 0) {
            st.iState = c == '<' ? RAW_LT : RAW_TEXT;  // not XML: the parser says so
        }
        break;
    case RAW_COMMENT:
        if (bEndsWith(st, "-->")) st.iState = RAW_TEXT;
        break;
    case RAW_CDATA:
        if (bEndsWith(st, "]]>")) st.iState = RAW_TEXT;
        break;
    case RAW_PI:
        if (bEndsWith(st, "?>")) st.iState = RAW_TEXT;
        break;
    case RAW_DOCTYPE:
        if (c == '"' || c == '\'') {
            st.iState = RAW_DOCTYPE_QUOTE;
            st.cQuote = static_cast<char>(c);
        } else if (bEndsWith(st, "<!--")) {
            st.iState = RAW_DOCTYPE_COMMENT;
            std::memset(st.acLast, 0, sizeof st.acLast);
        } else if (bEndsWith(st, "<?")) {
            st.iState = RAW_DOCTYPE_PI;
            std::memset(st.acLast, 0, sizeof st.acLast);
        } else if (c == '[') {
            ++st.iDoctypeDepth;
        } else if (c == ']') {
            // Inside the internal subset the depth is 1, so the '>' of a declaration such as
            // <!ENTITY ...> does not end the DOCTYPE; after the closing ']' it is 0 again and the
            // next '>' does.
            --st.iDoctypeDepth;
        } else if (c == '>' && st.iDoctypeDepth <= 0) {
            st.iState = RAW_TEXT;
        }
        break;
    case RAW_DOCTYPE_QUOTE:
        if (c == static_cast<unsigned char>(st.cQuote)) st.iState = RAW_DOCTYPE;
        break;
    case RAW_DOCTYPE_COMMENT:
        if (bEndsWith(st, "-->")) st.iState = RAW_DOCTYPE;
        break;
    case RAW_DOCTYPE_PI:
        if (bEndsWith(st, "?>")) st.iState = RAW_DOCTYPE;
        break;
    default:
        break;
    }
    return true;
}

}  // namespace

std::size_t uiPassRawInput(const char* pcBuf, std::size_t uiLen) {
    PARSE_GUARD* pstGuard = pstCurrentParseGuard();
    // Without a guard the input passes unscanned. An empty piece must not reach the encoding
    // check, which reads pc[0].
    if (pstGuard == nullptr || uiLen == 0) return uiLen;
    if (pstGuard->bRefused) return 0;
    RAW_ATTR_SCAN& st = pstGuard->stScan;
    const auto* pc = reinterpret_cast<const unsigned char*>(pcBuf);
    if (!st.bStarted) {
        // UTF-8 (with or without its byte order mark) and the 8-bit
        // encodings start with '<' or a blank; UTF-16, UTF-32 and EBCDIC
        // do not.
        st.bStarted = true;
        // 0xEF is the first byte of the UTF-8 byte order mark. The zero test catches little-endian
        // UTF-16 without a mark, where '<' arrives as 3C 00.
        const bool bAscii = (pc[0] == '<' || bIsBlank(pc[0]) || pc[0] == 0xEF) &&
                            (uiLen < 2 || pc[1] != 0);
        if (!bAscii) st.iState = RAW_OFF;
    }
    if (st.iState == RAW_OFF) return uiLen;
    // Room for both strings is taken here, inside the try, so that the appends in bScanByte stay
    // within it and need no allocation.
    if (st.sName.capacity() < MAX_SHOWN_NAME) {
        try {
            st.sName.reserve(MAX_SHOWN_NAME);
            st.sMarkup.reserve(sizeof "[CDATA[");
        } catch (const std::bad_alloc&) {
            return uiLen;  // out of memory: the parse fails on its own soon enough
        }
    }
    for (std::size_t i = 0; i < uiLen; ++i) {
        if (!bScanByte(st, pc[i])) {
            vReportEscaped(xmlReportSink(), "Element '%s' has more than %d attributes: the document is not read\n",
                           st.sName.c_str(), MAX_ATTRIBUTES_PER_ELEMENT);
            pstGuard->bRefused = true;
            vMuteXmlReports(true);
            // The '=' itself is held back: with a limit of 1000, the parser gets the bytes before
            // the 1001st '=', and later calls return 0.
            return i;
        }
    }
    return uiLen;
}
