// .xz stream coder set-up and streaming decompression between in-memory
// files of tolp_fd, through liblzma.
#ifndef TOLP_XZ_H
#define TOLP_XZ_H

#include <cstdint>
#include <string>

#include <lzma.h>

// liblzma's allocations through tolp_huge_alloc: its large blocks (the
// dictionary and the match finder's tables, some 9 MiB per encoder at level
// 1 and 93 MiB at level 6, 8 MiB per decoder at level 6) are written nearly
// whole, and the tables are read at random, where huge pages spare the TLB:
// level 6 compresses some 10 % faster with them. The coders and their
// output do not change. Set strm.allocator to it before a coder is set up.
extern const lzma_allocator tolp_lzma_allocator;

// Sets up a decoder for any number of concatenated .xz streams, without a
// memory limit; an uncomputable check stops lzma_code with
// LZMA_UNSUPPORTED_CHECK. strm must be all zero (its allocator may be set);
// on true it belongs to the caller, who ends it with lzma_end. Returns false
// after the line
// "Error initializing decoder: <text> (code <lzma_ret>)" on standard output;
// liblzma has then already ended the handle.
bool init_decoder(lzma_stream *strm);

// Sets up an .xz encoder with one LZMA2 filter for `preset` and `check`
// (ids above 15 become CRC64). options: the caller's own record, filled from
// the preset here; null uses a record of the call's own. strm must be all
// zero (its allocator may be set) and belongs to the caller afterwards.
// Returns false after the line
// "Error initializing encoder with preset=<preset> check=<check>: <text>
// (code <lzma_ret>)" on standard output: code 8 (LZMA_OPTIONS_ERROR) for a
// preset that liblzma rejects (the encoder is then not set up at all), 3 for
// a check liblzma cannot compute, 5 when memory runs out. Given `line`, the
// line is stored there instead of printed, for a caller on a worker thread
// that reports it later. Safe to call from several threads at once, each
// with its own strm, options and line.
bool init_encoder(lzma_stream *strm, lzma_options_lzma *options, uint32_t preset,
                  lzma_check check, std::string *line = nullptr);

// Where a liblzma result comes from: each place words a code in its own way.
enum tolp_lzma_place { TOLP_LZMA_DECODER_SETUP, TOLP_LZMA_ENCODER_SETUP, TOLP_LZMA_DECODING };

// The text of a liblzma result at a place, from one table: at decoding (a
// result of lzma_code other than LZMA_OK and LZMA_STREAM_END) "Compressed
// data is corrupt" for LZMA_DATA_ERROR, and so on; for a code the place has
// no text for, "Unknown return code" ("Unknown error" at encoder set-up).
const char *tolp_lzma_ret_text(lzma_ret rc, tolp_lzma_place place);

// Prints the decoder's error line for a result of lzma_code other than
// LZMA_OK and LZMA_STREAM_END: "Decompression decoder error: <text> (code
// <lzma_ret>)" on standard output.
void tolp_xz_decode_error(lzma_ret rc);

// Decompresses the .xz content of tolp_fd[zStream] from its position into
// tolp_fd[stream] at its position, through two 8192-byte buffers; afterwards
// the input position stands after the last byte read, the output position
// after the last byte written. Returns true only when the decoder reached
// the end of the last stream (LZMA_STREAM_END) and all its output was
// written. Otherwise prints one line on standard output ("Decompression
// decoder error: <text> (code <lzma_ret>)", "Decompress write error on
// <stream>: <strerror>" or the decoder set-up line) and returns false: data
// that decoded whole before a damaged stream end is still a failure. On
// failure the output keeps only the full 8192-byte pieces flushed before it.
// The decoder is released on every return. Both files must be open (a
// closed one ends the process in the in-memory layer).
bool uncompressStream(int zStream, int stream);

#endif
