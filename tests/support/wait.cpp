/*
 * Polls a condition on the calling thread against a steady clock deadline.
 */
#include "support/wait.hpp"

#include <thread>

namespace velmo::testsupport {

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last ask, so even a zero limit tests the condition once.
    return cond();
}

}  // namespace velmo::testsupport
