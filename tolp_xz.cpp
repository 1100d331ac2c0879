// Placeholder until the decoder lands.
#include "tolp_xz.h"
#include <cstdlib>
bool init_decoder(lzma_stream *) { abort(); }
bool init_encoder(lzma_stream *, lzma_options_lzma *, uint32_t, lzma_check) { abort(); }
void uncompressStream(int, int) { abort(); }
