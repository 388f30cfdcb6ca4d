// Counts calls into the C allocator: malloc, calloc, realloc, free, posix_memalign, aligned_alloc,
// memalign, valloc and pvalloc (operator new and delete end up there too). A binary has it only
// when it links velmo_test_alloc_counter, which replaces those entry points; the sanitizer builds
// bring their own allocator, so such tests are declared NO_SANITIZER.
//
// With VELMO_TRAP_ALLOC set, the first counted call traps, so a debugger stops at the caller.
#pragma once

namespace velmo::testsupport {

enum class AllocScope {
    this_thread,  // only the calls of the thread that starts counting
    all_threads,  // the calls of every thread
};

void start_counting_allocations(AllocScope scope);
long stop_counting_allocations();  // the calls since start, in the scope it was started with

}  // namespace velmo::testsupport
