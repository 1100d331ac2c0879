// SHA-512 (FIPS 180-4) with a caller-kept state record.
#ifndef SHA512_H
#define SHA512_H

#include <cstdint>

// Running state of one digest. Holds no pointers and owns no memory.
struct sha512_state {
    uint64_t length;      // message bits absorbed so far (mod 2^64)
    uint64_t state[8];    // hash words H0..H7
    uint32_t curlen;      // bytes pending in buf, 0..127 between calls
    unsigned char buf[128];
};

// Starts a digest: curlen and length 0, state the initial hash value.
void sha_init(sha512_state *md);

// Absorbs inlen bytes of src (any count, 0 included). Works on a private
// heap copy of the input; a failed allocation of it ends the process with
// status 1.
void sha_process(sha512_state *md, const void *src, uint32_t inlen);

// Pads, finishes and writes the 64-byte digest to out. The state is spent.
void sha_done(sha512_state *md, void *out);

#endif
