// The in-memory file layer: records and tables, byte transfer, the fatal
// paths and their messages, the traces at their thresholds, and a check of
// the POSIX-like and stdio-like calls against a real file.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tolp_huge.h"
#include "tolp_mem_io.h"

// In a sanitizer build, let impossible allocations fail as they do in the
// product instead of stopping the program; the fatal paths depend on it.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// The margin that tolp_mem_init allocates beyond each limit, as the init tests below check. It is
// int64_t like the limits, so sums such as limits[i] + kMiB are worked out in 64 bits on 32-bit
// systems too.
constexpr int64_t kMiB = 1048576;

// Builds the expected trace and error lines with the printf rules. The format attribute lets the
// compiler check the arguments against the string, which matters where a row mixes %u, %ld and
// PRId64. The text is cut at 2047 characters, as vsnprintf keeps the last byte of the buffer for
// the terminator.
__attribute__((format(printf, 1, 2))) std::string fmt(const char *f, ...) {
    char out[2048];
    va_list ap;
    va_start(ap, f);
    vsnprintf(out, sizeof out, f, ap);
    va_end(ap);
    return out;
}

// %p expects a pointer to void and a variadic call converts no typed pointer to it, so table,
// record and byte pointers go through here before they reach fmt.
const void *vp(const void *p) { return p; }

// Runs the scope at another trace level and puts the old one back.
class DbgLevel {
public:
    // dbglvl is a global of the layer, so the new level holds for every call made until the object
    // dies. Calls that should stay out of a captured trace belong before or after its scope.
    explicit DbgLevel(int level) : saved_(dbglvl) { dbglvl = level; }
    // Restoring in the destructor also covers an ASSERT that leaves the test early; otherwise the
    // raised level would add trace lines to the output that later tests capture.
    ~DbgLevel() { dbglvl = saved_; }
    // A copy would restore the level a second time, at the end of some other scope.
    DbgLevel(const DbgLevel &) = delete;
    DbgLevel &operator=(const DbgLevel &) = delete;

private:
    int saved_;
};

// Whole-line pattern for a death test: the text is matched literally except
// "<ptr>" (a printed pointer) and "<any>" (wording left to the layer).
std::string line_re(const std::string &text) {
    // The pattern is anchored at both ends, so extra output before or after the line fails the
    // match. For example "fd=1@<ptr> is not open\n" becomes "^fd=1@0x[0-9a-f]+ is not open\n$",
    // with the newline kept as a literal character.
    std::string re = "^";
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 5, "<ptr>") == 0) {
            re += "0x[0-9a-f]+";
            i += 5;
        } else if (text.compare(i, 5, "<any>") == 0) {
            // The free part stops at a newline, so it cannot swallow a second line of output: the
            // layer may choose its wording but not print more than one line.
            re += "[^\n]*";
            i += 5;
        } else {
            // Characters with a meaning in a regular expression are escaped, so "(1048575)" in a
            // message is matched with its parentheses instead of being read as a group.
            if (strchr("\\^$.|?*+()[]{}", text[i])) re += '\\';
            re += text[i++];
        }
    }
    return re + "$";
}

// A private table of records with the given capacities, initialised without
// the touch pass; released at the end of the scope.
class Table {
public:
    // The limits have to be in the records before tolp_mem_init runs, because it sizes each buffer
    // from them. It also empties the records, so contents are set later with put.
    explicit Table(std::vector<int64_t> limits) : n_(static_cast<unsigned>(limits.size())) {
        t_ = tolp_mem_alloc_fds(n_);
        for (unsigned i = 0; i < n_; i++) t_[i].limit = limits[i];
        tolp_mem_init(t_, n_, 0);
    }
    // The pointer is null once released() has been called, which keeps a table that the operation
    // under test already freed from being freed twice.
    ~Table() {
        if (t_) tolp_mem_free_fds(t_, n_);
    }
    // The object owns the table, so a copy would free it a second time. Helpers that hand a Table
    // to their caller return it in a unique_ptr.
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    tolp_fd_t *t() const { return t_; }
    unsigned n() const { return n_; }
    // No range check is made here, and the reference goes to the live record: tests write limit,
    // len, pos and open through it to build states that the layer's own calls would refuse or take
    // long to reach.
    tolp_fd_t &operator[](int fd) const { return t_[fd]; }
    // Forget the table after an operation under test freed it.
    void released() { t_ = nullptr; }

    // Makes file fd hold exactly `data` at position `pos`, with `open` as
    // given; the rest of the capacity is filled with 0xCC so that bytes the
    // layer should not have written (or should have zeroed) stand out.
    void put(int fd, const std::string &data, int64_t pos = 0, int open = 1) const {
        // The test is against limit and not against the larger allocated size, because data beyond
        // limit would be a state in which len exceeds the capacity. The exception makes a badly
        // written row fail loudly.
        tolp_fd_t &f = t_[fd];
        if (static_cast<int64_t>(data.size()) > f.limit) throw std::logic_error("put: too big");
        // The filler goes in before the data and covers the whole capacity. With limit 16 and
        // "abcd", bytes 4 to 15 hold 0xCC, so zeros found there later must have been written by
        // the layer.
        memset(f.buf, 0xCC, static_cast<size_t>(f.limit));
        memcpy(f.buf, data.data(), data.size());
        f.len = static_cast<int64_t>(data.size());
        // The position is taken as given and may lie beyond the data; the end-of-file and seek
        // tests rely on that.
        f.pos = pos;
        f.open = open;
    }
    // Copies len bytes by count, so zero bytes inside the data survive. What lies between len and
    // limit is not part of the result.
    std::string bytes(int fd) const {
        return std::string(reinterpret_cast<const char *>(t_[fd].buf),
                           static_cast<size_t>(t_[fd].len));
    }

private:
    unsigned n_;
    tolp_fd_t *t_;
};

// Everything observable of one record.
struct Snap {
    // A snapshot owns a copy of the data but keeps the buffer's address, so the comparison also
    // notices a buffer that was moved with its bytes intact.
    int64_t limit, len, pos;
    int open;
    const unsigned char *buf;
    std::string data;
    bool operator==(const Snap &) const = default;
};

Snap snap(const Table &tab, int fd) {
    const tolp_fd_t &f = tab[fd];
    // The values follow the order of the members of Snap. Only len bytes are copied, so a record
    // whose limit was set far above its real buffer can still be captured.
    return {f.limit, f.len, f.pos, f.open, f.buf, tab.bytes(fd)};
}

// GoogleTest uses this when two snapshots differ. The data is shown in hex because it can hold
// zeros and filler bytes. The buffer's address is compared but not printed, so a mismatch in the
// address alone shows two equal texts.
std::ostream &operator<<(std::ostream &os, const Snap &s) {
    return os << "{limit " << s.limit << ", len " << s.len << ", pos " << s.pos << ", open "
              << s.open << ", data \"" << to_hex(s.data) << "\"}";
}

// GoogleTest puts this name into the test's full name, where it must be unique within the suite
// and made of letters and digits. That is why the rows are named in one word, such as
// "SeekToMinusOne".
template <class T> std::string case_name(const testing::TestParamInfo<T> &info) {
    return info.param.name;
}

// Six distinct bytes, so that a wrong offset shows in what is read. It has to stay above the case
// tables: objects of one source file are initialised from top to bottom, and write_cases copies
// this string.
const std::string kSix = "abcdef";

#ifdef __GLIBC__
// glibc's XSI strerror_r, the form that musl, the BSDs and macOS declare.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t len);
#endif

// Whichever strerror_r form the library has, the text is strerror's, for
// known and unknown numbers.
TEST(ErrorText, BothStrerrorRFormsGiveStrerrorsText) {
    // The list holds common errors, 0 for success, and 99999, which names no error and makes the
    // library compose an "unknown" text.
    for (int e : {ENOENT, ENOMEM, EPIPE, 0, 99999}) {
        SCOPED_TRACE(e);
        // The text is copied at once because strerror may reuse its own storage on the next call,
        // and the functions tested below may call it.
        const std::string want = strerror(e);
        char buf[128];
        EXPECT_EQ(tolp_strerror(e, buf, sizeof buf), want);
#ifdef __GLIBC__
        char xsi[128] = "";
        // This function returns an int where glibc's usual C++ strerror_r returns a pointer, so
        // passing its result covers the form that the call above does not reach on glibc.
        EXPECT_EQ(tolp_strerror_result(__xpg_strerror_r(e, xsi, sizeof xsi), xsi, sizeof xsi, e), want);
#endif
    }
}

// ===========================================================================
// Table and records
// ===========================================================================

TEST(MemTable, AllocGivesZeroedRecordsPlusOne) {
    // Each table is checked up to and including index n, since the layer promises one record more
    // than was asked for.
    for (unsigned n : {1u, 3u, 5u}) {
        tolp_fd_t *t = tolp_mem_alloc_fds(n);
        ASSERT_NE(t, nullptr);
        for (unsigned i = 0; i <= n; i++) {
            EXPECT_EQ(t[i].limit, 0);
            EXPECT_EQ(t[i].len, 0);
            EXPECT_EQ(t[i].pos, 0);
            EXPECT_EQ(t[i].open, 0);
            EXPECT_EQ(t[i].buf, nullptr);
        }
        // The usable size may be rounded up by malloc, hence "at least". For n = 3 the block has
        // to hold four records.
        EXPECT_GE(malloc_usable_size(t), (n + 1) * sizeof(tolp_fd_t));
        tolp_mem_free_fds(t, n);
    }
}

TEST(MemTable, AllocOfAsManyRecordsAsTheCountCanNameIsRefused) {
    // UINT_MAX + 1 records wraps to none: a table there would be used far
    // beyond its end, so the layer refuses it as memory it cannot have.
    testing::internal::CaptureStderr();
    tolp_fd_t *t = tolp_mem_alloc_fds(UINT_MAX);
    // Unlike the failures inside tolp_mem_init, which end the process, this one prints its line
    // and comes back with a null table, so it can be tested without a child process.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error mallocing space for list of tolp_fd_t structs\n");
    EXPECT_EQ(t, nullptr);
}

TEST(MemTable, InitAllocatesAnExtraMiBAndEmptiesEveryRecord) {
    tolp_fd_t *t = tolp_mem_alloc_fds(3);
    // With the extra MiB the three buffers should be 1048576, 1052672 and 1048586 bytes. The limit
    // of 0 shows that an empty file still gets a buffer.
    const int64_t limits[] = {0, 4096, 10};
    for (int i = 0; i < 3; i++) {
        t[i].limit = limits[i];
        t[i].len = 5; // stale state that init must clear
        t[i].pos = 3;
        t[i].open = 1;
    }
    EXPECT_EQ(tolp_mem_init(t, 3, 0), 0);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t[i].limit, limits[i]);
        EXPECT_EQ(t[i].len, 0);
        EXPECT_EQ(t[i].pos, 0);
        EXPECT_EQ(t[i].open, 0);
        ASSERT_NE(t[i].buf, nullptr);
        // tolp_huge_size gives the size that was asked for, without the allocator's rounding, so
        // the comparison can be exact.
        EXPECT_EQ(tolp_huge_size(t[i].buf), static_cast<size_t>(limits[i] + kMiB));
    }
    // The table was initialised with a count of 3, so index 3 is the extra record. Comparing the
    // raw bytes covers its fields at once, including the null buffer.
    const tolp_fd_t zero{};
    EXPECT_EQ(memcmp(&t[3], &zero, sizeof zero), 0) << "the extra record stays zeroed";
    tolp_mem_free_fds(t, 3);
}

