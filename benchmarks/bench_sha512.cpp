// SHA-512 throughput: ours (sha_init/sha_process/sha_done, the per-call
// input copy included) beside OpenSSL's EVP SHA-512, same buffers, one run.
//
//   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
//   cmake --build build --target bench_sha512 && build/benchmarks/bench_sha512
//
// Optional arguments: the number of repetitions of the 64 MiB case (default
// 9), then the calls per repetition of the 16 KiB case (default 2000; an
// emulated run takes a few). The "blocks" rows time the bare block compressors on the caller's
// buffer, without copy or padding: the gap between "blocks avx2 64 MiB" (on
// ARM "blocks armv8 64 MiB") and "sha_process 64 MiB" is the price of the
// private copy, most of it the kernel clearing the fresh pages of a new
// 64 MiB block at every call.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_cpus.h"
#include "sha512.h"
#include "sha512_impl.h"

#ifdef TOLP_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_SHA512
#define HWCAP_SHA512 (1UL << 21)
#endif
#endif

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Timing {
    double best = 0;    // seconds per call, fastest repetition
    double median = 0;  // seconds per call, median repetition
};

// Runs fn `inner` times per repetition, `reps` repetitions.
Timing time_it(int reps, int inner, const std::function<void()> &fn) {
    std::vector<double> per_call;
    fn();  // warm-up: code, caches, the allocator's first mapping
    for (int r = 0; r < reps; r++) {
        double t0 = now_s();
        for (int i = 0; i < inner; i++) fn();
        per_call.push_back((now_s() - t0) / inner);
    }
    std::sort(per_call.begin(), per_call.end());
    return {per_call.front(), per_call[per_call.size() / 2]};
}

void ours(const std::vector<unsigned char> &data, unsigned char *out) {
    sha512_state st;
    sha_init(&st);
    sha_process(&st, data.data(), static_cast<uint32_t>(data.size()));
    sha_done(&st, out);
}

#ifdef TOLP_HAVE_OPENSSL
void openssl(const std::vector<unsigned char> &data, unsigned char *out) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
    EVP_MD_CTX_free(ctx);
}
#endif

double mbps(size_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

void row(const char *what, size_t bytes, const Timing &t, const Timing *ref) {
    printf("%-22s %9zu  %10.1f %10.1f", what, bytes, mbps(bytes, t.best), mbps(bytes, t.median));
    if (ref != nullptr)
        printf("  %10.1f %10.1f  %6.3f %6.3f", mbps(bytes, ref->best), mbps(bytes, ref->median),
               ref->best / t.best, ref->median / t.median);
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    int big_reps = argc > 1 ? atoi(argv[1]) : 9;
    if (big_reps < 1) big_reps = 1;
    int small_calls = argc > 2 ? atoi(argv[2]) : 2000;
    if (small_calls < 1) small_calls = 1;

    printf("SHA-512 throughput, MB/s = 10^6 bytes/s; ratio = ours / OpenSSL (>1: ours faster)\n");
#if defined(__x86_64__)
    printf("dispatch: %s (cpu: avx2=%d bmi=%d bmi2=%d)\n",
           sha512_fast_path_usable() ? "avx2+bmi2 schedule/rounds" : "portable C",
           __builtin_cpu_supports("avx2") ? 1 : 0, __builtin_cpu_supports("bmi") ? 1 : 0,
           __builtin_cpu_supports("bmi2") ? 1 : 0);
#elif defined(__aarch64__) && defined(__linux__)
    printf("dispatch: %s (cpu: hwcap sha512=%d)\n",
           sha512_fast_path_usable() ? "armv8.2 sha512 instructions" : "portable C",
           (getauxval(AT_HWCAP) & HWCAP_SHA512) != 0 ? 1 : 0);
#else
    printf("dispatch: %s\n", sha512_fast_path_usable() ? sha512_fast_path_name() : "portable C");
#endif
    printf("usable CPUs: %d (all timing on one thread)\n", usable_cpus());
#ifndef TOLP_HAVE_OPENSSL
    printf("OpenSSL not found at configure time: no reference column\n");
#endif
    printf("\n%-22s %9s  %10s %10s  %10s %10s  %6s %6s\n", "case", "bytes", "ours best", "median",
           "ossl best", "median", "r best", "r med");

    struct Case {
        size_t bytes;
        int reps, inner;
    };
    const Case cases[] = {{16 * 1024, 15, small_calls}, {64u << 20, big_reps, 1}};
    for (const Case &c : cases) {
        std::vector<unsigned char> data(c.bytes);
        uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (auto &b : data) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = static_cast<unsigned char>(x);
        }
        unsigned char a[64], b[64];
        Timing t_ours = time_it(c.reps, c.inner, [&] { ours(data, a); });
        std::string label = c.bytes >= (1u << 20) ? std::to_string(c.bytes >> 20) + " MiB"
                                                  : std::to_string(c.bytes >> 10) + " KiB";
#ifdef TOLP_HAVE_OPENSSL
        Timing t_ref = time_it(c.reps, c.inner, [&] { openssl(data, b); });
        row(("sha_process " + label).c_str(), c.bytes, t_ours, &t_ref);
        if (memcmp(a, b, 64) != 0) {
            printf("DIGESTS DIFFER at %s\n", label.c_str());
            return 1;
        }
#else
        (void)b;
        row(("sha_process " + label).c_str(), c.bytes, t_ours, nullptr);
#endif
    }

    // The bare compressors, no copy: 16 KiB hot in cache, 64 MiB from memory.
#if defined(__x86_64__)
    const std::string fast_label = "avx2";
#else
    const std::string fast_label = "armv8";
#endif
    printf("\n");
    for (size_t bytes : {size_t{16} * 1024, size_t{64} << 20}) {
        std::vector<unsigned char> buf(bytes, 0x5a);
        const bool big = bytes > (1u << 20);
        const int reps = big ? big_reps : 15, inner = big ? 1 : small_calls;
        const std::string label = big ? " 64 MiB" : " 16 KiB";
        uint64_t st[8] = {};
        Timing t_port = time_it(big ? 1 : reps, inner,
                                [&] { sha512_blocks_portable(st, buf.data(), bytes / 128); });
        row(("blocks portable" + label).c_str(), bytes, t_port, nullptr);
        if (sha512_fast_path_usable()) {
            Timing t_fast = time_it(reps, inner,
                                    [&] { sha512_blocks_fast(st, buf.data(), bytes / 128); });
            row(("blocks " + fast_label + label).c_str(), bytes, t_fast, nullptr);
        }
    }
    return 0;
}
