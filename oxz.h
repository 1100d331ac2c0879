// Parallel chunked compression: every fixed-size chunk of the input becomes
// one independent .xz stream, compressed by an OpenMP thread team.
#ifndef OXZ_H
#define OXZ_H

#include <cstdint>

// Compresses all of tolp_fd[fi] into tolp_fd[fo] at its position: one .xz
// stream per chunk, in input order. The bytes depend only on the input and
// the preset, never on the number of threads. Prints the thread and chunk
// lines on standard error. Fatal conditions end the process with status 1.
//
// fi, fo: descriptors in tolp_fd; both files must be open (tolp_compress
//   opens them). The input is read in place, from the start of its buffer
//   up to its length; its position is not moved. The output grows as needed
//   and its position ends after the last byte written.
// preset: a level 0-9, optionally with LZMA_PRESET_EXTREME (then every
//   stream carries a SHA-256 check, else CRC64). A preset liblzma rejects
//   ends the process with status 1 before any work.
// Chunk size: 3 x the preset's dictionary size, plus 1 MiB, rounded down to
//   whole MiB (level 0: 1 MiB, level 1: 4 MiB, level 6: 25 MiB, level 9:
//   193 MiB). Threads: omp_get_max_threads(), but no more than
//   length / chunk size + 1. Work proceeds in batches of up to that many
//   chunks; memory while a batch runs is threads x (oxz_stream_bound(chunk
//   size) + 1 MiB) for the temporary files, into which the encoders write
//   directly, plus the encoder state per chunk.
// Ends the process with status 1 (one "tolp_oxz: " line on standard error,
// or init_encoder's line on standard output) when a buffer or the table of
// temporary files cannot be allocated, the encoder cannot be set up, or
// liblzma reports an error. A failure on a team member ends only its chunk;
// once the team has joined, the main thread prints the line of every failed
// chunk of the batch, in chunk order, and ends the process once.
void compressStream(int fi, int fo, uint32_t preset);

// Input bytes per chunk for a preset whose dictionary is dict_size bytes:
// 3 x dict_size plus 1 MiB, rounded down to whole MiB.
int64_t oxz_chunk_size(uint32_t dict_size);

// The most bytes one chunk of len input bytes can become as a stream (len
// small enough that the bound fits in 64 bits): what the temporary files
// hold, so that incompressible data never makes one grow.
int64_t oxz_stream_bound(int64_t len);

// The most bytes all streams of `length` input bytes in chunks of
// chunk_size can take together: the room the output needs. INT64_MAX when
// that passes 64 bits.
int64_t oxz_output_bound(int64_t length, int64_t chunk_size);

// Threads compressStream asks for: max_threads, but no more than
// length / chunk_size + 1.
int64_t oxz_threads(int64_t max_threads, int64_t length, int64_t chunk_size);

// Closes tolp_fd[f] only when the tolp_empty hook says so. Returns 0 when it
// was left open, -1 otherwise (errno 0 when the close succeeded).
int close_stream(int f);

// One line on standard error: "tolp_oxz: ", the formatted text, and ": " with
// the system's text for errnum (tolp_strerror) when errnum is not 0, written
// in one call. Exits with `status` when it is not 0; returns otherwise. Team
// members do not call it with a status: their failures are reported after
// the team has joined.
void oxz_error(int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#endif
