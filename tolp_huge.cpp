// Large buffers on huge-page boundaries, advised for transparent huge pages.
//
// A mapped block of n bytes is laid out as
//     [ one page: header at its end ][ n bytes, rounded up to pages ]
//                                    ^ huge-page boundary, returned
// so the header never shares a huge page with the data. A plain block is a
// malloc block with the header in front.
#include "tolp_huge.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// A block of its own needs pages that move (mremap) and the huge-page
// advice; where either is missing every block comes from malloc.
#if defined(MREMAP_MAYMOVE) && defined(MREMAP_FIXED) && defined(MADV_HUGEPAGE)
#define TOLP_HUGE_CAN_MAP 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TOLP_HUGE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLP_HUGE_ASAN 1
#endif
#endif

#ifdef TOLP_HUGE_ASAN
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

enum : uint64_t { kPlain = 1, kMapped = 2 };

// 32 bytes, so that a plain block's data keeps malloc's 16-byte alignment.
struct Header {
    uint64_t size;    // bytes asked for
    uint64_t map_len; // mapped blocks: bytes mapped from the header page on
    uint64_t kind;
    uint64_t unused;
};
static_assert(sizeof(Header) == 32);

Header *head(const void *p) {
    return reinterpret_cast<Header *>(const_cast<char *>(static_cast<const char *>(p))) - 1;
}

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

void *fail() {
    errno = ENOMEM;
    return nullptr;
}

constexpr size_t kFallbackHugePage = 2097152;

// The kernel's PMD huge page, when it names a power of two of whole pages
// up to 1 GiB; otherwise (no transparent huge pages, no /sys) 2 MiB.
size_t read_huge_page() {
    int fd = open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kFallbackHugePage;
    char text[32];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return kFallbackHugePage;
    text[got] = '\0';
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || end == text || v < page() || v > (1ull << 30) || (v & (v - 1)) != 0)
        return kFallbackHugePage;
    return static_cast<size_t>(v);
}

#ifdef TOLP_HUGE_CAN_MAP

// Over a mapping of len bytes whose data holds n bytes: the data addressable,
// the rest of its pages and the header page below the header poisoned, as
// malloc's red zones guard a plain block. No effect outside ASan.
void shadow_block(char *start, size_t len, size_t n) {
    const size_t pg = page();
    ASAN_UNPOISON_MEMORY_REGION(start, len);
    ASAN_POISON_MEMORY_REGION(start, pg - sizeof(Header));
    ASAN_POISON_MEMORY_REGION(start + pg + n, len - pg - n);
}

// The mapping length for n data bytes: the header page and n rounded up to
// whole pages; false when that does not fit in size_t with a huge page to
// spare for the alignment.
bool map_len_for(size_t n, size_t *len) {
    const size_t pg = page();
    if (n > SIZE_MAX - 2 * pg - 2 * tolp_huge_page()) return false;
    *len = pg + ((n + pg - 1) & ~(pg - 1));
    return true;
}

