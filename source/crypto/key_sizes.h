// The sizes of the keys and blocks the profiles and key files are made of.
#ifndef VELMORA_CRYPTO_KEY_SIZES_H
#define VELMORA_CRYPTO_KEY_SIZES_H

constexpr int KEY_FILE_LEN = 128;     // bytes of the key file that are read
constexpr int PROFILE_KEY_LEN = 16;   // AES-128
constexpr int AES_BLOCK_LEN = 16;

#endif
