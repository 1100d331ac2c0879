// Stack sizes set at start-up, before OpenMP starts its threads.
#include "tolp_stack.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>

#include "tolp_mem_io.h"

namespace {

// The main thread's stack grows on demand up to the soft limit as it stands
// when a page is touched, so raising it now is enough.
bool main_stack_ready() {
    rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur >= TOLP_MAIN_STACK)
        return true;
    bool hard_allows = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= TOLP_MAIN_STACK;
    if (hard_allows) {
        rl.rlim_cur = TOLP_MAIN_STACK;
        if (setrlimit(RLIMIT_STACK, &rl) == 0) return true;
        getrlimit(RLIMIT_STACK, &rl);
    }
    uint64_t may = hard_allows ? rl.rlim_cur : rl.rlim_max;
    // fprintf on unbuffered standard error formats into a buffer of 8 KiB
    // on the stack, more than the smallest limits leave: format into a
    // small one and write it.
    char line[160];
    int n = snprintf(line, sizeof line,
                     "Error: the main thread needs %" PRIu64 " bytes of stack, but this process "
                     "may use %" PRIu64 " bytes (stack size limit)\n",
                     TOLP_MAIN_STACK, may);
    if (n > 0 && static_cast<size_t>(n) < sizeof line) fwrite(line, 1, static_cast<size_t>(n), stderr);
    return false;
}

// New threads take the process's default attributes, which the C library
// sized from the soft stack limit at start-up: as small as that limit was.
bool thread_stacks_ready() {
    pthread_attr_t attr;
    int rc = pthread_getattr_default_np(&attr);
    if (rc == 0) {
        size_t size = 0;
        rc = pthread_attr_getstacksize(&attr, &size);
        if (rc == 0 && size < TOLP_THREAD_STACK) {
            rc = pthread_attr_setstacksize(&attr, TOLP_THREAD_STACK);
            if (rc == 0) rc = pthread_setattr_default_np(&attr);
        }
        pthread_attr_destroy(&attr);
    }
    if (rc == 0) return true;
    char text[128];
    fprintf(stderr, "Error: cannot give new threads a stack of %" PRIu64 " bytes: %s\n",
            TOLP_THREAD_STACK, tolp_strerror(rc, text, sizeof text));
    return false;
}

} // namespace

bool tolp_stacks_prepare() { return main_stack_ready() && thread_stacks_ready(); }
