// Test servers on the loopback interface: an httplib server's loop on a thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/wait.hpp"

namespace velmo::testsupport {

// Runs the loop of `server` (already bound to its port) on `thread` and waits until it accepts
// connections. One that has not after 10 s is stopped, and the test fails with that text instead
// of hanging.
inline void listen_in_background(httplib::Server& server, std::thread& thread) {
    thread = std::thread([&server] { server.listen_after_bind(); });
    if (wait_until([&] { return server.is_running(); }, std::chrono::seconds(10))) return;
    server.stop();
    thread.join();
    throw std::runtime_error("the loopback test server did not start listening within 10 s");
}

}  // namespace velmo::testsupport
