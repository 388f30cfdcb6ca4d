/*
 * Drives FakeHost with commands that are answered inside the handler, from another thread, by a
 * posted task, or not at all. A handler returns true to claim a command and answers through the
 * invocation's resolver, which can be copied and used after the handler has returned. The calling
 * test blocks in invoke until an answer or the timeout arrives, so late answers can still be
 * checked inline.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/host/fake/fake_host.hpp"
#include "util/thread.hpp"

namespace velmo::platform::host {
namespace {

TEST(FakeHost, AnswersInPlaceLaterAndNotFound) {
    FakeHost host;
    std::vector<std::thread> workers;
    host.set_invoke_handler([&](Invocation& inv) {
        if (inv.name == "now") {
            inv.resolver.resolve(inv.args["x"]);
            return true;
        }
        if (inv.name == "later") {
            // The resolver is captured by value, so the answer does not depend on inv once the
            // handler has returned.
            workers.emplace_back([r = inv.resolver]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                r.reject(Json{{"code", "late"}});
            });
            return true;
        }
        // Claimed but left unanswered, so the caller gets timed_out after its 30 ms instead of
        // not_found.
        if (inv.name == "never") return true;
        if (inv.name == "raw") {
            inv.resolver.resolve(inv.raw_args);
            return true;
        }
        return false;
    });
    auto now = host.invoke("now", {{"x", 3}});
    EXPECT_TRUE(now.ok());
    EXPECT_EQ(now.json(), 3);
    auto later = host.invoke("later");
    EXPECT_TRUE(later.rejected());
    EXPECT_EQ(later.error()["code"], "late");
    EXPECT_EQ(host.invoke("other").status, FakeAnswer::Status::not_found);
    EXPECT_EQ(host.invoke("never", Json::object(), std::chrono::milliseconds(30)).status,
              FakeAnswer::Status::timed_out);
    // The raw path is the hosts' own: the body reaches the command as sent, and a body that is
    // not one object is refused before any command runs.
    EXPECT_EQ(host.invoke_raw("raw", R"({"a":1,"a":2})").json(), R"({"a":1,"a":2})");
    // Arguments given as Json reach the handler as their compact text.
    EXPECT_EQ(host.invoke("raw", {{"b", 1}}).json(), R"({"b":1})");
    auto bad = host.invoke_raw("raw", "[1]");
    ASSERT_TRUE(bad.rejected());
    EXPECT_EQ(bad.error(), "raw: the arguments must be one JSON object");
    // Destroying a joinable std::thread terminates the process, so the workers are joined before
    // the vector goes.
    for (auto& w : workers) w.join();
}

TEST(FakeHost, InvocationsRunOnTheMainLoopWhileItRuns) {
    FakeHost host;
    std::thread::id loop_thread;
    host.set_invoke_handler([&](Invocation& inv) {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        inv.resolver.resolve(inv.name);
        return true;
    });
    std::atomic<bool> ready{false};
    std::thread loop([&] {
        // Written before run can set ready, so the atomic orders this plain write ahead of the
        // handler's read.
        loop_thread = std::this_thread::get_id();
        // run hands back the code given to quit, here 7.
        EXPECT_EQ(host.run([&] { ready = true; }), 7);
    });
    while (!ready) std::this_thread::yield();
    EXPECT_EQ(host.invoke("x").json(), "x");
    // Events from any thread are all recorded, in order per thread.
    std::thread emitter([&] {
        for (int i = 0; i < 100; ++i) host.emit("tick", i);
    });
    emitter.join();
    EXPECT_TRUE(host.wait_for_event("tick", std::chrono::seconds(1), 100));
    auto ticks = host.events_named("tick");
    ASSERT_EQ(ticks.size(), 100u);
    EXPECT_EQ(ticks.back().payload, 99);
    host.quit(7);
    loop.join();
    EXPECT_TRUE(host.quit_requested());
}

TEST(FakeHost, PostedTasksRunWhileAnInvocationWaits) {
    FakeHost host;
    host.set_invoke_handler([&](Invocation& inv) {
        // No run call is active here, so the waiting invoke has to execute the posted task itself,
        // or the resolver would never be called.
        host.post_to_main([r = inv.resolver]() mutable { r.resolve("from main"); });
        return true;
    });
    EXPECT_EQ(host.invoke("x").json(), "from main");
}

}  // namespace
}  // namespace velmo::platform::host
