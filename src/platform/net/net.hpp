// Plain TCP exchanges with a peer on this machine: connect to 127.0.0.1 within a limit, send one
// request, read the answer until the peer closes, a byte limit is reached or a read waits too long.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::platform::net {

// Sends `request` to 127.0.0.1:`port` and answers what came back (possibly short, when the peer
// stopped sending or a read waited `timeout`). None when the connection could not be made within
// `timeout` or the request could not be sent.
std::optional<std::string> loopback_exchange(std::uint16_t port, std::string_view request,
                                             std::chrono::milliseconds timeout, std::size_t max_bytes);

}  // namespace velmo::platform::net