TEST(MemTable, TouchPassZeroesEvery1024thByteBelowLimitOnly) {
    // Make the allocator hand back memory full of 0xAA, so that only the
    // bytes the touch pass writes read as zero. The run without the pass is
    // the control that shows the set-up worked.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    // The two settings work together. The 16 MiB mapping threshold keeps the 3 MiB block below on
    // the heap instead of in a mapping that free would unmap, and the 64 MiB trim threshold keeps
    // free from giving the top of the heap back to the kernel. Either would turn the dirty bytes
    // into fresh zero pages.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    for (unsigned touch : {0u, 1u}) {
        SCOPED_TRACE(touch);
        tolp_fd_t *t = tolp_mem_alloc_fds(2);
        t[0].limit = 4096;
        t[1].limit = 0;
        // Large enough for both buffers that init will ask for: 4096 + 1048576 and 0 + 1048576
        // make 2101248 bytes, and the dirty block has 3145728.
        size_t dirty_size = 3 * kMiB;
        void *dirty = malloc(dirty_size);
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xAA, dirty_size);
        asm volatile("" : : "r"(dirty) : "memory"); // keep the stores before free
        free(dirty);
        tolp_mem_init(t, 2, touch);
        const unsigned char *b0 = t[0].buf, *b1 = t[1].buf;
        if (touch == 0) {
            if (b0[1024] != 0xAA || b0[0] != 0xAA || b1[0] != 0xAA) {
                // GTEST_SKIP returns from the test function, so the table has to be freed before
                // it.
                tolp_mem_free_fds(t, 2);
                GTEST_SKIP() << "this allocator does not hand back freed bytes";
            }
        } else {
            // These are the multiples of 1024 below the limit of 4096. The next line takes their
            // neighbours, which tell a pass that writes single bytes from one that clears whole
            // ranges.
            for (int off : {0, 1024, 2048, 3072}) EXPECT_EQ(b0[off], 0) << off;
            for (int off : {1, 1023, 1025, 3073, 4095}) EXPECT_EQ(b0[off], 0xAA) << off;
            EXPECT_EQ(b0[4096], 0xAA) << "the extra MiB is not touched";
            EXPECT_EQ(b1[0], 0xAA) << "a limit of 0 touches nothing";
        }
        EXPECT_EQ(t[0].len, 0);
        EXPECT_EQ(t[0].pos, 0);
        EXPECT_EQ(t[0].open, 0);
        tolp_mem_free_fds(t, 2);
    }
}

// Large enough that a thread team touches it; not a whole number of pieces,
// so the last one is partial. Returns what went wrong, or "" when nothing.
std::string check_large_touch(unsigned touch) {
    // In 1024-byte steps the last byte to touch is at 67111936, just below the limit of 67111941.
    // A pass that rounded the number of steps down would miss it.
    const int64_t limit = 64 * kMiB + 3 * 1024 + 5;
    const long page = sysconf(_SC_PAGESIZE);
    tolp_fd_t *t = tolp_mem_alloc_fds(1);
    t[0].limit = limit;
    tolp_mem_init(t, 1, touch);
    // mincore takes whole pages: from the one holding the buffer's start.
    const size_t lead = static_cast<size_t>(reinterpret_cast<uintptr_t>(t[0].buf) %
                                            static_cast<uintptr_t>(page));
    // Rounds up to whole pages, counted from the page that holds the buffer's start. With
    // 4096-byte pages and a lead of 16 bytes, 67111957 bytes need 16385 pages.
    const size_t pages = (lead + static_cast<size_t>(limit) + static_cast<size_t>(page) - 1) /
                         static_cast<size_t>(page);
    std::vector<unsigned char> resident(pages);
    // mincore wants a page-aligned address, so the range begins lead bytes before the buffer and
    // grows by the same amount. It fills one byte per page, whose lowest bit says whether the page
    // is in memory.
    if (mincore(t[0].buf - lead, lead + static_cast<size_t>(limit), resident.data()) != 0)
        return "mincore failed";
    auto in = static_cast<size_t>(
        std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
    std::string err;
    if (touch && in != pages) err = fmt("%zu of %zu pages resident", in, pages);
    // The control run. It allows some resident pages, because the allocator may touch a few
    // itself, but half of them would mean that the count proves nothing about the pass.
    if (!touch && in >= pages / 2) err = fmt("%zu of %zu pages resident without the pass", in, pages);
    // This has to come after the mincore count: reading the buffer brings its pages in, and the
    // count would then be full without any touch pass.
    for (int64_t off = 0; touch && off < limit; off += 1024)
        if (t[0].buf[off] != 0) err = fmt("byte %ld not zero", static_cast<long>(off));
    tolp_mem_free_fds(t, 1);
    return err;
}

TEST(MemTable, TouchPassMakesEveryPageBelowALargeLimitResident) {
    // In a child: the thread team the pass starts must not live on in this
    // process, whose death tests fork.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The "threadsafe" style starts the test program afresh for the child instead of continuing
    // from a fork, so the child can start its own thread team whatever this process did before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (unsigned touch : {0u, 1u}) {
        SCOPED_TRACE(touch);
        EXPECT_EXIT(
            {
                std::string err = check_large_touch(touch);
                fputs(err.c_str(), stderr);
                exit(err.empty() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "^$");
    }
    // The style is a global flag, so it is put back for the death tests that run later in this
    // process.
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(MemTable, FreeAcceptsNullAndUninitialisedTables) {
    tolp_mem_free_fds(nullptr, 3);
    // The records are still zeroed here, so their buffers are null and the release has to cope
    // with that.
    tolp_fd_t *t = tolp_mem_alloc_fds(4); // no buffers yet
    tolp_mem_free_fds(t, 4);
    tolp_fd_t *open_table = tolp_mem_alloc_fds(2);
    // Only the first limit is set. The second stays 0 and still gets a buffer from init, so the
    // release handles one open and one closed record, both with buffers.
    open_table[0].limit = 16;
    tolp_mem_init(open_table, 2, 0);
    open_table[0].open = 1; // open records are released like closed ones
    tolp_mem_free_fds(open_table, 2);
}

TEST(MemTable, GrowDoublesAndKeepsTheData) {
    Table tab({4096});
    tab.put(0, "0123456789", 3);
    // The third argument is the caller's name, which fd_grow puts at the front of its failure
    // line; the growth cases among the death tests check that.
    fd_grow(tab.t(), 0, "test");
    EXPECT_EQ(tab[0].limit, 8192);
    EXPECT_EQ(tab[0].len, 10);
    EXPECT_EQ(tab[0].pos, 3);
    EXPECT_EQ(tab.bytes(0), "0123456789");
    // The new buffer is sized to the new limit: the extra MiB that init gave
    // is not carried over.
    EXPECT_EQ(tolp_huge_size(tab[0].buf), 8192u);
}

// Every growth goes through the resize; a size it cannot have leaves the
// record as it was, also one that size_t cannot hold on a 32-bit system.
TEST(MemTable, ResizeKeepsTheBytesOrLeavesTheRecordUntouched) {
    Table tab({4096});
    tab.put(0, "0123456789", 3);
    // 12293 bytes is no doubling of 4096, which shows that the resize takes the limit as asked and
    // leaves the doubling to fd_grow.
    ASSERT_EQ(tolp_mem_resize(tab.t(), 0, 3 * 4096 + 5), 0);
    EXPECT_EQ(tab[0].limit, 3 * 4096 + 5);
    EXPECT_EQ(tolp_huge_size(tab[0].buf), 3u * 4096 + 5);
    EXPECT_EQ(tab.bytes(0), "0123456789");
    // Writes the last byte of the new capacity, so that a buffer shorter than its limit is caught
    // in a sanitizer build.
    tab[0].buf[3 * 4096 + 4] = 1;
    const unsigned char *buf = tab[0].buf;
    std::vector<int64_t> bad = {0, -1, INT64_MAX};
    // True only where size_t has 32 bits. The value is then 2^32 + 4096, which cut down to size_t
    // would be 4096: a size that is easy to allocate but far too small. The resize must refuse it
    // before the conversion.
    if (SIZE_MAX < INT64_MAX) bad.push_back(static_cast<int64_t>(SIZE_MAX) + 4097);
    for (int64_t limit : bad) {
        SCOPED_TRACE(limit);
        errno = 0;
        EXPECT_EQ(tolp_mem_resize(tab.t(), 0, limit), -1);
        EXPECT_EQ(errno, ENOMEM);
        // The old buffer must still be in place after a refusal. The record would otherwise point
        // to freed memory, or to a block that does not fit its unchanged limit.
        EXPECT_EQ(tab[0].buf, buf);
        EXPECT_EQ(tab[0].limit, 3 * 4096 + 5);
        EXPECT_EQ(tab.bytes(0), "0123456789");
    }
}

TEST(MemTable, TouchedLargeBuffersAreHugePageBlocksAndStaySoThroughGrowth) {
    if (tolp_huge_min() == SIZE_MAX) GTEST_SKIP() << "every buffer is plain here (TOLP_PLAIN_ALLOC=1)";
    // Touched, a large buffer is mapped and a small one is not; untouched
    // (as the compressor's temporaries are), even a large one stays plain.
    for (unsigned touch : {1u, 0u}) {
        SCOPED_TRACE(touch);
        tolp_fd_t *t = tolp_mem_alloc_fds(2);
        t[0].limit = 8 * kMiB;
        t[1].limit = 4096;
        tolp_mem_init(t, 2, touch);
        // Whether the buffer is mapped is decided at init by the touch argument and is expected to
        // last: the checks after each growth ask for the same answer again.
        EXPECT_EQ(tolp_huge_mapped(t[0].buf), touch == 1);
        EXPECT_FALSE(tolp_huge_mapped(t[1].buf));
        std::string data(3 * kMiB, '\0');
        // The i / 4096 term makes the pages differ. Without it the pattern would repeat on every
        // page, as 4096 * 7 = 28672 is a multiple of 256, and a page copied to the wrong place
        // would go unnoticed.
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
        memcpy(t[0].buf, data.data(), data.size());
        t[0].len = static_cast<int64_t>(data.size());
        // Exactly the doubled limit after each growth; the data survives
        // the moves.
        for (int64_t want : {16 * kMiB, 32 * kMiB}) {
            // The limit goes from 8 MiB to 16 and then to 32. The second round grows a buffer that
            // has already been resized once and no longer has the extra MiB from init.
            fd_grow(t, 0, "test");
            EXPECT_EQ(t[0].limit, want);
            EXPECT_EQ(tolp_huge_size(t[0].buf), static_cast<size_t>(want));
            EXPECT_EQ(tolp_huge_mapped(t[0].buf), touch == 1);
            if (touch) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(t[0].buf) % tolp_huge_page(), 0u);
            }
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(t[0].buf), data.size()), data);
            t[0].buf[want - 1] = 1; // the whole new capacity is there
        }
        tolp_mem_free_fds(t, 2);
    }
}

TEST(MemTable, ResetZeroesExactlyTheDataBytes) {
    for (int open : {0, 1}) {
        SCOPED_TRACE(open);
        Table tab({256});
        // The position of 40 shows that the reset clears from the start of the data and not from
        // the current position. The byte set just after the data, at index 100, must keep its
        // value, as it lies beyond len.
        tab.put(0, std::string(100, '\xAB'), 40, open);
        tab[0].buf[100] = 0xAB;
        const unsigned char *buf = tab[0].buf;
        EXPECT_EQ(tolp_mem_reset(tab.t(), 1, 0), 0);
        for (int i = 0; i < 100; i++) ASSERT_EQ(tab[0].buf[i], 0) << i;
        EXPECT_EQ(tab[0].buf[100], 0xAB);
        EXPECT_EQ(tab[0].len, 0);
        EXPECT_EQ(tab[0].pos, 0);
        // A reset empties the file but neither opens nor closes it, so both open states are tried.
        EXPECT_EQ(tab[0].open, open);
        EXPECT_EQ(tab[0].limit, 256);
        EXPECT_EQ(tab[0].buf, buf);
    }
}

TEST(MemTable, RewindOpenFile) {
    Table tab({16});
    tab.put(0, kSix, 4);
    EXPECT_EQ(tolp_mem_rewind(tab.t(), 1, 0), 0);
    EXPECT_EQ(tab[0].pos, 0);
    EXPECT_EQ(tab.bytes(0), kSix);
}

TEST(MemTable, GetLengthOfOpenFiles) {
    Table tab({16, 16});
    tab.put(0, "", 0);
    tab.put(1, kSix, 2);
    // The length is independent of the position: file 1 stands at 2 and still reports 6.
    EXPECT_EQ(tolp_mem_get_length(tab.t(), 2, 0), 0);
    EXPECT_EQ(tolp_mem_get_length(tab.t(), 2, 1), 6);
}

TEST(MemTable, FeofAnswersFromPosAndLenOpenOrNot) {
    // The expected answer is 1 exactly when pos >= len. An empty file is therefore at its end at
    // once, without a read that has to fail first as in stdio, and a position of 9 in 5 bytes
    // counts as the end too.
    struct Row {
        int64_t len, pos;
        int open, want;
    } rows[] = {
        {0, 0, 1, 1}, {5, 3, 1, 0}, {5, 5, 1, 1}, {5, 9, 1, 1}, {5, 3, 0, 0}, {5, 5, 0, 1},
    };
    for (const Row &r : rows) {
        Table tab({16});
        tab.put(0, std::string(static_cast<size_t>(r.len), 'x'), r.pos, r.open);
        EXPECT_EQ(tolp_mem_feof(tab.t(), 1, 0), r.want)
            << "len " << r.len << " pos " << r.pos << " open " << r.open;
    }
}

