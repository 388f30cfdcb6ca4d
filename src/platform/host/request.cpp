#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/host.hpp"
#include "util/thread.hpp"

namespace velmo::platform::host {

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

CommandReply error_reply(int status, const Json& error) {
    return CommandReply{status, "application/json", dump_json(Json{{"error", error}})};
}

namespace {

// Builds the arguments from the parser's events. Each open object keeps an index of its keys, so a
// key is found in constant time (the ordered object alone searches its members one by one), and no
// value is ever nested deeper than kMaxArgsDepth: the parse stops at the first container past it,
// before anything is copied or built that deep.
class ArgsBuilder {
  public:
    explicit ArgsBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& k) {
        Level& top = stack_.back();
        auto& members = top.value->get_ref<Json::object_t&>();
        // A key given twice keeps its first place and its last value, as the library's own parse does.
        auto [at, fresh] = top.keys.try_emplace(k, members.size());
        if (fresh) members.emplace_back(std::move(k), Json());
        slot_ = &members.Container::operator[](at->second).second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool too_deep() const { return too_deep_; }

  private:
    struct Level {
        Json* value;
        std::unordered_map<std::string, std::size_t> keys;  // objects only
    };

    // Where the next value goes: the root, the end of the open array, or the open object's member.
    Json* target() {
        if (stack_.empty()) return &root_;
        Json* open = stack_.back().value;
        if (open->is_array()) {
            open->get_ref<Json::array_t&>().emplace_back();
            return &open->back();
        }
        return slot_;
    }

    bool put(Json v) {
        *target() = std::move(v);
        return true;
    }

    bool open(Json container) {
        if (stack_.size() >= kMaxArgsDepth) {
            too_deep_ = true;
            return false;
        }
        Json* at = target();
        *at = std::move(container);
        stack_.push_back(Level{at, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Level> stack_;
    Json* slot_ = nullptr;
    bool too_deep_ = false;
};

}  // namespace

Result<Json, CommandReply> parse_command_args(std::string_view name, std::string_view body) {
    if (body.empty()) return Json::object();
    if (body.size() > kMaxArgsBytes) return err(args_too_large(name));
    Json args;
    ArgsBuilder builder(args);
    const bool parsed = Json::sax_parse(body, &builder);
    if (builder.too_deep())
        return err(error_reply(400, std::string(name) + ": the arguments are nested more than " +
                                        std::to_string(kMaxArgsDepth) + " levels deep"));
    if (!parsed || !args.is_object())
        return err(error_reply(400, std::string(name) + ": the arguments must be one JSON object"));
    return args;
}

CommandReply args_too_large(std::string_view name) {
    return error_reply(400, std::string(name) + ": the arguments are larger than " +
                                std::to_string(kMaxArgsBytes >> 20) + " MiB");
}

CommandReply reply_for(const Answer& answer) {
    if (const auto* value = std::get_if<Json>(&answer))
        return CommandReply{200, "application/json", dump_json(*value)};
    if (const auto* bytes = std::get_if<Bytes>(&answer))
        return CommandReply{200, "application/octet-stream", std::string(bytes->begin(), bytes->end())};
    return error_reply(422, std::get<Rejection>(answer).error);
}

std::optional<CommandReply> run_invocation(const InvokeHandler& handler, Invocation& invocation) {
    const std::string not_found = "command " + invocation.name + " not found";
    if (!handler) return error_reply(404, not_found);
    try {
        if (handler(invocation)) return std::nullopt;
    } catch (...) {
        util::report_panic(util::panic_info_from(std::current_exception()));
        return error_reply(500, invocation.name + ": the command failed unexpectedly");
    }
    return error_reply(404, not_found);
}

void handle_command(const InvokeHandler& handler, std::string name, std::string body,
                    std::function<void(CommandReply)> reply) {
    auto args = parse_command_args(name, body);
    if (!args.ok()) {
        reply(std::move(args.error()));
        return;
    }
    // The resolver and the immediate reply may race only in a handler that answers and then throws;
    // the first of them wins.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto deliver = [once, reply](CommandReply r) {
        if (!once->exchange(true)) reply(std::move(r));
    };
    Invocation invocation{std::move(name), std::move(args.value()),
                          Resolver([deliver](Answer a) { deliver(reply_for(a)); }),
                          body.empty() ? std::string("{}") : std::move(body)};
    if (auto now = run_invocation(handler, invocation)) deliver(std::move(*now));
}

}  // namespace velmo::platform::host
