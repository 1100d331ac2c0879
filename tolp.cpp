// tolp: a benchmark driver for xz compression. Loads an .xz input into
// memory, verifies it, and runs a compress / decompress / verify cycle per
// compression level named on the command line.
#include <omp.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tolp_mem_io.h"
#include "tolp_mem_run.h"
#include "tolp_stack.h"
#include "tolp_times.h"

namespace {

constexpr int kShaBits = 512;
constexpr int64_t kMiB = 1048576;
constexpr unsigned int kExtreme = 0x80000000u; // liblzma's extreme preset flag

[[noreturn]] void usage(const char *prog) {
    printf("Usage: %s <input filename> <input size> <input raw SHA-%d> <compressed minimum> "
           "<compressed maximum> <compression level, ...>\n",
           prog, kShaBits);
    exit(1);
}

// Refuses a size whose run this process cannot hold, before anything is
// allocated: otherwise touching the buffers, or a level's compression,
// would get the process killed instead of ending it with a clear line.
// Returns file 1's capacity.
int64_t check_run_fits(int64_t input_size, const char *input_name, int argc, char **argv) {
    tolp_check_size_bytes(input_size);
    // The check is the driver's own work, no part of set-up's time.
    tolp_times_pause();
    int64_t capacity = tolp_check_run_fits(input_size, input_name, argc, argv, 6);
    tolp_times_resume();
    return capacity;
}

} // namespace

// Ends the run when the digest after a decompression differs from the
// reference: a round trip that lost data is a failed run.
void check_round_trip(unsigned char *input_sha, unsigned char *check_sha) {
    if (compare_sum(input_sha, check_sha, kShaBits) == 0) return;
    printf("Computed SHA-%d sum for decompression step did not match expected\n", kShaBits);
    printf("  Generated: ");
    print_sum(stdout, check_sha, kShaBits);
    printf("\n   Expected: ");
    print_sum(stdout, input_sha, kShaBits);
    printf("\n");
    exit(1);
}

