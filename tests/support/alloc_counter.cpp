/*
 * Keeps a per-thread and a process-wide call counter behind the replaced allocator functions.
 * Starting a count zeroes and arms the counter for the chosen scope; stopping reads g_scope to
 * disarm that one and return its total. A this_thread count must therefore be stopped on the
 * thread that started it, and counts cannot overlap, since the scope and trap flags are shared.
 */
#include "support/alloc_counter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

// Every entry point counts, then forwards to the C library's own implementation.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

namespace {

using velmo::testsupport::AllocScope;

thread_local bool t_armed = false;
thread_local long t_calls = 0;
std::atomic<bool> g_armed{false};
std::atomic<long> g_calls{0};
AllocScope g_scope = AllocScope::this_thread;
bool g_trap = false;

// Runs inside malloc, so it must not allocate. A thread's own count takes precedence over the
// shared one, and an unarmed call never traps.
inline void count() {
    if (t_armed) {
        ++t_calls;
    } else if (g_armed.load(std::memory_order_relaxed)) {
        g_calls.fetch_add(1, std::memory_order_relaxed);
    } else {
        return;
    }
    if (g_trap) __builtin_trap();
}

}  // namespace

namespace velmo::testsupport {

void start_counting_allocations(AllocScope scope) {
    // Set before arming, so the first counted call already sees it.
    g_trap = std::getenv("VELMO_TRAP_ALLOC") != nullptr;
    g_scope = scope;
    if (scope == AllocScope::this_thread) {
        t_calls = 0;
        t_armed = true;
    } else {
        g_calls = 0;
        g_armed = true;
    }
}

long stop_counting_allocations() {
    if (g_scope == AllocScope::this_thread) {
        t_armed = false;
        return t_calls;
    }
    g_armed = false;
    return g_calls.load();
}

}  // namespace velmo::testsupport

extern "C" {
void* malloc(std::size_t n) {
    count();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    count();
    return __libc_realloc(p, n);
}
void free(void* p) {
    // Freeing null releases nothing and is not counted.
    if (p) count();
    __libc_free(p);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    count();
    // memalign does not report a bad alignment this way. For 24, 24 & 23 is 16, so it is refused;
    // 64 & 63 is 0.
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    count();
    return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
    count();
    return __libc_memalign(align, n);
}
void* valloc(std::size_t n) {
    count();
    return __libc_valloc(n);
}
void* pvalloc(std::size_t n) {
    count();
    return __libc_pvalloc(n);
}
}
