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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/sink.hpp"
#include "test_support.hpp"

namespace {

// Roles of the threads a test starts; every other thread's writes pass straight through.
enum class Role { none, cut, other, racer };
thread_local Role t_role = Role::none;

std::size_t g_cut_at = 0;  // the first write of the `cut` thread reaches only this many bytes
std::atomic<int> g_cut_calls{0};
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_other_may_write = false;  // set once the `cut` thread writes the rest of its line
bool g_other_landed = false;     // the `other` thread's line reached the file
int g_racers_waiting = 0;        // `racer` threads inside write(), held until the cut has landed
int g_racers_wanted = 0;         // how many the `cut` thread waits for before its first write
bool g_cut_landed = false;       // the `cut` thread's first, short write returned

ssize_t forward(int fd, const void* buf, std::size_t n) { return ::syscall(SYS_write, fd, buf, n); }

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, std::size_t n) {
    if (t_role == Role::cut) {
        const int call = ++g_cut_calls;
        if (call == 1 && n > g_cut_at) {
            std::unique_lock lock(g_mutex);
            g_changed.wait_for(lock, std::chrono::seconds(2),
                               [] { return g_racers_waiting >= g_racers_wanted; });
            const ssize_t r = forward(fd, buf, g_cut_at);
            g_cut_landed = true;
            g_changed.notify_all();
            return r;
        }
        if (call == 2) {
            // The rest of the cut line: let the other writer go, and give its line the chance to
            // land first if nothing holds it back.
            std::unique_lock lock(g_mutex);
            g_other_may_write = true;
            g_changed.notify_all();
            g_changed.wait_for(lock, std::chrono::milliseconds(300), [] { return g_other_landed; });
        }
    } else if (t_role == Role::racer) {
        // Already past every check the sink makes before it writes: lands after the cut.
        std::unique_lock lock(g_mutex);
        ++g_racers_waiting;
        g_changed.notify_all();
        g_changed.wait_for(lock, std::chrono::seconds(2), [] { return g_cut_landed; });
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

TEST(FileSinkShortWrite, LinesAlreadyWritingWhenALineIsCutNeverJoinIt) {
    TempDir dir;
    const fs::path log = dir / "velmo-rust.log";
    auto opened = FileSink::open(log);
    ASSERT_FALSE(opened.failed);
    opened.sink->write_line("{\"before\":0}");
    const std::string cut_line = "{\"cut\":\"" + std::string(300, 'c') + "\"}";
    g_cut_at = 17;
    g_cut_calls = 0;
    g_cut_landed = false;
    g_racers_wanted = 4;

    std::set<std::string> wanted{"{\"before\":0}", cut_line};
    std::vector<std::thread> racers;
    for (int i = 0; i < g_racers_wanted; ++i) {
        const std::string line = "{\"racer\":" + std::to_string(i) + "}";
        wanted.insert(line);
        racers.emplace_back([&opened, line] {
            t_role = Role::racer;
            opened.sink->write_line(line);
        });
    }
    std::thread cut([&] {
        t_role = Role::cut;
        opened.sink->write_line(cut_line);
    });
    cut.join();
    for (auto& t : racers) t.join();
    ASSERT_EQ(g_racers_waiting, g_racers_wanted);
    ASSERT_TRUE(g_cut_landed);

    // Every line is whole and written once; the cut one's first bytes may stay as a blank line.
    const std::string text = read_file(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::multiset<std::string> got;
    for (const auto& line : lines_of(text))
        if (line.find_first_not_of(' ') != std::string::npos) got.insert(line);
    EXPECT_EQ(got, std::multiset<std::string>(wanted.begin(), wanted.end()));
    EXPECT_EQ(opened.sink->dropped(), 0u);

    // The sink goes on with whole lines on the fast path.
    opened.sink->write_line("{\"after\":1}");
    EXPECT_EQ(lines_of(read_file(log)).back(), "{\"after\":1}");
}

}  // namespace
}  // namespace velmo::diagnostics
