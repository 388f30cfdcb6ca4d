#include <atomic>
#include <memory>

#include "platform/host/host.hpp"
#include "util/thread.hpp"

namespace velmo::host {

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

CommandReply error_reply(int status, const Json& error) {
    return CommandReply{status, "application/json", dump_json(Json{{"error", error}})};
}

Result<Json, CommandReply> parse_command_args(std::string_view name, std::string_view body) {
    if (body.empty()) return Json::object();
    Json args = Json::parse(body, nullptr, false);
    if (args.is_discarded() || !args.is_object())
        return err(error_reply(400, std::string(name) + ": the arguments must be one JSON object"));
    return args;
}

CommandReply reply_for(const Answer& answer) {
    if (const auto* value = std::get_if<Json>(&answer)) return CommandReply{200, "application/json", dump_json(*value)};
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

}  // namespace velmo::host
