// Prints the memory rule for a run, the same count the program's refusal
// uses, for scripts that set it beside a measured peak.
//
// Usage: tolp_memory_rule <size MiB> [level ...]
// Levels as on tolp's command line (a digit, an optional e). Threads are the
// OpenMP runtime's default, as in tolp (OMP_NUM_THREADS). One "key value"
// line per figure, in bytes:
//   files N
//   digest_copy N
//   level NAME chunk N threads N busy N encoder N decoder N compression N
//   peak_level NAME        ("-" when the digest copy sets the peak)
//   total N
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tolp_mem_run.h"

namespace {

constexpr int64_t kMiB = 1048576;
constexpr uint32_t kExtreme = 0x80000000u;

std::string text(unsigned __int128 v) {
    char buf[40];
    return tolp_u128_text(v, buf);
}

std::string name(uint32_t preset) {
    return std::to_string(preset & ~kExtreme) + ((preset & kExtreme) ? "e" : "");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <size MiB> [level ...]\n", argv[0]);
        return 2;
    }
    int64_t size = strtoll(argv[1], nullptr, 10) * kMiB;
    std::vector<uint32_t> presets;
    for (int i = 2; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] < '0' || a[0] > '9' || (a[1] && (a[1] != 'e' || a[2]))) {
            fprintf(stderr, "%s: level '%s' is not a digit with an optional e\n", argv[0], a);
            return 2;
        }
        presets.push_back(static_cast<uint32_t>(a[0] - '0') | (a[1] == 'e' ? kExtreme : 0));
    }
    int64_t threads = omp_get_max_threads();
    tolp_run_need_t need = tolp_run_need(size, presets.data(), static_cast<int>(presets.size()), threads);
    printf("files %s\n", text(need.files).c_str());
    printf("digest_copy %s\n", text(need.digest_copy).c_str());
    for (uint32_t p : presets) {
        tolp_level_need_t n;
        if (!tolp_level_need(p, size, threads, &n)) continue;
        printf("level %s chunk %ld threads %ld busy %ld encoder %lu decoder %lu compression %s\n",
               name(p).c_str(), n.chunk_size, n.threads, n.busy, static_cast<unsigned long>(n.encoder),
               static_cast<unsigned long>(n.decoder), text(n.compression).c_str());
    }
    printf("peak_level %s\n", need.level < 0 ? "-" : name(presets[static_cast<size_t>(need.level)]).c_str());
    printf("total %s\n", text(need.total).c_str());
    return 0;
}