// Maps len bytes so that the byte one page in lies on a huge-page boundary;
// returns the start of the mapping, or null. Maps a huge page more than
// asked and gives back what lies before and after.
char *map_aligned(size_t len, int prot) {
    const size_t pg = page();
    const size_t huge = tolp_huge_page();
    const size_t total = len + huge;
    void *r = mmap(nullptr, total, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<uintptr_t>(r);
    const uintptr_t data = (base + pg + huge - 1) & ~(uintptr_t{huge} - 1);
    const uintptr_t start = data - pg;
    if (start > base) munmap(r, start - base);
    if (base + total > start + len)
        munmap(reinterpret_cast<void *>(start + len), base + total - (start + len));
    return reinterpret_cast<char *>(start);
}

// Only a hint: with transparent huge pages off or absent it fails or does
// nothing, and the block keeps working with small pages.
void advise(char *start, size_t len) { madvise(start, len, MADV_HUGEPAGE); }

#endif

void *plain_alloc(size_t n) {
    if (n > SIZE_MAX - sizeof(Header)) return fail();
    auto *h = static_cast<Header *>(malloc(sizeof(Header) + n));
    if (!h) return fail();
    *h = Header{n, 0, kPlain, 0};
    return h + 1;
}

#ifdef TOLP_HUGE_CAN_MAP

void *mapped_alloc(size_t n) {
    size_t len;
    if (!map_len_for(n, &len)) return fail();
    char *start = map_aligned(len, PROT_READ | PROT_WRITE);
    if (!start) return fail();
    advise(start, len);
    char *data = start + page();
    *head(data) = Header{n, len, kMapped, 0};
    shadow_block(start, len, n);
    return data;
}

// Resizes a mapped block without copying: in place where the address space
// after it is free, otherwise by moving its pages to a new aligned place.
void *mapped_resize(void *p, size_t n) {
    Header *h = head(p);
    size_t len;
    if (!map_len_for(n, &len)) return fail();
    const size_t pg = page();
    char *start = static_cast<char *>(p) - pg;
    const size_t old_len = h->map_len;
    // The poisoning follows the pages: lifted from the old mapping before it
    // changes, laid over whichever mapping holds the block afterwards.
    ASAN_UNPOISON_MEMORY_REGION(start, old_len);
    if (len <= old_len) {
        if (len < old_len) munmap(start + len, old_len - len);
    } else if (mremap(start, old_len, len, 0) == MAP_FAILED) {
        // The target is reserved first, so that it has the alignment; the
        // move replaces the reservation.
        char *target = map_aligned(len, PROT_NONE);
        if (target &&
            mremap(start, old_len, len, MREMAP_MAYMOVE | MREMAP_FIXED, target) != MAP_FAILED) {
            start = target;
        } else {
            // No address space for the reservation beside the block (under
            // an address-space limit): moved where the kernel puts it, the
            // block keeps its advice, and only its ends may lose their
            // huge pages.
            if (target) munmap(target, len);
            void *moved = mremap(start, old_len, len, MREMAP_MAYMOVE);
            if (moved == MAP_FAILED) {
                shadow_block(start, old_len, h->size);
                return fail();
            }
            start = static_cast<char *>(moved);
        }
    }
    if (len > old_len) advise(start, len);
    char *data = start + pg;
    h = head(data);
    h->size = n;
    h->map_len = len;
    shadow_block(start, len, n);
    return data;
}

// Set to 1, every block comes from malloc, for tools that follow malloc
// only.
bool plain_asked() {
    const char *v = getenv("TOLP_PLAIN_ALLOC");
    return v && strcmp(v, "1") == 0;
}

void mapped_free(void *p) {
    char *start = static_cast<char *>(p) - page();
    const size_t len = head(p)->map_len;
    ASAN_UNPOISON_MEMORY_REGION(start, len);
    munmap(start, len);
}

#else

void *mapped_alloc(size_t) { return fail(); }
void *mapped_resize(void *, size_t) { return fail(); }
void mapped_free(void *) {}

#endif

} // namespace

size_t tolp_huge_page() {
    static const size_t huge = read_huge_page();
    return huge;
}

size_t tolp_huge_min() {
#ifdef TOLP_HUGE_CAN_MAP
    static const size_t min = plain_asked() ? SIZE_MAX : tolp_huge_page();
    return min;
#else
    return SIZE_MAX;
#endif
}

void *tolp_huge_alloc(size_t n) { return n >= tolp_huge_min() ? mapped_alloc(n) : plain_alloc(n); }

void *tolp_plain_alloc(size_t n) { return plain_alloc(n); }

void *tolp_huge_realloc(void *p, size_t n) {
    if (!p) return tolp_huge_alloc(n);
    Header *h = head(p);
    if (h->kind == kMapped) {
        if (n >= tolp_huge_min()) return mapped_resize(p, n);
        // Too small to map on its own: a plain copy of the first n bytes.
        void *q = plain_alloc(n);
        if (!q) return nullptr;
        memcpy(q, p, n);
        tolp_huge_free(p);
        return q;
    }
    if (n > SIZE_MAX - sizeof(Header)) return fail();
    auto *g = static_cast<Header *>(realloc(h, sizeof(Header) + n));
    if (!g) return fail();
    g->size = n;
    return g + 1;
}

void tolp_huge_free(void *p) {
    if (!p) return;
    if (head(p)->kind == kMapped)
        mapped_free(p);
    else
        free(head(p));
}

size_t tolp_huge_size(const void *p) { return p ? head(p)->size : 0; }

bool tolp_huge_mapped(const void *p) { return p && head(p)->kind == kMapped; }
