// The browser host: the page and the command bridge served on 127.0.0.1 (`velmo --serve`).
//
//   GET  /<path>           an embedded asset (no token needed: the token arrives in the URL
//                          fragment, which browsers never send);
//   POST /ipc/<name>       a command; <name> is encodeURIComponent(name), the body the JSON
//                          arguments object (empty means {}). 200 application/json or
//                          application/octet-stream; 422 {"error": ...} for a rejection; 404
//                          {"error": "command <name> not found"}; 400 for a body that is not an object;
//   GET  /events           text/event-stream; each message `data: {"event": <name>, "payload": <json>}`.
//   GET  /download/<name>  the file <name> of the first download folder that has it, as an attachment
//                          (a browser has no clipboard, drag or save dialog for files: it saves them).
//                          <name> is a bare file name; a link, a folder or anything else is 404.
//
// /ipc, /events and /download need `Authorization: Bearer <token>` (401 otherwise). Every request must carry
// Host 127.0.0.1:<port>, and an Origin, when present, must be http://127.0.0.1:<port> (403
// otherwise). Refused requests do nothing. The token is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.hpp"
#include "util/result.hpp"

namespace velmo::platform::host {

struct BrowserHostConfig {
    int port = 0;                                // 0: any free port
    std::chrono::milliseconds heartbeat{15000};  // comment lines that keep /events alive
    std::size_t pending_event_limit = 4096;      // events kept while no page listens
    // Each connection is served by a thread of its own, taken from a pool that grows with the
    // connections up to this many (and shrinks when they are idle): an event stream, or a peer
    // that is slow to send its request, never holds a thread the page's commands wait for.
    std::size_t max_connections = 128;
    // Event streams at once (each tab of the page holds one); another one is refused with 503.
    std::size_t max_event_streams = 32;
    // Longest silence while a request is read: a peer that stops sending is dropped after it.
    std::chrono::milliseconds read_timeout{2000};
    // A request's whole head (request line and headers, read before the token is checked) must
    // arrive within this of its first byte: a peer trickling it line by line is dropped.
    std::chrono::milliseconds head_timeout{5000};
    // Heads read at once; when one more starts, the one that has taken longest is dropped. A browser
    // opens at most 6 connections to one host, so the page never has more than 6 heads on the way;
    // 16 leave room for a second window, and 16 slow heads and `max_event_streams` streams still
    // leave most of the `max_connections` threads to the page's commands.
    std::size_t max_heads = 16;
    // The folders whose files the page may save through /download; none when empty.
    std::vector<std::filesystem::path> download_folders;
};

class BrowserHost : public Host {
  public:
    // The bound port.
    virtual int port() const = 0;
    // http://127.0.0.1:<port>/#token=<token>
    virtual std::string page_url() const = 0;
    // The bearer token (64 lower-case hex digits). For the process that prints the page URL and
    // for tests; never written to a log.
    virtual const std::string& token() const = 0;
};

// Binds 127.0.0.1:<port> (listening once this returns) with a fresh token. Fails with the reason
// when the port cannot be bound.
Result<std::unique_ptr<BrowserHost>> make_browser_host(const HostOptions& options,
                                                       BrowserHostConfig config = {});

// 32 random bytes as 64 lower-case hex digits.
std::string new_bearer_token();

}  // namespace velmo::platform::host
