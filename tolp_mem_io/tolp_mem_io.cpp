// In-memory files: the table of records, their growth, and byte transfer.
#include "tolp_mem_io.h"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tolp_huge.h"
#include "tolp_times.h"

tolp_fd_t *tolp_fd = nullptr;
int dbglvl = 3;

namespace {

__attribute__((format(printf, 1, 2), noreturn)) void die(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

bool out_of_range(unsigned int fd_limit, int fd) {
    return fd < 0 || static_cast<unsigned int>(fd) >= fd_limit;
}

// Grows record fd by doubling until it holds `end` bytes. Returns false,
// without touching the record, when the doubling would overflow the
// capacity before it gets there: such a write is refused like one whose end
// overflows. A capacity of 0 cannot double at all: fd_grow ends the process.
bool make_room(tolp_fd_t *fds, int fd, int64_t end, const char *funcname) {
    int64_t limit = fds[fd].limit;
    while (limit > 0 && limit < end) {
        if (limit > INT64_MAX / 2) return false;
        limit *= 2;
    }
    while (end > fds[fd].limit) fd_grow(fds, fd, funcname);
    return true;
}

// Zeroes the gap that a write past the end of data leaves, so that the file
// never exposes bytes nobody wrote (as a hole in a POSIX file reads as zeros).
void fill_gap(tolp_fd_t &f) {
    if (f.pos > f.len) memset(f.buf + f.len, 0, static_cast<size_t>(f.pos - f.len));
}

// Writes a zero byte every 1024 bytes below limit, so that every page is
// resident before any data arrives. The page faults are nearly all of the
// cost, and faults on different pages proceed in parallel: a large buffer is
// touched by a thread team from 32 MiB on, a huge page's worth per
// iteration, so that no two threads fault on one huge page.
void touch(unsigned char *buf, int64_t limit) {
    const auto piece = static_cast<int64_t>(tolp_huge_page()); // a multiple of the stride
    const int64_t pieces = (limit + piece - 1) / piece;
#pragma omp parallel for schedule(static) if (limit >= 32 * 1048576)
    for (int64_t k = 0; k < pieces; k++) {
        const int64_t end = limit < (k + 1) * piece ? limit : (k + 1) * piece;
        for (int64_t off = k * piece; off < end; off += 1024) buf[off] = 0;
    }
}

// Copies size bytes at pos and moves pos and len past them; room is made.
void store(tolp_fd_t &f, const unsigned char *buf, int64_t size) {
    fill_gap(f);
    if (size > 0) memcpy(f.buf + f.pos, buf, static_cast<size_t>(size));
    f.pos += size;
    if (f.pos > f.len) f.len = f.pos;
}

// The descriptor named by the decimal text, or -1 when it names none. The
// value is range-tested before it is narrowed to int, so that a huge number
// cannot wrap onto a valid descriptor.
int name_to_fd(unsigned int fd_limit, const char *filename) {
    long n = strtol(filename, nullptr, 10);
    if (n < 0 || static_cast<unsigned long>(n) >= fd_limit) return -1;
    return static_cast<int>(n);
}

} // namespace

void tolp_trace(int threshold, const char *fmt, ...) {
    if (dbglvl <= threshold) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    tolp_flush_stdout();
}

void tolp_flush_stdout(void) {
    bool flush_failed = fflush(stdout) != 0;
    int err = errno;
    char text[128];
    if (flush_failed || ferror(stdout)) {
        // An earlier write may have failed with the buffer since emptied;
        // then errno no longer tells why.
        if (flush_failed)
            fprintf(stderr, "tolp: write error on standard output: %s\n",
                    tolp_strerror(err, text, sizeof text));
        else
            fprintf(stderr, "tolp: write error on standard output\n");
        exit(1);
    }
    if (ferror(stderr)) exit(1);
}

const char *tolp_strerror_result(int rc, char *buf, size_t len, int errnum) {
    // An unknown number or a short buffer: some libraries still write a
    // text, others leave buf as it was.
    if (rc != 0 && buf[0] == '\0') snprintf(buf, len, "Unknown error %d", errnum);
    return buf;
}

const char *tolp_strerror(int errnum, char *buf, size_t len) {
    buf[0] = '\0';
    return tolp_strerror_result(strerror_r(errnum, buf, len), buf, len, errnum);
}

// LeakSanitizer's call where its runtime is linked in (ASan, LSan); null
// otherwise.
extern "C" void __lsan_ignore_object(const void *p) __attribute__((weak));

void tolp_mem_keep(void *p) {
    if (p && __lsan_ignore_object) __lsan_ignore_object(p);
}

// ---- Table and records -------------------------------------------------

tolp_fd_t *tolp_mem_alloc_fds(unsigned int fd_limit) {
    tolp_trace(3, "tolp_mem_alloc_fds(%s)\n", fd_limit == MAX_TOLP_FD ? "MAX_TOLP_FD" : "<variable>");
    unsigned int count = fd_limit + 1u;
    tolp_fd_t *fds = count ? static_cast<tolp_fd_t *>(calloc(count, sizeof(tolp_fd_t))) : nullptr;
    if (!fds) {
        fprintf(stderr, "Error mallocing space for list of tolp_fd_t structs\n");
        return nullptr;
    }
    tolp_trace(4, "tolp_mem_alloc_fds(%u) => %p\n", fd_limit, static_cast<void *>(fds));
    return fds;
}

int tolp_mem_init(tolp_fd_t *fds, unsigned int fd_limit, unsigned int touch_all) {
    tolp_trace(4, "tolp_mem_init(fds=0x%p, fd_limit=%u, touch_all=%d)\n",
          fds == tolp_fd ? nullptr : static_cast<void *>(fds), fd_limit, touch_all);
    for (unsigned int i = 0; i < fd_limit; i++) {
        tolp_fd_t &f = fds[i];
        int64_t limit = f.limit;
        f = tolp_fd_t{};
        f.limit = limit;
        // Wrapping add: a capacity so large that the allocation size overflows
        // is reported as the overflow it is.
        auto alloc = static_cast<int64_t>(static_cast<uint64_t>(limit) + TOLP_MEM_EXTRA);
        if (limit < 0 || alloc < 0)
            die("tolp_mem_init: Overflow in requested size (%" PRId64 ") for fd %d\n", alloc, i);
        // A buffer touched whole may have huge pages; one that fills as it
        // is written keeps small pages, which hold only what is written. A
        // size beyond size_t (32-bit systems) cannot be had at all.
        void *b = nullptr;
        if (static_cast<uint64_t>(alloc) <= SIZE_MAX)
            b = touch_all ? tolp_huge_alloc(static_cast<size_t>(alloc))
                          : tolp_plain_alloc(static_cast<size_t>(alloc));
        f.buf = static_cast<unsigned char *>(b);
        if (!f.buf)
            die("tolp_mem_init: Error mallocing %" PRId64 " bytes for fd %d@%p!\n", alloc, i,
                static_cast<void *>(fds));
        tolp_trace(4, " fd[%d] limit is %" PRId64 " bytes (%" PRId64 " bytes allocated)\n", i, limit, alloc);
        if (touch_all) touch(f.buf, limit);
    }
    return 0;
}

void tolp_mem_free_fds(tolp_fd_t *fds, unsigned int fd_limit) {
    tolp_trace(3, "tolp_mem_free_fds(%s)\n", fds == tolp_fd ? "tolp_fd" : "<variable>");
    tolp_trace(4, "  +-> fds=%p fd_limit=%u\n", static_cast<void *>(fds), fd_limit);
    if (fds) {
        for (unsigned int i = 0; i < fd_limit; i++) {
            tolp_huge_free(fds[i].buf);
            fds[i].buf = nullptr;
        }
    }
    free(fds);
}

int tolp_mem_resize(tolp_fd_t *fds, int fd, int64_t limit) {
    tolp_fd_t &f = fds[fd];
    // A size beyond size_t would wrap to a small one where size_t has 32
    // bits; a resize to 0 bytes would free the buffer.
    void *grown = limit > 0 && static_cast<uint64_t>(limit) <= SIZE_MAX
                      ? tolp_huge_realloc(f.buf, static_cast<size_t>(limit))
                      : nullptr;
    if (!grown) {
        errno = ENOMEM;
        return -1;
    }
    f.buf = static_cast<unsigned char *>(grown);
    f.limit = limit;
    return 0;
}

void fd_grow(tolp_fd_t *fds, int fd, const char *funcname) {
    tolp_fd_t &f = fds[fd];
    // A capacity of 0 stays 0 when doubled, and one beyond half the range
    // overflows: neither can grow.
    bool can_double = f.limit > 0 && f.limit <= INT64_MAX / 2;
    fd_grow_to(fds, fd, can_double ? f.limit * 2 : 0, funcname);
}

void fd_grow_to(tolp_fd_t *fds, int fd, int64_t limit, const char *funcname) {
    tolp_fd_t &f = fds[fd];
    if (limit <= f.limit || tolp_mem_resize(fds, fd, limit) != 0) {
        char text[128];
        die("%s: Error growing buffer for fd %d@%p: %s\n", funcname, fd, static_cast<void *>(fds),
            tolp_strerror(ENOMEM, text, sizeof text));
    }
    tolp_trace(5, "  grew buffer for fd%d@0x%p to %" PRId64 "\n", fd, static_cast<void *>(fds), f.limit);
}

int tolp_mem_reset(tolp_fd_t *fds, unsigned int fd_limit, int fd) {
    tolp_trace(4, "tolp_mem_reset(%p, %u, %d) called\n", static_cast<void *>(fds), fd_limit, fd);
    tolp_fd_t &f = fds[fd];
    if (f.len > 0) memset(f.buf, 0, static_cast<size_t>(f.len));
    f.len = 0;
    f.pos = 0;
    tolp_trace(5, "tolp_mem_reset: new pos for fd %d@%p is %" PRId64 "\n", fd, static_cast<void *>(fds), f.pos);
    return 0;
}

int tolp_mem_rewind(tolp_fd_t *fds, unsigned int fd_limit, int fd) {
    tolp_trace(4, "tolp_rewind(%p, %u, %d) called\n", static_cast<void *>(fds), fd_limit, fd);
    tolp_mem_lseek(fds, fd_limit, fd, 0, SEEK_SET);
    return 0;
}

int64_t tolp_mem_get_length(tolp_fd_t *fds, unsigned int fd_limit, int fd) {
    if (fds[fd].open != 1) {
        fprintf(stderr, "tolp_get_length(%p, %u, %d): file not open!\n", static_cast<void *>(fds),
                fd_limit, fd);
        return -1;
    }
    tolp_trace(4, "tolp_mem_get_length(%p, %u, %d) => %" PRId64 "\n", static_cast<void *>(fds), fd_limit, fd,
          fds[fd].len);
    return fds[fd].len;
}

int tolp_mem_feof(tolp_fd_t *fds, unsigned int fd_limit, int fd) {
    if (out_of_range(fd_limit, fd))
        die("tolp_feof: fd=%d@%p out of range: < 0 || > fd_limit %u!\n", fd,
            static_cast<void *>(fds), fd_limit);
    const tolp_fd_t &f = fds[fd];
    int eof = f.pos >= f.len ? 1 : 0;
    tolp_trace(4, "tolp_mem_feof(fds=0x%p, fd_limit=%u, fd=%d) = %d (len = %" PRId64 "; pos = %" PRId64 "; limit = %" PRId64 ")\n",
          static_cast<void *>(fds), fd_limit, fd, eof, f.len, f.pos, f.limit);
    return eof;
}

int tolp_mem_close(tolp_fd_t *fds, unsigned int fd_limit, int fd) {
    if (out_of_range(fd_limit, fd))
        die("tolp_mem_close: fd=%d@%p out of range: < 0 || > fd_limit %u!\n", fd,
            static_cast<void *>(fds), fd_limit);
    if (fds[fd].open != 1) {
        fprintf(stderr, "tolp_mem_close(%p, %u, %d) => EBADF\n", static_cast<void *>(fds), fd_limit,
                fd);
        errno = EBADF;
        return -1;
    }
    fds[fd].open = 0;
    return 0;
}

void dump_fd(tolp_fd_t *fds, unsigned int fd_limit, int fd) {
    if (out_of_range(fd_limit, fd))
        die("dump_fd: in-mem fd %d@%p is out of range: < 0 || >= fd_limit %u\n", fd,
            static_cast<void *>(fds), fd_limit);
    tolp_fd_t &f = fds[fd];
    printf("dump_fd: fd %d@%p (start addr %p) is %s\n", fd, static_cast<void *>(fds),
           static_cast<void *>(&f), f.open ? "open" : "CLOSED");
    printf("\tlimit = %" PRId64 "\n", f.limit);
    printf("\tlen = %" PRId64 "\n", f.len);
    printf("\tpos = %" PRId64 "\n", f.pos);
    printf("\tbuf = %p - %p\n", static_cast<void *>(f.buf),
           f.buf ? static_cast<void *>(f.buf + f.limit) : nullptr);
    tolp_flush_stdout();
}

// ---- Byte transfer -------------------------------------------------------

int tolp_mem_open(tolp_fd_t *fds, unsigned int fd_limit, char *filename, int mode) {
    int fd = name_to_fd(fd_limit, filename);
    if (fd < 0) {
        errno = ENOENT;
        return -1;
    }
    tolp_trace(4, "tolp_mem_open(%p, %u, '%s', 0x%02x) = %d\n", static_cast<void *>(fds), fd_limit,
          filename, mode, fd);
    tolp_fd_t &f = fds[fd];
    f.open = 1;
    if (mode & (O_WRONLY | O_RDWR)) {
        if (mode & O_TRUNC) tolp_mem_reset(fds, fd_limit, fd);
        if (mode & O_APPEND) {
            // Appending keeps the position where it was; it does not move to
            // the end of data.
            tolp_mem_lseek(fds, fd_limit, fd, f.pos, SEEK_SET);
            return fd;
        }
    }
    tolp_mem_rewind(fds, fd_limit, fd);
    return fd;
}

int tolp_mem_fopen(tolp_fd_t *fds, unsigned int fd_limit, const char *filename, const char *mode) {
    int fd = name_to_fd(fd_limit, filename);
    if (fd < 0) {
        errno = ENOENT;
        return -1;
    }
    tolp_trace(4, "tolp_mem_fopen(%p, %u, '%s', '%s') = %d\n", static_cast<void *>(fds), fd_limit,
          filename, mode, fd);
    tolp_fd_t &f = fds[fd];
    f.open = 1;
    if (mode[0] == 'w' && mode[1] == '+')
        tolp_mem_lseek(fds, fd_limit, fd, f.pos, SEEK_SET);
    else if (mode[0] == 'w')
        tolp_mem_reset(fds, fd_limit, fd);
    else if (mode[0] == 'r')
        tolp_mem_rewind(fds, fd_limit, fd);
    return fd;
}

int64_t tolp_mem_read(tolp_fd_t *fds, unsigned int fd_limit, int fd, unsigned char *buf,
                      int64_t size) {
    tolp_trace(5, "tolp_mem_read: %d@%p, %p, %" PRId64 " = ", fd, static_cast<void *>(fds),
          static_cast<void *>(buf), size);
    if (out_of_range(fd_limit, fd))
        die("tolp_mem_read: fd=%d@%p out of range: < 0 || > fd_limit %u!\n", fd,
            static_cast<void *>(fds), fd_limit);
    tolp_fd_t &f = fds[fd];
    if (f.open != 1) {
        fprintf(stderr, "tolp_mem_read(%p, %u, %d, %p, %" PRId64 ") => EBADF\n", static_cast<void *>(fds),
                fd_limit, fd, static_cast<void *>(buf), size);
        errno = EBADF;
        return -1;
    }
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    if (f.pos >= f.len) {
        tolp_trace(4, "pos (%" PRId64 ") => len (%" PRId64 "); returning EOF (0)\n", f.pos, f.len);
        return 0;
    }
    int64_t n = size < f.len - f.pos ? size : f.len - f.pos;
    if (n > 0) memcpy(buf, f.buf + f.pos, static_cast<size_t>(n));
    f.pos += n;
    tolp_trace(5, "%" PRId64 "\n", n);
    tolp_trace(5, "tolp_mem_read: new pos for fd %d@%p is %" PRId64 "\n", fd, static_cast<void *>(fds), f.pos);
    return n;
}

int64_t tolp_mem_fread(tolp_fd_t *fds, unsigned int fd_limit, unsigned char *buf, int64_t size,
                       int num, int fd) {
    tolp_trace(5, "tolp_mem_fread(%p, %u, %p, (%" PRId64 " x %d) fd %d) =", static_cast<void *>(fds), fd_limit,
          static_cast<void *>(buf), size, num, fd);
    if (out_of_range(fd_limit, fd))
        die("tolp_mem_fread: fd=%d@%p out of range: < 0 || > fd_limit %d!\n", fd,
            static_cast<void *>(fds), static_cast<int>(fd_limit));
    tolp_fd_t &f = fds[fd];
    if (f.open != 1) die("tolp_mem_fread: fd=%d@%p is not open\n", fd, static_cast<void *>(fds));
    if (size < 0 || num < 0)
        die("tolp_mem_fread: fd=%d@%p: invalid item size %" PRId64 " or count %d\n", fd,
            static_cast<void *>(fds), size, num);
    if (f.pos >= f.len) {
        tolp_trace(5, "EOF\n");
        return 0;
    }
    int64_t left = f.len - f.pos;
    int64_t want;
    int64_t items = num;
    if (__builtin_mul_overflow(size, static_cast<int64_t>(num), &want) || want >= left)
        items = left / size; // size > 0 here: with size 0 the product is 0 < left
    int64_t bytes = items * size;
    if (bytes > 0) memcpy(buf, f.buf + f.pos, static_cast<size_t>(bytes));
    f.pos += bytes;
    tolp_trace(5, "%" PRId64 "\n", bytes);
    tolp_trace(5, "tolp_mem_fread: new pos for fd %d@%p is %" PRId64 "\n", fd, static_cast<void *>(fds), f.pos);
    return items;
}

int tolp_mem_getc(tolp_fd_t *fds, unsigned int fd_limit, int fd) {
    tolp_trace(6, "tolp_mem_getc(%p, %u, %d) = ", static_cast<void *>(fds), fd_limit, fd);
    if (out_of_range(fd_limit, fd))
        die("tolp_mem_getc: fd=%d@%p out of range: < 0 || > fd_limit %u!\n", fd,
            static_cast<void *>(fds), fd_limit);
    tolp_fd_t &f = fds[fd];
    if (f.open != 1) die("tolp_mem_getc: fd=%d@%p is not open\n", fd, static_cast<void *>(fds));
    if (f.pos >= f.len) {
        tolp_trace(6, "EOF\n");
        return -1;
    }
    int c = f.buf[f.pos];
    f.pos++;
    tolp_trace(6, "%d\n", c);
    tolp_trace(5, "tolp_mem_getc: new pos for fd %d@%p is %" PRId64 "\n", fd, static_cast<void *>(fds), f.pos);
    return c;
}

int tolp_mem_ungetc(tolp_fd_t *fds, unsigned int fd_limit, int ch, int fd) {
    tolp_trace(6, "tolp_mem_ungetc(%p, %u, 0x%02x, %d) = ", static_cast<void *>(fds), fd_limit,
          ch & 0xff, fd);
    if (out_of_range(fd_limit, fd))
        die("tolp_mem_ungetc: fd=%d@%p out of range: < 0 || > fd_limit %u!\n", fd,
            static_cast<void *>(fds), fd_limit);
    tolp_fd_t &f = fds[fd];
    if (f.open != 1) die("tolp_mem_ungetc: fd=%d@%p is not open\n", fd, static_cast<void *>(fds));
    if (f.pos <= 0) die("tolp_mem_ungetc: pos %" PRId64 " <= 0\n", f.pos);
    // Beyond the end of data no byte was read that could be stepped back over
    // (and the buffer may end before pos).
    if (f.pos > f.len || ch != f.buf[f.pos - 1])
        die("tolp_mem_ungetc: can't unget something that wasn't what was in the buffer!\n");
    f.pos--;
    tolp_trace(6, "%d\n", 0);
    tolp_trace(5, "tolp_mem_ungetc: new pos for fd %d@%p is %" PRId64 "\n", fd, static_cast<void *>(fds), f.pos);
    return ch;
}

int64_t tolp_mem_lseek(tolp_fd_t *fds, unsigned int fd_limit, int fd, int64_t offset,
                       int whence) {
    if (out_of_range(fd_limit, fd))
        die("tolp_mem_lseek: fd=%d@%p out of range: < 0 || > fd_limit %u!\n", fd,
            static_cast<void *>(fds), fd_limit);
    tolp_fd_t &f = fds[fd];
    if (f.open != 1) {
        fprintf(stderr, "tolp_mem_lseek(%p, %u, %d, %" PRId64 ", %d) => EBADF\n", static_cast<void *>(fds),
                fd_limit, fd, offset, whence);
        errno = EBADF;
        return -1;
    }
    int64_t old_pos = f.pos;
    tolp_trace(4, "tolp_mem_lseek(%p, %u, fd=%d, offset=%" PRId64 ", whence=0x%x): cur pos (%" PRId64 ") => new pos ",
          static_cast<void *>(fds), fd_limit, fd, offset, whence, old_pos);
    int64_t base;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = f.pos; break;
    case SEEK_END: base = f.len; break;
    default:
        tolp_trace(4, "(%" PRId64 ") (WHENCE WAS BAD): EINVAL\n", f.pos);
        errno = EINVAL;
        return -1;
    }
    // base is never negative, so only a sum beyond the top can overflow; it
    // wraps to a negative position and is refused as one.
    auto new_pos = static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(offset));
    if (new_pos < 0) {
        tolp_trace(4, "(%" PRId64 ") (NEW POS (%" PRId64 ") WAS < 0): EINVAL\n", old_pos, new_pos);
        f.pos = old_pos;
        errno = EINVAL;
        return -1;
    }
    f.pos = new_pos;
    tolp_trace(4, "(%" PRId64 ")\n", f.pos);
    return f.pos;
}

