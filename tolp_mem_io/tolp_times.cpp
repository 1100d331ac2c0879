// The run's phase record (see tolp_times.h).
#include "tolp_times.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <lzma.h>
#include <omp.h>

#include "sha512.h"
#include "sha512_impl.h"
#include "tolp_build_info.h"
#include "tolp_huge.h"
#include "tolp_mem_io.h"

extern char **environ;

namespace {

enum span_t { SPAN_SETUP, SPAN_LOAD, SPAN_COMPRESS, SPAN_CHECK, SPAN_DECOMPRESS, SPAN_DIGEST, SPAN_FINISH };
const char *const span_names[] = {"set-up", "load", "compress", "check", "decompress", "digest", "finish"};

struct stamp_t {
    double wall, user, sys;
};

stamp_t stamp_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return {static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9,
            static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) * 1e-6,
            static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) * 1e-6};
}

// How long the process's threads have waited on a run queue for a CPU, in
// seconds, summed over its threads (the kernel's schedstat); -1 where the
// kernel does not keep it. Threads that have ended are no longer counted;
// the OpenMP runtime keeps its threads for the life of the process.
double wait_now() {
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    double sum = 0;
    bool any = false;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[300];
        snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
        FILE *f = fopen(path, "re");
        if (!f) continue;
        unsigned long long run = 0, delay = 0;
        if (fscanf(f, "%llu %llu", &run, &delay) == 2) {
            sum += static_cast<double>(delay) * 1e-9;
            any = true;
        }
        fclose(f);
    }
    closedir(d);
    return any ? sum : -1;
}

// The process's start as near as a library can see it: before main. The
// CPU times count from the real start (getrusage).
const stamp_t process_start = {stamp_now().wall, 0, 0};

struct level_t {
    char name[16] = "";
    int64_t threads = 0, chunks = 0;
};

struct record_t {
    bool checked = false;  // TOLP_TIMES looked at
    bool wanted = false;
    const char *target = nullptr; // TOLP_TIMES as given, for the error line
    int fd = -1;               // the record's descriptor, once open
    span_t span = SPAN_SETUP;  // the span running now
    stamp_t since = process_start; // its start
    level_t level, next_level; // the level of the running span; the one announced
    int64_t input_bytes = -1;  // the input file's length, when it has one
    double record_s = 0;       // time spent on the record's own work
    double wait_since = 0;     // wait_now() at the running span's start
    // The driver's own checks, taken out of the span they fall in.
    int paused = 0;            // pause depth
    stamp_t pause_at{};        // the outermost pause's start
    double pause_wait_at = 0;  // wait_now() then
    stamp_t taken{};           // taken out of the running span so far
    double taken_wait = 0;
    double checks_s = 0;       // taken out of every span, wall
    int argc = 0;              // the command line as given
    char *const *argv = nullptr;
} rec;

bool wanted() {
    if (!rec.checked) {
        rec.checked = true;
        const char *v = getenv("TOLP_TIMES");
        rec.wanted = v && *v;
        rec.target = v;
    }
    return rec.wanted;
}

[[noreturn]] void record_failed(int err) {
    char text[128];
    fprintf(stderr, "tolp: write error on the time record (TOLP_TIMES=%s): %s\n", rec.target,
            tolp_strerror(err, text, sizeof text));
    exit(1);
}

[[noreturn]] void open_failed(int err) {
    char text[128];
    fprintf(stderr, "tolp: cannot open the time record (TOLP_TIMES=%s): %s\n", rec.target,
            tolp_strerror(err, text, sizeof text));
    exit(1);
}

// A record the run must not write: one line saying why, status 1.
[[noreturn]] void record_refused(const std::string &why) {
    fprintf(stderr, "tolp: the time record (TOLP_TIMES=%s) %s\n", rec.target, why.c_str());
    exit(1);
}

// "fd:N" with N decimal digits only, within an int; -1 otherwise.
int parse_fd(const char *t) {
    const char *digits = t + 3;
    if (!*digits || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 10) return -1;
    long long n = strtoll(digits, nullptr, 10);
    return n <= INT32_MAX ? static_cast<int>(n) : -1;
}

