// The command dispatcher's vocabulary: a command row is a name, a mode and a body; the body reads
// its camelCase arguments and managed records through Call and returns a Reply.
//
//   in_place  the body runs on the host's main thread before the dispatcher returns;
//   task      the body runs on the runtime's task pool and answers later;
//   blocking  the body runs on the runtime's blocking pool (work that may block for long);
//   exporting the body runs on the runtime's export pool (a region export: fetch, render, write).
//
// A missing or mistyped argument, or a managed record that is absent, rejects the call with the
// host's argument or state error before the body runs further.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "platform/host/host.hpp"
#include "util/result.hpp"

namespace velmo::app {

using Json = platform::host::Json;

enum class Mode { in_place, task, blocking, exporting };

// The body keeps the resolver or ends the process: nothing is answered now.
struct NoAnswer {};

using Reply = std::variant<Json, platform::host::Bytes, platform::host::Rejection, NoAnswer>;

inline Reply reply_json(Json value) { return Reply{std::in_place_index<0>, std::move(value)}; }
inline Reply reply_null() { return Reply{std::in_place_index<0>, Json(nullptr)}; }
inline Reply reply_bytes(platform::host::Bytes bytes) {
    return Reply{std::in_place_index<1>, std::move(bytes)};
}
inline Reply reply_error(Json error) { return Reply{platform::host::Rejection{std::move(error)}}; }

// "<name>: not available in this build".
std::string not_available_text(std::string_view name);

// Success as the answer (converted with nlohmann's to_json), failure as the rejection.
template <class T, class E>
Reply reply_result(Result<T, E> r) {
    if (!r.ok()) return reply_error(Json(std::move(r).error()));
    return reply_json(Json(std::move(r).value()));
}
template <class E>
Reply reply_status(const Result<void, E>& r) {
    if (!r.ok()) return reply_error(Json(r.error()));
    return reply_null();
}

// Thrown inside the dispatcher only; turned into the host's argument or state error.
struct CallError {
    std::string text;
};

class Call {
  public:
    Call(App& app, platform::host::Invocation& invocation) : app_(app), inv_(invocation) {}

    const std::string& name() const { return inv_.name; }
    App& app() { return app_; }
    platform::host::EventEmitter& emitter() { return app_.emitter(); }
    const Json& args() const { return inv_.args; }
    // The arguments as the page sent them, for a command that must see what parsing loses.
    const std::string& raw_args() const { return inv_.raw_args; }
    platform::host::Resolver& resolver() { return inv_.resolver; }

    // The argument `key` converted to T (std::string, bool, std::uint64_t, std::int64_t, double,
    // std::vector<std::string>, Json). Missing or of another type: the argument error.
    template <class T>
    T arg(std::string_view key) const;
    // The same, but a missing key or null is nullopt.
    template <class T>
    std::optional<T> opt_arg(std::string_view key) const;

    // The managed record of type T; absent: the state error.
    template <class T>
    std::shared_ptr<T> state() const {
        auto p = app_.state().get<T>();
        if (!p) state_missing(typeid(T).name());
        return p;
    }

  private:
    [[noreturn]] void arg_missing(std::string_view key) const;
    [[noreturn]] void arg_mistyped(std::string_view key, std::string_view expected) const;
    [[noreturn]] void state_missing(std::string_view type) const;
    const Json* find(std::string_view key) const;

    App& app_;
    platform::host::Invocation& inv_;
};

using Body = std::function<Reply(Call&)>;

struct Command {
    std::string name;
    Mode mode;
    Body body;
};

// The command table with every back-end command (command_table.cpp).
std::vector<Command> command_table();
// Hands native audio's command side this application's event sink, its audio id blocks and the
// output layer; the sink is taken back when the application ends. The setup hook calls it, and so
// do the test fixtures that run the command table without that hook.
void attach_native_audio(App& app);

// Converts one argument value; false when the value has another type.
bool convert_arg(const Json& v, std::string& out);
bool convert_arg(const Json& v, bool& out);
bool convert_arg(const Json& v, std::uint64_t& out);
bool convert_arg(const Json& v, std::int64_t& out);
bool convert_arg(const Json& v, double& out);
bool convert_arg(const Json& v, std::vector<std::string>& out);
bool convert_arg(const Json& v, Json& out);
template <class T>
constexpr std::string_view arg_type_name() {
    if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "an unsigned 64-bit integer";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "a signed 64-bit integer";
    else if constexpr (std::is_same_v<T, double>)
        return "a number";
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        return "a list of strings";
    else
        return "a JSON value";
}

template <class T>
T Call::arg(std::string_view key) const {
    const Json* v = find(key);
    if (!v) arg_missing(key);
    T out{};
    if (!convert_arg(*v, out)) arg_mistyped(key, arg_type_name<T>());
    return out;
}

template <class T>
std::optional<T> Call::opt_arg(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    T out{};
    if (!convert_arg(*v, out)) arg_mistyped(key, arg_type_name<T>());
    return out;
}

class Runtime;
class Plugins;

// Routes invocations: plugin commands ("plugin:<plugin>|<command>") after the permission check,
// every other name through the command table. Returns false for a name it does not know.
class Dispatcher {
  public:
    Dispatcher(App& app, Runtime& runtime, std::vector<Command> table, std::shared_ptr<Plugins> plugins);
    bool dispatch(platform::host::Invocation& invocation);
    // An invoke handler for Host::set_invoke_handler (the dispatcher must outlive the host's use).
    platform::host::InvokeHandler handler();

  private:
    App& app_;
    Runtime& runtime_;
    std::vector<Command> table_;
    std::shared_ptr<Plugins> plugins_;
};

// Runs `body` for `invocation` and answers through its resolver (the argument, state and
// unexpected-failure errors included).
void run_body(App& app, const Body& body, platform::host::Invocation& invocation);

}  // namespace velmo::app
