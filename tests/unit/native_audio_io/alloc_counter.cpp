#include "alloc_counter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

// The C allocator itself is replaced: every entry point counts, then forwards to the C library's own
// implementation. Libraries that allocate with posix_memalign or calloc are seen as well as
// operator new, which calls malloc.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};

inline void count() {
    if (g_armed.load(std::memory_order_relaxed)) g_count.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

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
    if (p) count();
    __libc_free(p);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    count();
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
}

namespace velmo::test {
void start_counting_allocations() {
    g_count = 0;
    g_armed = true;
}
long stop_counting_allocations() {
    g_armed = false;
    return g_count.load();
}
}  // namespace velmo::test
