// In-memory files: tables of growable byte buffers addressed by integer
// descriptors, with POSIX-like and stdio-like operations.
//
// Every operation takes the table and its size first. A descriptor is an
// index into the table; where an operation tests it, a negative value or one
// not below fd_limit ends the process with status 1 after one line on
// standard error. Other fatal conditions do the same. Recoverable conditions
// return -1 with errno set, as stated per operation.
//
// Traces go to standard output when dbglvl is above their threshold, each
// followed by a flush. No operation takes a lock: calls on different records
// may run on different threads; calls on one record must not overlap.
#ifndef TOLP_MEM_IO_H
#define TOLP_MEM_IO_H

#include <cstddef>
#include <cstdint>

// One in-memory file. All fields are public; several callers set them.
struct tolp_fd_t {
    int64_t limit;      // capacity: bytes held without growing the buffer
    int64_t len;        // valid data bytes, positions 0 .. len-1
    int64_t pos;        // position of the next read or write
    int open;           // 1 open, 0 closed
    unsigned char *buf; // buffer of at least limit bytes (tolp_huge.h); null before init
};

// Bytes tolp_mem_init allocates beyond each record's limit.
constexpr int64_t TOLP_MEM_EXTRA = 1048576;

// Size of the run's table.
#define MAX_TOLP_FD 3

// The run's table of three files: 0 uncompressed data, 1 compressed data
// (and the loader's temporary file), 2 spare. Null until the driver sets it.
extern tolp_fd_t *tolp_fd;

// Trace level: a trace with threshold N prints when dbglvl > N. Initially 3.
extern int dbglvl;

