// The fake host: an in-process Host for C++ tests. Tests call any command by name with JSON
// arguments and get its answer back (waiting for answers given later by tasks), and read every
// event the back end emitted.
//
// Threading: when run() is active on some thread, invoke() posts the call to that thread (the
// host's main thread) and waits. Otherwise the calling thread acts as the main thread: the handler
// runs on it, and tasks posted to the main thread run on it while invoke() waits, or with pump().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host/host.hpp"

namespace velmo::platform::host {

struct FakeAnswer {
    enum class Status { answered, not_found, timed_out };
    Status status = Status::timed_out;
    Answer answer{Json()};

    bool ok() const;        // answered with a JSON value or bytes
    bool rejected() const;  // answered with a rejection
    bool found() const { return status != Status::not_found; }
    const Json& json() const;    // the JSON answer (null when there is none)
    const Bytes& bytes() const;  // the raw-bytes answer (empty when there is none)
    const Json& error() const;   // the rejection's value (null when there is none)
    // A short readable form for test failure messages.
    std::string describe() const;
};

struct FakeEvent {
    std::string name;
    Json payload;
};

class FakeHost : public Host {
  public:
    explicit FakeHost(HostOptions options = {});
    ~FakeHost() override;

    // --- Host
    void set_invoke_handler(InvokeHandler handler) override;
    int run(std::function<void()> on_ready) override;
    void quit(int code) override;
    void post_to_main(std::function<void()> task) override;
    void present_main_window() override;
    std::optional<WindowMetrics> main_window_metrics() const override { return std::nullopt; }  // no window
    bool emit(std::string_view event, const Json& payload) override;

    // --- test side
    // Calls command `name`; waits up to `timeout` for its answer.
    FakeAnswer invoke(std::string name, Json args = Json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The same with the arguments as the page would send them: `body` is the request body text,
    // taken through the hosts' own request path (a body that is not one JSON object is refused
    // as the hosts refuse it).
    FakeAnswer invoke_raw(std::string name, std::string body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Runs the tasks posted to the main thread so far (when run() is not active).
    void pump();

    std::vector<FakeEvent> events() const;
    std::vector<FakeEvent> events_named(std::string_view name) const;
    // Waits until an event named `name` has been emitted `count` times in total.
    bool wait_for_event(std::string_view name, std::chrono::milliseconds timeout, size_t count = 1);

    // Makes emit() fail (return false, record nothing) while set.
    void set_emit_fails(bool fails);
    int present_count() const;
    bool quit_requested() const;
    const HostOptions& options() const { return options_; }

  private:
    bool running_on_other_thread() const;

    HostOptions options_;
    InvokeHandler handler_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::optional<std::thread::id> main_thread_;
    bool quit_ = false;
    int quit_code_ = 0;
    int present_count_ = 0;
    bool emit_fails_ = false;
    std::vector<FakeEvent> events_;
};

}  // namespace velmo::platform::host
