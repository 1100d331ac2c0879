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
// The most bytes one hash call is given when a whole file is digested.
constexpr int64_t TOLP_DIGEST_PIECE = 2147483647;

// Reads the .xz file `filename` whole into file tmpfd, decompresses it into
// file num, checks its SHA-`bits` digest against `sum`, cuts or repeats the
// data to exactly `size` bytes and prints the digest of the result. Returns
// a new heap buffer of bits/8 bytes with that digest (owned by the caller).
// Every failure prints its line and ends the process. fds must be tolp_fd.
unsigned char *tolp_mem_load(tolp_fd_t *fds, unsigned int fd_limit, int num, char *filename,
                             int64_t size, int tmpfd, unsigned char *sum, int bits);

// SHA-512 of the record's len bytes into sum (64 bytes); returns sum. A null
// sum returns null at once; bits other than 512 ends the process.
unsigned char *tolp_mem_sum(tolp_fd_t *fd, unsigned char *sum, int bits);

// Compresses all of tolp_fd[in] into tolp_fd[out] at preset `lev`; the open
// flags of both files are as before the call.
void tolp_compress(int in, int out, unsigned int lev);

// Decompresses tolp_fd[in] from its position into tolp_fd[out] at its
// position; reports failures itself and returns in any case. The open flags
// of both files are as before the call.
void tolp_uncompress(int in, int out);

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
