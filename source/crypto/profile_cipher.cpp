// Profile encryption.

#include "crypto/profile_cipher.h"

#include <cstdint>

#include "aes/aes.h"
#include "common/secret_memory.h"
#include "common/types.h"
#include "crypto/key_file.h"
#include "crypto/key_sizes.h"

long iPadForEncryption(MESSAGE_SINK& sink, std::FILE* fpIn) {
    // The intermediate result is padded with zero bytes to whole blocks; all
    // of it must be on file before it is read back.
    static const BYTE aucPad[AES_BLOCK_LEN] = {};
    const long iFileLen = std::ftell(fpIn);
    long iPadLen = 0;
    bool bPrepared = iFileLen >= 0;
    if (bPrepared) {
        iPadLen = (AES_BLOCK_LEN - iFileLen % AES_BLOCK_LEN) % AES_BLOCK_LEN;
        if (iPadLen > 0 && std::fwrite(aucPad, 1, static_cast<std::size_t>(iPadLen), fpIn) !=
                               static_cast<std::size_t>(iPadLen))
            bPrepared = false;
    }
    if (bPrepared && std::fflush(fpIn) != 0) bPrepared = false;
    if (!bPrepared) {
        sink.vErr("Fatal Error while trying to prepare file for encryption\n");
        return -1;
    }
    return iFileLen + iPadLen;
}

int iEncryptPadded(MESSAGE_SINK& sink, std::FILE* fpIn, long iPaddedLen, std::FILE* fpOut, const aes_ctx* pcx) {
    // Blocks are independent, so they are read, encrypted and written a
    // chunk at a time; the cipher takes a whole chunk at once, which lets it
    // work on several blocks in parallel.
    BYTE aucChunk[64 * 1024];
    std::uint64_t ulLeft = static_cast<std::uint64_t>(iPaddedLen);
    // Only whole blocks are encrypted: a length that is not (a caller that
    // skipped the padding) would leave a plain tail.
    bool bOk = iPaddedLen >= 0 && iPaddedLen % AES_BLOCK_LEN == 0 && std::fseek(fpIn, 0, SEEK_SET) == 0;
    while (bOk && ulLeft > 0) {
        const std::size_t uiChunk =
            ulLeft < sizeof aucChunk ? static_cast<std::size_t>(ulLeft) : sizeof aucChunk;
        if (std::fread(aucChunk, 1, uiChunk, fpIn) != uiChunk ||
            aes_enc_blks(aucChunk, aucChunk, uiChunk / AES_BLOCK_LEN, pcx) != aes_good ||
            std::fwrite(aucChunk, 1, uiChunk, fpOut) != uiChunk) {
            bOk = false;
            break;
        }
        ulLeft -= uiChunk;
    }
    if (!bOk) {
        sink.vErr("Fatal Error while encrypting file\n");
        return -1;
    }
    return 0;
}

int iEncrypt(MESSAGE_SINK& sink, std::FILE* fpIn, std::FILE* fpOut, std::FILE* fpKey) {
    // The schedule is made before the padding (the key file is read first,
    // as always; making the schedule of a 16-byte key does not fail).
    aes_ctx cx;
    const WipeOnExit wipeContext(&cx, sizeof cx);
    if (!bLoadKeySchedule(sink, fpKey, KEY_USE::ENCRYPT, &cx)) return -1;

    const long iPaddedLen = iPadForEncryption(sink, fpIn);
    if (iPaddedLen < 0) return -1;

    return iEncryptPadded(sink, fpIn, iPaddedLen, fpOut, &cx);
}