int64_t tolp_mem_write(tolp_fd_t *fds, unsigned int fd_limit, int fd, const unsigned char *buf,
                       int64_t size) {
    tolp_trace(5, "tolp_mem_write(fds=0x%p, fd_limit=%u, fd=%d, buf=0x%p, size=%" PRId64 ")\n",
          static_cast<void *>(fds), fd_limit, fd, static_cast<const void *>(buf), size);
    if (out_of_range(fd_limit, fd))
        die("tolp_mem_write: fd=%d@%p out of range: < 0 || > fd_limit %u!\n", fd,
            static_cast<void *>(fds), fd_limit);
    tolp_fd_t &f = fds[fd];
    if (f.open != 1) {
        fprintf(stderr, "tolp_mem_write(%p, %u, %d, %p, %" PRId64 ") => EBADF\n", static_cast<void *>(fds),
                fd_limit, fd, static_cast<const void *>(buf), size);
        errno = EBADF;
        return -1;
    }
    int64_t end;
    if (size < 0 || __builtin_add_overflow(f.pos, size, &end) ||
        !make_room(fds, fd, end, "tolp_mem_write")) {
        errno = EINVAL;
        return -1;
    }
    store(f, buf, size);
    tolp_trace(5, "  tolp_mem_write returns %" PRId64 " (len=%" PRId64 " pos=%" PRId64 " limit=%" PRId64 ")\n", size, f.len, f.pos,
          f.limit);
    return size;
}

