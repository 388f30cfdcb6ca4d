/*
 * Runs commands in process and hands each answer back to the calling test. A call's body goes
 * through parse_command_args, then run_invocation with the stored handler, and the answer returns
 * through a Resolver into a slot made for that call. mutex_ guards the task queue, the recorded
 * events and the quit state, and cv_ announces changes to them. The handler is read without a
 * lock, so it has to be set before commands are invoked.
 */
#include "platform/host/fake/fake_host.hpp"

#include <memory>

namespace velmo::platform::host {

namespace {
// The accessors return references, so their fallbacks have to outlive every FakeAnswer.
const Json kNull;
const Bytes kNoBytes;
}  // namespace

// The status is tested first because a timed-out answer still holds a default JSON null, which
// would otherwise look like a success.
bool FakeAnswer::ok() const {
    return status == Status::answered && !std::holds_alternative<Rejection>(answer);
}
bool FakeAnswer::rejected() const {
    return status == Status::answered && std::holds_alternative<Rejection>(answer);
}
const Json& FakeAnswer::json() const {
    if (auto* j = std::get_if<Json>(&answer)) return *j;
    return kNull;
}
const Bytes& FakeAnswer::bytes() const {
    if (auto* b = std::get_if<Bytes>(&answer)) return *b;
    return kNoBytes;
}
const Json& FakeAnswer::error() const {
    if (auto* r = std::get_if<Rejection>(&answer)) return r->error;
    return kNull;
}
// Gives for example "ok 5" for the JSON number 5 and "bytes[3]" for three raw bytes. The last
// std::get relies on the answer being a rejection once the other two are ruled out.
std::string FakeAnswer::describe() const {
    switch (status) {
        case Status::not_found:
            return "not found";
        case Status::timed_out:
            return "no answer (timed out)";
        case Status::answered:
            break;
    }
    if (auto* j = std::get_if<Json>(&answer)) return "ok " + j->dump();
    if (auto* b = std::get_if<Bytes>(&answer)) return "bytes[" + std::to_string(b->size()) + "]";
    return "rejected " + std::get<Rejection>(answer).error.dump();
}

FakeHost::FakeHost(HostOptions options) : options_(std::move(options)) {}
FakeHost::~FakeHost() = default;

void FakeHost::set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }

int FakeHost::run(std::function<void()> on_ready) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        main_thread_ = std::this_thread::get_id();
    }
    // Called without the lock, so on_ready may itself post tasks, emit or quit.
    if (on_ready) on_ready();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
        // Tasks come before the quit check, so those queued ahead of quit() still run. The lock is
        // released around each task because a task may call back into the host.
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (quit_) break;
    }
    main_thread_.reset();
    return quit_code_;
}

void FakeHost::quit(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first code wins: quit(3) followed by quit(0) makes run() return 3.
    if (!quit_) quit_code_ = code;
    quit_ = true;
    cv_.notify_all();
}

void FakeHost::post_to_main(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
}

void FakeHost::present_main_window() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++present_count_;
}

bool FakeHost::emit(std::string_view event, const Json& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (emit_fails_) return false;
    events_.push_back(FakeEvent{std::string(event), payload});
    cv_.notify_all();
    return true;
}

// False when run() is not active and also when the caller is the main thread itself; in both cases
// invoke_raw may run the handler directly.
bool FakeHost::running_on_other_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return main_thread_.has_value() && *main_thread_ != std::this_thread::get_id();
}

// Continues until the queue is empty, so tasks posted by the tasks it runs are run too.
void FakeHost::pump() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

FakeAnswer FakeHost::invoke(std::string name, Json args, std::chrono::milliseconds timeout) {
    // Anything but an object becomes {}, so a malformed body can only be tried through invoke_raw.
    if (!args.is_object()) args = Json::object();
    return invoke_raw(std::move(name), dump_json(args), timeout);
}