// The file that a mapping of this process (its program, its libraries)
// comes from, when it is `st`; "" when none is.
std::string mapped_file(const struct stat &st) {
    FILE *f = fopen("/proc/self/maps", "re");
    if (!f) return "";
    std::string found;
    char line[4096];
    while (found.empty() && fgets(line, sizeof line, f)) {
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        int path_at = 0;
        if (sscanf(line, "%*s %*s %*s %x:%x %llu %n", &major, &minor, &inode, &path_at) < 3 || inode == 0)
            continue;
        if (makedev(major, minor) != st.st_dev || inode != static_cast<unsigned long long>(st.st_ino)) continue;
        found = line + path_at;
        if (!found.empty() && found.back() == '\n') found.pop_back();
    }
    fclose(f);
    return found;
}

// The files the run reads are not the record's: the input (what its path
// leads to now: a file, a hard or symbolic link to it, a FIFO, /dev/stdin),
// the program and its libraries, and the kernel's files under /proc and
// /sys that the memory checks and the record read.
void check_not_read(const struct stat &st, const struct statfs *fs, const char *input) {
    struct stat in;
    if (input && stat(input, &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
        record_refused(std::string("is the input file ") + input + ": the record would be written into it");
    std::string mapped = mapped_file(st);
    if (!mapped.empty()) record_refused("is " + mapped + ", a file this run is made of");
    if (fs) {
        auto type = static_cast<unsigned long>(fs->f_type);
        if (type == PROC_SUPER_MAGIC || type == SYSFS_MAGIC || type == CGROUP_SUPER_MAGIC ||
            type == CGROUP2_SUPER_MAGIC)
            record_refused("is a file of the kernel's (/proc, /sys or a cgroup), which this run reads");
    }
}

// TOLP_TIMES checked and opened: a descriptor of its own that the run may
// write, or a file that is none of those the run reads. A FIFO is opened
// without waiting for a reader: none there is a refusal, not a run that
// hangs.
void open_record(const char *input) {
    const char *t = rec.target;
    int fd;
    if (strncmp(t, "fd:", 3) == 0) {
        fd = parse_fd(t);
        if (fd < 0) {
            fprintf(stderr, "tolp: TOLP_TIMES=%s is neither a file name nor fd:N (N the number of an open descriptor)\n",
                    t);
            exit(1);
        }
        if (fd <= 2) record_refused("is standard input, output or error; the record needs a descriptor of its own");
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0) open_failed(errno);
        if ((flags & O_ACCMODE) == O_RDONLY) record_refused("is a descriptor open for reading only");
    } else {
        struct stat st;
        struct statfs fs;
        if (stat(t, &st) == 0) check_not_read(st, statfs(t, &fs) == 0 ? &fs : nullptr, input);
        fd = open(t, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
        if (fd < 0 && errno == ENXIO) record_refused("is a FIFO that no process has open for reading");
        if (fd < 0) open_failed(errno);
        // Non-blocking was for the open only: a slow reader slows the run.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // Again on what is open: a path whose file changed, a file created by
    // the open, a descriptor.
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) == 0) check_not_read(st, fstatfs(fd, &fs) == 0 ? &fs : nullptr, input);
    rec.fd = fd;
}

// Writes all of `text`. A reader that has gone is a write error like any
// other (EPIPE), not the end of the process by SIGPIPE: the signal is
// held back in this thread for the write and taken if it was raised.
bool write_all(int fd, const char *text, size_t n) {
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    bool ok = true;
    while (n > 0) {
        ssize_t got = write(fd, text, n);
        if (got >= 0) {
            text += got;
            n -= static_cast<size_t>(got);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor handed over non-blocking: wait until it takes more.
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        ok = false;
        break;
    }
    int err = errno;
    if (!ok && err == EPIPE && !was_pending) {
        const timespec now = {0, 0};
        sigtimedwait(&pipe_only, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return ok;
}

// One line, written through at once: a harness may read the record while
// the run goes on, and a failed write is found where it happens.
void put_line(const std::string &line) {
    if (rec.fd < 0) open_record(nullptr);
    std::string l = line + "\n";
    if (!write_all(rec.fd, l.data(), l.size())) record_failed(errno ? errno : EIO);
}

} // namespace

std::string tolp_json_string(const char *s) {
    if (!s) return "null";
    std::string j = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        if (*p == '"' || *p == '\\') {
            j += '\\';
            j += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", *p);
            j += esc;
        } else {
            j += static_cast<char>(*p);
        }
    }
    return j + "\"";
}

namespace {

std::string json_num(int64_t v) {
    char b[24];
    snprintf(b, sizeof b, "%" PRId64, v);
    return b;
}

std::string json_secs(double v) {
    char b[32];
    snprintf(b, sizeof b, "%.6f", v < 0 ? 0.0 : v);
    return b;
}

// The kernel's transparent huge page setting ("always", "madvise", "never").
std::string thp_setting(const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) return "null";
    char text[256] = "";
    bool got = fgets(text, sizeof text, f) != nullptr;
    fclose(f);
    if (!got) return "null";
    const char *open = strchr(text, '['), *close = open ? strchr(open, ']') : nullptr;
    if (!open || !close) return "null";
    return tolp_json_string(std::string(open + 1, close).c_str());
}

// The shared object that holds `symbol`, by its real path; empty when it is
// this program itself (a static link) or cannot be told.
std::string object_of(const void *symbol) {
    Dl_info sym, self;
    if (!dladdr(symbol, &sym) || !sym.dli_fname) return "";
    if (dladdr(reinterpret_cast<const void *>(&object_of), &self) && self.dli_fbase == sym.dli_fbase) return "";
    char real[PATH_MAX];
    return realpath(sym.dli_fname, real) ? real : sym.dli_fname;
}

std::string json_or_null(const std::string &s) {
    return s.empty() ? "null" : tolp_json_string(s.c_str());
}

// The liblzma this run uses: what the build was configured with, and the
// library file the loader actually mapped (a build that fell back to the
// system's library shows it here).
std::string lzma_build_json() {
    std::string file = object_of(reinterpret_cast<const void *>(&lzma_version_string));
    std::string j = "{";
    // Appended piece by piece: "literal" + std::string makes GCC 12 warn
    // (-Wrestrict) about its own inlined copy on 32-bit targets.
    auto field = [&j](const char *key, const std::string &value) {
        if (j.size() > 1) j += ',';
        j += '"';
        j += key;
        j += "\":";
        j += value;
    };
    field("version", tolp_json_string(lzma_version_string()));
    field("origin", tolp_json_string(TOLP_LZMA_ORIGIN));
    field("linkage", file.empty() ? "\"static\"" : "\"shared\"");
    field("file", json_or_null(file));
    field("package", tolp_json_string(TOLP_LZMA_PACKAGE));
    field("source", tolp_json_string(TOLP_LZMA_SOURCE));
    field("compiler", tolp_json_string(TOLP_LZMA_COMPILER));
    field("flags", tolp_json_string(TOLP_LZMA_FLAGS));
    field("native_arch", tolp_json_string(TOLP_LZMA_NATIVE_ARCH));
    return j + "}";
}

// The OpenMP runtime by the name of its shared object (libgomp, libomp),
// and the OpenMP version the compiler implements, as its date (_OPENMP).
std::string openmp_json() {
    std::string file = object_of(reinterpret_cast<const void *>(&omp_get_max_threads));
    std::string name = file.substr(file.find_last_of('/') + 1);
    name = name.substr(0, name.find(".so"));
    return "{\"runtime\":" + json_or_null(name) + ",\"version\":" + json_num(_OPENMP) + "}";
}

void put_run_line() {
    std::string l = "{\"kind\":\"run\",\"format\":\"tolp-times/1\"";
    l += ",\"version\":" + tolp_json_string(TOLP_BUILD_VERSION);
    l += ",\"commit\":" + tolp_json_string(TOLP_BUILD_COMMIT);
    l += ",\"compiler\":" + tolp_json_string(TOLP_BUILD_COMPILER);
    l += ",\"flags\":" + tolp_json_string(TOLP_BUILD_FLAGS);
    l += ",\"liblzma\":" + tolp_json_string(lzma_version_string());
    l += ",\"liblzma_build\":" + lzma_build_json();
    l += ",\"openmp\":" + openmp_json();
    l += ",\"argv\":[";
    for (int i = 0; i < rec.argc; i++) {
        if (i) l += ',';
        l += tolp_json_string(rec.argv[i]);
    }
    l += "]";
    l += ",\"sha512_path\":" + tolp_json_string(sha512_fast_path_usable() ? sha512_fast_path_name() : "portable");
    cpu_set_t set;
    int64_t cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    l += ",\"usable_cpus\":" + (cpus > 0 ? json_num(cpus) : std::string("null"));
    l += ",\"omp_max_threads\":" + json_num(omp_get_max_threads());
    l += ",\"omp_env\":{";
    bool first = true;
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "OMP_", 4) != 0 && strncmp(*e, "GOMP_", 5) != 0 && strncmp(*e, "KMP_", 4) != 0)
            continue;
        const char *eq = strchr(*e, '=');
        if (!eq) continue;
        l += first ? "" : ",";
        first = false;
        l += tolp_json_string(std::string(*e, static_cast<size_t>(eq - *e)).c_str()) + ":" + tolp_json_string(eq + 1);
    }
    l += "}";
    // tolp advises its large buffers for huge pages unless every block goes
    // to malloc (TOLP_PLAIN_ALLOC=1); whether the kernel follows is its
    // setting.
    l += ",\"huge_pages\":{\"advised\":";
    l += tolp_huge_min() == SIZE_MAX ? "false" : "true";
    l += ",\"transparent\":" + thp_setting("/sys/kernel/mm/transparent_hugepage/enabled");
    l += ",\"defrag\":" + thp_setting("/sys/kernel/mm/transparent_hugepage/defrag") + "}";
    l += ",\"pid\":" + json_num(getpid());
    l += "}";
    put_line(l);
}

