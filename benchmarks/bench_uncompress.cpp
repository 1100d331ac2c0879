// Streaming decompression cost: uncompressStream (through tolp_uncompress on
// the run's table, 8192-byte pieces through the in-memory layer) beside a
// plain liblzma loop that decodes the same .xz data from one buffer into one
// buffer, in one run.
//
//   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
//   cmake --build build --target bench_uncompress && build/benchmarks/bench_uncompress
//
// Optional arguments: the number of repetitions (default 7) and the data
// size in MiB (default 64, at least 1). The data is text-like and generated
// here; it is compressed once, as one stream per 2 MiB chunk like the level
// cycle's input, at level 2. The two decoders alternate, repetition by
// repetition, so that drift of a shared machine hits both alike.
#include <algorithm>
#include <chrono>
#include <cstdint>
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

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Text from a vocabulary of generated words with a skewed choice, numbers
// and line breaks: compresses about as well as ordinary prose.
std::vector<unsigned char> make_text(size_t n, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<std::string> words(4096);
    for (std::string &w : words) {
        size_t len = 2 + next() % 9;
        for (size_t i = 0; i < len; i++) w += static_cast<char>('a' + next() % 26);
    }
    std::vector<unsigned char> out;
    out.reserve(n + 32);
    while (out.size() < n) {
        uint64_t r = next();
        // Two uniform draws multiplied give small indices more often.
        size_t idx = ((r & 0xFFFF) * ((r >> 16) & 0xFFFF) >> 20) % words.size();
        const std::string &w = words[idx];
        out.insert(out.end(), w.begin(), w.end());
        switch ((r >> 40) % 16) {
        case 0: out.push_back('\n'); break;
        case 1: out.push_back(','); out.push_back(' '); break;
        case 2: {
            char num[16];
            int len = snprintf(num, sizeof num, " %u ", static_cast<unsigned>((r >> 44) % 100000));
            out.insert(out.end(), num, num + len);
            break;
        }
        default: out.push_back(' '); break;
        }
    }
    out.resize(n);
    return out;
}

std::vector<unsigned char> compress_chunks(const std::vector<unsigned char> &data, size_t chunk,
                                           uint32_t preset) {
    std::vector<unsigned char> xz;
    std::vector<unsigned char> buf(lzma_stream_buffer_bound(chunk));
    for (size_t off = 0; off < data.size(); off += chunk) {
        size_t n = std::min(chunk, data.size() - off);
        size_t out_pos = 0;
        if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data() + off, n,
                                    buf.data(), &out_pos, buf.size()) != LZMA_OK) {
            fprintf(stderr, "bench_uncompress: reference encoding failed\n");
            exit(1);
        }
        xz.insert(xz.end(), buf.begin(), buf.begin() + out_pos);
    }
    return xz;
}

// The reference: one decoder, the whole input and the whole output buffer
// handed over at once, same decoder settings as uncompressStream.
size_t plain_decode(const std::vector<unsigned char> &xz, unsigned char *out, size_t out_size) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&strm, UINT64_MAX, LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED) !=
        LZMA_OK) {
        fprintf(stderr, "bench_uncompress: decoder set-up failed\n");
        exit(1);
    }
    strm.next_in = xz.data();
    strm.avail_in = xz.size();
    strm.next_out = out;
    strm.avail_out = out_size;
    lzma_ret rc;
    do rc = lzma_code(&strm, LZMA_FINISH);
    while (rc == LZMA_OK);
    size_t produced = strm.total_out;
    lzma_end(&strm);
    if (rc != LZMA_STREAM_END) {
        fprintf(stderr, "bench_uncompress: reference decoding failed (code %u)\n", (unsigned)rc);
        exit(1);
    }
    return produced;
}

struct Timing {
    double best;
    double median;
};

Timing summarize(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2]};
}

} // namespace

int main(int argc, char **argv) {
    int reps = argc > 1 ? atoi(argv[1]) : 7;
    long mib = argc > 2 ? atol(argv[2]) : 64;
    if (reps < 1 || mib < 1) {
        fprintf(stderr, "usage: %s [repetitions >= 1] [MiB >= 1]\n", argv[0]);
        return 1;
    }
    const size_t size = static_cast<size_t>(mib) << 20;
    const size_t chunk = 2u << 20;
    const uint32_t preset = 2;

    double t0 = now_s();
    std::vector<unsigned char> data = make_text(size, 42);
    std::vector<unsigned char> xz = compress_chunks(data, chunk, preset);
    printf("data: %ld MiB text-like, %zu streams at level %u, %zu bytes compressed (%.2f%%), "
           "prepared in %.1f s\n",
           mib, (size + chunk - 1) / chunk, preset, xz.size(), 100.0 * xz.size() / size,
           now_s() - t0);
    printf("usable CPUs: %d (both decoders run on one)\n", usable_cpus());

    // The run's table as the driver makes it: capacity for the data, all
    // buffers touched, so neither side pays for first-touch page faults.
    tolp_fd = tolp_mem_alloc_fds(MAX_TOLP_FD);
    for (int i = 0; i < MAX_TOLP_FD; i++) tolp_fd[i].limit = static_cast<int64_t>(size);
    tolp_mem_init(tolp_fd, MAX_TOLP_FD, 1);
    memcpy(tolp_fd[1].buf, xz.data(), xz.size());
    tolp_fd[1].len = static_cast<int64_t>(xz.size());

    std::vector<unsigned char> plain_out(size + (1u << 20));
    memset(plain_out.data(), 1, plain_out.size());

    auto ours_once = [&] {
        tolp_fd[1].pos = 0;
        tolp_fd[0].len = 0;
        tolp_fd[0].pos = 0;
        double s = now_s();
        tolp_uncompress(1, 0);
        return now_s() - s;
    };
    auto plain_once = [&] {
        double s = now_s();
        size_t n = plain_decode(xz, plain_out.data(), plain_out.size());
        double t = now_s() - s;
        if (n != size) {
            fprintf(stderr, "bench_uncompress: reference produced %zu bytes\n", n);
            exit(1);
        }
        return t;
    };

    // Warm-up, and the check that both decoders give the data back.
    ours_once();
    plain_once();
    if (tolp_fd[0].len != static_cast<int64_t>(size) ||
        memcmp(tolp_fd[0].buf, data.data(), size) != 0 ||
        memcmp(plain_out.data(), data.data(), size) != 0) {
        fprintf(stderr, "bench_uncompress: decoded data differs from the input\n");
        return 1;
    }

    std::vector<double> ours_t, plain_t;
    for (int r = 0; r < reps; r++) {
        if (r % 2 == 0) {
            ours_t.push_back(ours_once());
            plain_t.push_back(plain_once());
        } else {
            plain_t.push_back(plain_once());
            ours_t.push_back(ours_once());
        }
    }
    Timing ours = summarize(ours_t);
    Timing plain = summarize(plain_t);

    const double mb = static_cast<double>(size) / (1 << 20);
    printf("%d repetitions of %ld MiB       median s   best s   median MiB/s\n", reps, mib);
    printf("  uncompressStream            %8.3f %8.3f %10.1f\n", ours.median, ours.best,
           mb / ours.median);
    printf("  plain liblzma, one buffer   %8.3f %8.3f %10.1f\n", plain.median, plain.best,
           mb / plain.median);
    printf("  ratio ours/plain            %8.3fx %7.3fx\n", ours.median / plain.median,
           ours.best / plain.best);
    return 0;
}
