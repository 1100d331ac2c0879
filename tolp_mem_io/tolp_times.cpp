// The run's phase record (see tolp_times.h).
#include "tolp_times.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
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
    FILE *out = nullptr;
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

void open_record() {
    const char *t = rec.target;
    errno = 0;
    if (strncmp(t, "fd:", 3) == 0) {
        char *end = nullptr;
        long fd = strtol(t + 3, &end, 10);
        if (end == t + 3 || *end || fd < 0 || fd > INT32_MAX) record_failed(EBADF);
        rec.out = fdopen(static_cast<int>(fd), "a");
    } else {
        rec.out = fopen(t, "ae");
    }
    if (!rec.out) record_failed(errno ? errno : EIO);
}

// One line, written through at once: a harness may read the record while
// the run goes on, and a failed write is found where it happens.
void put_line(const std::string &line) {
    if (!rec.out) open_record();
    errno = 0;
    if (fputs(line.c_str(), rec.out) < 0 || fputc('\n', rec.out) < 0 || fflush(rec.out) != 0)
        record_failed(errno ? errno : EIO);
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

void put_run_line() {
    std::string l = "{\"kind\":\"run\",\"format\":\"tolp-times/1\"";
    l += ",\"version\":" + tolp_json_string(TOLP_BUILD_VERSION);
    l += ",\"commit\":" + tolp_json_string(TOLP_BUILD_COMMIT);
    l += ",\"compiler\":" + tolp_json_string(TOLP_BUILD_COMPILER);
    l += ",\"flags\":" + tolp_json_string(TOLP_BUILD_FLAGS);
    l += ",\"liblzma\":" + tolp_json_string(lzma_version_string());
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

void tolp_times_start(int argc, char *const *argv) {
    if (!wanted()) return;
    rec.argc = argc;
    rec.argv = argv;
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
