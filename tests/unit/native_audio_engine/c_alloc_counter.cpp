/*
 * Puts counting wrappers in place of the C allocator's entry points and forwards each call to
 * glibc's __libc_ functions, which avoids recursion into the wrappers. Arming zeroes the count and
 * disarming returns it. Both the flag and the count are thread-local, so a measurement must be
 * armed and disarmed on the thread it measures.
 */
#include "c_alloc_counter.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
thread_local bool armed = false;
thread_local long calls = 0;
bool getenv_abort = false;
inline void note() {
    if (armed) {
        ++calls;
        // Trapping here stops the program inside the offending call, with its caller still on the
        // stack.
        if (getenv_abort) __builtin_trap();
    }
}
}  // namespace

namespace velmo::test {
void arm_c_alloc_counter() {
    // The environment is read once, on the first arming, and before counting starts.
    static bool once = [] { getenv_abort = __builtin_expect(::getenv("VELMO_TRAP_ALLOC") != nullptr, 0); return true; }();
    (void)once;
    calls = 0;
    armed = true;
}
long disarm_c_alloc_counter() {
    armed = false;
    return calls;
}
}  // namespace velmo::test

extern "C" {
void* malloc(std::size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
    note();
    return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
    note();
    return __libc_realloc(p, n);
}
void free(void* p) {
    // Freeing null does nothing, so it isn't counted.
    if (p) note();
    __libc_free(p);
}
void* memalign(std::size_t a, std::size_t n) {
    note();
    return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
    note();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
    note();
    void* p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