FakeAnswer FakeHost::invoke_raw(std::string name, std::string body, std::chrono::milliseconds timeout) {
    FakeAnswer out;
    auto args = parse_command_args(name, body);
    if (!args.ok()) {
        out.status = FakeAnswer::Status::answered;
        out.answer = Rejection{Json::parse(args.error().body)["error"]};
        return out;
    }
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Answer> answer;
        std::optional<bool> handled;
    };
    // Shared, because after a timeout the queued call or a late resolver may still write to the
    // slot.
    auto slot = std::make_shared<Slot>();
    // The slot's lock is released before mutex_ is taken. The two are never held together, which
    // rules out a deadlock between them.
    Resolver resolver([slot, this](Answer a) {
        {
            std::lock_guard<std::mutex> lock(slot->m);
            slot->answer = std::move(a);
            slot->cv.notify_all();
        }
        // Wake a waiter that pumps the main queue.
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    });
    auto call = [this, slot, name = std::move(name), args = std::move(args.value()), resolver,
                 raw = body.empty() ? std::string("{}") : std::move(body)]() mutable {
        Invocation inv{std::move(name), std::move(args), resolver, std::move(raw)};
        auto now = run_invocation(handler_, inv);
        // A refusal other than not-found reaches the test as the rejection the page would see.
        if (now && now->status != 404) resolver.reject(Json::parse(now->body)["error"]);
        std::lock_guard<std::mutex> lock(slot->m);
        // True only says that the command exists; its answer may still come later from a task.
        slot->handled = !now || now->status != 404;
        slot->cv.notify_all();
    };

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (running_on_other_thread()) {
        post_to_main(std::move(call));
        std::unique_lock<std::mutex> lock(slot->m);
        // A handled command without an answer keeps waiting. If the deadline passes, the status
        // stays at its initial timed_out.
        slot->cv.wait_until(lock, deadline, [&] {
            return (slot->handled.has_value() && !*slot->handled) || slot->answer.has_value();
        });
        if (slot->answer) {
            out.status = FakeAnswer::Status::answered;
            out.answer = std::move(*slot->answer);
        } else if (slot->handled.has_value() && !*slot->handled) {
            out.status = FakeAnswer::Status::not_found;
        }
        return out;
    }

    // The handler runs on this thread, so `handled` is set by the time call() returns.
    call();
    {
        std::lock_guard<std::mutex> lock(slot->m);
        if (!*slot->handled) {
            out.status = FakeAnswer::Status::not_found;
            return out;
        }
    }
    // Answers given later (tasks) may need the main queue to make progress: pump while waiting.
    for (;;) {
        pump();
        {
            std::lock_guard<std::mutex> lock(slot->m);
            if (slot->answer) {
                out.status = FakeAnswer::Status::answered;
                out.answer = std::move(*slot->answer);
                return out;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (std::chrono::steady_clock::now() >= deadline) break;
        // The predicate looks only at tasks, so an answer given on another thread does not end
        // this wait. The 5 ms slices bound the delay before the slot is checked again.
        cv_.wait_until(lock,
                       std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                       [&] { return !tasks_.empty(); });
    }
    // A last look, for an answer that arrived after the previous check.
    std::lock_guard<std::mutex> lock(slot->m);
    if (slot->answer) {
        out.status = FakeAnswer::Status::answered;
        out.answer = std::move(*slot->answer);
    }
    return out;
}

std::vector<FakeEvent> FakeHost::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<FakeEvent> FakeHost::events_named(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FakeEvent> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

// Events recorded before the call count too, so one emitted early is not missed.
bool FakeHost::wait_for_event(std::string_view name, std::chrono::milliseconds timeout, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& e : events_)
            if (e.name == name) ++n;
        return n >= count;
    });
}

void FakeHost::set_emit_fails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    emit_fails_ = fails;
}

int FakeHost::present_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return present_count_;
}

bool FakeHost::quit_requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quit_;
}

}  // namespace velmo::platform::host