// Prints a trace on standard output when dbglvl > threshold, then flushes it
// (tolp_flush_stdout) so that traces and a crash stay in order.
void tolp_trace(int threshold, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Flushes standard output. A run whose output was lost must not pass: when
// standard output cannot be written, ends the process with status 1 after
// "tolp: write error on standard output: <system error>" on standard
// error; when standard error could not be written, with status 1 silently.
void tolp_flush_stdout(void);

// The system's text for errnum, the same as strerror's, in buf (len bytes)
// or in a constant string; safe on any thread. Uses strerror_r, whichever of
// its two forms the C library declares.
const char *tolp_strerror(int errnum, char *buf, size_t len);

// strerror_r's result, told apart by its type: the GNU form returns the text
// (in buf or not); the XSI form (POSIX: musl, the BSDs, macOS) returns 0
// with the text in buf, or an error number.
inline const char *tolp_strerror_result(const char *text, char *, size_t, int) { return text; }
const char *tolp_strerror_result(int rc, char *buf, size_t len, int errnum);

// Marks a heap block that lives until the process ends and is never freed
// (the driver's digests), so that a leak checker does not report it; null is
// accepted. No effect without LeakSanitizer.
void tolp_mem_keep(void *p);

// ---- Table and records -------------------------------------------------

// A new table of fd_limit + 1 zeroed records (the extra one stays zeroed).
// Returns null after a line on standard error when memory cannot be had.
tolp_fd_t *tolp_mem_alloc_fds(unsigned int fd_limit);

// Gives each of the fd_limit records a buffer of limit + 1 MiB (limit is set
// by the caller beforehand); records end up empty and closed. With touch_all
// non-zero, writes a zero byte every 1024 bytes below limit, and a large
// buffer comes from tolp_huge_alloc (huge pages where the kernel has them);
// otherwise from tolp_plain_alloc. Returns 0; a negative limit or a failed
// allocation ends the process with status 1.
int tolp_mem_init(tolp_fd_t *fds, unsigned int fd_limit, unsigned int touch_all);

// Frees every record's buffer and the table. A null table is accepted.
void tolp_mem_free_fds(tolp_fd_t *fds, unsigned int fd_limit);

// Resizes the record's buffer to exactly limit bytes and sets its limit,
// keeping the bytes both sizes hold (tolp_huge_realloc: a large buffer keeps
// its huge-page advice): the one way a file's buffer changes size. Returns
// 0, or -1 with errno ENOMEM and the record untouched when limit is not
// positive, does not fit in the address space (size_t), or cannot be had.
// No range or open test.
int tolp_mem_resize(tolp_fd_t *fds, int fd, int64_t limit);

// Doubles the record's limit and resizes its buffer to exactly that size
// (tolp_mem_resize). A failed resize (or a limit that cannot double) ends
// the process with status 1, naming funcname. No range or open test.
void fd_grow(tolp_fd_t *fds, int fd, const char *funcname);

// The same to a capacity of `limit` bytes, which must be above the record's
// limit (one that is not ends the process the same way).
void fd_grow_to(tolp_fd_t *fds, int fd, int64_t limit, const char *funcname);

// Empties a file: zeroes its len bytes, sets len and pos to 0. Returns 0.
// No range or open test.
int tolp_mem_reset(tolp_fd_t *fds, unsigned int fd_limit, int fd);

// Seeks an open file to position 0. Returns 0, also when the file is not
// open (then a line on standard error, errno = EBADF, pos unchanged).
// Out of range: fatal.
int tolp_mem_rewind(tolp_fd_t *fds, unsigned int fd_limit, int fd);

// len of an open file; -1 after a line on standard error when not open
// (errno untouched). No range test.
int64_t tolp_mem_get_length(tolp_fd_t *fds, unsigned int fd_limit, int fd);

// 1 when pos >= len, else 0; closed files answer too. Out of range: fatal.
int tolp_mem_feof(tolp_fd_t *fds, unsigned int fd_limit, int fd);

// Clears open; data, len and pos stay. -1 with errno = EBADF (and a line on
// standard error) when not open. Out of range: fatal.
int tolp_mem_close(tolp_fd_t *fds, unsigned int fd_limit, int fd);

// Prints one record on standard output, whatever dbglvl. Out of range: fatal.
void dump_fd(tolp_fd_t *fds, unsigned int fd_limit, int fd);

// ---- Byte transfer -------------------------------------------------------
// Negative sizes, counts or item sizes, and writes whose end would overflow
// a signed 64-bit position, are refused without touching memory: -1 with
// errno = EINVAL where the operation has a failure result, otherwise the
// operation's fatal path.

// Opens the file named by the decimal text of its descriptor. mode: open(2)
// flags; O_WRONLY/O_RDWR with O_TRUNC empties it, with O_APPEND keeps the
// position, otherwise the position goes to 0. Returns the descriptor, or -1
// with errno = ENOENT (silently) when the name is no valid descriptor.
int tolp_mem_open(tolp_fd_t *fds, unsigned int fd_limit, char *filename, int mode);

// As tolp_mem_open with a stdio mode: "w+" keeps data and position, "w"
// empties, "r" rewinds, anything else only opens. Returns the descriptor.
int tolp_mem_fopen(tolp_fd_t *fds, unsigned int fd_limit, const char *filename,
                   const char *mode);

// Copies up to size bytes from pos into buf. Returns the count, 0 at end of
// data, -1 with errno = EBADF when not open. Out of range: fatal.
int64_t tolp_mem_read(tolp_fd_t *fds, unsigned int fd_limit, int fd, unsigned char *buf,
                      int64_t size);

// Copies whole items of size bytes, at most num, from pos into buf. Returns
// the item count (0 at end of data); a trailing part item is left unread.
// Out of range or not open: fatal.
int64_t tolp_mem_fread(tolp_fd_t *fds, unsigned int fd_limit, unsigned char *buf,
                       int64_t size, int num, int fd);

// The byte at pos (0..255), or -1 at end of data. Out of range or not open:
// fatal.
int tolp_mem_getc(tolp_fd_t *fds, unsigned int fd_limit, int fd);

// Steps back over the byte just read, which must equal ch. Returns ch.
// Out of range, not open, pos <= 0 or another byte: fatal.
int tolp_mem_ungetc(tolp_fd_t *fds, unsigned int fd_limit, int ch, int fd);

// whence 0/1/2 from start, current position, len. Returns the new position;
// -1 with errno = EBADF when not open, EINVAL for a bad whence or a negative
// result (pos unchanged). Out of range: fatal.
int64_t tolp_mem_lseek(tolp_fd_t *fds, unsigned int fd_limit, int fd, int64_t offset,
                       int whence);

// Writes size bytes at pos, growing the buffer by doubling as needed.
// Returns size; -1 with errno = EBADF when not open. Out of range or failed
// growth: fatal.
int64_t tolp_mem_write(tolp_fd_t *fds, unsigned int fd_limit, int fd,
                       const unsigned char *buf, int64_t size);

// Writes num items of size bytes at pos, growing as needed. Returns num.
// Out of range, not open or failed growth: fatal.
int64_t tolp_mem_fwrite(tolp_fd_t *fds, unsigned int fd_limit, const unsigned char *buf,
                        int64_t size, int num, int fd);

// Stores the low 8 bits of ch at pos, growing as needed. Returns ch as
// passed. Out of range, not open or failed growth: fatal.
int tolp_mem_putc(tolp_fd_t *fds, unsigned int fd_limit, int ch, int fd);

// ---- Hooks, called at fixed points of the run ------------------------------

int debug_time(void);       // a phase boundary of the record (tolp_times.h); returns 0
void tolp_initbufs(void);   // does nothing
int tolp_empty(int fd);     // returns 0 for every descriptor

#endif
