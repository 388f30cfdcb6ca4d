// The stand-in's HTTP server: cpp-httplib's server with three changes.
//
//  - The library answers 416 by itself to any Range header it cannot parse ("Bytes=0-10",
//    "bytes=10-5", an end beyond 64 bits, another unit), before a route runs; no hook of it comes
//    earlier. Here connections are read through a stream that hands a request's Range header on
//    under `kClientRangeHeader`, so the library never sees one and the stream route decides what a
//    range means. A header the client sends under `kClientRangeHeader` itself goes on under another
//    name, so it is never taken for a range.
//
// This is the one place where the library's own connection handling is replaced: cpp-httplib 0.11
// has no public way to serve a socket, so `process_and_close_socket` (a private virtual of
// httplib::Server) is overridden with the same keep-alive loop around the library's
// `process_request`, on a stream of our own. When the library is upgraded, compare that loop with
// its own (timeouts, keep-alive count, the stop check) and check whether its Range handling still
// runs before the routes; if it no longer does, drop the stream and read Range directly.
//  - Connections are served by a pool that grows with the work, up to `max_threads`, and shrinks
//    back to `min_threads` when idle.
//  - The listening socket sets SO_REUSEADDR only: the library's default also sets SO_REUSEPORT,
//    which would let another process listen on the same port and take some of the connections.
#pragma once

#include <httplib.h>

#include "platform/http/elastic_pool.hpp"

#include <chrono>
#include <cstddef>

namespace velmo::standin {

inline constexpr const char* kClientRangeHeader = "X-Velmo-Client-Range";

using PoolLimits = http::PoolLimits;

class HttpServer : public httplib::Server {
  public:
    explicit HttpServer(PoolLimits limits = {});

  private:
    bool process_and_close_socket(socket_t sock) override;
};

}  // namespace velmo::standin
