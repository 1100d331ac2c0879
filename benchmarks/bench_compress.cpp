// Chunked compression (tolp_compress) against two references on the same
// data, in the same run: the bare batch design (the same batches of one
// chunk per team member, each chunk one liblzma stream encoder writing into
// memory touched in advance, and nothing else), which separates the cost of
// the design from the driver's; and liblzma's own multithreaded encoder,
// which hands the next block to whichever thread is free. Wall times, their
// ratios, the compressed sizes and the peak memory of each, with the thread
// count; and whether the bare design gave the same bytes as tolp.
//
// Usage: bench_compress [-r N] [MiB] [level ...]
//   -r N   runs of each side per level (default 3), alternating which side
//          goes first; the table shows the fastest run of each side, so that
//          a burst of load from elsewhere on a shared machine counts less
//   MiB    data size (default 100); levels: 0-9, optionally with "e" for the
//          extreme flag (default: 1 6). The thread count is the OpenMP
//          default (OMP_NUM_THREADS sets it).
//
// Every measurement runs in a child process of its own, so that its peak
// resident size (getrusage ru_maxrss) is its own and not an earlier run's.
// The reference gets the same preset, check, thread count, and a block size
// equal to the chunk size, and writes into an output buffer touched in
// advance, as the run's output file is.
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lzma.h>

#include "bench_cpus.h"
#include "tolp_mem_io.h"
#include "tolp_mem_run.h"

