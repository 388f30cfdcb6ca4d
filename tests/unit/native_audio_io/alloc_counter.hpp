// Counts calls into the C allocator (malloc, calloc, realloc, free, posix_memalign, aligned_alloc,
// memalign; operator new and delete end up there too) while armed, from any thread.
#pragma once

namespace velmo::test {
void start_counting_allocations();
long stop_counting_allocations();  // the count since start
}  // namespace velmo::test
