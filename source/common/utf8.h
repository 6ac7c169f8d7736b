// The one UTF-8 decoder of the tool.
#ifndef VELMORA_UTF8_H
#define VELMORA_UTF8_H

#include <cstddef>

// The length of the valid UTF-8 sequence at pc (at most uiLeft bytes, at
// least one), with its code point in *puiCode; 0 when the bytes there are
// not valid UTF-8: a lone continuation byte, a lead byte without all its
// continuation bytes within uiLeft, an overlong form, a surrogate
// (U+D800 to U+DFFF) or anything above U+10FFFF. *puiCode is left alone
// then.
std::size_t uiUtf8Sequence(const unsigned char* pc, std::size_t uiLeft, unsigned long* puiCode);

#endif