namespace {

constexpr int64_t MiB = 1048576;

struct Measure {
    double seconds = 0;
    int64_t bytes = 0;    // compressed length
    uint64_t digest = 0;  // FNV-1a of the compressed bytes
    long base_kib = 0;    // peak resident size before the timed part
    long peak_kib = 0;    // peak resident size after it
    int ok = 0;
};

struct Level {
    std::string name;
    uint32_t preset;
};

long maxrss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t next(uint64_t &x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Deterministic data: 64 KiB blocks, three of every four text-like (words of
// a made-up vocabulary, frequent ones more often, in lines), every fourth
// binary-ish (16-byte records: a counter, a small value, random bytes, zero
// padding).
std::vector<unsigned char> make_data(size_t n) {
    uint64_t x = 0x243F6A8885A308D3ull;
    std::vector<std::string> words;
    for (int i = 0; i < 512; i++) {
        std::string w;
        size_t len = 2 + next(x) % 9;
        for (size_t k = 0; k < len; k++) w.push_back(static_cast<char>('a' + next(x) % 26));
        words.push_back(w);
    }
    std::vector<unsigned char> d;
    d.reserve(n + 64);
    uint32_t counter = 0;
    for (size_t block = 0; d.size() < n; block++) {
        size_t end = d.size() + 65536;
        if (block % 4 == 3) {
            while (d.size() < end) {
                unsigned char rec[16] = {};
                uint32_t small = static_cast<uint32_t>(next(x) & 0xfff);
                uint32_t noise = static_cast<uint32_t>(next(x));
                std::memcpy(rec, &counter, 4);
                std::memcpy(rec + 4, &small, 4);
                std::memcpy(rec + 8, &noise, 4);
                counter++;
                d.insert(d.end(), rec, rec + 16);
            }
        } else {
            int in_line = 0;
            while (d.size() < end) {
                uint64_t r = next(x);
                // The product of two uniform picks favours low indices.
                const std::string &w = words[(r % 512) * ((r >> 20) % 512) / 512];
                d.insert(d.end(), w.begin(), w.end());
                d.push_back(++in_line % 12 == 0 ? '\n' : ' ');
            }
        }
    }
    d.resize(n);
    return d;
}

uint64_t fnv1a(const unsigned char *p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Runs `fn` in a child process and returns what it measured.
template <class F> Measure in_child(F fn) {
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        exit(1);
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid == 0) {
        close(fds[0]);
        Measure m = fn();
        ssize_t w = write(fds[1], &m, sizeof m);
        _exit(w == static_cast<ssize_t>(sizeof m) ? 0 : 1);
    }
    close(fds[1]);
    Measure m{};
    ssize_t got = read(fds[0], &m, sizeof m);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        m.ok = 0;
    return m;
}

Measure run_tolp(const std::vector<unsigned char> &data, uint32_t preset) {
    const auto size = static_cast<int64_t>(data.size());
    tolp_fd = tolp_mem_alloc_fds(MAX_TOLP_FD);
    tolp_fd[0].limit = size;
    tolp_fd[1].limit = size;
    tolp_fd[2].limit = 0;
    tolp_mem_init(tolp_fd, MAX_TOLP_FD, 1);
    std::memcpy(tolp_fd[0].buf, data.data(), data.size());
    tolp_fd[0].len = size;
    tolp_fd[0].open = 1;
    tolp_fd[1].open = 1;

    Measure m;
    m.base_kib = maxrss_kib();
    double t0 = now();
    tolp_compress(0, 1, preset);
    m.seconds = now() - t0;
    m.peak_kib = maxrss_kib();
    m.bytes = tolp_fd[1].len;
    m.digest = fnv1a(tolp_fd[1].buf, static_cast<size_t>(m.bytes));
    m.ok = 1;
    return m;
}

// The batch design and nothing else: per batch one team of `threads`
// members, one chunk each, every chunk one stream encoder fed the whole chunk
// at once into a slot of its own; after the team has joined, the slots are
// appended to the output in order.
Measure run_bare(const std::vector<unsigned char> &data, uint32_t preset, int64_t chunk,
                 int64_t threads) {
    const lzma_check check = (preset & LZMA_PRESET_EXTREME) ? LZMA_CHECK_SHA256 : LZMA_CHECK_CRC64;
    const size_t slot = lzma_stream_buffer_bound(static_cast<size_t>(chunk));
    std::vector<unsigned char> out(lzma_stream_buffer_bound(data.size()));
    std::vector<unsigned char> slots(slot * static_cast<size_t>(threads));
    std::memset(out.data(), 0, out.size());
    std::memset(slots.data(), 0, slots.size());
    std::vector<size_t> got(static_cast<size_t>(threads));
    const auto size = static_cast<int64_t>(data.size());

    Measure m;
    m.base_kib = maxrss_kib();
    double t0 = now();
    int failed = 0;
    size_t pos = 0;
    for (int64_t first = 0; first < size; first += threads * chunk) {
        int64_t rd = size - first < threads * chunk ? size - first : threads * chunk;
        int64_t n = (rd + chunk - 1) / chunk;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : failed)
        for (int64_t p = 0; p < n; p++) {
            lzma_options_lzma opt;
            lzma_lzma_preset(&opt, preset);
            lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
            lzma_stream strm = LZMA_STREAM_INIT;
            if (lzma_stream_encoder(&strm, filters, check) != LZMA_OK) {
                failed++;
                continue;
            }
            int64_t len = rd - p * chunk < chunk ? rd - p * chunk : chunk;
            strm.next_in = data.data() + first + p * chunk;
            strm.avail_in = static_cast<size_t>(len);
            strm.next_out = slots.data() + static_cast<size_t>(p) * slot;
            strm.avail_out = slot;
            lzma_ret rc;
            do {
                rc = lzma_code(&strm, LZMA_FINISH);
            } while (rc == LZMA_OK);
            if (rc != LZMA_STREAM_END) failed++;
            got[static_cast<size_t>(p)] = slot - strm.avail_out;
            lzma_end(&strm);
        }
        for (int64_t p = 0; p < n; p++) {
            std::memcpy(out.data() + pos, slots.data() + static_cast<size_t>(p) * slot,
                        got[static_cast<size_t>(p)]);
            pos += got[static_cast<size_t>(p)];
        }
    }
    m.seconds = now() - t0;
    m.peak_kib = maxrss_kib();
    m.bytes = static_cast<int64_t>(pos);
    m.digest = fnv1a(out.data(), pos);
    m.ok = failed == 0;
    return m;
}

Measure run_lzma_mt(const std::vector<unsigned char> &data, uint32_t preset, int64_t chunk,
                    int64_t threads) {
    std::vector<unsigned char> out(lzma_stream_buffer_bound(data.size()));
    std::memset(out.data(), 0, out.size());
    lzma_mt mt{};
    mt.flags = 0;
    mt.threads = static_cast<uint32_t>(threads);
    mt.block_size = static_cast<uint64_t>(chunk);
    mt.timeout = 0;
    mt.preset = preset;
    mt.filters = nullptr;
    mt.check = (preset & LZMA_PRESET_EXTREME) ? LZMA_CHECK_SHA256 : LZMA_CHECK_CRC64;

    Measure m;
    m.base_kib = maxrss_kib();
    double t0 = now();
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK) return m;
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret rc;
    do {
        rc = lzma_code(&strm, LZMA_FINISH);
    } while (rc == LZMA_OK);
    m.bytes = static_cast<int64_t>(out.size() - strm.avail_out);
    lzma_end(&strm);
    m.seconds = now() - t0;
    m.peak_kib = maxrss_kib();
    m.ok = rc == LZMA_STREAM_END;
    return m;
}

// "0" to "9", optionally followed by "e"; false for anything else.
bool parse_level(const std::string &text, Level &level) {
    if (text.size() < 1 || text.size() > 2 || text[0] < '0' || text[0] > '9') return false;
    if (text.size() == 2 && text[1] != 'e') return false;
    level.name = text;
    level.preset =
        static_cast<uint32_t>(text[0] - '0') | (text.size() == 2 ? LZMA_PRESET_EXTREME : 0u);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int arg = 1;
    long reps = 3;
    if (argc > 2 && strcmp(argv[1], "-r") == 0) {
        reps = strtol(argv[2], nullptr, 10);
        arg = 3;
    }
    long mib = argc > arg ? strtol(argv[arg], nullptr, 10) : 100;
    if (mib <= 0 || reps <= 0) {
        fprintf(stderr, "usage: %s [-r N] [MiB] [level ...]\n", argv[0]);
        return 2;
    }
    std::vector<Level> levels;
    for (int i = arg + 1; i < argc; i++) {
        Level l{"", 0};
        if (!parse_level(argv[i], l)) {
            fprintf(stderr, "invalid level '%s'\n", argv[i]);
            return 2;
        }
        levels.push_back(l);
    }
    if (levels.empty()) levels = {{"1", 1}, {"6", 6}};

    const std::vector<unsigned char> data = make_data(static_cast<size_t>(mib) * MiB);
    const auto size = static_cast<int64_t>(data.size());
    printf("data: %ld MiB (%" PRId64 " bytes), text-like with every fourth 64 KiB block binary\n", mib,
           size);
    printf("usable CPUs: %d; OpenMP threads: %d (OMP_NUM_THREADS sets it)\n", usable_cpus(),
           omp_get_max_threads());
    fflush(stdout);

    struct Row {
        Level level;
        int64_t chunk, threads;
        double bound_mib;
        Measure ours, bare, ref;
    };
    std::vector<Row> rows;
    for (const Level &l : levels) {
        // Chunk size, threads and what a level may hold (the memory rule),
        // exactly as the program counts them.
        tolp_level_need_t need;
        tolp_level_need(l.preset, size, omp_get_max_threads(), &need);
        Row r{l, need.chunk_size, need.threads, static_cast<double>(need.compression) / MiB, {}, {}, {}};
        for (long rep = 0; rep < reps; rep++) {
            Measure ours, bare, ref;
            // Each run takes each place in the order in turn.
            auto run = [&](int side) {
                if (side == 0) ours = in_child([&] { return run_tolp(data, l.preset); });
                if (side == 1)
                    bare = in_child([&] { return run_bare(data, l.preset, r.chunk, r.threads); });
                if (side == 2)
                    ref = in_child([&] { return run_lzma_mt(data, l.preset, r.chunk, r.threads); });
            };
            for (int k = 0; k < 3; k++) run(static_cast<int>((rep + k) % 3));
            fprintf(stderr, "level %s run %ld: tolp %.3f s, bare batches %.3f s, liblzma mt %.3f s\n",
                    l.name.c_str(), rep + 1, ours.seconds, bare.seconds, ref.seconds);
            auto keep = [rep](Measure &best, const Measure &m) {
                if (rep == 0 || !m.ok || (best.ok && m.seconds < best.seconds)) best = m;
            };
            keep(r.ours, ours);
            keep(r.bare, bare);
            keep(r.ref, ref);
        }
        rows.push_back(r);
    }

    printf("\n%-5s %9s %7s | %9s %9s %6s %9s %6s | %11s %5s %11s | %13s %13s %12s\n", "level",
           "chunk", "threads", "tolp s", "bare s", "ratio", "mt s", "ratio", "tolp bytes", "bare=",
           "mt bytes", "tolp peak MiB", "bound MiB", "mt peak MiB");
    for (const Row &r : rows) {
        if (!r.ours.ok || !r.bare.ok || !r.ref.ok) {
            printf("%-5s a run failed\n", r.level.name.c_str());
            continue;
        }
        bool same = r.ours.bytes == r.bare.bytes && r.ours.digest == r.bare.digest;
        printf("%-5s %6" PRId64 " MiB %7" PRId64 " | %9.3f %9.3f %6.3f %9.3f %6.3f | %11" PRId64 " %5s %11" PRId64
               " | %13.1f %13.1f "
               "%12.1f\n",
               r.level.name.c_str(), r.chunk / MiB, r.threads, r.ours.seconds, r.bare.seconds,
               r.ours.seconds / r.bare.seconds, r.ref.seconds, r.ours.seconds / r.ref.seconds,
               r.ours.bytes, same ? "yes" : "NO", r.ref.bytes,
               (r.ours.peak_kib - r.ours.base_kib) / 1024.0, r.bound_mib,
               (r.ref.peak_kib - r.ref.base_kib) / 1024.0);
    }
    printf("times: the fastest of %ld runs of each side; ratios: tolp / bare batch design and\n"
           "tolp / liblzma multithreaded encoder; bare=: the bare design's bytes equal tolp's;\n"
           "peaks: growth of the resident size during the timed part; bound:\n"
           "threads x (a chunk's largest stream + 1 MiB) + busy chunks x encoder state (the\n"
           "memory rule's compression figure)\n",
           reps);
    return 0;
}
