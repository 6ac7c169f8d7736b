// Basic types shared by every part of the profile generator.
#ifndef VELMORA_TYPES_H
#define VELMORA_TYPES_H

#include <cstdint>

typedef std::uint8_t BYTE;   // one byte of a record or text
typedef std::uint32_t UINT;  // lengths and 32-bit values

#endif
