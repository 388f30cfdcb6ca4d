// Named threads whose bodies never let an exception escape, and the process-wide panic seam.
//
// A "panic" is a state the process cannot continue from on that thread. Code raises one with
// `util::panic(...)`; any other exception that reaches a thread body is treated the same way.
// Either way the installed panic hook is told (diagnostics installs the real one), the thread's
// body ends, and `Thread::join()` reports that it panicked.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include "util/result.hpp"

namespace velmo::util {

struct PanicInfo {
    std::string location;       // "file:line:column", or "" when unknown
    std::string thread;         // the thread's full name, or "" for an unnamed thread
    std::string payload_class;  // "str" (our own panic), "String" (a std::exception), "other"
    std::string message;
};

// Raised by `panic`; carries the place it was raised.
class Panic : public std::exception {
  public:
    Panic(std::string message, std::source_location where);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::source_location& where() const { return where_; }

  private:
    std::string message_;
    std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` and returns the one it replaces (the default hook writes the panic to stderr).
PanicHook set_panic_hook(PanicHook hook);

// The default hook's behaviour, for a hook that wants to chain to it: one report on stderr, unless
// the panicking thread turned its printing off.
void default_panic_hook(const PanicInfo& info);

// Turns the default hook's stderr report off (or on again) for panics of the calling thread, for a
// thread whose joiner reports the failure in its own words. Other hooks still see the panic.
void set_panic_printing(bool enabled);

// Describes the exception `e` as a panic on the current thread.
PanicInfo panic_info_from(std::exception_ptr e);

// Hands `info` to the installed hook. Never throws.
void report_panic(const PanicInfo& info) noexcept;

// Names the current thread: the full name is kept for reports, the OS gets a form of at most
// 15 bytes (a fixed short form for the long names we use, else the first 15 bytes).
void set_current_thread_name(const std::string& name);

// The name the OS sees for a full thread name.
std::string os_thread_name(const std::string& name);

class Thread {
  public:
    Thread() = default;
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();  // detaches a thread that was neither joined nor detached

    bool joinable() const;
    // Waits for the thread; true when its body panicked.
    bool join();
    void detach();

    struct State;  // shared between the handle and the running body

  private:
    friend Result<Thread> spawn_thread(std::string, std::function<void()>, size_t);
    std::shared_ptr<State> state_;
    unsigned long handle_ = 0;
    bool joinable_ = false;
};

// Starts `body` on a new thread named `name` ("" for unnamed), with `stack_size` bytes of stack
// (0 for the default). Fails with the OS error text when the thread cannot be created.
Result<Thread> spawn_thread(std::string name, std::function<void()> body, size_t stack_size = 0);

}  // namespace velmo::util
