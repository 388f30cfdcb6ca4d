// The rate the sidecar declares for a file (its x-velmo-sample-rate header): the one rule the load,
// the stream reads and the region export share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmo::formats {

// A positive finite decimal of at most 4294967295 (an optional leading '+', surrounding white space
// allowed), rounded half away from zero; none for anything else, and when the header is absent.
std::optional<std::uint32_t> parse_declared_rate(const std::optional<std::string>& text);

}  // namespace velmo::formats