TEST(MemTable, CloseTwiceThenReopenFindsTheData) {
    Table tab({16, 16});
    tab.put(1, kSix, 4);
    // Closing changes only the open flag. Length and position stay, which is what lets the
    // reopening below find the data again.
    EXPECT_EQ(tolp_mem_close(tab.t(), 2, 1), 0);
    EXPECT_EQ(tab[1].open, 0);
    EXPECT_EQ(tab[1].len, 6);
    EXPECT_EQ(tab[1].pos, 4);

    errno = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolp_mem_close(tab.t(), 2, 1), -1);
    // errno is looked at before the captured text is fetched, since fetching it does file work
    // that may change errno.
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              fmt("tolp_mem_close(%p, %u, %d) => EBADF\n", vp(tab.t()), 2u, 1));

    // A writable array, because tolp_mem_open takes its name as a plain char pointer.
    char name[] = "1";
    ASSERT_EQ(tolp_mem_open(tab.t(), 2, name, O_RDONLY), 1);
    unsigned char got[16];
    // All six bytes come back although the file was closed at position 4: opening for reading only
    // rewinds it. Without the rewind the read would give two bytes.
    ASSERT_EQ(tolp_mem_read(tab.t(), 2, 1, got, sizeof got), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 6), kSix);
}

TEST(MemTable, DumpFdPrintsTheRecordWhateverTheLevel) {
    Table tab({100, 50});
    tab.put(0, kSix, 2, 1);
    tab.put(1, "", 0, 0);
    // File 0 is open and file 1 is closed and empty, so both words for the state are covered. No
    // trace level is set here, as the dump does not depend on it.
    for (int fd : {0, 1}) {
        const tolp_fd_t &f = tab[fd];
        testing::internal::CaptureStdout();
        dump_fd(tab.t(), 2, fd);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  fmt("dump_fd: fd %d@%p (start addr %p) is %s\n", fd, vp(tab.t()), vp(&f),
                      fd == 0 ? "open" : "CLOSED") +
                      fmt("\tlimit = %" PRId64 "\n\tlen = %" PRId64 "\n\tpos = %" PRId64 "\n", f.limit, f.len, f.pos) +
                      fmt("\tbuf = %p - %p\n", vp(f.buf), vp(f.buf + f.limit)));
    }
}

// ===========================================================================
// Byte transfer: main paths
// ===========================================================================

TEST(MemTransfer, ReadCopiesWhatIsLeft) {
    // Each row starts in six bytes at pos. Asking for 10 at position 2 gives the 4 that are left.
    // At position 9 the read gives 0 and the position stays at 9 instead of being pulled back to
    // the end.
    struct Row {
        int64_t pos, size, want;
        const char *got;
    } rows[] = {
        {2, 10, 4, "cdef"},                                   // 10 asked, 4 left
        {0, 6, 6, "abcdef"}, {1, 2, 2, "bc"}, {6, 10, 0, ""}, // at the end
        {9, 10, 0, ""},                                       // beyond the end after a seek
        {0, 0, 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "pos " << r.pos << " size " << r.size);
        Table tab({16});
        tab.put(0, kSix, r.pos);
        unsigned char out[16];
        // The output is filled with 0xEE so that the byte just after the returned count shows
        // whether more was copied than reported.
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(tolp_mem_read(tab.t(), 1, 0, out, r.size), r.want);
        EXPECT_EQ(tab[0].pos, r.want > 0 ? r.pos + r.want : r.pos);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(r.want)), r.got);
        EXPECT_EQ(out[r.want], 0xEE) << "nothing copied beyond the count";
    }
}

TEST(MemTransfer, FreadCountsWholeItemsOnly) {
    // With 6 bytes and items of 4, one whole item is read, the position stops at 4 and the last 2
    // bytes stay unread, so the second call gives 0 and the file is still not at its end. A size
    // of 0 returns the count asked for and moves nothing. A product too large for 64 bits gives 0.
    struct Row {
        const char *what;
        // The second call repeats the first one exactly; `next` is its result and `eof_after` the
        // state it leaves. In the row with 10 bytes and 2 items of 3, the first call stops at 6,
        // the second finds one more whole item and stops at 9, one byte before the end.
        int64_t len, size;
        int num;
        int64_t want, want_pos, next;
        int eof_after;
    } rows[] = {
        {"codec piece", 100, 1, 8192, 100, 100, 0, 1},
        {"trailing part item stays", 6, 4, 10, 1, 4, 0, 0},
        {"exact fit", 6, 3, 2, 2, 6, 0, 1},
        {"fewer than there are", 10, 3, 2, 2, 6, 1, 0},
        {"item size 0", 6, 0, 7, 7, 0, 7, 0},
        {"no items asked", 6, 4, 0, 0, 0, 0, 0},
        {"product beyond 64 bits", 6, INT64_MAX / 2, 4, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Table tab({128});
        std::string data = random_bytes(static_cast<size_t>(r.len), 7);
        tab.put(0, data, 0);
        // One row asks for 8192 bytes, but no more than the file holds may arrive, so 256 bytes
        // are enough for these rows and leave a 0xEE byte after the copied ones.
        std::vector<unsigned char> out(256, 0xEE);
        EXPECT_EQ(tolp_mem_fread(tab.t(), 1, out.data(), r.size, r.num, 0), r.want);
        EXPECT_EQ(tab[0].pos, r.want_pos);
        size_t copied = static_cast<size_t>(r.want_pos);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), copied),
                  data.substr(0, copied));
        // Has to be checked before the next call, which writes into the same buffer.
        EXPECT_EQ(out[copied], 0xEE) << "nothing copied beyond the whole items";
        EXPECT_EQ(tolp_mem_fread(tab.t(), 1, out.data(), r.size, r.num, 0), r.next);
        EXPECT_EQ(tolp_mem_feof(tab.t(), 1, 0), r.eof_after);
    }
}

TEST(MemTransfer, GetcUngetcRoundTrip) {
    Table tab({16});
    // The length is passed explicitly because the data begins with a zero byte. The values above
    // 127 show that getc returns bytes as unsigned: 0xff has to be 255, or it could not be told
    // from the -1 at the end.
    tab.put(0, std::string("\x00\x7f\x80\xff", 4), 0);
    for (int want : {0, 127, 128, 255}) EXPECT_EQ(tolp_mem_getc(tab.t(), 1, 0), want);
    EXPECT_EQ(tolp_mem_getc(tab.t(), 1, 0), -1);
    EXPECT_EQ(tolp_mem_getc(tab.t(), 1, 0), -1);
    EXPECT_EQ(tab[0].pos, 4);
    // Stepping back also works from the end of the file, and the byte can then be read again.
    EXPECT_EQ(tolp_mem_ungetc(tab.t(), 1, 255, 0), 255);
    EXPECT_EQ(tab[0].pos, 3);
    EXPECT_EQ(tolp_mem_getc(tab.t(), 1, 0), 255);
    EXPECT_EQ(tab.bytes(0), std::string("\x00\x7f\x80\xff", 4)) << "ungetc changes no data";
}

TEST(MemTransfer, SeekOrigins) {
    // Each row starts at position 2 in 5 bytes: 2 from the current position gives 4, and 10 from
    // the end gives 15.
    struct Row {
        int64_t offset;
        int whence;
        int64_t want;
    } rows[] = {
        {3, SEEK_SET, 3}, {2, SEEK_CUR, 4},       {-2, SEEK_CUR, 0},
        {0, SEEK_END, 5}, {10, SEEK_END, 15},     {-5, SEEK_END, 0},
        {0, SEEK_CUR, 2}, {1000, SEEK_SET, 1000}, // beyond the capacity too
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.offset << " whence " << r.whence);
        Table tab({100});
        tab.put(0, "01234", 2);
        EXPECT_EQ(tolp_mem_lseek(tab.t(), 1, 0, r.offset, r.whence), r.want);
        EXPECT_EQ(tab[0].pos, r.want);
        unsigned char out[8];
        // The read shows that the new position is really used: from 3 it gets 2 bytes, and from 5
        // or beyond it gets none. A seek beyond the end changes neither the data nor its length,
        // which the next line checks.
        EXPECT_EQ(tolp_mem_read(tab.t(), 1, 0, out, 8), r.want >= 5 ? 0 : 5 - r.want);
        EXPECT_EQ(tab.bytes(0), "01234");
    }
}

enum class WOp { Write, Fwrite, Putc };

// One write and the record it should leave. `want` gives the expected length as well as the
// content, so a zero-filled gap has to be spelled out in it.
struct WriteCase {
    std::string name;
    int64_t limit;
    std::string data; // initial content
    int64_t pos;      // position before the write
    WOp op;
    std::string src;   // bytes passed (putc: the first byte is not used)
    int64_t size = 0;  // fwrite item size
    // putc gets its character unreduced. 0x17a is stored as its low byte 0x7a, the letter z, while
    // the call returns 0x17a.
    int num_or_ch = 0; // fwrite item count / putc character
    int64_t want_ret, want_limit, want_pos;
    std::string want; // content afterwards
};

// Makes zero bytes by count; a string literal would end at its first zero when turned into a
// std::string.
std::string z(size_t n) { return std::string(n, '\0'); }

const std::string k500 = text_bytes(500, 3);

// The capacity doubles until the end of the write fits. 500 bytes into 100 go through 200 and 400
// to 800. Three bytes at position 40 end at 43, so 16 becomes 32 and then 64, and the 36 bytes
// from 4 to 39 have to read as zeros. An end exactly at the limit grows nothing.
const WriteCase write_cases[] = {
    {"GrowsThreeTimes100To800", 100, "", 0, WOp::Write, k500, 0, 0, 500, 800, 500, k500},
    {"ExactFitDoesNotGrow", 8, "", 0, WOp::Write, "01234567", 0, 0, 8, 8, 8, "01234567"},
    {"OverwritesInside", 100, kSix, 2, WOp::Write, "XY", 0, 0, 2, 100, 4, "abXYef"},
    {"ZeroBytesAfterSeekPastEndSetLen", 100, "0123456789", 50, WOp::Write, "", 0, 0, 0, 100, 50,
     "0123456789" + z(40)},
    {"PastEndAndCapacityLeavesZeros", 16, "abcd", 40, WOp::Write, "xyz", 0, 0, 3, 64, 43,
     "abcd" + z(36) + "xyz"},
    {"FwriteItems", 10, "", 0, WOp::Fwrite, "abcdefghijkl", 3, 4, 4, 20, 12, "abcdefghijkl"},
    {"FwriteNoItemsChangesNothing", 10, "abc", 1, WOp::Fwrite, "", 1, 0, 0, 10, 1, "abc"},
    {"FwriteItemSizeZero", 10, "abc", 1, WOp::Fwrite, "", 0, 5, 5, 10, 1, "abc"},
    {"FwritePastEnd", 10, "ab", 5, WOp::Fwrite, "Q", 1, 1, 1, 10, 6, "ab" + z(3) + "Q"},
    {"PutcAtLimitDoublesFirst", 8, "01234567", 8, WOp::Putc, "", 0, 0x17a, 0x17a, 16, 9,
     "01234567z"},
    {"PutcBelowLimitDoesNotGrow", 8, "0123456", 7, WOp::Putc, "", 0, '7', '7', 8, 8, "01234567"},
    {"PutcInside", 8, "abc", 1, WOp::Putc, "", 0, 'X', 'X', 8, 2, "aXc"},
};

// Without this GoogleTest would print the parameter as raw bytes in its listings and failure
// messages.
std::ostream &operator<<(std::ostream &os, const WriteCase &c) { return os << c.name; }

class MemWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(MemWrite, ResultLimitPositionAndContent) {
    const WriteCase &c = GetParam();
    Table tab({c.limit});
    // The filler that put leaves behind the data is what gives the rows with a gap their value:
    // zeros there cannot be left over from the allocation.
    tab.put(0, c.data, c.pos);
    const auto *src = reinterpret_cast<const unsigned char *>(c.src.data());
    int64_t ret = 0;
    switch (c.op) {
    case WOp::Write:
        ret = tolp_mem_write(tab.t(), 1, 0, src, static_cast<int64_t>(c.src.size()));
        break;
    case WOp::Fwrite: ret = tolp_mem_fwrite(tab.t(), 1, src, c.size, c.num_or_ch, 0); break;
    case WOp::Putc: ret = tolp_mem_putc(tab.t(), 1, c.num_or_ch, 0); break;
    }
    EXPECT_EQ(ret, c.want_ret);
    EXPECT_EQ(tab[0].limit, c.want_limit);
    EXPECT_EQ(tab[0].pos, c.want_pos);
    EXPECT_EQ(tab[0].len, static_cast<int64_t>(c.want.size()));
    // Compared in hex, so that zeros and filler bytes can be read in a failure message.
    EXPECT_EQ(to_hex(tab.bytes(0)), to_hex(c.want));
    EXPECT_EQ(tab[0].open, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemWrite, testing::ValuesIn(write_cases), case_name<WriteCase>);

TEST(MemTransfer, WriteGrowthTraceShowsEachDoubling) {
    Table tab({100});
    tab.put(0, "", 0);
    const auto *src = reinterpret_cast<const unsigned char *>(k500.data());
    // The lines of a write appear above level 5, so 6 is the lowest level that shows them. The
    // level is back to its old value when the test ends.
    DbgLevel level(6);
    testing::internal::CaptureStdout();
    tolp_mem_write(tab.t(), 1, 0, src, 500);
    std::string out = testing::internal::GetCapturedStdout();
    std::string grew;
    // The growth lines come between the line that announces the write and the one with its result,
    // one for each doubling, instead of a single line for the final size.
    for (int64_t to : {200, 400, 800})
        grew += fmt("  grew buffer for fd%d@0x%p to %" PRId64 "\n", 0, vp(tab.t()), to);
    EXPECT_EQ(out, fmt("tolp_mem_write(fds=0x%p, fd_limit=%u, fd=%d, buf=0x%p, size=%ld)\n",
                       vp(tab.t()), 1u, 0, vp(src), 500L) +
                       grew + "  tolp_mem_write returns 500 (len=500 pos=500 limit=800)\n");
}

// Open modes. The file starts closed with 11 bytes and its position at 4.
struct OpenCase {
    std::string name;
    // The marker is -1 and not 0, because O_RDONLY is 0 on Linux and has to stay usable as a flag
    // value.
    int flags;        // tolp_mem_open flags, or -1 to use `mode`
    const char *mode; // tolp_mem_fopen mode
    bool emptied;     // data zeroed, len 0
    int64_t want_pos;
};

// Emptying needs both O_TRUNC and a writing mode. O_APPEND with a writing mode keeps the position,
// but after truncation that position is 0. The fopen modes do not map one to one to stdio: "w+"
// keeps the data here.
const OpenCase open_cases[] = {
    {"ReadOnlyRewinds", O_RDONLY, nullptr, false, 0},
    {"WriteOnlyKeepsDataRewinds", O_WRONLY, nullptr, false, 0},
    {"ReadWriteKeepsDataRewinds", O_RDWR, nullptr, false, 0},
    {"WriteTruncEmpties", O_WRONLY | O_TRUNC, nullptr, true, 0},
    {"ReadWriteTruncEmpties", O_RDWR | O_TRUNC, nullptr, true, 0},
    // Unlike open(2), appending keeps the position where it was.
    {"WriteAppendKeepsPosition", O_WRONLY | O_APPEND, nullptr, false, 4},
    {"ReadWriteAppendKeepsPosition", O_RDWR | O_APPEND, nullptr, false, 4},
    {"TruncAndAppendEmpties", O_WRONLY | O_TRUNC | O_APPEND, nullptr, true, 0},
    {"TruncWithoutWriteIgnored", O_RDONLY | O_TRUNC, nullptr, false, 0},
    {"AppendWithoutWriteRewinds", O_RDONLY | O_APPEND, nullptr, false, 0},
    {"OtherFlagsIgnored", O_WRONLY | O_CREAT | O_EXCL, nullptr, false, 0},
    {"FopenWEmpties", -1, "w", true, 0},
    {"FopenWbEmpties", -1, "wb", true, 0},
    {"FopenWPlusKeepsDataAndPosition", -1, "w+", false, 4},
    {"FopenRRewinds", -1, "r", false, 0},
    {"FopenRPlusRewinds", -1, "r+", false, 0},
    {"FopenAOnlyOpens", -1, "a", false, 4},
    {"FopenAPlusOnlyOpens", -1, "a+", false, 4},
};

std::ostream &operator<<(std::ostream &os, const OpenCase &c) { return os << c.name; }

class MemOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(MemOpen, DataAndPosition) {
    const OpenCase &c = GetParam();
    // Opening does not depend on the previous state: a file that is already open is opened again
    // with the same effect and without an error.
    for (int was_open : {0, 1}) {
        SCOPED_TRACE(was_open ? "already open" : "closed");
        Table tab({64, 64, 64});
        tab.put(1, "hello world", 4, was_open);
        char name[] = "1";
        int fd = c.flags >= 0 ? tolp_mem_open(tab.t(), 3, name, c.flags)
                              : tolp_mem_fopen(tab.t(), 3, name, c.mode);
        EXPECT_EQ(fd, 1);
        EXPECT_EQ(tab[1].open, 1);
        EXPECT_EQ(tab[1].pos, c.want_pos);
        if (c.emptied) {
            EXPECT_EQ(tab[1].len, 0);
            // Twelve bytes are compared for eleven of data: the twelfth has to keep its filler,
            // which shows that the emptying stops at the old length.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(tab[1].buf), 12), z(11) + "\xCC")
                << "exactly the old data bytes are zeroed";
        } else {
            EXPECT_EQ(tab.bytes(1), "hello world");
        }
        EXPECT_EQ(tab[0].open, 0);
        EXPECT_EQ(tab[2].open, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, MemOpen, testing::ValuesIn(open_cases), case_name<OpenCase>);

TEST(MemTransfer, OpenNamesAreDecimalDescriptors) {
    // Leading blanks, a plus sign and trailing letters are accepted, and a name without digits
    // counts as 0. 4294967297 and -4294967295 would both become 1 if they were cut to 32 bits, so
    // their refusal shows that the range is checked on the full value. "3" is refused because the
    // table has three files, 0 to 2.
    struct Row {
        const char *name;
        int want;
    } rows[] = {
        {"0", 0},
        {"2", 2},
        {" 1", 1},
        {"+2", 2},
        {"1x", 1},
        {"", 0},
        {"abc", 0},
        {"3", -1},
        {"-1", -1},
        {"4294967297", -1},
        {"-4294967295", -1},
        {"99999999999999999999", -1},
    };
    for (bool use_fopen : {false, true}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(testing::Message()
                         << (use_fopen ? "fopen " : "open ") << '"' << r.name << '"');
            Table tab({16, 16, 16});
            std::string name = r.name;
            DbgLevel level(7); // a refusal prints nothing even here
            errno = 0;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            // The two calls share the rows because they read names in the same way. The fopen
            // variant takes a constant string, the open variant needs the writable data of the
            // copy.
            int fd = use_fopen ? tolp_mem_fopen(tab.t(), 3, name.c_str(), "r")
                               : tolp_mem_open(tab.t(), 3, name.data(), O_RDONLY);
            std::string err = testing::internal::GetCapturedStderr();
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(fd, r.want);
            EXPECT_EQ(err, "");
            if (r.want < 0) {
                EXPECT_EQ(errno, ENOENT);
                EXPECT_EQ(out, "");
                for (int i = 0; i < 3; i++) EXPECT_EQ(tab[i].open, 0);
            } else {
                // Exactly the named file is opened, including the rows where an odd name falls
                // back to file 0.
                for (int i = 0; i < 3; i++) EXPECT_EQ(tab[i].open, i == r.want ? 1 : 0);
            }
        }
    }
}

// ===========================================================================
// Results that report a failure and leave the record alone
// ===========================================================================

struct FailCase {
    std::string name;
    std::function<void(Table &)> prep; // state changes before the snapshot
    // Gets the table and a 16-byte output buffer. The test checks afterwards that the buffer was
    // not written, so a refused read must not copy anything.
    std::function<int64_t(Table &, unsigned char *out)> run;
    int64_t want_ret;
    int want_errno; // -1: errno must keep the value it had
    // A function instead of a fixed string, because the messages contain the addresses of the
    // table and the buffer, which are known only while the test runs.
    std::function<std::string(Table &, unsigned char *out)> want_err;
};

// Table of three: file 0 "abcdef" open at 2, file 1 "xyz" closed at 1.
const unsigned char kSrc[] = "0123456789";

// For refusals that set errno but print nothing. In this table these are the bad arguments to an
// open file, while the calls on a file that is not open print a line.
std::string no_err(Table &, unsigned char *) { return ""; }

// Seeks are refused on their computed target: 2 - 3 gives -1, and 6 + INT64_MAX does not fit. A
// write is refused when its end, such as INT64_MAX - 2 + 10, or the capacity it needs, twice 2^62,
// is beyond int64. These records claim more than their 64-byte files have, so the refusal has to
// come before the buffer is used.
const FailCase fail_cases[] = {
    {"ReadClosed", nullptr,
     [](Table &t, unsigned char *o) { return tolp_mem_read(t.t(), 3, 1, o, 2); }, -1, EBADF,
     [](Table &t, unsigned char *o) {
         return fmt("tolp_mem_read(%p, %u, %d, %p, %ld) => EBADF\n", vp(t.t()), 3u, 1, vp(o), 2L);
     }},
    {"ReadOpenFlagNotExactlyOne", [](Table &t) { t[1].open = 2; },
     [](Table &t, unsigned char *o) { return tolp_mem_read(t.t(), 3, 1, o, 2); }, -1, EBADF,
     [](Table &t, unsigned char *o) {
         // The open flag counts as open only when it is exactly 1; a value of 2 is treated like a
         // closed file.
         return fmt("tolp_mem_read(%p, %u, %d, %p, %ld) => EBADF\n", vp(t.t()), 3u, 1, vp(o), 2L);
     }},
    {"WriteClosed", nullptr,
     [](Table &t, unsigned char *) { return tolp_mem_write(t.t(), 3, 1, kSrc, 2); }, -1, EBADF,
     [](Table &t, unsigned char *) {
         return fmt("tolp_mem_write(%p, %u, %d, %p, %ld) => EBADF\n", vp(t.t()), 3u, 1, vp(kSrc),
                    2L);
     }},
    {"SeekClosed", nullptr,
     [](Table &t, unsigned char *) { return tolp_mem_lseek(t.t(), 3, 1, 5, SEEK_CUR); }, -1, EBADF,
     [](Table &t, unsigned char *) {
         return fmt("tolp_mem_lseek(%p, %u, %d, %ld, %d) => EBADF\n", vp(t.t()), 3u, 1, 5L, 1);
     }},
    {"CloseClosed", nullptr,
     [](Table &t, unsigned char *) -> int64_t { return tolp_mem_close(t.t(), 3, 1); }, -1, EBADF,
     [](Table &t, unsigned char *) {
         return fmt("tolp_mem_close(%p, %u, %d) => EBADF\n", vp(t.t()), 3u, 1);
     }},
    {"RewindClosedStillReturnsZero", nullptr,
     [](Table &t, unsigned char *) -> int64_t { return tolp_mem_rewind(t.t(), 3, 1); }, 0, EBADF,
     [](Table &t, unsigned char *) {
         // The rewind works through the seek, so the message carries that name with offset 0 and
         // origin 0. The seek's failure does not reach the rewind's own result, which stays 0;
         // only errno and the message tell of it.
         return fmt("tolp_mem_lseek(%p, %u, %d, %ld, %d) => EBADF\n", vp(t.t()), 3u, 1, 0L, 0);
     }},
    {"GetLengthClosedLeavesErrno", nullptr,
     [](Table &t, unsigned char *) { return tolp_mem_get_length(t.t(), 3, 1); }, -1, -1,
     [](Table &t, unsigned char *) {
         return fmt("tolp_get_length(%p, %u, %d): file not open!\n", vp(t.t()), 3u, 1);
     }},
    {"SeekBadWhence", nullptr,
     [](Table &t, unsigned char *) { return tolp_mem_lseek(t.t(), 3, 0, 1, 3); }, -1, EINVAL,
     no_err},
    {"SeekToMinusOne", nullptr,
     [](Table &t, unsigned char *) { return tolp_mem_lseek(t.t(), 3, 0, -1, SEEK_SET); }, -1,
     EINVAL, no_err},
    {"SeekBeforeStartFromCurrent", nullptr,
     [](Table &t, unsigned char *) { return tolp_mem_lseek(t.t(), 3, 0, -3, SEEK_CUR); }, -1,
     EINVAL, no_err},
    {"SeekBeyondInt64FromEnd", nullptr,
     [](Table &t, unsigned char *) { return tolp_mem_lseek(t.t(), 3, 0, INT64_MAX, SEEK_END); }, -1,
     EINVAL, no_err},
    {"ReadNegativeSize", nullptr,
     [](Table &t, unsigned char *o) { return tolp_mem_read(t.t(), 3, 0, o, -1); }, -1, EINVAL,
     no_err},
    {"WriteNegativeSize", nullptr,
     [](Table &t, unsigned char *) { return tolp_mem_write(t.t(), 3, 0, kSrc, -1); }, -1, EINVAL,
     no_err},
    {"WriteNeedingACapacityThatCannotDouble",
     [](Table &t) { t[0].limit = INT64_MAX / 2 + 1; t[0].pos = t[0].limit; },
     [](Table &t, unsigned char *) { return tolp_mem_write(t.t(), 3, 0, kSrc, 1); }, -1, EINVAL,
     no_err},
    {"WriteEndBeyondInt64", [](Table &t) { t[0].pos = INT64_MAX - 2; },
     [](Table &t, unsigned char *) { return tolp_mem_write(t.t(), 3, 0, kSrc, 10); }, -1, EINVAL,
     no_err},
};

std::ostream &operator<<(std::ostream &os, const FailCase &c) { return os << c.name; }

class MemFail : public testing::TestWithParam<FailCase> {};

TEST_P(MemFail, ResultErrnoMessageAndUntouchedRecords) {
    const FailCase &c = GetParam();
    Table tab({64, 64, 64});
    tab.put(0, kSix, 2, 1);
    tab.put(1, "xyz", 1, 0);
    tab.put(2, "", 0, 0);
    if (c.prep) c.prep(tab);
    // Taken after the preparation, so that the prepared oddities, such as a huge limit, belong to
    // the state that must survive. The other two files are included to show that they are not
    // touched either.
    Snap before[3] = {snap(tab, 0), snap(tab, 1), snap(tab, 2)};
    unsigned char out[16];
    memset(out, 0xEE, sizeof out);
    // A value that the layer does not use, so that "errno left alone" can be told from "errno set"
    // and from "errno cleared".
    errno = 12345;
    testing::internal::CaptureStderr();
    int64_t ret = c.run(tab, out);
    // Saved right after the call, before reading the captured text can change it.
    int err = errno;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want_err(tab, out));
    EXPECT_EQ(ret, c.want_ret);
    EXPECT_EQ(err, c.want_errno < 0 ? 12345 : c.want_errno);
    for (int i = 0; i < 3; i++) EXPECT_EQ(snap(tab, i), before[i]) << "file " << i;
    for (unsigned char b : out) EXPECT_EQ(b, 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemFail, testing::ValuesIn(fail_cases), case_name<FailCase>);

// ===========================================================================
// Fatal paths: one line on standard error, status 1
// ===========================================================================

struct DeathCase {
    std::string name;
    // Runs in the child process of the death test, so it may leave tables unreleased or records in
    // a broken state.
    std::function<void()> run;
    std::string msg; // "<ptr>" for a pointer, "<any>" for the layer's own wording
    // The allocation itself fails: a sanitizer build says so on standard
    // error before the layer's line.
    bool failed_allocation = false;
};

std::ostream &operator<<(std::ostream &os, const DeathCase &c) { return os << c.name; }

// A table of two: file 0 "abcdef" open at 2, file 1 "xyz" closed.
std::unique_ptr<Table> two() {
    // Held by pointer because a Table cannot be copied. In a call such as op(two()->t(), 2, 2) the
    // temporary lives until the whole expression is done, so the table is still there while the
    // operation runs.
    auto tab = std::make_unique<Table>(std::vector<int64_t>{64, 64});
    tab->put(0, kSix, 2, 1);
    tab->put(1, "xyz", 0, 0);
    return tab;
}

// Built by a function because part of the rows are generated: each of the twelve operations with a
// file number gets three range cases. The rest are written out one by one.
std::vector<DeathCase> death_cases() {
    std::vector<DeathCase> v;

    // Range tests: fd equal to the table size, -1, and INT_MIN with a size
    // beyond INT_MAX (only a signed test refuses that one, and it shows
    // whether the size is printed as %u or %d). The range test comes before
    // any use of the table.
    using RangeOp = std::function<void(tolp_fd_t *, unsigned, int)>;
    // The message is put together as prefix, file number, "@", pointer, tail and table size.
    // `limit_signed` marks the operation that prints the size as a signed number.
    struct Ranged {
        const char *name, *prefix, *tail;
        bool limit_signed;
        RangeOp op;
    };
    // Static, because the lambdas below run long after this function has returned.
    static unsigned char sink[64];
    const Ranged ranged[] = {
        {"Feof", "tolp_feof: fd=", " out of range: < 0 || > fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_feof(t, n, fd); }},
        {"Close", "tolp_mem_close: fd=", " out of range: < 0 || > fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_close(t, n, fd); }},
        {"Rewind", "tolp_mem_lseek: fd=", " out of range: < 0 || > fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_rewind(t, n, fd); }},
        {"DumpFd", "dump_fd: in-mem fd ", " is out of range: < 0 || >= fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { dump_fd(t, n, fd); }},
        {"Read", "tolp_mem_read: fd=", " out of range: < 0 || > fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_read(t, n, fd, sink, 1); }},
        {"Fread", "tolp_mem_fread: fd=", " out of range: < 0 || > fd_limit ", true,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_fread(t, n, sink, 1, 1, fd); }},
        {"Getc", "tolp_mem_getc: fd=", " out of range: < 0 || > fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_getc(t, n, fd); }},
        {"Ungetc", "tolp_mem_ungetc: fd=", " out of range: < 0 || > fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_ungetc(t, n, 'a', fd); }},
        {"Lseek", "tolp_mem_lseek: fd=", " out of range: < 0 || > fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_lseek(t, n, fd, 0, SEEK_SET); }},
        {"Write", "tolp_mem_write: fd=", " out of range: < 0 || > fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_write(t, n, fd, kSrc, 1); }},
        {"Fwrite", "tolp_mem_fwrite: fd=", " out of range: < 0 || > fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_fwrite(t, n, kSrc, 1, 1, fd); }},
        {"Putc", "tolp_mem_putc: fd=", " out of range: < 0 || > fd_limit ", false,
         [](tolp_fd_t *t, unsigned n, int fd) { tolp_mem_putc(t, n, 'a', fd); }},
    };
    // As a signed 32-bit number this is -1294967296, which the signed message shows. INT_MIN taken
    // as unsigned is 2147483648, which is below 3000000000, so an unsigned comparison alone would
    // let the file number through.
    constexpr unsigned kHuge = 3000000000u;
    for (const Ranged &r : ranged) {
        // The dump's message ends without the exclamation mark that the other range messages have.
        std::string end = std::string(r.name) == "DumpFd" ? "\n" : "!\n";
        // A copy for the lambdas to capture by value; `ranged` is local to this function and gone
        // when they run.
        RangeOp op = r.op;
        v.push_back({std::string(r.name) + "FdEqualToSize", [op] { op(two()->t(), 2, 2); },
                     std::string(r.prefix) + "2@<ptr>" + r.tail + "2" + end});
        v.push_back({std::string(r.name) + "FdMinusOne", [op] { op(two()->t(), 2, -1); },
                     std::string(r.prefix) + "-1@<ptr>" + r.tail + "2" + end});
        std::string huge =
            r.limit_signed ? std::to_string(static_cast<int>(kHuge)) : std::to_string(kHuge);
        v.push_back(
            {std::string(r.name) + "FdIntMinSizeBeyondIntMax",
             [op] { op(two()->t(), kHuge, INT_MIN); },
             std::string(r.prefix) + std::to_string(INT_MIN) + "@<ptr>" + r.tail + huge + end});
    }

    // Files that are not open, for the stdio-like calls.
    v.push_back({"FreadNotOpen", [] { tolp_mem_fread(two()->t(), 2, sink, 1, 1, 1); },
                 "tolp_mem_fread: fd=1@<ptr> is not open\n"});
    v.push_back({"GetcNotOpen", [] { tolp_mem_getc(two()->t(), 2, 1); },
                 "tolp_mem_getc: fd=1@<ptr> is not open\n"});
    v.push_back({"GetcOpenFlagNotExactlyOne",
                 [] {
                     // The table gets a name here because the flag has to be changed between
                     // making it and using it.
                     auto tab = two();
                     (*tab)[1].open = 2;
                     tolp_mem_getc(tab->t(), 2, 1);
                 },
                 "tolp_mem_getc: fd=1@<ptr> is not open\n"});
    v.push_back({"UngetcNotOpen", [] { tolp_mem_ungetc(two()->t(), 2, 'x', 1); },
                 "tolp_mem_ungetc: fd=1@<ptr> is not open\n"});
    v.push_back({"FwriteNotOpen", [] { tolp_mem_fwrite(two()->t(), 2, kSrc, 1, 1, 1); },
                 "tolp_mem_fwrite: fd=1@<ptr> is not open\n"});
    v.push_back({"PutcNotOpen", [] { tolp_mem_putc(two()->t(), 2, 'x', 1); },
                 "tolp_mem_putc: fd=1@<ptr> is not open\n"});

    // ungetc: it only steps back over the byte just read.
    auto unget_at = [](int64_t pos, int ch) {
        // Returns a case that stands at `pos` and pushes back `ch`. At position 7 the byte before
        // is index 6, which is beyond the 6 bytes of data but holds a matching 'x', so the refusal
        // has to come from the length and not from the comparison.
        return [pos, ch] {
            auto tab = two();
            (*tab)[0].pos = pos;
            (*tab)[0].buf[6] = 'x'; // a byte beyond len that a careless check would accept
            tolp_mem_ungetc(tab->t(), 2, ch, 0);
        };
    };
    const std::string cant =
        "tolp_mem_ungetc: can't unget something that wasn't what was in the buffer!\n";
    v.push_back({"UngetcAtStart", unget_at(0, 'a'), "tolp_mem_ungetc: pos 0 <= 0\n"});
    v.push_back({"UngetcOtherByte", unget_at(2, 'a'), cant}); // byte before pos 2 is 'b'
    // 'b' + 256 has the right low byte, so this case shows that the character is compared as
    // passed, without being cut to a byte.
    v.push_back({"UngetcByteplus256", unget_at(2, 'b' + 256), cant});
    v.push_back({"UngetcEof", unget_at(2, -1), cant});
    v.push_back({"UngetcBeyondEnd", unget_at(7, 'x'), cant});

    // Negative sizes and counts, and writes that would end beyond int64.
    v.push_back({"FreadNegativeSize", [] { tolp_mem_fread(two()->t(), 2, sink, -1, 1, 0); },
                 "tolp_mem_fread: <any>\n"});
    v.push_back({"FreadNegativeCount", [] { tolp_mem_fread(two()->t(), 2, sink, 1, -1, 0); },
                 "tolp_mem_fread: <any>\n"});
    v.push_back({"FwriteNegativeSize", [] { tolp_mem_fwrite(two()->t(), 2, kSrc, -1, 1, 0); },
                 "tolp_mem_fwrite: <any>\n"});
    v.push_back({"FwriteNegativeCount", [] { tolp_mem_fwrite(two()->t(), 2, kSrc, 1, -1, 0); },
                 "tolp_mem_fwrite: <any>\n"});
    v.push_back({"FwriteProductBeyondInt64",
                 [] { tolp_mem_fwrite(two()->t(), 2, kSrc, INT64_MAX, 2, 0); },
                 "tolp_mem_fwrite: <any>\n"});
    v.push_back({"FwriteEndBeyondInt64",
                 [] {
                     auto tab = two();
                     // The position is reached by an ordinary seek, which allows targets far
                     // beyond the data. The 10 bytes would then end 8 beyond INT64_MAX.
                     tolp_mem_lseek(tab->t(), 2, 0, INT64_MAX - 2, SEEK_SET);
                     tolp_mem_fwrite(tab->t(), 2, kSrc, 1, 10, 0);
                 },
                 "tolp_mem_fwrite: <any>\n"});
    v.push_back({"PutcAtInt64Max",
                 [] {
                     auto tab = two();
                     tolp_mem_lseek(tab->t(), 2, 0, INT64_MAX, SEEK_SET);
                     tolp_mem_putc(tab->t(), 2, 'a', 0);
                 },
                 "tolp_mem_putc: <any>\n"});

    // Growth that cannot happen.
    auto grow = [](int64_t limit, const char *name) {
        // Each limit fails for its own reason: 0 doubles to 0 and gains nothing, 2^62 doubles to
        // 2^63, which int64 cannot hold, and 2^61 doubles to a valid number that no allocation can
        // satisfy.
        return [limit, name] {
            Table tab({16});
            tab[0].limit = limit; // the buffer stays small: growth must fail first
            fd_grow(tab.t(), 0, name);
        };
    };
    // -1 + 1048576 is 1048575, a size that could be allocated, so the limit itself has to be
    // checked and not just the sum. In the next case the sum INT64_MAX + 1048576 wraps to the
    // negative number in the message.
    v.push_back({"InitNegativeLimit",
                 [] {
                     tolp_fd_t *t = tolp_mem_alloc_fds(2);
                     t[0].limit = 10;
                     t[1].limit = -1;
                     tolp_mem_init(t, 2, 0);
                 },
                 "tolp_mem_init: Overflow in requested size (1048575) for fd 1\n"});
    v.push_back({"InitLimitWhoseAllocationOverflows",
                 [] {
                     tolp_fd_t *t = tolp_mem_alloc_fds(1);
                     t[0].limit = INT64_MAX;
                     tolp_mem_init(t, 1, 0);
                 },
                 "tolp_mem_init: Overflow in requested size (-9223372036853727233) for fd 0\n"});
    // INT64_MAX - 1048576 plus the extra MiB is exactly INT64_MAX. It passes the overflow check,
    // so the failure comes from the allocation and has a different message.
    v.push_back({"InitAllocationFails",
                 [] {
                     tolp_fd_t *t = tolp_mem_alloc_fds(1);
                     t[0].limit = INT64_MAX - kMiB;
                     tolp_mem_init(t, 1, 0);
                 },
                 "tolp_mem_init: Error mallocing 9223372036854775807 bytes for fd 0@<ptr>!\n",
                 true});
    v.push_back({"GrowFromZero", grow(0, "tolp_mem_load"),
                 "tolp_mem_load: Error growing buffer for fd 0@<ptr>: <any>\n"});
    v.push_back({"GrowBeyondHalfRange", grow(INT64_MAX / 2 + 1, "tolp_mem_load"),
                 "tolp_mem_load: Error growing buffer for fd 0@<ptr>: <any>\n"});
    v.push_back({"GrowResizeFails", grow(int64_t{1} << 61, "tolp_mem_write"),
                 std::string("tolp_mem_write: Error growing buffer for fd 0@<ptr>: ") +
                     strerror(ENOMEM) + "\n",
                 true});

    // A write into a file of capacity 0 must grow, and cannot.
    auto zero_cap = [](int which) {
        // The file is opened by hand and its limit is 0, so the first byte already needs growth.
        // The doubling gets nowhere from 0, and each call has to report that under its own name.
        return [which] {
            Table tab({0});
            tab[0].open = 1;
            if (which == 0) tolp_mem_write(tab.t(), 1, 0, kSrc, 1);
            if (which == 1) tolp_mem_fwrite(tab.t(), 1, kSrc, 1, 1, 0);
            if (which == 2) tolp_mem_putc(tab.t(), 1, 'a', 0);
        };
    };
    v.push_back({"WriteIntoZeroCapacity", zero_cap(0),
                 "tolp_mem_write: Error growing buffer for fd 0@<ptr>: <any>\n"});
    v.push_back({"FwriteIntoZeroCapacity", zero_cap(1),
                 "tolp_mem_fwrite: Error growing buffer for fd 0@<ptr>: <any>\n"});
    v.push_back({"PutcIntoZeroCapacity", zero_cap(2),
                 "tolp_mem_putc: Error growing buffer for fd 0@<ptr>: <any>\n"});
    // A write that would need the capacity to double beyond the range is
    // refused before any growth: fwrite and putc have no failure result.
    auto huge_cap = [](int which) {
        // The limit is 2^62, the 4611686018427387904 in the messages, with the position exactly
        // there. One more byte would need 2^63. The real buffer is small, so the refusal must come
        // before any byte is stored.
        return [which] {
            Table tab({16});
            tab[0].open = 1;
            tab[0].limit = INT64_MAX / 2 + 1;
            tab[0].pos = tab[0].limit;
            if (which == 1) tolp_mem_fwrite(tab.t(), 1, kSrc, 1, 1, 0);
            if (which == 2) tolp_mem_putc(tab.t(), 1, 'a', 0);
        };
    };
    v.push_back({"FwriteBeyondCapacityThatCannotDouble", huge_cap(1),
                 "tolp_mem_fwrite: fd=0@<ptr>: invalid write of 1 x 1 bytes at pos 4611686018427387904\n"});
    v.push_back({"PutcBeyondCapacityThatCannotDouble", huge_cap(2),
                 "tolp_mem_putc: fd=0@<ptr>: invalid write at pos 4611686018427387904\n"});
    return v;
}

class MemDeath : public testing::TestWithParam<DeathCase> {};

TEST_P(MemDeath, PrintsItsLineAndExitsOne) {
    const DeathCase &c = GetParam();
    std::string re = line_re(c.msg);
    // The optional group lets one warning line of the sanitizer come first. The pattern's own "^"
    // is dropped with substr(1), as it would no longer stand at the start of the text.
    if (c.failed_allocation) re = "^(==[0-9]+==WARNING: [^\n]*\n)?" + re.substr(1);
    // A case passes only if the child ends with status 1 and its whole error output matches; an
    // operation that returns makes it fail.
    EXPECT_EXIT(c.run(), testing::ExitedWithCode(1), re);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemDeath, testing::ValuesIn(death_cases()), case_name<DeathCase>);

// ===========================================================================
// Traces: each piece prints exactly when dbglvl is above its threshold
// ===========================================================================

struct Piece {
    // The piece is printed when dbglvl is greater than this number, not when it is equal to it.
    int above;
    std::string text;
};

// What one trace case works on. The fields stay valid after the operation, so that the expected
// text can be built from the same addresses that were printed.
struct Ctx {
    std::unique_ptr<Table> tab; // two files of 100: file 0 "abcdef" open at 0, file 1 closed
    tolp_fd_t *t = nullptr;     // tab's table, kept after an operation frees it
    tolp_fd_t *made = nullptr;  // a table the operation allocated
    unsigned made_n = 0;
    tolp_fd_t *saved_run_table = nullptr;
    bool run_table = false;
    unsigned char buf[256] = {};
    ~Ctx() {
        // The global goes back first: in the case where the allocated table serves as the run's
        // table, freeing it before would leave tolp_fd pointing to freed memory.
        if (run_table) tolp_fd = saved_run_table;
        if (made) tolp_mem_free_fds(made, made_n);
    }
    void use_as_run_table(tolp_fd_t *table) {
        // Some trace lines depend on whether the table is the global one, so a case can put its
        // own table there. The old pointer is kept for the destructor.
        saved_run_table = tolp_fd;
        run_table = true;
        tolp_fd = table;
    }
};

struct TraceCase {
    std::string name;
    std::function<void(Ctx &)> setup; // runs at level 3; may be null
    std::function<void(Ctx &)> op;
    // Called after the operation, since a table that the operation allocates has no address before
    // it.
    std::function<std::vector<Piece>(Ctx &)> pieces;
};

std::ostream &operator<<(std::ostream &os, const TraceCase &c) { return os << c.name; }

// The first part of a seek's trace, without a newline: the new position or the reason for a
// refusal follows as a piece of its own. The origin is printed in hex and the position is the one
// before the seek.
std::string seek_head(tolp_fd_t *t, unsigned n, int fd, int64_t off, int whence, int64_t cur) {
    return fmt("tolp_mem_lseek(%p, %u, fd=%d, offset=%" PRId64 ", whence=0x%x): cur pos (%" PRId64 ") => new pos ",
               vp(t), n, fd, off, whence, cur);
}

// Sets the position directly, so that preparing a case needs no seek.
void at(Ctx &c, int64_t pos) { (*c.tab)[0].pos = pos; }

const unsigned char k150[150] = {};

// The pieces stand in printing order, including those of inner calls. Pieces of one call can have
// different thresholds: a read at the end prints its head above 5 but its end-of-file text above
// 4, so at level 5 the second appears alone.
const TraceCase trace_cases[] = {
    {"AllocRunSize", nullptr, [](Ctx &c) { c.made = tolp_mem_alloc_fds(3), c.made_n = 3; },
     [](Ctx &c) -> std::vector<Piece> {
         return {{3, "tolp_mem_alloc_fds(MAX_TOLP_FD)\n"},
                 {4, fmt("tolp_mem_alloc_fds(%u) => %p\n", 3u, vp(c.made))}};
     }},
    {"AllocOtherSize", nullptr, [](Ctx &c) { c.made = tolp_mem_alloc_fds(5), c.made_n = 5; },
     [](Ctx &c) -> std::vector<Piece> {
         return {{3, "tolp_mem_alloc_fds(<variable>)\n"},
                 {4, fmt("tolp_mem_alloc_fds(%u) => %p\n", 5u, vp(c.made))}};
     }},
    {"Init",
     [](Ctx &c) {
         c.made = tolp_mem_alloc_fds(2), c.made_n = 2;
         c.made[0].limit = 0;
         c.made[1].limit = 4096;
     },
     [](Ctx &c) { tolp_mem_init(c.made, 2, 1); },
     [](Ctx &c) -> std::vector<Piece> {
         return {
             {4, fmt("tolp_mem_init(fds=0x%p, fd_limit=%u, touch_all=%d)\n", vp(c.made), 2u, 1)},
             {4, " fd[0] limit is 0 bytes (1048576 bytes allocated)\n"},
             {4, " fd[1] limit is 4096 bytes (1052672 bytes allocated)\n"}};
     }},
    {"InitRunTablePrintsNull",
     [](Ctx &c) {
         c.made = tolp_mem_alloc_fds(3), c.made_n = 3;
         c.use_as_run_table(c.made);
     },
     [](Ctx &c) { tolp_mem_init(c.made, 3, 0); },
     [](Ctx &) -> std::vector<Piece> {
         return {
             {4, fmt("tolp_mem_init(fds=0x%p, fd_limit=%u, touch_all=%d)\n", vp(nullptr), 3u, 0)},
             {4, " fd[0] limit is 0 bytes (1048576 bytes allocated)\n"},
             {4, " fd[1] limit is 0 bytes (1048576 bytes allocated)\n"},
             {4, " fd[2] limit is 0 bytes (1048576 bytes allocated)\n"}};
     }},
    {"FreeOther", nullptr,
     [](Ctx &c) {
         // The operation frees the table itself, so the Table has to forget it; c.t keeps the
         // address, which is only printed afterwards.
         tolp_mem_free_fds(c.t, 2);
         c.tab->released();
     },
     [](Ctx &c) -> std::vector<Piece> {
         return {{3, "tolp_mem_free_fds(<variable>)\n"},
                 {4, fmt("  +-> fds=%p fd_limit=%u\n", vp(c.t), 2u)}};
     }},
    {"FreeRunTable", [](Ctx &c) { c.use_as_run_table(c.t); },
     [](Ctx &c) {
         tolp_mem_free_fds(c.t, 2);
         c.tab->released();
     },
     [](Ctx &c) -> std::vector<Piece> {
         return {{3, "tolp_mem_free_fds(tolp_fd)\n"},
                 {4, fmt("  +-> fds=%p fd_limit=%u\n", vp(c.t), 2u)}};
     }},
    {"Grow", nullptr, [](Ctx &c) { fd_grow(c.t, 0, "test"); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{5, fmt("  grew buffer for fd%d@0x%p to %ld\n", 0, vp(c.t), 200L)}};
     }},
    {"Reset", nullptr, [](Ctx &c) { tolp_mem_reset(c.t, 2, 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{4, fmt("tolp_mem_reset(%p, %u, %d) called\n", vp(c.t), 2u, 0)},
                 {5, fmt("tolp_mem_reset: new pos for fd %d@%p is %ld\n", 0, vp(c.t), 0L)}};
     }},
    {"Rewind", [](Ctx &c) { at(c, 4); }, [](Ctx &c) { tolp_mem_rewind(c.t, 2, 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{4, fmt("tolp_rewind(%p, %u, %d) called\n", vp(c.t), 2u, 0)},
                 {4, seek_head(c.t, 2, 0, 0, 0, 4)},
                 {4, "(0)\n"}};
     }},
    {"GetLength", nullptr, [](Ctx &c) { tolp_mem_get_length(c.t, 2, 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{4, fmt("tolp_mem_get_length(%p, %u, %d) => %ld\n", vp(c.t), 2u, 0, 6L)}};
     }},
    {"Feof", [](Ctx &c) { at(c, 2); }, [](Ctx &c) { tolp_mem_feof(c.t, 2, 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{4, fmt("tolp_mem_feof(fds=0x%p, fd_limit=%u, fd=%d) = %d (len = %ld; pos = %ld; "
                         "limit = %ld)\n",
                         vp(c.t), 2u, 0, 0, 6L, 2L, 100L)}};
     }},
    {"CloseIsSilent", nullptr, [](Ctx &c) { tolp_mem_close(c.t, 2, 0); },
     [](Ctx &) -> std::vector<Piece> { return {}; }},
    {"ReadData", nullptr, [](Ctx &c) { tolp_mem_read(c.t, 2, 0, c.buf, 4); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{5, fmt("tolp_mem_read: %d@%p, %p, %ld = ", 0, vp(c.t), vp(c.buf), 4L)},
                 {5, "4\n"},
                 {5, fmt("tolp_mem_read: new pos for fd %d@%p is %ld\n", 0, vp(c.t), 4L)}};
     }},
    {"ReadAtEnd", [](Ctx &c) { at(c, 6); }, [](Ctx &c) { tolp_mem_read(c.t, 2, 0, c.buf, 4); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{5, fmt("tolp_mem_read: %d@%p, %p, %ld = ", 0, vp(c.t), vp(c.buf), 4L)},
                 {4, "pos (6) => len (6); returning EOF (0)\n"}};
     }},
    {"FreadData", nullptr, [](Ctx &c) { tolp_mem_fread(c.t, 2, c.buf, 2, 2, 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{5, fmt("tolp_mem_fread(%p, %u, %p, (%ld x %d) fd %d) =", vp(c.t), 2u, vp(c.buf),
                         2L, 2, 0)},
                 {5, "4\n"},
                 {5, fmt("tolp_mem_fread: new pos for fd %d@%p is %ld\n", 0, vp(c.t), 4L)}};
     }},
    {"FreadAtEnd", [](Ctx &c) { at(c, 6); },
     [](Ctx &c) { tolp_mem_fread(c.t, 2, c.buf, 1, 8192, 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{5, fmt("tolp_mem_fread(%p, %u, %p, (%ld x %d) fd %d) =", vp(c.t), 2u, vp(c.buf),
                         1L, 8192, 0)},
                 {5, "EOF\n"}};
     }},
    {"GetcData", nullptr, [](Ctx &c) { tolp_mem_getc(c.t, 2, 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{6, fmt("tolp_mem_getc(%p, %u, %d) = ", vp(c.t), 2u, 0)},
                 {6, "97\n"},
                 {5, fmt("tolp_mem_getc: new pos for fd %d@%p is %ld\n", 0, vp(c.t), 1L)}};
     }},
    {"GetcAtEnd", [](Ctx &c) { at(c, 6); }, [](Ctx &c) { tolp_mem_getc(c.t, 2, 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{6, fmt("tolp_mem_getc(%p, %u, %d) = ", vp(c.t), 2u, 0)}, {6, "EOF\n"}};
     }},
    {"Ungetc", [](Ctx &c) { at(c, 1); }, [](Ctx &c) { tolp_mem_ungetc(c.t, 2, 'a', 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{6, fmt("tolp_mem_ungetc(%p, %u, 0x%02x, %d) = ", vp(c.t), 2u, 0x61, 0)},
                 {6, "0\n"},
                 {5, fmt("tolp_mem_ungetc: new pos for fd %d@%p is %ld\n", 0, vp(c.t), 0L)}};
     }},
    {"Seek", [](Ctx &c) { at(c, 1); }, [](Ctx &c) { tolp_mem_lseek(c.t, 2, 0, 3, SEEK_CUR); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{4, seek_head(c.t, 2, 0, 3, 1, 1)}, {4, "(4)\n"}};
     }},
    {"SeekBadWhence", [](Ctx &c) { at(c, 1); }, [](Ctx &c) { tolp_mem_lseek(c.t, 2, 0, 3, 7); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{4, seek_head(c.t, 2, 0, 3, 7, 1)}, {4, "(1) (WHENCE WAS BAD): EINVAL\n"}};
     }},
    {"SeekNegative", [](Ctx &c) { at(c, 1); },
     [](Ctx &c) { tolp_mem_lseek(c.t, 2, 0, -5, SEEK_CUR); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{4, seek_head(c.t, 2, 0, -5, 1, 1)}, {4, "(1) (NEW POS (-4) WAS < 0): EINVAL\n"}};
     }},
    {"WriteWithGrowth", [](Ctx &c) { at(c, 6); },
     [](Ctx &c) { tolp_mem_write(c.t, 2, 0, k150, 150); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{5, fmt("tolp_mem_write(fds=0x%p, fd_limit=%u, fd=%d, buf=0x%p, size=%ld)\n",
                         vp(c.t), 2u, 0, vp(k150), 150L)},
                 {5, fmt("  grew buffer for fd%d@0x%p to %ld\n", 0, vp(c.t), 200L)},
                 {5, "  tolp_mem_write returns 150 (len=156 pos=156 limit=200)\n"}};
     }},
    {"Fwrite", [](Ctx &c) { at(c, 6); }, [](Ctx &c) { tolp_mem_fwrite(c.t, 2, kSrc, 3, 2, 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{5, fmt("tolp_mem_fwrite(fds=0x%p, fd_limit=%u, buf=0x%p, size=%ld, num=%d, "
                         "fd=%d)\n",
                         vp(c.t), 2u, vp(kSrc), 3L, 2, 0)},
                 {5, "  tolp_mem_fwrite returns 2 (len=12 pos=12 limit=100)\n"}};
     }},
    {"Putc", [](Ctx &c) { at(c, 6); }, [](Ctx &c) { tolp_mem_putc(c.t, 2, 0x141, 0); },
     [](Ctx &c) -> std::vector<Piece> {
         return {
             {4, fmt("tolp_putc(fds=0x%p, fd_limit=%u, ch=0x%x, fd=%d) = ", vp(c.t), 2u, 0x141, 0)},
             {4, "141\n"},
             {5, fmt("tolp_mem_putc: new pos for fd %d@%p is %ld\n", 0, vp(c.t), 7L)}};
     }},
    {"OpenReadOnly", nullptr,
     [](Ctx &c) {
         char name[] = "1";
         tolp_mem_open(c.t, 2, name, O_RDONLY);
     },
     [](Ctx &c) -> std::vector<Piece> {
         return {{4, fmt("tolp_mem_open(%p, %u, '%s', 0x%02x) = %d\n", vp(c.t), 2u, "1", 0, 1)},
                 {4, fmt("tolp_rewind(%p, %u, %d) called\n", vp(c.t), 2u, 1)},
                 {4, seek_head(c.t, 2, 1, 0, 0, 0)},
                 {4, "(0)\n"}};
     }},
    {"OpenTruncAppend", [](Ctx &c) { at(c, 4); },
     [](Ctx &c) {
         char name[] = "0";
         tolp_mem_open(c.t, 2, name, O_WRONLY | O_TRUNC | O_APPEND);
     },
     [](Ctx &c) -> std::vector<Piece> {
         // The truncation runs before the seek, which is why the seek already starts from 0
         // although the file stood at 4. It seeks to the current position, without the rewind line
         // that opening for reading prints.
         return {{4, fmt("tolp_mem_open(%p, %u, '%s', 0x%02x) = %d\n", vp(c.t), 2u, "0",
                         O_WRONLY | O_TRUNC | O_APPEND, 0)},
                 {4, fmt("tolp_mem_reset(%p, %u, %d) called\n", vp(c.t), 2u, 0)},
                 {5, fmt("tolp_mem_reset: new pos for fd %d@%p is %ld\n", 0, vp(c.t), 0L)},
                 {4, seek_head(c.t, 2, 0, 0, 0, 0)},
                 {4, "(0)\n"}};
     }},
    {"FopenWPlus", [](Ctx &c) { at(c, 4); }, [](Ctx &c) { tolp_mem_fopen(c.t, 2, "0", "w+"); },
     [](Ctx &c) -> std::vector<Piece> {
         // The mode "w+" seeks to where the file already is, from 4 to 4, while "a" in the next
         // case opens the file without a seek.
         return {{4, fmt("tolp_mem_fopen(%p, %u, '%s', '%s') = %d\n", vp(c.t), 2u, "0", "w+", 0)},
                 {4, seek_head(c.t, 2, 0, 4, 0, 4)},
                 {4, "(4)\n"}};
     }},
    {"FopenAppendOnlyOpens", [](Ctx &c) { at(c, 4); },
     [](Ctx &c) { tolp_mem_fopen(c.t, 2, "0", "a"); },
     [](Ctx &c) -> std::vector<Piece> {
         return {{4, fmt("tolp_mem_fopen(%p, %u, '%s', '%s') = %d\n", vp(c.t), 2u, "0", "a", 0)}};
     }},
};

class MemTrace : public testing::TestWithParam<TraceCase> {};

TEST_P(MemTrace, PrintsAboveThresholdOnly) {
    const TraceCase &c = GetParam();
    // The thresholds in the table are 3 to 6. Levels 3 to 7 therefore show each piece at least
    // once silent and once printed.
    for (int level = 3; level <= 7; level++) {
        SCOPED_TRACE(testing::Message() << "dbglvl " << level);
        // Each level gets a new context, because the operations change positions, grow buffers or
        // free the table.
        Ctx ctx;
        ctx.tab = std::make_unique<Table>(std::vector<int64_t>{100, 100});
        ctx.tab->put(0, kSix, 0, 1);
        ctx.tab->put(1, "", 0, 0);
        ctx.t = ctx.tab->t();
        if (c.setup) c.setup(ctx);
        std::string out;
        {
            // The raised level covers just the operation. The preparation before it and the
            // clean-up in the destructor of Ctx run at the old level and stay out of the
            // comparison.
            DbgLevel guard(level);
            testing::internal::CaptureStdout();
            c.op(ctx);
            out = testing::internal::GetCapturedStdout();
        }
        std::string want;
        for (const Piece &p : c.pieces(ctx))
            if (level > p.above) want += p.text;
        EXPECT_EQ(out, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MemTrace, testing::ValuesIn(trace_cases), case_name<TraceCase>);

// ===========================================================================
// The layer against a real file
// ===========================================================================

enum class Op { Write, Read, Seek, Reopen, Fwrite, Fread, Fseek, Getc, Ungetc, Putc };

// One step for both sides. The meaning of `a` and `b` depends on the operation, so steps are made
// with the short builders below instead of by hand.
struct Step {
    Op op;
    std::string data; // Write, Fwrite
    int64_t a = 0;    // Read/Fread size, Seek/Fseek offset, Ungetc/Putc character
    int b = 0;        // Seek/Fseek whence, Fread count, Reopen flags, Fwrite item size
};

Step W(std::string d) { return {Op::Write, std::move(d)}; }
Step R(int64_t n) { return {Op::Read, "", n}; }
Step S(int64_t off, int whence) { return {Op::Seek, "", off, whence}; }
Step Reopen(int flags) { return {Op::Reopen, "", 0, flags}; }
// The item count is not stored; both sides work it out as data size divided by item size, so 12
// bytes with size 3 are 4 items. The size must not be 0.
Step FW(std::string d, int size) { return {Op::Fwrite, std::move(d), 0, size}; }
Step FR(int64_t size, int num) { return {Op::Fread, "", size, num}; }
Step FS(int64_t off, int whence) { return {Op::Fseek, "", off, whence}; }
Step G() { return {Op::Getc, ""}; }
Step U(int ch) { return {Op::Ungetc, "", ch}; }
Step P(int ch) { return {Op::Putc, "", ch}; }

// What one step gives: its result (seeks of the stdio side and opens give 0
// or -1), errno on failure, the position afterwards and any bytes read.
struct Seen {
    // Results are brought to one form so that the two sides can be compared directly: opening
    // gives 0 or -1, as the descriptor numbers differ between the layer and the system.
    int64_t ret;
    int err;
    int64_t pos;
    std::string got;
    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << "{ret " << s.ret << ", errno " << s.err << ", pos " << s.pos << ", got \""
              << to_hex(s.got) << "\"}";
}

struct Outcome {
    std::vector<Seen> steps;
    std::string content;
};

// Records what the layer gives on purpose. Without it a row demands that both sides agree.
struct Difference {
    std::string why;
    std::vector<Seen> layer_steps; // what the layer gives instead
    std::string layer_content;
};

struct CompareCase {
    std::string name;
    std::vector<Step> steps;
    std::optional<Difference> differs; // set where the layer deliberately differs
};

std::ostream &operator<<(std::ostream &os, const CompareCase &c) { return os << c.name; }

Outcome run_layer(const std::vector<Step> &steps) {
    Table tab({16}); // small, so that the sequences grow it
    tab.put(0, "", 0, 1);
    tolp_fd_t *t = tab.t();
    Outcome o;
    for (const Step &s : steps) {
        std::vector<unsigned char> buf(4096);
        const auto *src = reinterpret_cast<const unsigned char *>(s.data.data());
        Seen seen{0, 0, 0, ""};
        // Cleared before each step, so that an errno left by an earlier step is not taken for this
        // one's.
        errno = 0;
        switch (s.op) {
        case Op::Write:
            seen.ret = tolp_mem_write(t, 1, 0, src, static_cast<int64_t>(s.data.size()));
            break;
        case Op::Read:
            seen.ret = tolp_mem_read(t, 1, 0, buf.data(), s.a);
            if (seen.ret > 0)
                seen.got.assign(reinterpret_cast<char *>(buf.data()),
                                static_cast<size_t>(seen.ret));
            break;
        case Op::Seek: seen.ret = tolp_mem_lseek(t, 1, 0, s.a, s.b); break;
        case Op::Reopen: {
            char name[] = "0";
            seen.ret = tolp_mem_open(t, 1, name, s.b) < 0 ? -1 : 0;
            break;
        }
        case Op::Fwrite:
            // The layer takes the item size before the count and the file number last, in the
            // order of stdio's fwrite.
            seen.ret = tolp_mem_fwrite(t, 1, src, s.b, static_cast<int>(s.data.size()) / s.b, 0);
            break;
        case Op::Fread:
            seen.ret = tolp_mem_fread(t, 1, buf.data(), s.a, s.b, 0);
            seen.got.assign(reinterpret_cast<char *>(buf.data()),
                            static_cast<size_t>(seen.ret * s.a));
            break;
        case Op::Fseek: seen.ret = tolp_mem_lseek(t, 1, 0, s.a, s.b) < 0 ? -1 : 0; break;
        case Op::Getc: seen.ret = tolp_mem_getc(t, 1, 0); break;
        case Op::Ungetc: seen.ret = tolp_mem_ungetc(t, 1, static_cast<int>(s.a), 0); break;
        case Op::Putc: seen.ret = tolp_mem_putc(t, 1, static_cast<int>(s.a), 0); break;
        }
        // A -1 from getc means the end of the file and not an error, so errno is left out for it.
        seen.err = seen.ret == -1 && s.op != Op::Getc ? errno : 0;
        // Taken straight from the record, so that asking for the position does not itself go
        // through the code being compared.
        seen.pos = t[0].pos;
        o.steps.push_back(seen);
    }
    o.content = tab.bytes(0);
    return o;
}

// The same steps on a real file: the POSIX calls on a descriptor, the stdio
// calls on a stream of the same file.
Outcome run_real(const std::vector<Step> &steps) {
    TempDir dir;
    std::string path = dir.write("f", "");
    int fd = open(path.c_str(), O_RDWR);
    FILE *fp = fopen(path.c_str(), "r+b");
    // A sequence counts as stdio as soon as one of its operations stands at or after Fwrite in the
    // enum, so the order of Op matters. The descriptor and the stream have separate positions, and
    // the stream has a buffer, so one sequence should keep to one kind of call.
    bool stdio = false;
    for (const Step &s : steps)
        if (s.op >= Op::Fwrite) stdio = true;
    Outcome o;
    for (const Step &s : steps) {
        std::vector<unsigned char> buf(4096);
        Seen seen{0, 0, 0, ""};
        errno = 0;
        switch (s.op) {
        case Op::Write: seen.ret = write(fd, s.data.data(), s.data.size()); break;
        case Op::Read:
            seen.ret = read(fd, buf.data(), static_cast<size_t>(s.a));
            if (seen.ret > 0)
                seen.got.assign(reinterpret_cast<char *>(buf.data()),
                                static_cast<size_t>(seen.ret));
            break;
        case Op::Seek: seen.ret = lseek(fd, s.a, s.b); break;
        case Op::Reopen:
            close(fd);
            // A new descriptor starts at position 0, and the flags of the step take effect in the
            // system, for example truncation at once and appending at each write.
            fd = open(path.c_str(), s.b);
            seen.ret = fd < 0 ? -1 : 0;
            break;
        case Op::Fwrite:
            seen.ret = static_cast<int64_t>(fwrite(s.data.data(), static_cast<size_t>(s.b),
                                                   s.data.size() / static_cast<size_t>(s.b), fp));
            break;
        case Op::Fread:
            seen.ret = static_cast<int64_t>(
                fread(buf.data(), static_cast<size_t>(s.a), static_cast<size_t>(s.b), fp));
            seen.got.assign(reinterpret_cast<char *>(buf.data()),
                            static_cast<size_t>(seen.ret * s.a));
            break;
        case Op::Fseek: seen.ret = fseek(fp, s.a, s.b); break;
        case Op::Getc: seen.ret = getc(fp); break;
        case Op::Ungetc: seen.ret = ungetc(static_cast<int>(s.a), fp); break;
        case Op::Putc: seen.ret = putc(static_cast<int>(s.a), fp); break;
        }
        // errno is read before the position is asked for, because ftell or lseek could change it.
        seen.err = seen.ret == -1 && s.op != Op::Getc ? errno : 0;
        seen.pos = stdio ? ftell(fp) : lseek(fd, 0, SEEK_CUR);
        o.steps.push_back(seen);
    }
    // The stream may still hold written bytes in its buffer; without the flush the file read by
    // path would lack them.
    fflush(fp);
    o.content = read_file(path);
    fclose(fp);
    close(fd);
    return o;
}

// 40 and then 30 bytes take the layer from a capacity of 16 through 32 and 64 to 128, so growth
// happens in both writes.
const std::string text40 = text_bytes(40, 11);
const std::string text30 = text_bytes(30, 12);

std::vector<Step> putc_run(int n) {
    std::vector<Step> v;
    // Twenty characters from 'a' to 't' go past the starting capacity of 16 once, in the middle of
    // a run of single bytes.
    for (int i = 0; i < n; i++) v.push_back(P('a' + i));
    return v;
}

// In the row that seeks from the current position and the end, "abc" is followed by a seek to 6,
// where the read gives nothing, then by one to 3 + 2 = 5. The Z written there makes 6 bytes with
// two zeros in the gap, on both sides. Rows that differ list the layer's result for each step.
const CompareCase compare_cases[] = {
    // POSIX-like
    {"ShortReadAtTheEnd", {W("hello"), S(0, SEEK_SET), R(3), R(10), R(10)}, {}},
    {"SeekPastTheEndThenWrite", {S(10, SEEK_SET), W("ab"), S(0, SEEK_SET), R(20)}, {}},
    {"WritesThatGrow", {W(text40), W(text30), S(-5, SEEK_END), R(10), S(0, SEEK_CUR)}, {}},
    {"SeeksFromCurrentAndEndPastTheEnd",
     {W("abc"), S(3, SEEK_CUR), R(4), S(2, SEEK_END), W("Z"), S(0, SEEK_SET), R(100)},
     {}},
    {"RefusedSeeksKeepThePosition",
     // (whence 7: Linux gives 3 and 4 to SEEK_DATA and SEEK_HOLE)
     {W("abcd"), S(2, SEEK_SET), S(-1, SEEK_SET), S(-3, SEEK_CUR), S(0, 7), R(10)},
     {}},
    {"OverwriteInside", {W("abcdef"), S(2, SEEK_SET), W("XY"), S(0, SEEK_SET), R(10)}, {}},
    {"ZeroByteReadAndWriteInside", {W("abc"), S(1, SEEK_SET), R(0), W("")}, {}},
    {"ReopenKeepsDataAndWritesFromStart", {W("abcdef"), Reopen(O_RDWR), W("XY"), R(2)}, {}},
    {"ReopenWithTruncEmpties", {W("abcdef"), Reopen(O_RDWR | O_TRUNC), R(10), W("Q")}, {}},
    {"ZeroByteWritePastTheEnd",
     {W("abc"), S(10, SEEK_SET), W("")},
     Difference{"a write of 0 bytes past the end raises len; POSIX leaves the size",
                {{3, 0, 3, ""}, {10, 0, 10, ""}, {0, 0, 10, ""}},
                "abc" + z(7)}},
    {"ReopenWithAppend",
     {W("abcdef"), S(2, SEEK_SET), Reopen(O_RDWR | O_APPEND), W("XY")},
     Difference{"O_APPEND keeps the position and writes there; POSIX writes at the end",
                {{6, 0, 6, ""}, {2, 0, 2, ""}, {0, 0, 2, ""}, {2, 0, 4, ""}},
                "abXYef"}},
    // stdio-like
    {"FreadShortReadsOfBytes",
     {FW("hello world", 1), FS(0, SEEK_SET), FR(1, 4), FR(1, 100), FR(1, 100)},
     {}},
    {"FreadWholeItems", {FW("abcdefgh", 1), FS(0, SEEK_SET), FR(4, 2), FR(4, 2)}, {}},
    {"GetcToTheEnd", {FW("ab\xff", 1), FS(0, SEEK_SET), G(), G(), G(), G(), G()}, {}},
    {"UngetcTheByteJustRead", {FW("xyz", 1), FS(0, SEEK_SET), G(), U('x'), G(), G()}, {}},
    {"PutcGrowsPastCapacity", putc_run(20), {}},
    {"FwriteAfterSeekPastTheEnd", {FS(5, SEEK_SET), FW("Q", 1), FS(0, SEEK_SET), FR(1, 10)}, {}},
    {"FwriteItems", {FW("abcdefghijkl", 3), FS(-4, SEEK_END), FR(1, 10)}, {}},
    {"FreadTrailingPartItem",
     {FW("abcdef", 1), FS(0, SEEK_SET), FR(4, 10), FR(4, 10)},
     Difference{"the layer leaves a trailing part item unread; stdio consumes it",
                {{6, 0, 6, ""}, {0, 0, 0, ""}, {1, 0, 4, "abcd"}, {0, 0, 4, ""}},
                "abcdef"}},
    {"PutcReturnsCharacterAsPassed",
     {P(0x141)},
     Difference{"putc returns ch unreduced; stdio returns it as an unsigned char",
                {{0x141, 0, 1, ""}},
                "A"}},
};

class MemVsReal : public testing::TestWithParam<CompareCase> {};

TEST_P(MemVsReal, SameResultsPositionsAndContent) {
    const CompareCase &c = GetParam();
    Outcome layer = run_layer(c.steps);
    Outcome real = run_real(c.steps);
    // Where a difference is declared, the layer is held to the written results; otherwise the real
    // file is the reference.
    if (!c.differs) {
        EXPECT_EQ(layer.steps, real.steps);
        EXPECT_EQ(to_hex(layer.content), to_hex(real.content));
    } else {
        SCOPED_TRACE(c.differs->why);
        EXPECT_EQ(layer.steps, c.differs->layer_steps);
        EXPECT_EQ(to_hex(layer.content), to_hex(c.differs->layer_content));
        // Keeps the declared differences true: if both sides came to agree, the row would
        // otherwise still pass while its explanation was out of date.
        EXPECT_TRUE(layer.steps != real.steps || layer.content != real.content)
            << "the real file now behaves the same; the row no longer shows a difference";
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, MemVsReal, testing::ValuesIn(compare_cases),
                         case_name<CompareCase>);

} // namespace
