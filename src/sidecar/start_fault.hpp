// How the supervisor tells the application that the sidecar could not be started, and learns
// whether the application has already given up on it. The application hands one in; the supervisor
// neither knows nor decides what a failed start means for the rest of the program.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velmo::sidecar {

struct StartFaultSink {
    // The sidecar did not start: `detail` says why, unredacted. Called at most once per start.
    std::function<void(std::string detail)> report;
    // The kind name of a start-up fault the application has surfaced (whatever its cause), or none
    // while nothing stands in the sidecar's way.
    std::function<std::optional<std::string>()> current;
};

}  // namespace velmo::sidecar
