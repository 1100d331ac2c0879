// .xz stream coder set-up and streaming decompression between in-memory
// files of tolp_fd, through liblzma.
#ifndef TOLP_XZ_H
#define TOLP_XZ_H

#include <cstdint>

#include <lzma.h>

// Sets up a decoder for any number of concatenated .xz streams, without a
// memory limit. strm must be all zero. Returns false after an error line on
// standard output.
bool init_decoder(lzma_stream *strm);

// Sets up an .xz encoder with one LZMA2 filter for `preset` and `check`
// (ids above 15 become CRC64). options: the caller's own record, filled from
// the preset here; null uses a record of the call's own. strm must be all
// zero and belongs to the caller afterwards. Returns false after an error
// line on standard output. Safe to call from several threads at once, each
// with its own strm and options.
bool init_encoder(lzma_stream *strm, lzma_options_lzma *options, uint32_t preset,
                  lzma_check check);

// Decompresses the .xz content of tolp_fd[zStream] from its position into
// tolp_fd[stream] at its position, through two 8192-byte buffers. Failures
// print one line on standard output and return; nothing is returned to the
// caller. Both files must be open.
void uncompressStream(int zStream, int stream);

#endif
