// Stack sizes set at start-up, before OpenMP starts its threads.
#include "tolp_stack.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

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

// LLVM's OpenMP runtime says what stack it gives its threads; GCC's has no
// such call, so the reference is weak and null there.
extern "C" size_t kmp_get_stacksize_s(void) __attribute__((weak));

// A stack size as the OpenMP runtimes read OMP_STACKSIZE: a whole number,
// then B, K, M or G (either case; K when none), blanks around; 0 when the
// value is not one.
uint64_t stack_size_setting(const char *v) {
    if (!v) return 0;
    while (isspace(static_cast<unsigned char>(*v))) v++;
    if (!isdigit(static_cast<unsigned char>(*v))) return 0;
    char *end;
    unsigned long long n = strtoull(v, &end, 10);
    while (isspace(static_cast<unsigned char>(*end))) end++;
    int shift = 10;
    switch (tolower(static_cast<unsigned char>(*end))) {
    case 'b': shift = 0; break;
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case '\0': break;
    default: return 0;
    }
    if (*end) end++;
    while (isspace(static_cast<unsigned char>(*end))) end++;
    if (*end || n > (UINT64_MAX >> shift)) return 0;
    return static_cast<uint64_t>(n) << shift;
}

} // namespace

bool tolp_stacks_prepare() { return main_stack_ready() && thread_stacks_ready(); }

uint64_t tolp_thread_stack_bytes() {
    uint64_t size = kmp_get_stacksize_s ? kmp_get_stacksize_s() : 0;
    if (size == 0) size = stack_size_setting(getenv("OMP_STACKSIZE"));
    if (size == 0) size = stack_size_setting(getenv("GOMP_STACKSIZE"));
    size_t guard = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        size_t deflt = 0;
        if (size == 0 && pthread_attr_getstacksize(&attr, &deflt) == 0) size = deflt;
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
    }
    // The C library maps whole pages.
    const long pg = sysconf(_SC_PAGESIZE);
    const uint64_t page = pg > 0 ? static_cast<uint64_t>(pg) : 4096;
    return (size + guard + page - 1) / page * page;
}

void tolp_arenas_prepare() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    rlimit as, data;
    bool limited = (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ||
                   (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY);
    if (!limited) return;
    mallopt(M_ARENA_MAX, 1);
    // Blocks from 128 KiB on are mapped on their own and unmapped when
    // freed (a fixed threshold: malloc would otherwise raise it as large
    // blocks are freed), so what one level freed does not stay in the
    // heap's span, where the next level's check would see it as used.
    mallopt(M_MMAP_THRESHOLD, 131072);
#endif
}
