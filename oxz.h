// Parallel chunked compression: every fixed-size chunk of the input becomes
// one independent .xz stream, compressed by an OpenMP thread team.
#ifndef OXZ_H
#define OXZ_H

#include <cstdint>

// Compresses all of tolp_fd[fi] into tolp_fd[fo] at its position: one .xz
// stream per chunk, in input order. The bytes depend only on the input and
// the preset, never on the number of threads. Prints the thread and chunk
// lines on standard error. Fatal conditions end the process with status 1.
void compressStream(int fi, int fo, uint32_t preset);

// Closes tolp_fd[f] only when the tolp_empty hook says so. Returns 0 when it
// was left open, -1 otherwise (errno 0 when the close succeeded).
int close_stream(int f);

// One line on standard error: "tolp_oxz: ", the formatted text, and ": " with
// strerror(errnum) when errnum is not 0. Exits with `status` when it is not 0.
void oxz_error(int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#endif
