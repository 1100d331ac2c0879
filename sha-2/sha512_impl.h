// Internals of the SHA-512 unit that its tests and benchmark look at: the
// two block compressors behind the run-time dispatch. Not for other units.
#ifndef SHA512_IMPL_H
#define SHA512_IMPL_H

#include <cstddef>
#include <cstdint>

// Compress nblocks consecutive 128-byte blocks at p into the hash words
// st[0..7]. Neither reads anything but p[0 .. 128*nblocks-1] and st, nor
// writes anything but st. nblocks 0 leaves st as it was.

// Plain C, any target.
void sha512_blocks_portable(uint64_t st[8], const unsigned char *p, size_t nblocks);

// The fast compressor of this target: on x86-64 an AVX2 message schedule
// with BMI2 rounds, on 64-bit ARM Linux the ARMv8.2 SHA-512 instructions.
// Only call it when sha512_fast_path_usable() is true; otherwise the
// process faults. Built as the portable one where the target has none.
void sha512_blocks_fast(uint64_t st[8], const unsigned char *p, size_t nblocks);

// The same, for blocks that are copied on the way: copies the nblocks
// blocks at src to dst (which must not overlap src) and compresses the
// bytes as they were written to dst.
void sha512_copy_blocks_fast(uint64_t st[8], unsigned char *dst, const unsigned char *src,
                             size_t nblocks);

// True when this CPU runs sha512_blocks_fast (x86-64: AVX2, BMI1 and BMI2;
// ARM: the SHA512 hardware capability the kernel reports), which
// sha_process then uses.
bool sha512_fast_path_usable();

// The fast compressor's short name: "avx2+bmi2", "armv8.2 sha512", or
// "none" where this target has no fast compressor.
const char *sha512_fast_path_name();

#endif
