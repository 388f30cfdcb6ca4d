// cpp-httplib's server as our local servers run it (the browser host and the stand-in): the
// library's routing and request parsing, our own connection handling around it.
//
//  - Connections are served by a pool that grows with the work, up to `pool.max_threads`, and
//    shrinks back to `pool.min_threads` when idle.
//  - The whole head of a request (its request line and headers) must arrive within `head_timeout`
//    of its first byte, however steadily the peer trickles it, and at most `max_heads` heads are
//    read at once: when one more starts, the connection whose head has taken longest is shut
//    down. Every peer is 127.0.0.1, so the cap is on heads in progress rather than per peer
//    address: slow or unauthenticated peers (a token is checked once the head is read) never hold
//    more than that many threads, and a head that arrives whole is read at once.
//  - With `client_range`, a request's Range header is handed on under `kClientRangeHeader`: the
//    library answers 416 by itself to any Range header it cannot parse ("Bytes=0-10", "bytes=10-5",
//    an end beyond 64 bits, another unit), before a route runs, and no hook of it comes earlier, so
//    a route that decides what a range means reads it under that name. A header the client sends
//    under `kClientRangeHeader` itself goes on under another name, so it is never taken for a range.
//  - The listening socket sets SO_REUSEADDR only: the library's default also sets SO_REUSEPORT,
//    which would let another process listen on the same port and take some of the connections.
//
// This is the one place where the library's own connection handling is replaced: cpp-httplib 0.11
// has no public way to serve a socket, so `process_and_close_socket` (a private virtual of
// httplib::Server) is overridden with the same keep-alive loop around the library's
// `process_request`, on a stream of our own. When the library is upgraded, compare that loop with
// its own (timeouts, keep-alive count, the stop check), check whether its Range handling still
// runs before the routes (if it no longer does, drop the renaming and read Range directly), and
// whether it has its own deadline for a request head.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/http/elastic_pool.hpp"

namespace velmo::platform::http {

inline constexpr const char* kClientRangeHeader = "X-Velmo-Client-Range";

struct ServerLimits {
    PoolLimits pool;
    std::chrono::milliseconds head_timeout{0};  // 0: a head may take as long as its peer keeps sending
    std::size_t max_heads = 0;                  // 0: no cap
    bool client_range = false;
};

struct HeadList;

class Server : public httplib::Server {
  public:
    explicit Server(ServerLimits limits = {});
    ~Server() override;

  private:
    bool process_and_close_socket(socket_t sock) override;

    ServerLimits limits_;
    std::unique_ptr<HeadList> heads_;  // heads being read now
};

}  // namespace velmo::platform::http
