// Large blocks on huge-page boundaries: which sizes are mapped on their own,
// that they are aligned and advised, that resizing keeps the bytes and the
// property whichever way it goes, and that failures leave the block alone.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tolp_huge.h"

// In a sanitizer build, let impossible allocations fail as they do in the
// product instead of stopping the program.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

constexpr size_t kMiB = 1048576;

bool mapping_enabled() { return tolp_huge_min() != SIZE_MAX; }

// Fills n bytes with a pattern that differs from page to page.
void fill(void *p, size_t n, unsigned seed) {
    auto *b = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(seed + i * 31 + i / 4096);
}

bool same(const void *p, size_t n, unsigned seed) {
    auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != static_cast<unsigned char>(seed + i * 31 + i / 4096)) return false;
    return true;
}

// The VmFlags of the mapping holding p, from /proc/self/smaps ("" if none).
std::string vm_flags(const void *p) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    auto addr = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t lo, hi;
        char dash;
        std::istringstream head(line);
        if (line.find(':') > line.find(' ') && (head >> std::hex >> lo >> dash >> hi) && dash == '-')
            inside = lo <= addr && addr < hi;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

// Whether MADV_HUGEPAGE shows in smaps here at all: not where the kernel
// has no transparent huge pages, nor under an emulator that drops the
// advice; the blocks must work the same there.
bool advice_shows() {
    static const bool shows = [] {
        const size_t n = 4 * kMiB;
        void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        bool hg = madvise(p, n, MADV_HUGEPAGE) == 0 && vm_flags(p).find(" hg") != std::string::npos;
        munmap(p, n);
        return hg;
    }();
    return shows;
}

void expect_huge_block(const void *p, size_t n) {
    EXPECT_TRUE(tolp_huge_mapped(p));
    EXPECT_EQ(tolp_huge_size(p), n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % tolp_huge_page(), 0u);
    if (advice_shows()) {
        EXPECT_NE(vm_flags(p).find(" hg"), std::string::npos) << vm_flags(p);
    }
}

// The kernel's own figure, read here independently; the pages and the
// alignment of every test below follow it.
TEST(HugeAlloc, TheHugePageIsTheKernelsPmdSize) {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    size_t kernel = 0;
    if (!(f >> kernel)) kernel = 2 * kMiB;
    EXPECT_EQ(tolp_huge_page(), kernel);
    if (mapping_enabled()) {
        EXPECT_EQ(tolp_huge_min(), tolp_huge_page());
    }
}

