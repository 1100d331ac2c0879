// Run-level glue: loading the input, file digests, codec wrappers and the
// digest text helpers.
#include "tolp_mem_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "oxz.h"
#include "sha512.h"
#include "tolp_xz.h"

namespace {

// The loader's descriptors must index the table it is given.
void check_load_fd(const char *role, int fd, tolp_fd_t *fds, unsigned int fd_limit) {
    if (fd < 0 || static_cast<unsigned int>(fd) >= fd_limit) {
        fprintf(stderr, "tolp_mem_load: in-mem fd %s %d@%p is out of range: < 0 || >= fd_limit %u\n",
                role, fd, static_cast<void *>(fds), fd_limit);
        exit(1);
    }
}

} // namespace

unsigned char *tolp_mem_load(tolp_fd_t *fds, unsigned int fd_limit, int num, char *filename,
                             int64_t size, int tmpfd, unsigned char *sum, int bits) {
    auto *gen_sum = static_cast<unsigned char *>(malloc(static_cast<size_t>(bits / 8)));
    if (!gen_sum) {
        fprintf(stderr, "tolp_mem_load: couldn't allocate %d chars for SHA-%d sum\n", bits / 8, bits);
        exit(1);
    }
    check_load_fd("tmpfd", tmpfd, fds, fd_limit);
    check_load_fd("num", num, fds, fd_limit);

    int in = open(filename, O_RDONLY);
    if (in < 0) {
        fprintf(stderr, "Can't open file %s: %s\n", filename, strerror(errno));
        exit(1);
    }

    tolp_fd_t &tmp = fds[tmpfd];
    tmp.open = 0;
    tmp.len = 0;
    tmp.pos = 0;
    for (;;) {
        // Room for a whole piece before every read, so that a read never
        // goes past the buffer. With the run's capacity (at least one piece)
        // this grows exactly when the next whole piece would not fit.
        while (tmp.limit - tmp.len < TOLP_READ_PIECE) fd_grow(fds, tmpfd, "tolp_mem_load");
        ssize_t got = read(in, tmp.buf + tmp.len, static_cast<size_t>(TOLP_READ_PIECE));
        if (got < 0) {
            fprintf(stderr, "Error reading from %s: %s\n", filename, strerror(errno));
            exit(1);
        }
        tmp.len += got;
        if (got < TOLP_READ_PIECE) break; // a short read is the end of the file
    }
    close(in);

    tolp_fd_t &target = fds[num];
    target.len = 0;
    target.pos = 0;
    tolp_uncompress(tmpfd, num);
    tolp_trace(1, "Compressed size: %ld; Uncompressed size: %ld\n", tmp.len, target.len);
    tmp.len = 0;
    tmp.pos = 0;

    tolp_mem_sum(&target, gen_sum, bits);
    if (compare_sum(sum, gen_sum, bits) != 0) {
        fprintf(stderr, "Computed SHA-%d sum for decompressed input did not match expected\n", bits);
        fprintf(stderr, "  Generated: ");
        print_sum(stderr, gen_sum, bits);
        fprintf(stderr, "\n   Expected: ");
        print_sum(stderr, sum, bits);
        fprintf(stderr, "\n");
        exit(1);
    }
    tolp_trace(1, "SHA-%d of decompressed data compared successfully!\n", bits);

    if (size < target.len) {
        tolp_trace(1, "Decompressed data too large; truncating to requested size %ld\n", size);
        target.len = size;
    }
    target.pos = 0;
    if (target.len < size) {
        if (target.len == 0) {
            fprintf(stderr, "tolp_mem_load: %s decompresses to no data; cannot fill %ld bytes\n",
                    filename, size);
            exit(1);
        }
        // The repetition must stay inside the target's buffer.
        while (target.limit < size) fd_grow(fds, num, "tolp_mem_load");
    }
    // Repeat by doubling; each pass copies from the front, which never
    // overlaps the end it copies to.
    while (target.len < size) {
        int64_t tmp_len = size - target.len < target.len ? size - target.len : target.len;
        tolp_trace(3, "Duplicating %ld bytes\n", tmp_len);
        memcpy(target.buf + target.len, target.buf, static_cast<size_t>(tmp_len));
        target.len += tmp_len;
    }

    tolp_mem_sum(&target, gen_sum, bits);
    printf("SHA-%d of input file: ", bits);
    print_sum(stdout, gen_sum, bits);
    printf("\n");
    return gen_sum;
}

unsigned char *tolp_mem_sum(tolp_fd_t *fd, unsigned char *sum, int bits) {
    if (bits != 512) {
        fprintf(stderr, "tolp_mem_sum: Only SHA-512 is available\n");
        exit(1);
    }
    if (!sum) return nullptr;
    sha512_state ctx;
    sha_init(&ctx);
    int64_t currpos = 0;
    int64_t chunk = TOLP_DIGEST_PIECE;
    while (currpos < fd->len) {
        if (chunk > fd->len - currpos) chunk = fd->len - currpos;
        sha_process(&ctx, fd->buf + currpos, static_cast<uint32_t>(chunk));
        currpos += chunk;
    }
    sha_done(&ctx, sum);
    return sum;
}

// Both wrappers open the two files for the codec, which moves data only
// through operations that demand open files, and afterwards put the flags
// back as the caller had them.
void tolp_compress(int in, int out, unsigned int lev) {
    int in_open = tolp_fd[in].open;
    int out_open = tolp_fd[out].open;
    tolp_fd[out].open = 1;
    tolp_fd[in].open = 1;
    compressStream(in, out, lev);
    tolp_fd[in].open = in_open;
    tolp_fd[out].open = out_open;
}

void tolp_uncompress(int in, int out) {
    int in_open = tolp_fd[in].open;
    int out_open = tolp_fd[out].open;
    tolp_fd[out].open = 1;
    tolp_fd[in].open = 1;
    uncompressStream(in, out);
    tolp_fd[in].open = in_open;
    tolp_fd[out].open = out_open;
}

void print_sum(FILE *out, unsigned char *sum, int bits) {
    for (int i = 0; i < bits / 8; i++) fprintf(out, "%02x", sum[i]);
}

int compare_sum(unsigned char *ref_sum, unsigned char *generated, int bits) {
    if (!ref_sum || !generated) return -1;
    for (int i = 0; i < bits / 8; i++) {
        if (ref_sum[i] == generated[i]) continue;
        fprintf(stderr, "Hash mismatch at %d: '%02x' (expected) != '%02x' (generated)\n", i,
                ref_sum[i], generated[i]);
        return ref_sum[i] > generated[i] ? 1 : -1;
    }
    return 0;
}

unsigned char *sum_str_to_hex(char *sum, int bits) {
    auto *hex = static_cast<unsigned char *>(malloc(static_cast<size_t>(bits / 8)));
    if (!hex) {
        fprintf(stderr, "sum_str_to_hex: couldn't allocate %d chars for hash\n", bits / 8);
        exit(1);
    }
    for (int i = 0; i < bits / 8; i++) {
        unsigned hi = hex_char_to_num(sum[2 * i]);
        unsigned lo = hex_char_to_num(sum[2 * i + 1]);
        hex[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return hex;
}

unsigned char hex_char_to_num(char digit) {
    // Signed comparison on purpose: bytes 0x80..0xFF are below '9' too.
    if (static_cast<signed char>(digit) <= '9') return static_cast<unsigned char>(digit - 48);
    return static_cast<unsigned char>(tolower(static_cast<unsigned char>(digit)) - 87);
}
