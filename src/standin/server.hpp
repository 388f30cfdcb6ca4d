// The HTTP server of the stand-in sidecar on 127.0.0.1: the back end's routes (/ping, /health,
// /file/{id}/stream), the page's search, library, favourites, settings and waveform routes, the
// bearer-token check and the CORS rules.
#pragma once

#include <memory>

#include "standin/ingest.hpp"
#include "standin/store.hpp"
#include "standin/switches.hpp"
#include "util/result.hpp"

namespace velmo::standin {

class Server {
  public:
    Server(const StandinConfig& config, Store& store, Ingest& ingest);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1 at the configured port (0: an ephemeral one) and starts listening; answers
    // the bound port. Connections are accepted once `run` is called.
    Result<int> bind();
    // Serves until `stop`.
    void run();
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True for the origins that may read answers: the application's own scheme and
// http://127.0.0.1:<port>.
bool allowed_origin(const std::string& origin);

}  // namespace velmo::standin
