// The run's phase record: the driver's own timing of every phase, for a
// harness to read instead of guessing phases from when output lines arrive.
//
// Asked for by the environment variable TOLP_TIMES: a file name (the lines
// are appended) or "fd:N" (an open descriptor N). Unset or empty, every call
// here returns at once and the run is exactly as without the record. The
// record never writes to standard output or standard error, except the one
// line of a record that must not or cannot be written (tolp_times_start);
// that ends the run with status 1.
//
// One JSON object per line:
//   {"kind":"run", ...}     first: the build, liblzma, the command line
//                           ("argv", as given), the SHA-512 code path, the
//                           usable CPUs, OMP_* variables, huge pages;
//                           "liblzma_build" names the library (version,
//                           origin system or source, linkage, the mapped
//                           file, the Debian package, the source's version,
//                           the compiler and flags that built it, what
//                           -march=native meant), "openmp" the runtime and
//                           its _OPENMP date
//   {"kind":"phase", "phase":P, "level":L, "wall_s", "user_s", "sys_s",
//    "wait_s", "threads", "chunks", "bytes_in", "bytes_out", "checks_s"}
//                           one per boundary, for the span since the one
//                           before; P is set-up, load, compress, check
//                           (length test, emptying the data file),
//                           decompress, digest or finish (emptying the
//                           compressed file, the OK line); L the level as
//                           "6" or "3e", null outside a level; checks_s
//                           the wall seconds of the driver's own checks
//                           taken out of the span (see tolp_times_pause)
//   {"kind":"stream", "level", "bytes", "sha512"}
//                           after each compression: the digest of the
//                           compressed stream, taken outside every span
//   {"kind":"end", "wall_s", "user_s", "sys_s", "wait_s", "record_s",
//    "checks_s"}            last, for a run that passed: the whole process
//                           from its start, the part of it the record
//                           itself spent (the stream digests) and the part
//                           the driver's checks spent (all spans' checks_s)
// Times: wall from the monotonic clock, user and system CPU of the whole
// process (all threads) from getrusage, and wait: how long its threads
// were ready to run but waited for a CPU (the kernel's schedstat; null
// where it keeps none), the sharpest sign of other work on the machine.
#ifndef TOLP_TIMES_H
#define TOLP_TIMES_H

#include <cstdint>
#include <string>

// `s` as a JSON string, quoted and escaped; "null" for a null s.
std::string tolp_json_string(const char *s);

// Whether the record was asked for.
bool tolp_times_wanted(void);

// The run's start, before tolp opens a file of its own: keeps the command
// line for the first line, and checks and opens the record. Each record
// that must not be written ends the run with status 1 and its line:
//   fd:N for N 0, 1 or 2, not open, or open for reading only;
//   a value beginning "fd:" that is no such number;
//   a path to the input file `input` (as it is now: a hard or symbolic link
//   to it, the FIFO or pipe it is), to the program or a library it has
//   loaded, or to a file of /proc, /sys or a cgroup;
//   a FIFO that no process reads (opened without waiting);
//   a path that cannot be opened for appending (created when missing).
// Later, a failed write (a reader of a pipe that has gone too: not
// SIGPIPE) is "write error on the time record".
void tolp_times_start(int argc, char *const *argv, const char *input);

// The driver's own checks (memory limits, lock waits) between these two
// calls are no part of any span: their wall, CPU and wait times are taken
// out of the span they fall in, and its line says how much (checks_s).
// The calls nest (only the outermost pair counts), so a check may be
// wrapped by its caller and again inside. A span boundary inside a pause
// splits it between the two spans. Cheap: two clock and rusage reads and
// one schedstat pass per outermost pair.
void tolp_times_pause(void);
void tolp_times_resume(void);

// The input file the load reads: its length is the load's bytes_in (null
// when it has none, as a pipe).
void tolp_times_input(const char *path);

// The level whose cycle starts next: its name as the record gives it ("6",
// "3e") and the threads and chunks its compression uses.
void tolp_times_level(const char *name, int64_t threads, int64_t chunks);

// A phase boundary (the hook debug_time): writes the line of the span that
// ends here. The first call closes set-up, the next the load, then five per
// level: compress, check, decompress, digest, and the next level's first
// call (or tolp_times_end) closes finish.
void tolp_times_mark(void);

// The end of a run that passed: the last span's line and the end line.
void tolp_times_end(void);

#endif
