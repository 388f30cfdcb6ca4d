// The allocation counter that the real-time tests rely on: it must see every allocator entry point
// (a missed one would let those tests pass while the render path allocates) and keep to its scope.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/alloc_counter.hpp"

namespace {

using velmo::testsupport::AllocScope;
using velmo::testsupport::start_counting_allocations;
using velmo::testsupport::stop_counting_allocations;

// Keeps the compiler from pairing and removing an allocation it can see through.
void* volatile g_sink;

TEST(AllocCounter, EveryEntryPointCounts) {
    struct Case {
        const char* name;
        void (*call)();
        long calls;  // the allocation and its free
    };
    const Case cases[] = {
        {"malloc",
         [] {
             g_sink = std::malloc(24);
             std::free(g_sink);
         },
         2},
        {"calloc",
         [] {
             g_sink = std::calloc(3, 8);
             std::free(g_sink);
         },
         2},
        {"realloc",
         [] {
             g_sink = std::realloc(nullptr, 24);
             std::free(g_sink);
         },
         2},
        {"posix_memalign",
         [] {
             void* p = nullptr;
             if (posix_memalign(&p, 64, 100) == 0) std::free(p);
         },
         2},
        {"aligned_alloc",
         [] {
             g_sink = std::aligned_alloc(64, 128);
             std::free(g_sink);
         },
         2},
        {"memalign",
         [] {
             g_sink = memalign(64, 100);
             std::free(g_sink);
         },
         2},
        {"valloc",
         [] {
             g_sink = valloc(100);
             std::free(g_sink);
         },
         2},
        {"pvalloc",
         [] {
             g_sink = pvalloc(100);
             std::free(g_sink);
         },
         2},
        {"new",
         [] {
             auto v = std::make_unique<std::vector<int>>(100);
             g_sink = v.get();
         },
         4},
        {"free(nullptr)", [] { std::free(nullptr); }, 0},
    };
    for (const auto& c : cases) {
        for (auto scope : {AllocScope::this_thread, AllocScope::all_threads}) {
            start_counting_allocations(scope);
            c.call();
            EXPECT_EQ(stop_counting_allocations(), c.calls) << c.name;
        }
    }
}

TEST(AllocCounter, ScopeDecidesWhoseCallsCount) {
    auto other_thread_allocates = [] {
        std::thread t([] {
            g_sink = std::malloc(16);
            std::free(g_sink);
        });
        t.join();
    };
    start_counting_allocations(AllocScope::this_thread);
    other_thread_allocates();
    const long own = stop_counting_allocations();
    start_counting_allocations(AllocScope::all_threads);
    other_thread_allocates();
    const long all = stop_counting_allocations();
    // Starting a thread allocates on this one too; the other thread's two calls count only in
    // the wider scope.
    EXPECT_GE(all, own + 2);

    start_counting_allocations(AllocScope::all_threads);
    (void)stop_counting_allocations();
    g_sink = std::malloc(16);
    std::free(g_sink);
    start_counting_allocations(AllocScope::this_thread);
    EXPECT_EQ(stop_counting_allocations(), 0) << "nothing counts once stopped";
}

}  // namespace
