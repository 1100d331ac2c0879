// Run-level glue over the in-memory files: loading the input, the digest of
// a whole file, the codec wrappers and the digest text helpers.
#ifndef TOLP_MEM_RUN_H
#define TOLP_MEM_RUN_H

#include <cstdint>
#include <cstdio>

#include "tolp_mem_io.h"
#include "tolp_u128.h"

// Bytes the input loader asks of the system per read (254 MiB); the run's
// files are never given less capacity than one such piece.
constexpr int64_t TOLP_READ_PIECE = 266338304;
// The most bytes one hash call is given when a whole file is digested. The
// hash copies every piece before it reads it: 1 MiB pieces keep that copy
// in cache and reuse one small block, where a whole-file piece would fault
// in and clear a copy as large as the file.
constexpr int64_t TOLP_DIGEST_PIECE = 1048576;

// The capacity of file 0 for a run of `size` bytes: the larger of the size
// and one read piece, since the loader reads a whole piece at once. File 1
// also gets room for the streams of every level the run reaches
// (tolp_run_need_t::file1_capacity).
int64_t tolp_run_capacity(int64_t size);

// ---- Level arguments -----------------------------------------------------

// The level word of a level argument: its first character a digit, an 'e'
// second for the extreme preset; what follows is not looked at ("1x" is
// level 1). False for an argument that is no level.
bool tolp_parse_level(const char *arg, uint32_t *lev);

// The level's name as the refusal prints it: "6", "3e".
const char *tolp_level_name(uint32_t lev, char (&buf)[16]);

// The largest size in MiB whose byte count fits in 64 bits.
constexpr int64_t TOLP_MAX_SIZE_MIB = INT64_MAX / 1048576;

// ---- The memory rule ------------------------------------------------------
// What a run holds at its peak, counted as allocated: an upper bound of its
// resident memory (pages never written need not become resident). The
// refusal at start-up, the check before each level, the rule tool and the
// compression benchmark all use this one count.

// The process's own memory, measured (doc/memory.md tells how): the
// program, its libraries and stdio (some 3 MiB resident), and per OpenMP
// thread its stack and its malloc arena's bookkeeping (some 0.2 MiB), both
// with room to spare; and the page tables that map the rest, 8 bytes per
// 4 KiB page. What liblzma's coders leave in a thread's arena after a
// chunk is counted with the encoder of each chunk in work.
constexpr uint64_t TOLP_OVERHEAD_BASE = 8388608;        // 8 MiB
constexpr uint64_t TOLP_OVERHEAD_PER_THREAD = 1048576;  // 1 MiB
constexpr uint64_t TOLP_PAGE_TABLE_SHARE = 512;         // 1 byte in 512 mapped

// One level: its compression, then its decompression.
struct tolp_level_need_t {
    int64_t chunk_size;            // input bytes per chunk
    int64_t threads;               // threads requested, one temporary file each
    int64_t chunks;                // chunks the input is cut into
    int64_t busy;                  // chunks in work at once: min(threads, chunks)
    uint64_t encoder;              // liblzma's encoder state per busy chunk
    uint64_t decoder;              // liblzma's decoder state
    int64_t stream_bound;          // room of one temporary file: a chunk's largest stream
    int64_t output_bound;          // all streams together: the room file 1 needs
    tolp_u128 compression; // threads x (stream_bound + 1 MiB) + busy x encoder: the
                                   // encoders write straight into the temporary files
};

// The need of compressing `size` bytes at `preset` with max_threads threads
// available. Returns false for a preset liblzma rejects (nothing is set).
bool tolp_level_need(uint32_t preset, int64_t size, int64_t max_threads, tolp_level_need_t *need);

// The most the loader's decoder needs for an input whose need is not known:
// that of xz's largest preset (a 64 MiB dictionary), so any input that xz's
// presets made. The loader holds liblzma to what the process may still use,
// and a larger need ends the run with its line.
uint64_t tolp_loader_decoder_bound(void);

