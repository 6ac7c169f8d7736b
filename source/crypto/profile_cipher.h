// The encryption stage: the intermediate result padded and encrypted into
// the profile the phones read, under the profile key.
#ifndef VELMORA_CRYPTO_PROFILE_CIPHER_H
#define VELMORA_CRYPTO_PROFILE_CIPHER_H

#include <cstdio>

#include "aes/aes.h"
#include "common/message_sink.h"

// Pads fpIn (positioned at its end) with zero bytes to whole 16-byte blocks
// and writes its AES-128 encryption under the profile key to fpOut.
// 0 on success, -1 after a message on the sink's standard error.
int iEncrypt(MESSAGE_SINK& sink, std::FILE* fpIn, std::FILE* fpOut, std::FILE* fpKey);

// The two halves of iEncrypt, for callers that hold an encryption schedule
// of the profile key already (and so encrypt many profiles under one key).
// iPadForEncryption pads fpIn (positioned at its end) with zero bytes to
// whole blocks and flushes it: its padded length, or -1 after the message.
// iEncryptPadded writes the AES-128 encryption of the first iPaddedLen bytes
// of fpIn under the schedule pcx to fpOut: 0, or -1 after the message (also
// when iPaddedLen is not a whole number of blocks).
long iPadForEncryption(MESSAGE_SINK& sink, std::FILE* fpIn);
int iEncryptPadded(MESSAGE_SINK& sink, std::FILE* fpIn, long iPaddedLen, std::FILE* fpOut, const aes_ctx* pcx);

#endif
