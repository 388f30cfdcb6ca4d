// Pieces of the GTK host that need no display, kept apart so they can be tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host/host.hpp"

namespace velmo::platform::host::internal {

// Decodes %XX escapes; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

struct RequestTarget {
    std::string path;         // "/..." without query or fragment, still percent-encoded
    bool is_command = false;  // under /ipc/
    std::string command;      // the decoded command name ("" when missing or malformed)
};

// Splits a request URI of `<scheme>://<host>/...`; nullopt when it names another scheme or host.
std::optional<RequestTarget> parse_request_uri(std::string_view uri, std::string_view scheme,
                                               std::string_view host);

// The local paths of the file:// URIs in a dropped URI list; other URIs are skipped.
std::vector<std::string> paths_from_uri_list(const std::vector<std::string>& uris);

// One script that hands each (name, payload) pair, both JSON texts, to window.__velmoEvent in order.
std::string event_script(const std::vector<std::pair<std::string, std::string>>& events);

}  // namespace velmo::platform::host::internal
