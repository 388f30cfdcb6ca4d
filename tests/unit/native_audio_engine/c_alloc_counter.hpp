// Counts calls of the C allocator (malloc, calloc, realloc, free, posix_memalign, aligned_alloc,
// memalign) made by the calling thread while it is armed. The binary that links it replaces the
// allocator's entry points, so sanitizer builds leave it out.
#pragma once

namespace velmo::test {
void arm_c_alloc_counter();
long disarm_c_alloc_counter();  // calls since arming, on this thread
}  // namespace velmo::test
