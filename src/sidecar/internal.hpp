// Small helpers shared by the supervisor's modules; not part of its interface.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmo::sidecar::internal {

// Reads `fd` through an 8 KiB buffer until end of file or a read error, handing each line to
// `on_line` without its "\n" and a "\r" before it. Bytes that are not valid UTF-8 are replaced
// (U+FFFD), never a reason to stop: a sidecar whose pipe stopped being drained would block or
// die on its next write. A last line without "\n" is delivered too.
void read_pipe_lines(int fd, const std::function<void(std::string line)>& on_line);

}  // namespace velmo::sidecar::internal