void put_span_line(span_t span, const level_t *level, stamp_t now, double wait) {
    std::string l = "{\"kind\":\"phase\",\"phase\":\"";
    l += span_names[span];
    l += "\",\"level\":";
    l += level ? tolp_json_string(level->name) : "null";
    l += ",\"wall_s\":" + json_secs(now.wall - rec.since.wall - rec.taken.wall);
    l += ",\"user_s\":" + json_secs(now.user - rec.since.user - rec.taken.user);
    l += ",\"sys_s\":" + json_secs(now.sys - rec.since.sys - rec.taken.sys);
    l += ",\"wait_s\":" +
         (wait >= 0 && rec.wait_since >= 0 ? json_secs(wait - rec.wait_since - rec.taken_wait) : std::string("null"));
    bool compress = span == SPAN_COMPRESS;
    l += ",\"threads\":" + (compress ? json_num(level->threads) : std::string("null"));
    l += ",\"chunks\":" + (compress ? json_num(level->chunks) : std::string("null"));
    // What the span read and produced, where it is one piece of data.
    int64_t in = -1, out = -1;
    const tolp_fd_t *f = tolp_fd;
    if (f && span == SPAN_LOAD) in = rec.input_bytes, out = f[0].len;
    if (f && span == SPAN_COMPRESS) in = f[0].len, out = f[1].len;
    if (f && span == SPAN_DECOMPRESS) in = f[1].len, out = f[0].len;
    if (f && span == SPAN_DIGEST) in = f[0].len, out = 64;
    l += ",\"bytes_in\":" + (in >= 0 ? json_num(in) : std::string("null"));
    l += ",\"bytes_out\":" + (out >= 0 ? json_num(out) : std::string("null"));
    l += ",\"checks_s\":" + json_secs(rec.taken.wall);
    l += "}";
    put_line(l);
}

