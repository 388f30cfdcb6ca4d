/*
 * Turns a launch failure into a console line, a diagnostic event, a stored record and an event for
 * the page, all carrying the same redacted text. The slot is the shared state: its mutex guards
 * each read and write of the fault, and the sidecar sink reports and reads through it.
 */
#include "app/startup_fault.hpp"

#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "util/console.hpp"

namespace velmo::app {

const char* startup_fault_kind_name(StartupFaultKind kind) {
    switch (kind) {
        case StartupFaultKind::resources_missing:
            return "resources_missing";
        case StartupFaultKind::sidecar_start_failed:
            return "sidecar_start_failed";
    }
    // Reached only by a value outside the enum; it keeps the result a valid name.
    return "resources_missing";
}

// The inverse of startup_fault_kind_name, matching case exactly; a new kind must be added to both.
std::optional<StartupFaultKind> parse_startup_fault_kind(std::string_view name) {
    if (name == "resources_missing") return StartupFaultKind::resources_missing;
    if (name == "sidecar_start_failed") return StartupFaultKind::sidecar_start_failed;
    return std::nullopt;
}

nlohmann::ordered_json to_ordered_json(const StartupFault& fault) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["kind"] = startup_fault_kind_name(fault.kind);
    j["detail"] = fault.detail;
    return j;
}

void surface_startup_fault(platform::host::EventEmitter& app, StartupFaultSlot& slot, StartupFaultKind kind,
                           std::string detail) {
    std::string redacted = diagnostics::redact_text(detail);
    // The raw text is dropped at once, so the steps below have only the redacted copy to use.
    detail.clear();
    detail.shrink_to_fit();
    const char* name = startup_fault_kind_name(kind);

    std::string line = "[startup-fault] kind=";
    line += name;
    line += " detail=";
    line += redacted;
    util::console_line(line);

    diagnostics::diag_event("startup.fault", diagnostics::Level::Error, "launch failure surfaced",
                            {{"kind", std::string(name)}, {"detail", redacted}});

    StartupFault fault{kind, std::move(redacted)};
    // Built before the fault is moved into the slot, since it would be left without its detail
    // afterwards.
    nlohmann::ordered_json payload = to_ordered_json(fault);
    {
        // Stored before the emit, so a page that reacts to the event by asking already finds the
        // fault. The lock ends with this block and is not held while the event is delivered.
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.fault = std::move(fault);
    }
    try {
        (void)app.emit("startup:fault", payload);
    } catch (...) {
        // A host that cannot deliver the event changes nothing: the page asks get_startup_fault.
    }
}

std::optional<StartupFault> current_startup_fault(StartupFaultSlot& slot) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.fault;
}

sidecar::StartFaultSink sidecar_start_fault_sink(platform::host::EventEmitter& app, StartupFaultSlot& slot) {
    sidecar::StartFaultSink sink;
    sink.report = [&app, &slot](std::string detail) {
        surface_startup_fault(app, slot, StartupFaultKind::sidecar_start_failed, std::move(detail));
    };
    // Gives the name of whichever fault is stored, so it can also be resources_missing and not
    // just a failed sidecar start.
    sink.current = [&slot]() -> std::optional<std::string> {
        auto fault = current_startup_fault(slot);
        if (!fault) return std::nullopt;
        return std::string(startup_fault_kind_name(fault->kind));
    };
    return sink;
}

}  // namespace velmo::app
