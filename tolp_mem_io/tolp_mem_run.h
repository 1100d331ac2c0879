// Run-level glue over the in-memory files: loading the input, the digest of
// a whole file, the codec wrappers and the digest text helpers.
#ifndef TOLP_MEM_RUN_H
#define TOLP_MEM_RUN_H

#include <cstdint>
#include <cstdio>

#include "tolp_mem_io.h"

// Bytes the input loader asks of the system per read (254 MiB); the run's
// files are never given less capacity than one such piece.
constexpr int64_t TOLP_READ_PIECE = 266338304;
// The most bytes one hash call is given when a whole file is digested. The
// hash copies every piece before it reads it: 1 MiB pieces keep that copy
// in cache and reuse one small block, where a whole-file piece would fault
// in and clear a copy as large as the file.
constexpr int64_t TOLP_DIGEST_PIECE = 1048576;

// The capacity of files 0 and 1 for a run of `size` bytes: the larger of
// the size and one read piece, since the loader reads a whole piece at once.
int64_t tolp_run_capacity(int64_t size);

// ---- The memory rule ------------------------------------------------------
// What a run holds at its peak, counted as allocated (pages never written
// need not become resident). The refusal at start-up and the benchmark
// report both use this one count.

// One level: its compression, then its decompression.
struct tolp_level_need_t {
    int64_t chunk_size;            // input bytes per chunk
    int64_t threads;               // threads requested, one temporary file each
    int64_t busy;                  // chunks in work at once: min(threads, chunks)
    uint64_t encoder;              // liblzma's encoder state per busy chunk
    uint64_t decoder;              // liblzma's decoder state
    unsigned __int128 compression; // threads x (chunk + 1 MiB) + busy x encoder: the encoders
                                   // write straight into the temporary files
};

// The need of compressing `size` bytes at `preset` with max_threads threads
// available. Returns false for a preset liblzma rejects (nothing is set).
bool tolp_level_need(uint32_t preset, int64_t size, int64_t max_threads, tolp_level_need_t *need);

// The whole run.
struct tolp_run_need_t {
    unsigned __int128 files;       // files 0 and 1 at the run capacity and file 2, each + 1 MiB
    unsigned __int128 digest_copy; // the hash's private copy of one piece of the data
    int level;                     // index into presets of the level that sets the peak; -1: the digest copy
    unsigned __int128 peak_extra;  // the largest of the digest copy and each level's compression or decoder
    unsigned __int128 total;       // files + peak_extra
};

// The need of a run of `size` bytes over npresets levels (rejected presets
// are left out). Counts in 128 bits, so that no size of 64 bits overflows.
tolp_run_need_t tolp_run_need(int64_t size, const uint32_t *presets, int npresets, int64_t max_threads);

// What the run may still take: set by the driver at start-up from the
// process's limit and the run's need; the loader grows its temporary file
// only within it. Until set, nothing is refused.
struct tolp_mem_budget_t {
    unsigned __int128 need; // counted so far
    uint64_t limit;         // what the process may use
    const char *source;     // the limit that binds, as printed
};
extern tolp_mem_budget_t tolp_mem_budget;

// Decimal text of v into buf (any 128-bit value fits); returns the text.
const char *tolp_u128_text(unsigned __int128 v, char (&buf)[40]);

// Reads the .xz file `filename` whole into file tmpfd, decompresses it into
// file num, checks its SHA-`bits` digest against `sum`, cuts or repeats the
// data to exactly `size` bytes and prints the digest of the result. Returns
// a new heap buffer of bits/8 bytes with that digest (owned by the caller).
// Every failure prints its line and ends the process with status 1; a
// decoder result other than the end of the last stream does so after the
// digest check, whose lines come first. fds must be tolp_fd.
unsigned char *tolp_mem_load(tolp_fd_t *fds, unsigned int fd_limit, int num, char *filename,
                             int64_t size, int tmpfd, unsigned char *sum, int bits);

// SHA-512 of the record's len bytes into sum (64 bytes); returns sum. A null
// sum returns null at once; bits other than 512 ends the process.
unsigned char *tolp_mem_sum(tolp_fd_t *fd, unsigned char *sum, int bits);

// Compresses all of tolp_fd[in] into tolp_fd[out] at preset `lev`; the open
// flags of both files are as before the call.
void tolp_compress(int in, int out, unsigned int lev);

// Decompresses tolp_fd[in] from its position into tolp_fd[out] at its
// position; reports failures itself and returns in any case: true only
// when the decoder reached the end of the last stream. The open flags of
// both files are as before the call.
bool tolp_uncompress(int in, int out);

// Writes the first bits/8 bytes of sum as lower-case hex, no line end.
void print_sum(FILE *out, unsigned char *sum, int bits);

// 0 when the first bits/8 bytes are equal; otherwise a line on standard
// error about the first difference and 1 or -1 (expected byte greater or
// not). Either pointer null: -1, silently.
int compare_sum(unsigned char *ref_sum, unsigned char *generated, int bits);

// Parses bits/4 hex digits of `sum` into a new heap buffer of bits/8 bytes.
// Never returns null: a failed allocation ends the process.
unsigned char *sum_str_to_hex(char *sum, int bits);

// The value of one hex digit ('0'-'9', 'a'-'f', 'A'-'F'); other characters
// give some other value, and are not rejected.
unsigned char hex_char_to_num(char digit);

#endif