// The digest of the compressed stream, in the same 1 MiB pieces as every
// digest of the run.
void put_stream_line(const level_t &level) {
    const tolp_fd_t &f = tolp_fd[1];
    sha512_state ctx;
    sha_init(&ctx);
    constexpr int64_t piece = 1048576;
    for (int64_t at = 0; at < f.len; at += piece)
        sha_process(&ctx, f.buf + at, static_cast<uint32_t>(f.len - at < piece ? f.len - at : piece));
    unsigned char sum[64];
    sha_done(&ctx, sum);
    char hex[129];
    for (int i = 0; i < 64; i++) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    put_line("{\"kind\":\"stream\",\"level\":" + tolp_json_string(level.name) + ",\"bytes\":" + json_num(f.len) +
             ",\"sha512\":\"" + hex + "\"}");
}

// Ends the running piece of a pause at `now`: its times leave the span.
void take_out(stamp_t now, double wait) {
    rec.taken.wall += now.wall - rec.pause_at.wall;
    rec.taken.user += now.user - rec.pause_at.user;
    rec.taken.sys += now.sys - rec.pause_at.sys;
    if (wait >= 0 && rec.pause_wait_at >= 0) rec.taken_wait += wait - rec.pause_wait_at;
    rec.checks_s += now.wall - rec.pause_at.wall;
}

