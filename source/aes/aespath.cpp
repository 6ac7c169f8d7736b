// The functions of aes.h: each hands its work to the path of this process,
// the AES instructions where the CPU has them, the lookup tables elsewhere or
// when VELMORA_AES=table asks for them.

#include <cstdlib>
#include <cstring>

#include "aes/aes.h"
#include "aes/aespath.h"

aes_path_t aes_choose_path(const char* env_value, bool cpu_has_instructions)
{
    if (env_value != nullptr && std::strcmp(env_value, "table") == 0)
        return aes_path_table;
    return cpu_has_instructions ? aes_path_instructions : aes_path_table;
}

aes_path_t aes_active_path()
{
    // Initialised once, on first use, even with several threads.
    static const aes_path_t path = aes_choose_path(std::getenv(AES_PATH_ENV), aes_cpu_has_instructions());
    return path;
}

aes_fret aes_enc_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1])
{
    return aes_active_path() == aes_path_instructions ? aes_ni_enc_key(in_key, klen, cx)
                                                      : aes_tab_enc_key(in_key, klen, cx);
}

aes_fret aes_dec_key(const aes_08t in_key[], unsigned int klen, aes_ctx cx[1])
{
    return aes_active_path() == aes_path_instructions ? aes_ni_dec_key(in_key, klen, cx)
                                                      : aes_tab_dec_key(in_key, klen, cx);
}

aes_fret aes_enc_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1])
{
    return aes_active_path() == aes_path_instructions ? aes_ni_enc_blk(in_blk, out_blk, cx)
                                                      : aes_tab_enc_blk(in_blk, out_blk, cx);
}

aes_fret aes_dec_blk(const aes_08t in_blk[], aes_08t out_blk[], const aes_ctx cx[1])
{
    return aes_active_path() == aes_path_instructions ? aes_ni_dec_blk(in_blk, out_blk, cx)
                                                      : aes_tab_dec_blk(in_blk, out_blk, cx);
}

aes_fret aes_enc_blks(const aes_08t in[], aes_08t out[], std::size_t n_blocks, const aes_ctx cx[1])
{
    return aes_active_path() == aes_path_instructions ? aes_ni_enc_blks(in, out, n_blocks, cx)
                                                      : aes_tab_enc_blks(in, out, n_blocks, cx);
}
