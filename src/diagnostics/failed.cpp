/*
 * Turns failed commands and panics into diagnostics records, passing error and panic messages
 * through redaction first. The command entries meet in record_command_error, and those that return
 * a text give back the caller's own, unredacted, whatever became of the record. Panics come by two
 * routes, the util panic hook and the std::terminate handler; both use record_panic and then pass
 * control to whatever was installed before them. Nothing is recorded while diag_state() is still
 * null.
 */
#include "diagnostics/failed.hpp"

#include <atomic>
#include <exception>
#include <memory>

#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "util/wire_texts.hpp"

namespace velmo::diagnostics {
namespace {

constexpr std::string_view kCommandErrorEvent = "ipc.command_error";
constexpr std::string_view kCommandErrorMsg = "command failed";
constexpr std::string_view kPanicEvent = "app.panic";
constexpr std::string_view kPanicMsg = "thread panicked";

// A null error_code leaves the field out instead of writing an empty one. Only the error text is
// redacted; the command and the code go in as given.
void record_command_error(std::string_view command, const std::string* error_code, std::string_view error) {
    if (diag_state() == nullptr) return;
    try {
        Fields fields;
        fields.reserve(3);
        fields.emplace_back("command", std::string(command));
        if (error_code != nullptr) fields.emplace_back("error_code", *error_code);
        fields.emplace_back("error_msg", redact_text(error));
        diag_event(kCommandErrorEvent, Level::Error, kCommandErrorMsg, std::move(fields));
    } catch (...) {
        // The caller still gets its error back.
    }
}

// "file:line:column" becomes "file:line"; a location without a column is kept as it is.
std::string file_and_line(const std::string& location) {
    if (location.empty()) return "<unknown>";
    const auto last = location.rfind(':');
    // With the only colon at position 0, last - 1 would wrap to npos, the second search would find
    // the same colon again and the length of line would underflow.
    if (last == std::string::npos || last == 0) return location;
    const auto before = location.rfind(':', last - 1);
    if (before == std::string::npos) return location;
    auto all_digits = [](std::string_view s) {
        if (s.empty()) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    // For "src/a.cpp:12:5" line is "12" and column is "5", so "src/a.cpp:12" is returned. In
    // "C:dir:7" the middle part is not a number and the text is kept whole.
    const std::string_view line(location.data() + before + 1, last - before - 1);
    const std::string_view column(location.data() + last + 1, location.size() - last - 1);
    if (all_digits(line) && all_digits(column)) return location.substr(0, last);
    return location;
}

void record_panic(const util::PanicInfo& info) {
    if (diag_state() == nullptr) return;
    Fields fields;
    fields.reserve(4);
    fields.emplace_back("location", file_and_line(info.location));
    fields.emplace_back("thread", info.thread.empty() ? std::string("unnamed") : info.thread);
    // Only these two classes carry a message worth recording; for others both the class and the
    // message are replaced by fixed texts.
    const bool text =
        info.payload_class == wire::kPanicPayloadPanic || info.payload_class == wire::kPanicPayloadException;
    fields.emplace_back("payload_class", text ? info.payload_class : std::string(wire::kPanicPayloadOther));
    fields.emplace_back("panic_msg", text ? redact_text(info.message) : std::string("<non-string-payload>"));
    diag_event(kPanicEvent, Level::Fatal, kPanicMsg, std::move(fields));
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void terminate_handler() {
    static std::atomic<bool> entered{false};
    // Only the first entry records. A second one, from another thread or from a failure during
    // recording, goes straight on to the previous handler.
    if (!entered.exchange(true)) {
        try {
            record_panic(util::panic_info_from(std::current_exception()));
        } catch (...) {
            // Nothing may escape a terminate handler.
        }
    }
    if (g_previous_terminate != nullptr) g_previous_terminate();
    // A terminate handler must not return, so this covers both a missing previous handler and one
    // that comes back.
    std::abort();
}

}  // namespace

std::string log_command_error(std::string_view command, std::string_view error) {
    record_command_error(command, nullptr, error);
    return std::string(error);
}

std::string log_command_error_str(std::string_view command, std::string_view error) {
    return log_command_error(command, error);
}

std::string log_command_error_display(std::string_view command, const std::exception& error) {
    return log_command_error(command, error.what());
}

void log_export_command_error(std::string_view command, std::string_view error_code,
                              std::string_view message) {
    const std::string code(error_code);
    record_command_error(command, &code, message);
}

void panic_hook(const util::PanicHook& previous, const util::PanicInfo& info) {
    try {
        record_panic(info);
    } catch (...) {
        // Recording is best effort; the previous hook still runs.
    }
    if (previous) previous(info);
}

void install_panic_hook() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    // The previous hook is known only once set_panic_hook returns, after the new hook has been
    // handed over. Both therefore share this heap slot, which the assignment fills.
    auto previous = std::make_shared<util::PanicHook>();
    *previous =
        util::set_panic_hook([previous](const util::PanicInfo& info) { panic_hook(*previous, info); });
    g_previous_terminate = std::set_terminate(terminate_handler);
}

}  // namespace velmo::diagnostics