int64_t tolp_mem_fwrite(tolp_fd_t *fds, unsigned int fd_limit, const unsigned char *buf,
                        int64_t size, int num, int fd) {
    tolp_trace(5, "tolp_mem_fwrite(fds=0x%p, fd_limit=%u, buf=0x%p, size=%" PRId64 ", num=%d, fd=%d)\n",
          static_cast<void *>(fds), fd_limit, static_cast<const void *>(buf), size, num, fd);
    if (out_of_range(fd_limit, fd))
        die("tolp_mem_fwrite: fd=%d@%p out of range: < 0 || > fd_limit %u!\n", fd,
            static_cast<void *>(fds), fd_limit);
    tolp_fd_t &f = fds[fd];
    if (f.open != 1) die("tolp_mem_fwrite: fd=%d@%p is not open\n", fd, static_cast<void *>(fds));
    int64_t bytes, end;
    if (size < 0 || num < 0 || __builtin_mul_overflow(size, static_cast<int64_t>(num), &bytes) ||
        __builtin_add_overflow(f.pos, bytes, &end) || !make_room(fds, fd, end, "tolp_mem_fwrite"))
        die("tolp_mem_fwrite: fd=%d@%p: invalid write of %d x %" PRId64 " bytes at pos %" PRId64 "\n", fd,
            static_cast<void *>(fds), num, size, f.pos);
    store(f, buf, bytes);
    tolp_trace(5, "  tolp_mem_fwrite returns %d (len=%" PRId64 " pos=%" PRId64 " limit=%" PRId64 ")\n", num, f.len, f.pos,
          f.limit);
    return num;
}

