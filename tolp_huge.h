// Large buffers that the kernel may back with transparent huge pages.
//
// A block of at least tolp_huge_min() bytes from tolp_huge_alloc is mapped on
// its own, starts on a huge-page boundary and is advised with MADV_HUGEPAGE,
// so that writing it costs one page fault per huge page instead of one per
// small page. Where the kernel offers no huge pages the advice has no effect
// and the block behaves like any other. Smaller blocks, blocks from
// tolp_plain_alloc, and every block where mremap or MADV_HUGEPAGE is missing
// at build time or TOLP_PLAIN_ALLOC=1 is in the environment (for tools that
// follow malloc only), come from malloc. Every block records its kind and
// size in a header just below it, so the calls below take any block of
// either kind.
//
// Under AddressSanitizer a mapped block's pages past its size are poisoned,
// so that an overrun is reported as for a malloc block.
//
// The huge-page size and the switch are read once, on the first call; no
// call takes a lock of its own: blocks may be made, resized and released on
// any thread.
#ifndef TOLP_HUGE_H
#define TOLP_HUGE_H

#include <cstddef>

// The huge page size these blocks are aligned to: the kernel's PMD huge
// page (/sys/kernel/mm/transparent_hugepage/hpage_pmd_size: 2 MiB on x86-64,
// 32 MiB or 512 MiB on arm64 with 16 KiB or 64 KiB pages), 2 MiB where the
// kernel does not say.
size_t tolp_huge_page();

// The smallest block that is mapped on its own: one huge page. A mapped
// block goes back to the kernel when it is released, where malloc may keep
// a freed block of a few MiB in each thread's arena. SIZE_MAX where no block
// is mapped.
size_t tolp_huge_min();

// A new uninitialised block of n bytes (n may be 0), mapped on its own when
// n >= tolp_huge_min(). Null with errno ENOMEM when the memory cannot be had.
// Meant for a block that is written whole: a huge page becomes resident
// whole, so a block written only in part would hold more memory than with
// small pages.
void *tolp_huge_alloc(size_t n);

// The same from malloc whatever the size: for a block that is written only
// in part, or not at all.
void *tolp_plain_alloc(size_t n);

// As realloc: a block of n bytes holding the first min(old size, n) bytes of
// p, which is released; p null is tolp_huge_alloc(n). A mapped block stays
// mapped (aligned and advised) while n >= tolp_huge_min(), and is resized by
// moving its pages (mremap), not by copying them; below that it becomes a
// plain block. A plain block stays plain. On failure null with errno
// ENOMEM, and p is untouched.
void *tolp_huge_realloc(void *p, size_t n);

// Releases a block; null is accepted.
void tolp_huge_free(void *p);

// The size the block was last given (0 for null).
size_t tolp_huge_size(const void *p);

// True when the block is mapped on its own (aligned and advised).
bool tolp_huge_mapped(const void *p);

#endif
