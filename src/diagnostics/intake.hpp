// Intake of the web front end's diagnostic records into velmo-web.log.
//
// A closed whitelist: twenty known events, six levels and 57 known field keys, each with the
// kind of value it accepts. Anything else is dropped without a word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velmo::diagnostics {

struct DiagState;

// One record as the page sent it.
struct WebRecord {
    std::string ts;
    std::uint64_t mono_ms = 0;
    std::uint64_t seq = 0;
    std::string level;
    std::string event;
    nlohmann::json fields = nlohmann::json::object();
};

// Decodes the `records` argument: an array of objects or of 5- or 6-element arrays. One record
// that does not decode fails the whole batch with a text naming it.
Result<std::vector<WebRecord>> decode_web_records(const nlohmann::json& records);

// Writes the accepted records of a decoded batch (at most the first 500 are examined) to the
// state's web sink. Does nothing when `state` is null.
void ingest_web_records(const DiagState* state, const std::vector<WebRecord>& records);

// The command diag_ingest: decode, then ingest into the process-wide state. The error is the
// argument-decoding failure; nothing of the batch is written then. The answer is null.
Status diag_ingest(const nlohmann::json& records);

}  // namespace velmo::diagnostics
