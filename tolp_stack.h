// The stacks a run needs, had before any thread exists: a run whose stack
// cannot grow would otherwise die of a signal, with no line at all.
#ifndef TOLP_STACK_H
#define TOLP_STACK_H

#include <cstdint>

// What the main thread's stack must be allowed to grow to (the soft stack
// size limit, environment and arguments included), and the least stack of
// each thread started from then on (OpenMP's team members). Measured peaks:
// about 30 KiB on the main thread (the decoder's two 8 KiB buffers,
// liblzma, stdio) and below 16 KiB on a team member at any level; the
// margin is for other liblzma builds, sanitizers and large environments.
constexpr uint64_t TOLP_MAIN_STACK = 262144;
constexpr uint64_t TOLP_THREAD_STACK = 262144;

// Raises the soft stack size limit to TOLP_MAIN_STACK where it is lower and
// the hard limit allows it, and makes TOLP_THREAD_STACK the least default
// stack size of new threads (a larger default, or OMP_STACKSIZE, stays).
// Call before any thread is started. Returns false after one line on
// standard error when either cannot be had.
bool tolp_stacks_prepare();

#endif
