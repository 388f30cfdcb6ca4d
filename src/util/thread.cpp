/*
 * Runs thread bodies on pthreads and turns an exception that leaves one into a report to a
 * process-wide hook. `spawn_thread` hands a shared state to the new thread, whose entry function
 * names the thread, runs the body, and on an exception sets the panicked flag and reports. The
 * handle keeps its own reference to that state, so `join` can read the flag after the thread has
 * ended. The hook is shared under a mutex, while the name and the printing switch belong to each
 * thread, so a panic must be described and reported on the thread where it happened.
 */
#include "util/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "util/console.hpp"
#include "util/wire_texts.hpp"

namespace velmo::util {
namespace {

std::mutex& hook_mutex() {
    // Built on first use, so a hook can be installed even during another file's static
    // initialization.
    static std::mutex m;
    return m;
}

PanicHook& hook_slot() {
    static PanicHook hook = default_panic_hook;
    return hook;
}

thread_local std::string t_thread_name;
// Per thread is enough because `thread_entry` calls the hook on the thread that failed.
thread_local bool t_panic_printing = true;

}  // namespace

Panic::Panic(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard<std::mutex> lock(hook_mutex());
    // The slot's content is unspecified between the move and the assignment; the lock covers both,
    // so `report_panic` cannot copy a half-replaced hook.
    PanicHook previous = std::move(hook_slot());
    hook_slot() = std::move(hook);
    return previous;
}

void set_panic_printing(bool enabled) { t_panic_printing = enabled; }

void default_panic_hook(const PanicInfo& info) {
    if (!t_panic_printing) return;
    const std::string name = info.thread.empty() ? "<unnamed>" : info.thread;
    console_line("thread '" + name + "' panicked at " +
                 (info.location.empty() ? "<unknown>" : info.location) + ":\n" + info.message);
}

PanicInfo panic_info_from(std::exception_ptr e) {
    PanicInfo info;
    info.thread = t_thread_name;
    // `Panic` derives from `std::exception`, so its clause has to come first or the location would
    // be lost. Rethrowing a null pointer is undefined; a null `e` skips the throw and is described
    // as the "other" kind.
    try {
        if (e) std::rethrow_exception(e);
        info.payload_class = wire::kPanicPayloadOther;
        info.message = wire::kPanicMessageOther;
    } catch (const Panic& p) {
        info.payload_class = wire::kPanicPayloadPanic;
        info.message = p.what();
        info.location = std::string(p.where().file_name()) + ":" + std::to_string(p.where().line()) + ":" +
                        std::to_string(p.where().column());
    } catch (const std::exception& ex) {
        info.payload_class = wire::kPanicPayloadException;
        info.message = ex.what();
    } catch (...) {
        info.payload_class = wire::kPanicPayloadOther;
        info.message = wire::kPanicMessageOther;
    }
    return info;
}

void report_panic(const PanicInfo& info) noexcept {
    try {
        // The hook is copied under the lock and called outside it, so a hook that itself calls
        // `set_panic_hook` does not deadlock. A hook replaced in the meantime may therefore still
        // receive this report.
        PanicHook hook;
        {
            std::lock_guard<std::mutex> lock(hook_mutex());
            hook = hook_slot();
        }
        if (hook) hook(info);
    } catch (...) {
        // A hook that throws has nowhere to report to.
    }
}

std::string os_thread_name(const std::string& name) {
    // Long names get a readable short form; the OS limit is 15 bytes. A plain array rather than a
    // map: threads may still be starting while the process runs its exit-time destructors.
    static constexpr std::pair<std::string_view, std::string_view> short_names[] = {
        {"native-audio-stream", "na-stream"},
        {"native-audio-owner-watchdog", "na-owner-wdog"},
        {"native-audio-delivery", "na-delivery"},
        {"native-audio-events", "na-events"},
        {"native-audio-dispose", "na-dispose"},
        {"native-audio-fill-commit", "na-fill-commit"},
        {"native-audio-fill-reopen", "na-fill-reopen"},
        {"native-audio-analysis-sweep", "na-anl-sweep"},
        {"native-audio-analysis-whole", "na-anl-whole"},
    };
    for (const auto& [full, short_form] : short_names) {
        if (name == full) return std::string(short_form);
    }
    // Plain cutting would make some names in the table alike: "native-audio-fill-commit" and
    // "native-audio-fill-reopen" would both become "native-audio-fi".
    return name.substr(0, 15);
}

void set_current_thread_name(const std::string& name) {
    t_thread_name = name;
    // The name must be shortened first: `pthread_setname_np` refuses a longer one outright instead
    // of cutting it.
    if (!name.empty()) pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

struct Thread::State {
    std::string name;
    std::function<void()> body;
    std::atomic<bool> panicked{false};
};

namespace {

void* thread_entry(void* arg) {
    // The state is shared with the handle; this reference keeps it alive for the body.
    auto* holder = static_cast<std::shared_ptr<Thread::State>*>(arg);
    // The heap-held pointer only carries the reference through `void*`; once moved out, the box is
    // freed here, by the new thread.
    std::shared_ptr<Thread::State> state = std::move(*holder);
    delete holder;
    set_current_thread_name(state->name);
    try {
        state->body();
    } catch (...) {
        state->panicked = true;
        report_panic(panic_info_from(std::current_exception()));
    }
    // Drops what the body captured on this thread, before `join` can return, even though the
    // handle may keep the state for longer.
    state->body = nullptr;
    return nullptr;
}

}  // namespace

Thread::Thread(Thread&& o) noexcept
    : state_(std::move(o.state_)), handle_(o.handle_), joinable_(o.joinable_) {
    // `handle_` stays behind as a stale copy; clearing the flag is what stops two objects from
    // joining or detaching the same thread.
    o.joinable_ = false;
}

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        // Detaches rather than joins, so the assignment does not block; the old thread runs on
        // with its own reference to the state.
        if (joinable_) detach();
        state_ = std::move(o.state_);
        handle_ = o.handle_;
        joinable_ = o.joinable_;
        o.joinable_ = false;
    }
    return *this;
}

Thread::~Thread() {
    if (joinable_) detach();
}

bool Thread::joinable() const { return joinable_; }

bool Thread::join() {
    if (!joinable_) return false;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    joinable_ = false;
    // `pthread_join` makes the body's writes visible here. The answer is given once: a second
    // `join` returns false at the top, even after a panic.
    return state_ && state_->panicked.load();
}

void Thread::detach() {
    if (!joinable_) return;
    pthread_detach(static_cast<pthread_t>(handle_));
    joinable_ = false;
}

Result<Thread> spawn_thread(std::string name, std::function<void()> body, size_t stack_size) {
    auto state = std::make_shared<Thread::State>();
    state->name = std::move(name);
    state->body = std::move(body);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The pthread calls return the error code instead of setting `errno`, so `rc` is what gets
    // turned into text.
    if (stack_size > 0) {
        int rc = pthread_attr_setstacksize(&attr, stack_size);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            return err(std::string(std::strerror(rc)));
        }
    }
    // Ownership passes to the new thread if `pthread_create` succeeds, and the holder must not be
    // touched after that; on failure no thread exists to free it, so it is deleted here.
    auto* holder = new std::shared_ptr<Thread::State>(state);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, thread_entry, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete holder;
        return err(std::string(std::strerror(rc)));
    }
    Thread t;
    t.state_ = std::move(state);
    t.handle_ = static_cast<unsigned long>(tid);
    t.joinable_ = true;
    return t;
}

}  // namespace velmo::util