TEST(HugeAlloc, OnlyBlocksOfAHugePageOrMoreAreMappedOnTheirOwn) {
    struct Case {
        size_t n;
        bool mapped;
    };
    // Without mapping (TOLP_PLAIN_ALLOC=1) the large sizes are plain blocks
    // like the rest.
    const bool on = mapping_enabled();
    const size_t edge = on ? tolp_huge_min() : 4 * kMiB;
    const Case cases[] = {{0, false},        {1, false},  {kMiB / 2, false},
                          {edge - 1, false}, {edge, on}, {edge + 9 * kMiB + 3, on}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        void *p = tolp_huge_alloc(c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(tolp_huge_size(p), c.n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        if (c.mapped) expect_huge_block(p, c.n);
        else EXPECT_FALSE(tolp_huge_mapped(p));
        fill(p, c.n, 1); // every byte asked for is there
        EXPECT_TRUE(same(p, c.n, 1));
        tolp_huge_free(p);
        // Asked for plain, any size stays in malloc.
        void *q = tolp_plain_alloc(c.n);
        ASSERT_NE(q, nullptr);
        EXPECT_FALSE(tolp_huge_mapped(q));
        EXPECT_EQ(tolp_huge_size(q), c.n);
        fill(q, c.n, 2);
        EXPECT_TRUE(same(q, c.n, 2));
        tolp_huge_free(q);
    }
    tolp_huge_free(nullptr);
    EXPECT_EQ(tolp_huge_size(nullptr), 0u);
}

TEST(HugeAlloc, ResizeKeepsTheBytesBothSizesHoldAndTheKindOfTheNewSize) {
    const size_t big = mapping_enabled() ? tolp_huge_min() : 0;
    struct Case {
        const char *name;
        size_t from, to;
    };
    const Case cases[] = {
        {"PlainGrows", 1000, 300000},
        {"PlainShrinks", 300000, 1000},
        {"PlainStaysPlain", 1 * kMiB, big + 5 * kMiB},
        {"MappedGrows", big, big + 17 * kMiB + 5},
        {"MappedShrinks", big + 17 * kMiB, big + 1},
        {"MappedKeepsItsPages", big + 4096, big + 100},
        {"MappedBecomesPlain", big + kMiB, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.from >= tolp_huge_min() || c.to >= tolp_huge_min()) && !mapping_enabled()) continue;
        void *p = tolp_huge_alloc(c.from);
        ASSERT_NE(p, nullptr);
        fill(p, c.from, 7);
        void *q = tolp_huge_realloc(p, c.to);
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(same(q, c.from < c.to ? c.from : c.to, 7));
        if (c.from >= tolp_huge_min() && c.to >= tolp_huge_min()) expect_huge_block(q, c.to);
        else EXPECT_FALSE(tolp_huge_mapped(q));
        EXPECT_EQ(tolp_huge_size(q), c.to);
        static_cast<unsigned char *>(q)[c.to - 1] = 0; // the last byte is there
        tolp_huge_free(q);
    }
    void *fresh = tolp_huge_realloc(nullptr, 100);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(tolp_huge_size(fresh), 100u);
    tolp_huge_free(fresh);
}

TEST(HugeAlloc, AMappedBlockThatCannotGrowInPlaceMovesAligned) {
    if (!mapping_enabled()) GTEST_SKIP() << "every block is plain here (TOLP_PLAIN_ALLOC=1)";
    const size_t n = 3 * tolp_huge_page();
    void *p = tolp_huge_alloc(n);
    ASSERT_NE(p, nullptr);
    fill(p, n, 3);
    // Occupy the page right after the block, so that it has to move.
    void *end = static_cast<char *>(p) + n;
    void *wall = mmap(end, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(wall, end);
    void *q = tolp_huge_realloc(p, 3 * n);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    expect_huge_block(q, 3 * n);
    EXPECT_TRUE(same(q, n, 3));
    memset(static_cast<char *>(q) + n, 0, 2 * n);
    tolp_huge_free(q);
    munmap(wall, 4096);
}

TEST(HugeAlloc, FailuresReturnNullWithEnomemAndLeaveTheBlock) {
    errno = 0;
    EXPECT_EQ(tolp_huge_alloc(SIZE_MAX - 8), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    for (size_t from : {size_t{4096}, mapping_enabled() ? tolp_huge_min() : size_t{8192}}) {
        SCOPED_TRACE(from);
        void *p = tolp_huge_alloc(from);
        ASSERT_NE(p, nullptr);
        fill(p, from, 9);
        // The second size passes the overflow checks but no address space
        // holds it: a quarter of 64 bits, or 15/16 of 32.
        const size_t too_big = sizeof(size_t) > 4 ? SIZE_MAX / 4 : SIZE_MAX - SIZE_MAX / 16;
        for (size_t to : {SIZE_MAX - 8, too_big}) {
            errno = 0;
            EXPECT_EQ(tolp_huge_realloc(p, to), nullptr);
            EXPECT_EQ(errno, ENOMEM);
            EXPECT_EQ(tolp_huge_size(p), from);
            EXPECT_TRUE(same(p, from, 9));
        }
        tolp_huge_free(p);
    }
}

// The switch for tools that follow malloc only; read once, so it is tried in
// a process of its own.
TEST(HugeAllocDeathTest, PlainAllocInTheEnvironmentSendsEveryBlockToMalloc) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TOLP_PLAIN_ALLOC", "1", 1);
    EXPECT_EXIT(
        {
            void *p = tolp_huge_alloc(3 * tolp_huge_page());
            void *q = tolp_huge_realloc(tolp_plain_alloc(10), 5 * tolp_huge_page());
            bool plain = tolp_huge_min() == SIZE_MAX && p && q && !tolp_huge_mapped(p) &&
                         !tolp_huge_mapped(q);
            exit(plain ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("TOLP_PLAIN_ALLOC");
}

#if defined(__SANITIZE_ADDRESS__)
// Every block is guarded under ASan: a plain one by malloc's red zones, a
// mapped one by the poisoned rest of its last page, also once it has grown
// in place, moved or shrunk. An overrun by one byte lands inside that page,
// so without the poisoning nothing would stop it.
TEST(HugeAllocDeathTest, AnOverrunByOneByteIsCaughtUnderASan) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t hp = tolp_huge_page();
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile unsigned char *>(tolp_plain_alloc(8 * kMiB + 100));
            p[8 * kMiB + 100] = 1;
        },
        "heap-buffer-overflow");
    if (!mapping_enabled()) GTEST_SKIP() << "every block is plain here (TOLP_PLAIN_ALLOC=1)";
    struct Case {
        const char *name;
        size_t from, to;
        bool wall; // a mapping right after the block makes it move to grow
    };
    const Case cases[] = {
        {"Fresh", hp + 100, hp + 100, false},
        {"Grown", hp + 100, 3 * hp + 100, false},
        {"Moved", 2 * hp, 4 * hp + 100, true},
        {"Shrunk", 3 * hp, hp + 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                void *p = tolp_huge_alloc(c.from);
                if (c.wall)
                    mmap(static_cast<char *>(p) + c.from, 4096, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
                auto *q = static_cast<volatile unsigned char *>(
                    c.from == c.to ? p : tolp_huge_realloc(p, c.to));
                if (!tolp_huge_mapped(const_cast<unsigned char *>(q))) exit(2);
                q[c.to - 1] = 1; // the last byte asked for is there
                q[c.to] = 1;
            },
            "use-after-poison");
    }
}
#endif

} // namespace
