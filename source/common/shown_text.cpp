// How text that the tool did not write itself is printed.

#include "common/shown_text.h"

#include "common/utf8.h"

// Prepares text from outside for printing and for shell commands. vAppendShownText does the
// escaping, and sShownText and sQuotedText build on it. sShellWord quotes for the shell instead
// and leaves control characters as they are; sConvertingCommand passes both of its paths through
// it.
void vAppendShownText(std::string* psOut, const char* pcText, std::size_t uiLen, SHOWN_BREAKS eBreaks) {
    static const char acHex[] = "0123456789abcdef";
    // Read as unsigned, bytes from 0x80 up compare as large values and give valid indexes into
    // acHex.
    const auto* pc = reinterpret_cast<const unsigned char*>(pcText);
    const auto vEscape = [psOut](unsigned char c) {
        const char acEscaped[4] = {'\\', 'x', acHex[c >> 4], acHex[c & 0x0F]};
        psOut->append(acEscaped, sizeof acEscaped);
    };
    const bool bKeepBreaks = eBreaks == SHOWN_BREAKS::KEPT;
    std::size_t i = 0;
    while (i < uiLen) {
        // A run of plain bytes is appended at once.
        std::size_t uiPlain = i;
        while (uiPlain < uiLen && ((pc[uiPlain] >= 0x20 && pc[uiPlain] < 0x7F) ||
                                   (bKeepBreaks && (pc[uiPlain] == '\n' || pc[uiPlain] == '\t'))))
            ++uiPlain;
        if (uiPlain > i) {
            psOut->append(pcText + i, uiPlain - i);
            i = uiPlain;
            continue;
        }
        if (pc[i] < 0x80) {  // a control character or DEL
            vEscape(pc[i]);
            ++i;
            continue;
        }
        unsigned long ulCode = 0;
        const std::size_t uiSeq = uiUtf8Sequence(pc + i, uiLen - i, &ulCode);
        if (uiSeq == 0) {  // a byte that is no UTF-8
            // Only this one byte is escaped and decoding starts again at the next: 0xC3 followed
            // by "A" is shown as \xc3A.
            vEscape(pc[i]);
            ++i;
        } else if (ulCode <= 0x9F) {  // U+0080 to U+009F
            // These are valid UTF-8 but still control characters, so each byte is escaped: U+009B
            // is shown as \xc2\x9b.
            for (std::size_t j = 0; j < uiSeq; ++j) vEscape(pc[i + j]);
            i += uiSeq;
        } else {
            psOut->append(pcText + i, uiSeq);
            i += uiSeq;
        }
    }
}

std::string sShownText(const char* pcText, std::size_t uiLen, SHOWN_BREAKS eBreaks) {
    std::string sOut;
    sOut.reserve(uiLen);
    vAppendShownText(&sOut, pcText, uiLen, eBreaks);
    return sOut;
}

std::string sQuotedText(const std::string& sText) {
    return "'" + sShownText(sText.data(), sText.size(), SHOWN_BREAKS::ESCAPED) + "'";
}

std::string sShellWord(const std::string& sWord) {
    static const char acPlain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=,+@%";
    // An empty word has to be quoted as '', or the shell would see no argument at all.
    if (!sWord.empty() && sWord.find_first_not_of(acPlain) == std::string::npos) return sWord;
    std::string sQuoted = "'";
    for (const char c : sWord) {
        // Nothing can be escaped within single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            sQuoted += "'\\''";
        else
            sQuoted += c;
    }
    return sQuoted + "'";
}

std::string sConvertingCommand(const char* pcFrom, const char* pcTo, const std::string& sPath, const char* pcSuffix,
                               std::string* psCopy) {
    const std::size_t uiSlash = sPath.rfind('/');
    std::size_t uiDot = sPath.rfind('.');
    // No extension: none, or a dot that starts the name or is in a directory.
    if (uiDot == std::string::npos || (uiSlash != std::string::npos && uiDot < uiSlash) ||
        uiDot == (uiSlash == std::string::npos ? 0 : uiSlash + 1))
        uiDot = sPath.size();
    // With the suffix "-utf8", "data/fleet.csv" gives "data/fleet-utf8.csv". "data.d/fleet" and
    // ".csv" have no extension, so theirs goes at the end: "data.d/fleet-utf8" and ".csv-utf8".
    const std::string sCopy = sPath.substr(0, uiDot) + pcSuffix + sPath.substr(uiDot);
    if (psCopy != nullptr) *psCopy = sCopy;
    return std::string("iconv -f ") + pcFrom + " -t " + pcTo + " " + sShellWord(sPath) + " > " + sShellWord(sCopy);
}
