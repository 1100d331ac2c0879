// SHA-512 (FIPS 180-4) with a caller-kept state record.
//
// One digest: sha_init once, sha_process any number of times (zero too)
// with consecutive pieces of the message, sha_done once. Any cutting of the
// message into pieces gives the same digest. The calls keep no state of
// their own, so digests on different records are independent. None of them
// checks its arguments: a null record or out, or a record not set up by
// sha_init, is not detected.
#ifndef SHA512_H
#define SHA512_H

#include <cstdint>

// Running state of one digest. Holds no pointers and owns no memory; the
// caller keeps it (on the stack is fine) and nothing wipes it.
struct sha512_state {
    uint64_t length;      // message bits absorbed so far (mod 2^64): +1024 per
                          // compressed block, sha_done adds the pending bytes
    uint64_t state[8];    // hash words H0..H7
    uint32_t curlen;      // bytes pending in buf: 0..127 between calls, 120
                          // after sha_done
    unsigned char buf[128];  // pending bytes in buf[0 .. curlen-1]
};

// Starts a digest: curlen and length 0, state the initial hash value of
// FIPS 180-4. buf is not touched.
void sha_init(sha512_state *md);

// Absorbs inlen bytes of src; inlen 0 changes nothing. src is only read,
// and only while the call runs: the bytes are copied into a private heap
// block of inlen bytes first, hashing reads the copy, and the copy is freed
// before the call returns. So a call needs inlen bytes of free memory on
// top of the message. Any count up to 2^32 - 1 is absorbed correctly in one
// call. If the copy cannot be allocated, the process ends with status 1
// after "Failed to allocate <inlen> bytes at <source:line>" on standard
// error.
void sha_process(sha512_state *md, const void *src, uint32_t inlen);

// Pads the message, compresses the last block or two (two when 112 or more
// bytes are pending) and writes the 64-byte digest to out: H0..H7, each
// most significant byte first. out must have room for 64 bytes. The record
// is spent afterwards (curlen 120, length the message's bit count); a new
// digest starts again with sha_init.
void sha_done(sha512_state *md, void *out);

#endif
