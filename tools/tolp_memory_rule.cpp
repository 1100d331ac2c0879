// Prints the memory rule for a run, the same count the program's refusal
// uses, for scripts that set it beside a measured peak.
//
// Usage: tolp_memory_rule [--json] [--input FILE] <size MiB> [level ...]
// The size and the levels as on tolp's command line: the size in decimal
// (what strtoll takes; 0, negative sizes and sizes whose byte count passes
// 64 bits are refused), each level a digit with an optional e after it.
// Anything else is a usage error, status 1. Threads are the OpenMP
// runtime's default, as in tolp (OMP_NUM_THREADS). --input counts the
// loader's decoder for that .xz file (every stream's) and the file's length
// in file 1, as tolp does for a file given by path; without it, the bound of
// xz's presets and no length, as for a pipe.
//
// Without --json, one "key value" line per figure, in bytes:
//   files N
//   overhead N
//   digest_copy N
//   loader_decoder N
//   level NAME chunk N threads N busy N encoder N decoder N compression N stream_bound N need N
//   peak_level NAME        ("-" when the loader's decoder sets the peak)
//   total N
// With --json, one JSON object on one line: size_mib, size_bytes, threads,
// levels (per argument: arg, level, preset, chunk, chunks, threads, busy,
// need and the figures above), total, loader_decoder, peak_level (null
// when the loader's decoder sets the peak) and parts, what total adds up:
// file0, file1, file2, overhead, digest_copy and peak (the largest of the
// loader's decoder and each level's compression with its decoder).
#include <omp.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tolp_mem_io.h"
#include "tolp_mem_run.h"
#include "tolp_times.h"

namespace {

constexpr int64_t kMiB = 1048576;

std::string text(tolp_u128 v) {
    char buf[40];
    return tolp_u128_text(v, buf);
}

std::string name(uint32_t preset) {
    char buf[16];
    return tolp_level_name(preset, buf);
}

[[noreturn]] void usage(const char *prog) {
    fprintf(stderr, "usage: %s [--json] [--input FILE] <size MiB> [level ...]\n", prog);
    exit(1);
}

} // namespace

int main(int argc, char **argv) {
    bool json = false;
    const char *input = nullptr;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (strcmp(argv[i], "--input") == 0 && i + 1 < argc) {
            input = argv[++i];
        } else {
            usage(argv[0]);
        }
    }
    if (i >= argc) usage(argv[0]);
    // As tolp reads its size argument.
    int64_t size_mib = strtoll(argv[i], nullptr, 10);
    if (size_mib <= 0) usage(argv[0]);
    tolp_check_size_bytes(size_mib);
    const int64_t size = size_mib * kMiB;
    std::vector<uint32_t> presets;
    std::vector<const char *> args;
    for (i++; i < argc; i++) {
        uint32_t lev;
        if (!tolp_parse_level(argv[i], &lev)) {
            fprintf(stderr, "%s: level '%s' is not a digit with an optional e\n", argv[0], argv[i]);
            usage(argv[0]);
        }
        presets.push_back(lev);
        args.push_back(argv[i]);
    }
    uint64_t loader = 0;
    int64_t input_length = 0;
    if (input) {
        input_length = tolp_file_length(input);
        loader = tolp_file_decoder_need(input);
        if (loader == 0) {
            fprintf(stderr, "%s: the decoder's need of %s cannot be read from its first block header\n",
                    argv[0], input);
            return 1;
        }
    }
    const int64_t threads = omp_get_max_threads();
    tolp_run_need_t need =
        tolp_run_need(size, presets.data(), static_cast<int>(presets.size()), threads, loader, input_length);
    const tolp_u128 held = need.total - need.peak_extra;

    if (!json) {
        printf("files %s\n", text(need.files).c_str());
        printf("overhead %" PRIu64 "\n", static_cast<uint64_t>(need.overhead));
        printf("digest_copy %s\n", text(need.digest_copy).c_str());
        printf("loader_decoder %" PRIu64 "\n", static_cast<uint64_t>(need.loader_decoder));
        for (uint32_t p : presets) {
            tolp_level_need_t n;
            if (!tolp_level_need(p, size, threads, &n)) continue;
            printf("level %s chunk %" PRId64 " threads %" PRId64 " busy %" PRId64 " encoder %" PRIu64 " decoder %" PRIu64 " compression %s "
                   "stream_bound %" PRId64 " need %s\n",
                   name(p).c_str(), n.chunk_size, n.threads, n.busy, static_cast<uint64_t>(n.encoder),
                   static_cast<uint64_t>(n.decoder), text(n.compression).c_str(), n.stream_bound,
                   text(held + n.compression + n.decoder).c_str());
        }
        printf("peak_level %s\n", need.level < 0 ? "-" : name(presets[static_cast<size_t>(need.level)]).c_str());
        printf("total %s\n", text(need.total).c_str());
        return 0;
    }

    // Every figure as a plain JSON integer: the total is the largest.
    if (need.total > INT64_MAX) {
        fprintf(stderr, "Error: input size %" PRId64 " MiB is too large: its memory need does not fit in 64 bits\n",
                size_mib);
        return 1;
    }
    std::string out = "{\"size_mib\": " + std::to_string(size_mib) + ", \"size_bytes\": " + std::to_string(size) +
                      ", \"threads\": " + std::to_string(threads) + ", \"levels\": [";
    for (size_t k = 0; k < presets.size(); k++) {
        tolp_level_need_t n;
        tolp_level_need(presets[k], size, threads, &n);
        if (k) out += ", ";
        out += "{\"arg\": " + tolp_json_string(args[k]) + ", \"level\": " + tolp_json_string(name(presets[k]).c_str()) +
               ", \"preset\": " + std::to_string(presets[k]) + ", \"chunk\": " + std::to_string(n.chunk_size) +
               ", \"chunks\": " + std::to_string(n.chunks) + ", \"threads\": " + std::to_string(n.threads) +
               ", \"busy\": " + std::to_string(n.busy) + ", \"need\": " + text(held + n.compression + n.decoder) +
               ", \"encoder\": " + std::to_string(n.encoder) + ", \"decoder\": " + std::to_string(n.decoder) +
               ", \"compression\": " + text(n.compression) + ", \"stream_bound\": " +
               std::to_string(n.stream_bound) + ", \"output_bound\": " + std::to_string(n.output_bound) + "}";
    }
    const int64_t file0 = tolp_run_capacity(size) + TOLP_MEM_EXTRA;
    out += "], \"total\": " + text(need.total) + ", \"loader_decoder\": " + std::to_string(need.loader_decoder) +
           ", \"peak_level\": " +
           (need.level < 0 ? std::string("null") : tolp_json_string(name(presets[static_cast<size_t>(need.level)]).c_str())) +
           ", \"parts\": {\"file0\": " + std::to_string(file0) +
           ", \"file1\": " + std::to_string(need.file1_capacity + TOLP_MEM_EXTRA) +
           ", \"file2\": " + std::to_string(TOLP_MEM_EXTRA) + ", \"overhead\": " + std::to_string(need.overhead) +
           ", \"digest_copy\": " + text(need.digest_copy) + ", \"peak\": " + text(need.peak_extra) + "}}\n";
    fputs(out.c_str(), stdout);
    return 0;
}
