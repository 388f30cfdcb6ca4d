// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace velmo::testsupport {

// Asks `cond` every 2 ms until it holds or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace velmo::testsupport
