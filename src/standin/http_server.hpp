// The stand-in's HTTP server: our local server (platform/http/server.hpp) with the client's Range
// header handed on under `kClientRangeHeader`, so the stream route decides what a range means.
#pragma once

#include "platform/http/server.hpp"

namespace velmo::standin {

using platform::http::kClientRangeHeader;
using PoolLimits = platform::http::PoolLimits;

class HttpServer : public platform::http::Server {
  public:
    explicit HttpServer(PoolLimits limits = {}) : platform::http::Server(server_limits(limits)) {}

  private:
    static platform::http::ServerLimits server_limits(PoolLimits pool) {
        platform::http::ServerLimits limits;
        limits.pool = pool;
        limits.client_range = true;
        return limits;
    }
};

}  // namespace velmo::standin