// What the decoder of the .xz file at `path` needs: the most that any of
// its blocks asks for, in every stream, read here from the streams'
// indexes (walking back from the file's end) and the blocks' headers, a few
// KiB in all. A file that cannot be read so from its end (damaged, cut)
// counts its first block header. 0 when nothing can be known: the file is
// no regular file, cannot be read or does not begin with a stream header
// and a block header.
uint64_t tolp_file_decoder_need(const char *path);

// The length of the file at `path` when it is a regular file, which the
// loader reads whole into file 1; 0 for anything else (a pipe, a FIFO, a
// device), whose length is known only once it is read.
int64_t tolp_file_length(const char *path);

// The whole run.
struct tolp_run_need_t {
    tolp_u128 files;       // files 0 and 1 at their capacities and file 2, each + 1 MiB
    int64_t file1_capacity;        // file 1: the raw input (its length + 1 when known), then every
                                   // level's streams
    uint64_t overhead;             // the process's own: TOLP_OVERHEAD_BASE + per thread + page
                                   // tables (saturated)
    tolp_u128 digest_copy; // the hash's private copy of one piece of the data
    uint64_t loader_decoder;       // the loader's decoder: known, or its bound
    int level;                     // index into presets of the level that sets the peak; -1: the loader
    tolp_u128 peak_extra;  // the largest of the loader's decoder and each level's
                                   // compression with its decoder
    tolp_u128 total;       // files + overhead + digest_copy, held through the run,
                                   // + peak_extra
};

// The need of a run of `size` bytes over npresets levels (rejected presets
// are left out) on max_threads threads; loader_decoder 0 counts the bound.
// input_length, when positive, is the raw input's length, which file 1
// holds (with one byte more) while the input is loaded.
// Counts in 128 bits, so that no size of 64 bits overflows.
tolp_run_need_t tolp_run_need(int64_t size, const uint32_t *presets, int npresets, int64_t max_threads,
                              uint64_t loader_decoder = 0, int64_t input_length = 0);

// The run's need as counted so far: set by the start-up check, grown by the
// loader where it needs more than the rule counted (and may have it). Until
// set, the loader checks every allocation against what the process may
// really use.
struct tolp_mem_budget_t {
    tolp_u128 need;  // the whole run, as reserved
    uint64_t loader; // the rule's peak beside what the run holds (saturated): what the loader's
                     // decoder may take unchecked, and what the rest of the load and the levels
                     // need beside a file that grows
};
extern tolp_mem_budget_t tolp_mem_budget;


// At start-up, before anything is allocated: the run of size_mib MiB over
// the level arguments argv[first..argc-1] up to the first one that is no
// level (each level word counted once), with the loader's decoder of the
// input at `input` (tolp_file_decoder_need), must fit in what this process
// may use; otherwise, with status 1, the line on standard error
// "Error: input size <mib> MiB[ at level <name>] needs <need> bytes of
// memory, but this process may use <limit> bytes (<source>)".
// Sets tolp_mem_budget and returns file 1's capacity. size_mib must be
// positive and at most TOLP_MAX_SIZE_MIB.
int64_t tolp_check_run_fits(int64_t size_mib, const char *input, int argc, char **argv, int first);

// Ends the process with status 1 and the line "Error: input size <mib> MiB
// is too large: its byte count does not fit in 64 bits" when size_mib is
// above TOLP_MAX_SIZE_MIB.
void tolp_check_size_bytes(int64_t size_mib);

// Before a level: what the process may still take now must hold the
// level's compression and decompression; otherwise the refusal line for
// the level, status 1, with the need and the limit each counting what the
// process holds already.
void tolp_check_level_fits(int64_t size_mib, uint32_t preset);

// Reads the .xz file `filename` whole into file tmpfd, decompresses it,
// checks the SHA-`bits` digest of all it decompresses to against `sum`,
// cuts or repeats the data to exactly `size` bytes in file num and prints
// the digest of the result. File num never holds more than `size` bytes of
// it, however much the input decompresses to. Returns a new heap buffer of
// bits/8 bytes with that digest (owned by the caller). Where the reading
// must grow file tmpfd, or the decoder needs more than tolp_mem_budget
// counted, what the process may really have at that moment decides (its
// limits, less other runs' reservations), and the reservation grows with
// it; the decoder never takes more than the process may have.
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
