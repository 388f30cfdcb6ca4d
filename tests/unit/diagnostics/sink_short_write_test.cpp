// The file sink when the C library's write() comes back short. This program replaces write() for
// the whole process (the sink calls it as it does in the product), so it is built without the
// sanitizers, which bring their own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "diagnostics/sink.hpp"
#include "test_support.hpp"

namespace {

// Roles of the threads a test starts; every other thread's writes pass straight through.
enum class Role { none, cut, other };
thread_local Role t_role = Role::none;

std::size_t g_cut_at = 0;  // the first write of the `cut` thread reaches only this many bytes
std::atomic<int> g_cut_calls{0};
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_other_may_write = false;  // set once the `cut` thread writes the rest of its line
bool g_other_landed = false;     // the `other` thread's line reached the file

ssize_t forward(int fd, const void* buf, std::size_t n) { return ::syscall(SYS_write, fd, buf, n); }

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, std::size_t n) {
    if (t_role == Role::cut) {
        const int call = ++g_cut_calls;
        if (call == 1 && n > g_cut_at) return forward(fd, buf, g_cut_at);
        if (call == 2) {
            // The rest of the cut line: let the other writer go, and give its line the chance to
            // land first if nothing holds it back.
            std::unique_lock lock(g_mutex);
            g_other_may_write = true;
            g_changed.notify_all();
            g_changed.wait_for(lock, std::chrono::milliseconds(300), [] { return g_other_landed; });
        }
    } else if (t_role == Role::other) {
        const ssize_t r = forward(fd, buf, n);
        std::lock_guard lock(g_mutex);
        g_other_landed = true;
        g_changed.notify_all();
        return r;
    }
    return forward(fd, buf, n);
}

namespace velmo::diagnostics {
namespace {
namespace fs = std::filesystem;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;

TEST(FileSinkShortWrite, NoOtherLineLandsInsideACutLine) {
    TempDir dir;
    const fs::path log = dir / "velmo-rust.log";
    auto opened = FileSink::open(log);
    ASSERT_FALSE(opened.failed);
    const std::string first = "{\"first\":\"" + std::string(200, 'a') + "\"}";
    const std::string second = "{\"second\":2}";
    g_cut_at = 17;

    std::thread other([&] {
        t_role = Role::other;
        {
            std::unique_lock lock(g_mutex);
            g_changed.wait(lock, [] { return g_other_may_write; });
        }
        opened.sink->write_line(second);
    });
    std::thread cut([&] {
        t_role = Role::cut;
        opened.sink->write_line(first);
    });
    cut.join();
    other.join();

    EXPECT_EQ(g_cut_calls.load(), 2);
    const auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1], second);
    EXPECT_EQ(opened.sink->dropped(), 0u);
    EXPECT_EQ(fs::file_size(log), first.size() + second.size() + 2);
}

}  // namespace
}  // namespace velmo::diagnostics
