// Helpers shared by the test programs: running the built program as a
// harness does, temporary files, reference coding through liblzma.
#ifndef TOLP_TEST_SUPPORT_H
#define TOLP_TEST_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <lzma.h>

#include "tolp_mem_io.h"

// The driver's main, built again under this name for tests.
int tolp_main(int argc, char **argv);
// The driver's digest check after each decompression (ends the run on a
// mismatch).
void check_round_trip(unsigned char *input_sha, unsigned char *check_sha);

struct RunResult {
    int status = -1;        // exit status when the program exited
    int signal = 0;         // the signal that ended it, 0 if it exited
    bool timed_out = false; // killed after the time bound
    std::string out;        // standard output
    std::string err;        // standard error
    int cgroup_notes = 0;   // notes of a hidden cgroup taken out (below)
};

// The line every run prints where no memory cgroup can be read (a chroot
// without /sys, a container that masks it).
extern const char kCgroupNote[];

// Whether this environment hides the memory cgroup from the process, as
// the limit probe judges it: then every run of tolp prints kCgroupNote.
bool cgroup_hidden_here();

// Runs `program` with `args` (argv[1..]) and extra environment variables,
// collecting both streams; kills it after timeout_s seconds. Where the
// environment hides the memory cgroup, the note each run of tolp prints
// for it is taken out of both streams (whole lines) and counted in
// cgroup_notes, so the tests judge the rest of the output as anywhere
// else; elsewhere the streams are left whole, and a note fails a test
// that does not expect it.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env = {},
                      int timeout_s = 300);

// Runs the built tolp (argv[0] is its path, as a harness would call it).
RunResult run_tolp(const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env = {}, int timeout_s = 300);

// Path of the built tolp.
std::string tolp_path();

// Runs the built tolp with `args` through /bin/sh, where `shell` prepares
// the environment and ends by running "$0" "$@" (the program and its
// arguments).
RunResult run_in_shell(const std::string &shell, const std::vector<std::string> &args,
                       int timeout_s = 300);

// Whether the tests were built with ASan or TSan, whose runtimes reserve
// address space of their own and read /proc themselves.
bool under_sanitizer();

// Whether an address-space limit (RLIMIT_AS) binds this process as it does
// on a native run; probed in a child. Under user-mode emulation it does
// not: the emulator ignores the program's setrlimit(RLIMIT_AS), and a limit
// set before exec falls on the emulator itself, its code buffer and all.
bool address_space_limit_binds();

// The address space the stacks of a run's OpenMP threads take beside the
// memory rule: a refusal at start-up under an address-space or data-size
// limit adds it to the need it prints (each thread's but the main one's).
uint64_t thread_stacks_bytes();

// A child of this process's own memory cgroup (v1, else v2) with `limit`
// bytes written into it; removed at the end of the scope. dir() is empty,
// and why_not() says why, when the machine gives no writable memory cgroup.
// A process enters it by writing its id to dir() + "/cgroup.procs".
class ChildCgroup {
public:
    explicit ChildCgroup(uint64_t limit);
    ~ChildCgroup();
    ChildCgroup(const ChildCgroup &) = delete;
    ChildCgroup &operator=(const ChildCgroup &) = delete;
    const std::string &dir() const { return dir_; }
    const std::string &why_not() const { return why_not_; }

private:
    bool try_make(const std::string &dir, const char *limit_file, uint64_t limit);
    std::string dir_, why_not_;
};

// Replaces every printed pointer ("0x..." or "(nil)") with "<ptr>".
std::string mask_pointers(const std::string &text);

// A temporary directory, removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Writes `data` to a file named `name` in the directory; returns its path.
    std::string write(const std::string &name, const std::string &data) const;

private:
    std::string path_;
};

// A small input (64 KiB of text, xz -0) for whole runs that mostly only
// load it (no level: quick); args() runs it at size 1.
struct RunInput {
    TempDir dir;
    std::string path, digest;
    RunInput();
    std::vector<std::string> args(const std::vector<std::string> &levels = {}) const;
};

std::string read_file(const std::string &path);

// Lower-case hex of n bytes.
std::string to_hex(const unsigned char *bytes, size_t n);
std::string to_hex(const std::string &bytes);

// SHA-512 of `data` in lower-case hex, with the project's own hash (the
// hash's own tests check it against OpenSSL).
std::string sha512_hex(const std::string &data);

// One .xz stream of `data` made by liblzma's stream encoder with
// one LZMA2 filter at `preset` and integrity check `check`.
std::string xz_reference(const std::string &data, uint32_t preset,
                         lzma_check check = LZMA_CHECK_CRC64);

// One .xz stream of `data` in one block of LZMA2 stored (uncompressed)
// chunks, as an encoder writes incompressible data, with a CRC64 check and
// a dictionary of dict_size bytes in its header: made at memory speed,
// where liblzma's encoder takes seconds per MiB of such data.
std::string xz_stored(const std::string &data, uint32_t dict_size = 8388608);

// Deterministic pseudo-random bytes (xorshift) from `seed`.
std::string random_bytes(size_t n, uint64_t seed);

// Compressible text-like bytes from `seed`: words from a small vocabulary.
std::string text_bytes(size_t n, uint64_t seed);

// Puts a fresh run table in tolp_fd: MAX_TOLP_FD files, each of `limit`
// bytes capacity, initialised, empty and closed. The old table is freed.
void make_run_table(int64_t limit);

// Sets file fd of tolp_fd to hold exactly `data`, position 0, open.
void load_file(int fd, const std::string &data);

// The len bytes of file fd of tolp_fd.
std::string file_bytes(int fd);

#endif
