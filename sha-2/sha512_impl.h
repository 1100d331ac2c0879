// Internals of the SHA-512 unit that its tests and benchmark look at: the
// two block compressors behind the run-time dispatch. Not for other units.
#ifndef SHA512_IMPL_H
#define SHA512_IMPL_H

#include <cstddef>
#include <cstdint>

// Compress nblocks consecutive 128-byte blocks at p into the hash words
// st[0..7]. Neither reads anything but p[0 .. 128*nblocks-1] and st, nor
// writes anything but st. nblocks 0 leaves st as it was.

// Plain C, any x86-64 (or any other target).
void sha512_blocks_portable(uint64_t st[8], const unsigned char *p, size_t nblocks);

// AVX2 message schedule with BMI2 rounds. Only call it when
// sha512_fast_path_usable() is true; otherwise the process faults. Built as
// the portable one where the compiler cannot target x86-64 AVX2.
void sha512_blocks_avx2(uint64_t st[8], const unsigned char *p, size_t nblocks);

// The same, for blocks that are copied on the way: copies the nblocks
// blocks at src to dst (which must not overlap src) and compresses them,
// reading each one from dst after it is written there.
void sha512_copy_blocks_avx2(uint64_t st[8], unsigned char *dst, const unsigned char *src,
                             size_t nblocks);

// True when this CPU runs sha512_blocks_avx2 (AVX2, BMI1 and BMI2), which
// sha_process then uses.
bool sha512_fast_path_usable();

#endif
