/*
 * Runs threads that panic, throw or return normally, checking join() for each and the hook's
 * report for the two failures.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include "util/thread.hpp"

using namespace velmo::util;

TEST(Thread, NamesTheThreadAndReportsPanicsThroughTheHook) {
    PanicInfo seen;
    auto previous = set_panic_hook([&](const PanicInfo& i) { seen = i; });
    auto t = spawn_thread("native-audio-owner-watchdog", [] {
        // Linux limits thread names to 15 characters plus the terminator, so the 27-character name
        // is expected in a shortened form.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_STREQ(name, "na-owner-wdog");
        panic("boom");
    });
    ASSERT_TRUE(t.ok());
    // Join before reading seen, which the hook fills without a lock.
    EXPECT_TRUE(t->join());
    EXPECT_EQ(seen.thread, "native-audio-owner-watchdog");
    EXPECT_EQ(seen.payload_class, "str");
    EXPECT_EQ(seen.message, "boom");
    EXPECT_NE(seen.location.find("thread_test.cpp:"), std::string::npos);

    auto u = spawn_thread(
        "", [] { throw std::runtime_error("bad"); }, 8 * 1024 * 1024);
    ASSERT_TRUE(u.ok());
    EXPECT_TRUE(u->join());
    EXPECT_EQ(seen.thread, "");
    EXPECT_EQ(seen.payload_class, "String");
    EXPECT_EQ(seen.message, "bad");

    auto v = spawn_thread("quiet", [] {});
    EXPECT_FALSE(v->join());
    // The hook captures the local seen by reference, so it must be replaced before the test
    // returns.
    set_panic_hook(previous);
}