// The span's line, with what its pauses took out; a pause still running
// goes on in the next span.
void close_span(stamp_t now, double wait) {
    if (rec.paused) take_out(now, wait);
    bool level_span = rec.span != SPAN_SETUP && rec.span != SPAN_LOAD;
    put_span_line(rec.span, level_span ? &rec.level : nullptr, now, wait);
    rec.taken = {};
    rec.taken_wait = 0;
}

} // namespace

bool tolp_times_wanted(void) { return wanted(); }

void tolp_times_start(int argc, char *const *argv, const char *input) {
    if (!wanted()) return;
    rec.argc = argc;
    rec.argv = argv;
    open_record(input);
}

void tolp_times_pause(void) {
    if (!wanted()) return;
    if (rec.paused++ > 0) return;
    // Stamp first, schedstat second: the pause's own reading is its own.
    rec.pause_at = stamp_now();
    rec.pause_wait_at = wait_now();
}

void tolp_times_resume(void) {
    if (!wanted() || rec.paused == 0) return;
    if (--rec.paused > 0) return;
    double wait = wait_now();
    take_out(stamp_now(), wait);
}

void tolp_times_input(const char *path) {
    if (!wanted()) return;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) rec.input_bytes = st.st_size;
}

void tolp_times_level(const char *name, int64_t threads, int64_t chunks) {
    if (!wanted()) return;
    level_t &n = rec.next_level;
    snprintf(n.name, sizeof n.name, "%s", name);
    n.threads = threads;
    n.chunks = chunks;
}

void tolp_times_mark(void) {
    if (!wanted()) return;
    stamp_t now = stamp_now();
    double wait = wait_now();
    if (rec.span == SPAN_SETUP) put_run_line();
    close_span(now, wait);
    if (rec.span == SPAN_COMPRESS) put_stream_line(rec.level);
    switch (rec.span) {
    case SPAN_SETUP: rec.span = SPAN_LOAD; break;
    case SPAN_LOAD:
    case SPAN_FINISH:
        rec.level = rec.next_level;
        rec.span = SPAN_COMPRESS;
        break;
    default: rec.span = static_cast<span_t>(rec.span + 1); break;
    }
    // The record's own work belongs to no span.
    rec.wait_since = wait_now();
    stamp_t after = stamp_now();
    rec.record_s += after.wall - now.wall;
    rec.since = after;
    rec.pause_at = after;
    rec.pause_wait_at = rec.wait_since;
}

void tolp_times_end(void) {
    if (!wanted()) return;
    stamp_t now = stamp_now();
    double wait = wait_now();
    close_span(now, wait);
    stamp_t end = stamp_now();
    rec.record_s += end.wall - now.wall;
    put_line("{\"kind\":\"end\",\"wall_s\":" + json_secs(end.wall - process_start.wall) +
             ",\"user_s\":" + json_secs(end.user) + ",\"sys_s\":" + json_secs(end.sys) +
             ",\"wait_s\":" + (wait >= 0 ? json_secs(wait) : std::string("null")) +
             ",\"record_s\":" + json_secs(rec.record_s) + ",\"checks_s\":" + json_secs(rec.checks_s) + "}");
}
