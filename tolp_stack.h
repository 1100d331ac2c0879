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

// The address space that the stack of each OpenMP thread the run starts
// takes, guard page included: the size LLVM's runtime reports
// (kmp_get_stacksize_s), else, for GCC's, OMP_STACKSIZE or GOMP_STACKSIZE
// as the runtime reads them, else the default of new threads (which
// tolp_stacks_prepare may have raised). Call after tolp_stacks_prepare.
uint64_t tolp_thread_stack_bytes();

// Where the address space or the data size is limited (RLIMIT_AS,
// RLIMIT_DATA), every thread allocates from the C library's main malloc
// arena (a thread's own arena maps 64 MiB of address space that nothing
// counts), and blocks from 128 KiB on are mapped on their own, so that what
// is freed leaves the process's span (what those limits count). Elsewhere
// nothing changes. Call before any thread is started.
void tolp_arenas_prepare();

#endif
