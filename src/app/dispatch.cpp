/*
 * Turns a host invocation into an answer: dispatch picks the plugin side or the first table row
 * with that name, and run_body runs the row's body at once or inside a job given to the runtime.
 * The body reads arguments through Call, which converts them with the convert_arg overloads; a
 * failed read throws CallError, which run_body turns into a rejection. Jobs point to the
 * application and to a table row, so both must outlive them.
 */
#include "app/dispatch.hpp"

#include <cmath>
#include <limits>

#include "app/plugins.hpp"
#include "app/runtime.hpp"
#include "util/thread.hpp"

namespace velmo::app {

std::string not_available_text(std::string_view name) {
    return std::string(name) + ": not available in this build";
}

bool convert_arg(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}
bool convert_arg(const Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}
// Signed storage is accepted when not negative: a signed 5 becomes 5, while -1 is refused. A float
// such as 3.0 is refused too.
bool convert_arg(const Json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return true;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0) return false;
        out = static_cast<std::uint64_t>(i);
        return true;
    }
    return false;
}
bool convert_arg(const Json& v, std::int64_t& out) {
    // Tested first because is_number_integer is also true for unsigned values; 9223372036854775808
    // would otherwise wrap to a negative number instead of being refused.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return true;
    }
    return false;
}
bool convert_arg(const Json& v, double& out) {
    // Integers pass as well; beyond 2^53 they may be rounded.
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
}
bool convert_arg(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
        // One wrong element fails the whole list: ["a", 1] returns false with "a" already in out.
        if (!e.is_string()) return false;
        out.push_back(e.get<std::string>());
    }
    return true;
}
bool convert_arg(const Json& v, Json& out) {
    out = v;
    return true;
}

// The pointer leads into the invocation's own arguments, so it holds only while they stay
// unchanged. Arguments that are not an object count as having no keys.
const Json* Call::find(std::string_view key) const {
    if (!inv_.args.is_object()) return nullptr;
    auto it = inv_.args.find(std::string(key));
    if (it == inv_.args.end()) return nullptr;
    return &*it;
}

void Call::arg_missing(std::string_view key) const {
    throw CallError{"invalid arguments for command " + inv_.name + ": missing key " + std::string(key)};
}

void Call::arg_mistyped(std::string_view key, std::string_view expected) const {
    throw CallError{"invalid arguments for command " + inv_.name + ": key " + std::string(key) + " must be " +
                    std::string(expected)};
}

void Call::state_missing(std::string_view type) const {
    throw CallError{"command " + inv_.name + ": state " + std::string(type) + " is not managed"};
}

void run_body(App& app, const Body& body, platform::host::Invocation& invocation) {
    Reply reply = reply_null();
    try {
        Call call(app, invocation);
        reply = body(call);
    } catch (const CallError& e) {
        reply = reply_error(Json(e.text));
    } catch (...) {
        // The cause goes to the panic report; the page gets only a general text.
        util::report_panic(util::panic_info_from(std::current_exception()));
        reply = reply_error(Json(invocation.name + ": the command failed unexpectedly"));
    }
    // The case numbers are the positions of the alternatives in Reply, so reordering that variant
    // means changing them here.
    switch (reply.index()) {
        case 0:
            invocation.resolver.resolve(std::move(std::get<0>(reply)));
            break;
        case 1:
            invocation.resolver.resolve_bytes(std::move(std::get<1>(reply)));
            break;
        case 2:
            invocation.resolver.reject(std::move(std::get<2>(reply).error));
            break;
        default:
            break;  // NoAnswer: the body kept the resolver or ended the process
    }
}

Dispatcher::Dispatcher(App& app, Runtime& runtime, std::vector<Command> table,
                       std::shared_ptr<Plugins> plugins)
    : app_(app), runtime_(runtime), table_(std::move(table)), plugins_(std::move(plugins)) {}

bool Dispatcher::dispatch(platform::host::Invocation& invocation) {
    const std::string& name = invocation.name;
    if (name.rfind("plugin:", 0) == 0) {
        if (!plugins_) return false;
        return plugins_->dispatch(app_, invocation);
    }
    for (const auto& cmd : table_) {
        if (cmd.name != name) continue;
        if (cmd.mode == Mode::in_place) {
            run_body(app_, cmd.body, invocation);
            return true;
        }
        // The job may run after this call returns, so it owns the invocation; the shared pointer
        // keeps the lambda copyable. From here on name refers into a moved-from object and must
        // not be read.
        auto inv = std::make_shared<platform::host::Invocation>(std::move(invocation));
        App* app = &app_;
        const Body* body = &cmd.body;  // the table lives as long as the dispatcher
        auto job = [app, body, inv] { run_body(*app, *body, *inv); };
        if (cmd.mode == Mode::task) {
            runtime_.spawn(std::move(job));
        } else if (cmd.mode == Mode::exporting) {
            runtime_.spawn_export_job(std::move(job));
        } else {
            runtime_.spawn_blocking_job(std::move(job));
        }
        return true;
    }
    return false;
}

platform::host::InvokeHandler Dispatcher::handler() {
    return [this](platform::host::Invocation& inv) { return dispatch(inv); };
}

}  // namespace velmo::app
