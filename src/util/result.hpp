// Errors as values: a Result holds either a value or an error (text by default).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmo {

template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> err(const char* e) { return Err<std::string>{e}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  private:
    std::variant<T, E> v_;
};

struct Unit {};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    template <class F>
    Result(Err<F> e) : failed_(true), e_(std::move(e.error)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return e_; }
    E& error() { return e_; }

  private:
    bool failed_ = false;
    E e_{};
};

using Status = Result<void>;

}  // namespace velmo

// VELMO_TRY(expr): the value of the Result `expr`, or returns its error from the enclosing function
// (which returns a Result or Status with a compatible error type).
//     auto port = VELMO_TRY(wait_for_port(state));
#define VELMO_TRY(...)                                                                          \
    ({                                                                                          \
        auto&& velmo_try_result_ = (__VA_ARGS__);                                               \
        if (!velmo_try_result_.ok()) return ::velmo::err(std::move(velmo_try_result_.error())); \
        std::move(velmo_try_result_).value();                                                   \
    })

// VELMO_TRY_STATUS(expr): returns the error of the Status `expr` from the enclosing function.
#define VELMO_TRY_STATUS(...)                                                                   \
    do {                                                                                        \
        auto&& velmo_try_status_ = (__VA_ARGS__);                                               \
        if (!velmo_try_status_.ok()) return ::velmo::err(std::move(velmo_try_status_.error())); \
    } while (false)
