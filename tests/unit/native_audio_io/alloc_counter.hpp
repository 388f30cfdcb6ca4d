// Counts heap allocations made through operator new while armed (any thread).
#pragma once

namespace velmo::test {
void start_counting_allocations();
long stop_counting_allocations();  // the count since start
}  // namespace velmo::test
