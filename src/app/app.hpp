// The application handle: the host the back end runs in, the built-in context and the managed
// records that command bodies and callbacks find by type.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <unordered_map>

#include "app/context.hpp"
#include "platform/host/host.hpp"

namespace velmo::app {

// Shared records under management, one per type. Each lives until the process ends.
class StateMap {
  public:
    // Puts `value` under management; false (and nothing changes) when a record of that type is
    // already managed.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)))
            .second;
    }
    // The managed record of type T, or nullptr.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = map_.find(std::type_index(typeid(T)));
        if (it == map_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

class App {
  public:
    App(platform::host::Host& host, std::shared_ptr<const ApplicationContext> context)
        : host_(host), context_(std::move(context)) {}

    platform::host::Host& host() { return host_; }
    // Emits to the page from any thread; false when the event could not be handed on.
    platform::host::EventEmitter& emitter() { return host_; }
    bool emit(std::string_view event, const platform::host::Json& payload) {
        return host_.emit(event, payload);
    }

    const ApplicationContext& context() const { return *context_; }
    StateMap& state() { return state_; }

    // The exit path: ends the event loop with `code`; the exit cleanup runs once the loop has
    // ended. Callable from any thread.
    void request_exit(int code) { host_.quit(code); }

    // Called by the process entry just before the process spawns a successor (relaunch): lets
    // the single-instance lock go so the successor does not hand over to this dying copy.
    void set_before_relaunch(std::function<void()> f) { before_relaunch_ = std::move(f); }
    void before_relaunch() {
        if (before_relaunch_) before_relaunch_();
    }
    // Called when the successor could not be spawned after all: takes the lock back. Returns an
    // error text when it could not.
    void set_after_failed_relaunch(std::function<std::optional<std::string>()> f) {
        after_failed_relaunch_ = std::move(f);
    }
    std::optional<std::string> after_failed_relaunch() {
        return after_failed_relaunch_ ? after_failed_relaunch_() : std::nullopt;
    }

  private:
    platform::host::Host& host_;
    std::shared_ptr<const ApplicationContext> context_;
    StateMap state_;
    std::function<void()> before_relaunch_;
    std::function<std::optional<std::string>()> after_failed_relaunch_;
};

}  // namespace velmo::app
