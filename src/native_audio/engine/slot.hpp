// A mutex-guarded optional record: one thread writes it, command threads copy it out. The lock is
// held only for the copy.
#pragma once

#include <mutex>
#include <optional>

namespace velmo::native_audio {

template <class T>
struct Slot {
    mutable std::mutex m;
    std::optional<T> value;
    std::optional<T> get() const {
        std::lock_guard<std::mutex> g(m);
        return value;
    }
    void set(std::optional<T> v) {
        std::lock_guard<std::mutex> g(m);
        value = std::move(v);
    }
};

}  // namespace velmo::native_audio