int main(int argc, char **argv) {
    unsigned char *check_sha = static_cast<unsigned char *>(malloc(kShaBits / 8));
    if (!check_sha) {
        printf("main: Error mallocing memory for SHA-%d sum!\n", kShaBits);
        exit(1);
    }
    // The digests, like the run's table, live until the process ends.
    tolp_mem_keep(check_sha);
    int nargs = argc - 1;
    char *input_name = nullptr;
    int64_t input_size = 0;
    unsigned char *sha = nullptr;
    int64_t compressed_min = -1;
    int64_t compressed_max = -1;

    if (nargs >= 1) input_name = argv[1];
    // strtoll: the arguments are 64-bit figures also where long has 32 bits.
    if (nargs >= 2) input_size = strtoll(argv[2], nullptr, 10);
    if (nargs >= 3) {
        size_t len = strlen(argv[3]);
        if (len * 4 != kShaBits) {
            fprintf(stderr, "Error: Supplied original hash value is not the correct length to be SHA-%d\n",
                    kShaBits);
            exit(1);
        }
        sha = sum_str_to_hex(argv[3], static_cast<int>(len * 4));
        tolp_mem_keep(sha);
    }
    if (nargs >= 4) compressed_min = strtoll(argv[4], nullptr, 10);
    if (nargs >= 5) compressed_max = strtoll(argv[5], nullptr, 10);
    if (compressed_max < 0) compressed_max = compressed_min;

    if (!input_name || input_size <= 0 || !sha || compressed_min == 0 || compressed_max == 0 ||
        nargs < 5)
        usage(argv[0]);

    printf("TOLP XZ driver: input=%s insize=%" PRId64 "\n", input_name, input_size);
    tolp_times_start(argc, argv, input_name);
    if (!tolp_stacks_prepare()) exit(1);
    int64_t file1_capacity = check_run_fits(input_size, input_name, argc, argv);
    int64_t size_bytes = input_size * kMiB;

    tolp_fd = tolp_mem_alloc_fds(MAX_TOLP_FD);
    if (!tolp_fd) {
        fprintf(stderr, "Error allocating in-memory file descriptors\n");
        exit(1);
    }
    tolp_fd[0].limit = tolp_run_capacity(size_bytes);
    tolp_fd[1].limit = file1_capacity;
    tolp_mem_init(tolp_fd, MAX_TOLP_FD, 1);
    debug_time();

    // Loading, once.
    tolp_times_input(input_name);
    printf("Loading Input Data\n");
    unsigned char *input_sha =
        tolp_mem_load(tolp_fd, MAX_TOLP_FD, 0, input_name, size_bytes, 1, sha, kShaBits);
    tolp_mem_keep(input_sha);
    printf("Input data %" PRId64 " bytes in length\n", tolp_fd[0].len);
    tolp_fd[2].open = 1;
    tolp_fd[1].open = 1;
    tolp_fd[0].open = 1;
    tolp_initbufs();

    // One cycle per level argument, in command-line order.
    for (int i = 6; i < argc; i++) {
        const char *arg = argv[i];
        uint32_t lev;
        if (!tolp_parse_level(arg, &lev)) {
            printf("Error: compression level '%s' is not valid\n", arg);
            usage(argv[0]);
        }
        int level = static_cast<int>(lev & ~kExtreme);
        unsigned int extreme = lev & kExtreme;
        if (tolp_times_wanted()) {
            tolp_level_need_t n;
            tolp_level_need(lev, size_bytes, omp_get_max_threads(), &n);
            char name[16];
            tolp_times_level(tolp_level_name(lev, name), n.threads, n.chunks);
        }

        // Another process may have taken memory since start-up.
        tolp_times_pause();
        tolp_check_level_fits(input_size, lev);
        tolp_times_resume();
        debug_time();
        printf("Compressing Input Data, level %d%s\n", level, extreme ? " (extreme)" : "");
        tolp_compress(0, 1, lev);
        debug_time();

        int64_t len = tolp_fd[1].len;
        fprintf(stderr, "Compressed data %" PRId64 " bytes in length\n", len);
        if (compressed_min > 0) {
            bool inside = compressed_min <= len && len <= compressed_max;
            bool exact = compressed_min == compressed_max;
            if (inside && exact)
                printf("Compressed data length is %" PRId64 " bytes in length\n", compressed_min);
            else if (inside)
                printf("Compressed data is between %" PRId64 " and %" PRId64 " bytes in length\n", compressed_min,
                       compressed_max);
            else if (exact)
                printf("Compressed data length of %" PRId64 " does not match expected length of %" PRId64 " bytes\n",
                       len, compressed_min);
            else
                printf("Compressed data length of %" PRId64 " is outside the allowable range of %" PRId64 " to %" PRId64 " "
                       "bytes\n",
                       len, compressed_min, compressed_max);
        }
        printf("Finished compressing data\n");

        tolp_mem_reset(tolp_fd, MAX_TOLP_FD, 0);
        tolp_mem_rewind(tolp_fd, MAX_TOLP_FD, 1);
        debug_time();
        printf("Uncompressing previously compressed data\n");
        bool decoded = tolp_uncompress(1, 0);
        debug_time();
        printf("Uncompressed data %" PRId64 " bytes in length\n", tolp_fd[0].len);

        tolp_mem_sum(&tolp_fd[0], check_sha, kShaBits);
        check_round_trip(input_sha, check_sha);
        debug_time();
        printf("Uncompressed data compared correctly\n");
        // A stream end the decoder refused fails the level even when the
        // data came back whole: its line and the digest's are out, and no
        // OK line may follow.
        if (!decoded) exit(1);
        tolp_mem_reset(tolp_fd, MAX_TOLP_FD, 1);
        tolp_mem_rewind(tolp_fd, MAX_TOLP_FD, 0);
        printf("Tested %" PRId64 " MiB buffer: OK!\n", input_size);
        tolp_flush_stdout();
    }
    // A run whose report was lost has not passed.
    tolp_flush_stdout();
    tolp_times_end();
    return 0;
}
