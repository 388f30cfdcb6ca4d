// Start-up faults: failures found after the window exists that stop the back end from serving.
//
// A fault is printed, recorded, kept in the managed StartupFaultSlot and pushed to the page as the
// event "startup:fault"; the page can ask for it again with get_startup_fault.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/host/host.hpp"
#include "sidecar/start_fault.hpp"

namespace velmo::app {

enum class StartupFaultKind : std::uint8_t { resources_missing = 0, sidecar_start_failed = 1 };

// "resources_missing" or "sidecar_start_failed".
const char* startup_fault_kind_name(StartupFaultKind kind);
std::optional<StartupFaultKind> parse_startup_fault_kind(std::string_view name);

struct StartupFault {
    StartupFaultKind kind = StartupFaultKind::resources_missing;
    std::string detail;  // always the redacted text
    bool operator==(const StartupFault&) const = default;
};

// {"kind": <name>, "detail": <text>}, keys in that order.
nlohmann::ordered_json to_ordered_json(const StartupFault& fault);

// Managed record: the last fault surfaced in this process (none at start).
struct StartupFaultSlot {
    std::mutex mutex;
    std::optional<StartupFault> fault;
};

// Redacts `detail`, writes "[startup-fault] kind=<kind> detail=<redacted>" to stderr, records
// startup.fault, stores the fault in the slot (replacing any earlier one) and emits "startup:fault".
// Never fails; a failed emit is ignored.
void surface_startup_fault(platform::host::EventEmitter& app, StartupFaultSlot& slot, StartupFaultKind kind,
                           std::string detail);

// A copy of the slot's content.
std::optional<StartupFault> current_startup_fault(StartupFaultSlot& slot);

// What the sidecar supervisor reports through: a failed start surfaces sidecar_start_failed; the
// current fault is the slot's, by kind name. Holds `app` and `slot` by reference, so it is made where
// it is used.
sidecar::StartFaultSink sidecar_start_fault_sink(platform::host::EventEmitter& app, StartupFaultSlot& slot);

}  // namespace velmo::app