int tolp_mem_putc(tolp_fd_t *fds, unsigned int fd_limit, int ch, int fd) {
    tolp_trace(4, "tolp_putc(fds=0x%p, fd_limit=%u, ch=0x%x, fd=%d) = ", static_cast<void *>(fds),
          fd_limit, ch, fd);
    if (out_of_range(fd_limit, fd))
        die("tolp_mem_putc: fd=%d@%p out of range: < 0 || > fd_limit %u!\n", fd,
            static_cast<void *>(fds), fd_limit);
    tolp_fd_t &f = fds[fd];
    if (f.open != 1) die("tolp_mem_putc: fd=%d@%p is not open\n", fd, static_cast<void *>(fds));
    if (f.pos == INT64_MAX || !make_room(fds, fd, f.pos + 1, "tolp_mem_putc"))
        die("tolp_mem_putc: fd=%d@%p: invalid write at pos %" PRId64 "\n", fd, static_cast<void *>(fds),
            f.pos);
    unsigned char byte = static_cast<unsigned char>(ch);
    store(f, &byte, 1);
    tolp_trace(4, "%x\n", ch);
    tolp_trace(5, "tolp_mem_putc: new pos for fd %d@%p is %" PRId64 "\n", fd, static_cast<void *>(fds), f.pos);
    return ch;
}

// ---- Hooks ---------------------------------------------------------------

// The phase record's boundaries; without TOLP_TIMES, nothing.
int debug_time(void) {
    tolp_times_mark();
    return 0;
}

void tolp_initbufs(void) {}

int tolp_empty(int fd) {
    (void)fd;
    return 0;
}
