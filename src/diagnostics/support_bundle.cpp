/*
 * Collects what is needed to diagnose a problem into one zip: a manifest, the log files, a
 * redacted configuration and the sidecar's health answer. write_export_bundle drives it: it reads
 * the logs into memory, picks the redaction salt, redacts config.json, asks the sidecar over
 * loopback, and then builds the manifest from all of these. The zip is written last, under a
 * temporary name, and renamed over the destination as the final step. Sources that cannot be read
 * shrink the bundle instead of failing it; errors come from creating, filling, closing or renaming
 * the archive. The JSON and HTTP helpers accept malformed input and fall back to empty or default
 * values.
 */
#include "diagnostics/support_bundle.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>

#include "diagnostics/bundle_zip.hpp"
#include "diagnostics/failed.hpp"
#include "diagnostics/global.hpp"
#include "diagnostics/record.hpp"
#include "diagnostics/redact.hpp"
#include "diagnostics/text_util.hpp"
#include "platform/net/net.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/wire_texts.hpp"

namespace velmo::diagnostics {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One ceiling used three ways: as the byte limit handed to the loopback exchange, and as the guard
// that keeps the chunk-size and Content-Length parsers from overflowing.
constexpr std::size_t kHealthMaxBytes = 1'000'000;
constexpr std::size_t kMaxLaunchIds = 20;

// Printed in the manifest to tell its reader what is left out. Nothing filters by this list, so a
// change in what the bundle holds has to be made here as well.
constexpr const char* kExcluded[] = {"audio",      "database",       "faiss_index", "caches",
                                     "raw_config", "redaction_salt", "env_values",  "queries"};

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// An empty file gives an empty string; nullopt means that the file could not be opened or that
// reading broke off. Callers rely on the difference, since an empty log is still listed in the
// inventory.
std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// Manifest texts: quote and backslash escaped, and control characters and DEL too, so that a text
// from outside (the platform's version line, the sidecar's device name) cannot break the layout.
void push_manifest_text(std::string& out, std::string_view text) {
    out.push_back('"');
    push_json_escaped(out, text, EscapeDel::yes);
    out.push_back('"');
}

std::string manifest_quoted(std::string_view text) {
    std::string out;
    push_manifest_text(out, text);
    return out;
}

// Falls back to 0 for a missing key, a negative number, a fraction or another type, and when
// `data` is no object at all. So 12 gives 12, while -3, 12.5 and "12" give 0, and the manifest has
// a number in every case.
std::uint64_t non_negative_integer(const json& data, const char* key) {
    if (!data.is_object()) return 0;
    auto it = data.find(key);
    if (it == data.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // The sign is tested before the cast, because a negative value turned into an unsigned one
    // would become a huge count.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// The replace handler matters: by default dump throws on a string that is not valid UTF-8, and
// here the bad bytes become replacement characters instead.
std::string indented(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Decodes a chunked body as far as it is complete.
std::string decode_chunked(std::string_view rest) {
    // Each round takes one size line, its data and the CRLF after the data. For
    // "4\r\nWiki\r\n0\r\n" the first round reads size 4, drops 3 bytes, appends "Wiki" and drops
    // the CRLF; the second reads size 0 and stops. Whatever was decoded before a malformed or
    // missing part is returned.
    std::string body;
    for (;;) {
        const std::size_t eol = rest.find("\r\n");
        if (eol == std::string_view::npos) break;
        std::string_view size_text = rest.substr(0, eol);
        // A chunk size may be followed by extensions after a semicolon; they are cut off, so
        // "1A;x=1" is read as 1A.
        if (auto semi = size_text.find(';'); semi != std::string_view::npos)
            size_text = size_text.substr(0, semi);
        size_text = trim_ascii(size_text);
        if (size_text.empty()) break;
        std::uint64_t size = 0;
        bool ok = true;
        for (char c : size_text) {
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            // The test comes before the multiplication, so `size` is at most 16,000,000 when it is
            // multiplied and at most 256,000,015 afterwards, far from wrapping around. As an
            // example of the sum, "1a" gives 1 and then 1 * 16 + 10 = 26.
            if (d < 0 || size > (kHealthMaxBytes << 4)) {
                ok = false;
                break;
            }
            size = size * 16 + static_cast<std::uint64_t>(d);
        }
        if (!ok || size == 0) break;
        rest.remove_prefix(eol + 2);
        // The announced size may exceed what arrived, so the smaller of the two is taken.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, rest.size()));
        body.append(rest.substr(0, take));
        if (take < size) break;  // the answer was cut short
        rest.remove_prefix(take);
        if (rest.substr(0, 2) != "\r\n") break;
        rest.remove_prefix(2);
    }
    return body;
}

// Where a value redacted for the bundle gets its key from.
struct BundleSalt {
    std::optional<std::vector<unsigned char>> file_salt;  // redaction.salt of the folder
    const std::vector<unsigned char>* state_salt = nullptr;

    const std::vector<unsigned char>* any() const { return file_salt ? &*file_salt : state_salt; }
};

// Tries three sources in order: a digest keyed with the file's salt, then root_token, then a fixed
// text. `state_salt` is not consulted here, unlike in redact_value, and the path itself is not put
// into the result by this function.
std::string root_ref(const BundleSalt& salt, std::string_view path) {
    if (salt.file_salt) return "root#" + keyed_digest_hex(*salt.file_salt, path);
    if (auto t = root_token(path)) return *t;
    return "root#unavailable";
}

// Copies `value` with the paths in every text (keys included) replaced by tokens. Without any
// salt a text that holds a path is omitted rather than copied in the clear; texts without paths
// are copied as they are.
json redact_value(const json& value, const BundleSalt& salt) {
    // Applied to object keys as well as to values, since a path can be used as a key.
    auto text = [&](const std::string& s) -> std::string {
        if (const auto* key = salt.any()) return redact_paths(*key, s);
        // Without a salt, redact_paths serves purely as a detector: if it changes the text, the
        // text holds a path and is omitted. The output made with this probe key is compared and
        // thrown away, so it does not reach the bundle.
        static const std::vector<unsigned char> probe(32, 0);
        return redact_paths(probe, s) == s ? s : std::string(kOmittedText);
    };
    if (value.is_string()) return text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        json out = json::array();
        for (const auto& v : value) out.push_back(redact_value(v, salt));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[text(it.key())] = redact_value(it.value(), salt);
        return out;
    }
    // Numbers, booleans and null cannot hold a path and pass through unchanged.
    return value;
}

// Works on a parsed copy and returns an empty object when the text is not valid UTF-8, not JSON,
// or not an object at the top. Roots get special treatment because they are paths as a whole; the
// other values go through redact_value, which looks for paths inside texts.
json redact_config_with(std::string_view config_text, bool include_names, const BundleSalt& salt) {
    if (!util::is_valid_utf8(config_text)) return json::object();
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // line tests.
    json config = json::parse(config_text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return json::object();
    json out = json::object();
    for (auto it = config.begin(); it != config.end(); ++it) {
        const std::string& key = it.key();
        // This entry is dropped altogether, not tokenised.
        if (key == "data_dir") continue;
        if (key == "library_roots") {
            if (!it->is_array()) continue;
            json roots = json::array();
            for (const auto& element : *it) {
                // A root may be a bare string or an object, and both come out as an object with
                // "root_ref". For example, {"path": P, "name": N, "x": 1} becomes {"root_ref": R,
                // "x": 1}, with "name" kept in redacted form only when include_names is set.
                if (element.is_string()) {
                    roots.push_back(
                        json{{"root_ref", root_ref(salt, element.get_ref<const std::string&>())}});
                } else if (element.is_object()) {
                    json root = json::object();
                    for (auto m = element.begin(); m != element.end(); ++m) {
                        if (m.key() == "path") {
                            // A path that is not a string is treated as an empty one, so the root
                            // still gets a reference.
                            root["root_ref"] = root_ref(
                                salt, m->is_string() ? m->get_ref<const std::string&>() : std::string());
                        } else if (m.key() == "name") {
                            if (include_names) root["name"] = redact_value(*m, salt);
                        } else {
                            root[m.key()] = redact_value(*m, salt);
                        }
                    }
                    roots.push_back(std::move(root));
                } else {
                    // An element of another type becomes an empty object instead of being skipped,
                    // which keeps the number and the positions of the roots as they are in the
                    // configuration.
                    roots.push_back(json::object());
                }
            }
            out["library_roots"] = std::move(roots);
            continue;
        }
        out[key] = redact_value(*it, salt);
    }
    return out;
}

BundleSalt bundle_salt(const fs::path& folder) {
    BundleSalt salt;
    // A salt file shorter than 16 bytes is treated as if it were absent.
    if (auto bytes = read_whole(folder / "redaction.salt"); bytes && bytes->size() >= 16)
        salt.file_salt = std::vector<unsigned char>(bytes->begin(), bytes->end());
    const DiagState* state = diag_state();
    // Takes a pointer, not a copy. A disabled state or one without a salt leaves it null, and if
    // the file gave none either, redact_value omits texts with paths.
    if (state != nullptr && !state->disabled && state->salt) salt.state_salt = &*state->salt;
    return salt;
}

// Builds the request by hand. "Connection: close" asks the sidecar to end the connection after its
// answer, so the end of the stream can mark the end of the answer.
std::optional<std::string> health_exchange(std::uint16_t port, std::string_view token,
                                           std::chrono::milliseconds timeout) {
    std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
    request.append(token);
    request.append("\r\nConnection: close\r\n\r\n");
    return platform::net::loopback_exchange(port, request, timeout, kHealthMaxBytes);
}

json unreachable() { return json{{"unreachable", true}}; }

}  // namespace

// The extension may stand anywhere after the prefix, so that rotated files count too:
// velmo-rust.log and velmo-rust.log.1 pass, velmo-rust.log.corrupt-1 does not.
bool is_exportable_log_name(const fs::path& path) {
    if (!path.has_filename()) return false;
    const std::string name = util::to_utf8_lossy(path.filename().string());
    return name.rfind("velmo-", 0) == 0 && name.find(".log") != std::string::npos &&
           name.find(".corrupt-") == std::string::npos;
}

InventoryEntry export_inventory_entry(std::string entry_name, std::string_view content) {
    return InventoryEntry{std::move(entry_name), content.size(), sha256_hex(content)};
}

// Lays the JSON out by hand, which fixes the order of keys and the line breaks. Outside texts must
// go through push_manifest_text or manifest_quoted, because nothing else escapes them here. With
// no files the list is just empty lines between the brackets, which is still valid JSON.
std::string write_manifest_json(const ExportManifest& m, const std::vector<InventoryEntry>& files) {
    std::string included;
    for (std::size_t i = 0; i < m.included.size(); ++i) {
        if (i > 0) included.push_back(',');
        push_manifest_text(included, m.included[i]);
    }
    std::string inventory;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) inventory.append(",\n");
        inventory.append("    {\"path\":");
        push_manifest_text(inventory, files[i].path);
        inventory.append(",\"bytes\":" + std::to_string(files[i].bytes) + ",\"sha256\":");
        push_manifest_text(inventory, files[i].sha256);
        inventory.push_back('}');
    }
    std::string excluded;
    for (std::size_t i = 0; i < std::size(kExcluded); ++i) {
        if (i > 0) excluded.push_back(',');
        push_manifest_text(excluded, kExcluded[i]);
    }
    // An absent reason is written as the bare word null, which keeps it distinct from an empty
    // text in quotes.
    const std::string degraded =
        m.degraded_reason ? manifest_quoted(*m.degraded_reason) : std::string("null");

    std::string out = "{\n";
    out += "  \"schema_version\": 1,\n";
    out += "  \"exported_at\": " + manifest_quoted(m.exported_at) + ",\n";
    out += "  \"app_version\": " + manifest_quoted(m.app_version) + ",\n";
    out += "  \"build_variant\": " + manifest_quoted(m.variant) + ",\n";
    out += "  \"updater_channel\": " + manifest_quoted(m.updater_channel) + ",\n";
    out += "  \"platform\": {\"os\": " + manifest_quoted(m.os) +
           ", \"os_version\": " + manifest_quoted(m.os_version) + ", \"arch\": " + manifest_quoted(m.arch) +
           "},\n";
    out += "  \"device\": {\"device\": " + manifest_quoted(m.device) +
           ", \"gpu_class\": " + manifest_quoted(m.gpu_class) + "},\n";
    out += "  \"launches\": {\"included\": [" + included + "], \"selected\": " + manifest_quoted(m.selected) +
           "},\n";
    out += "  \"aggregates\": {\"files_indexed\": " + std::to_string(m.files_indexed) +
           ", \"fts5_rows\": " + std::to_string(m.fts5_rows) + "},\n";
    out += "  \"diagnostics_health\": {\"dropped_events\": " + std::to_string(m.dropped_events) +
           ", \"degraded_reason\": " + degraded + "},\n";
    out += "  \"redaction\": {\"scheme\": \"hmac-sha256/8\", \"salt_present\": " +
           std::string(m.salt_present ? "true" : "false") + "},\n";
    out += "  \"included_files\": [\n" + inventory + "\n  ],\n";
    out += "  \"excluded\": [" + excluded + "]\n";
    out += "}";
    return out;
}

// Splits at the first empty line and then chooses the body's end by chunked coding, by
// Content-Length, or by the next empty line, in that order. An answer without an empty line after
// its headers gives an empty body.
std::string http_answer_body(std::string_view raw) {
    const std::size_t sep = raw.find("\r\n\r\n");
    if (sep == std::string_view::npos) return {};
    const std::string_view head = raw.substr(0, sep);
    const std::string_view rest = raw.substr(sep + 4);

    bool chunked = false;
    std::optional<std::uint64_t> length;
    std::size_t pos = head.find("\r\n");  // skip the status line
    // `pos` stands on the CRLF before the next header line, or at the end of the head. With a
    // status line alone there is no CRLF, and the loop is not entered.
    while (pos != std::string_view::npos && pos < head.size()) {
        const std::size_t start = pos + 2;
        std::size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view name = trim_ascii(line.substr(0, colon));
            const std::string_view value = trim_ascii(line.substr(colon + 1));
            if (util::iequals_ascii(name, "transfer-encoding")) {
                // Lower-cased and searched, not compared whole, because the value can list several
                // codings, as in "gzip, Chunked".
                std::string lower(value);
                for (char& c : lower)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (lower.find("chunked") != std::string::npos) chunked = true;
            } else if (util::iequals_ascii(name, "content-length")) {
                std::uint64_t n = 0;
                bool ok = !value.empty();
                for (char c : value) {
                    // `n` is checked before it grows, so it ends at 10,000,009 at most and cannot
                    // wrap. A value with a non-digit, or one that is too long, is ignored as if
                    // the header were missing.
                    if (c < '0' || c > '9' || n > kHealthMaxBytes) {
                        ok = false;
                        break;
                    }
                    n = n * 10 + static_cast<std::uint64_t>(c - '0');
                }
                if (ok) length = n;
            }
        }
        pos = end;
    }
    // Chunked wins over a length given alongside it, as HTTP/1.1 requires.
    if (chunked) return decode_chunked(rest);
    // The length is capped by what arrived: 5 with "hello world" gives "hello", while 50 gives all
    // 11 bytes.
    if (length)
        return std::string(
            rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(*length, rest.size()))));
    const std::size_t next = rest.find("\r\n\r\n");
    return std::string(next == std::string_view::npos ? rest : rest.substr(0, next));
}

// A failed exchange and an answer that is not JSON look the same to the caller. The HTTP status is
// not examined, so an error answer with a JSON body is returned like a normal one. The value may
// be of any JSON type, which is why callers test for an object first.
json fetch_health(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout) {
    if (port == 0) return unreachable();
    auto answer = health_exchange(port, token, timeout);
    if (!answer) return unreachable();
    const std::string body = util::to_utf8_lossy(http_answer_body(*answer));
    // This is a view into `body`, which therefore has to stay alive until the parse is done.
    const std::string_view trimmed = internal::trim_white_space(body);
    json value = json::parse(trimmed, nullptr, false);
    if (value.is_discarded()) return unreachable();
    return value;
}

// Searches the raw text line by line without parsing JSON, so a damaged line cannot stop the scan.
// The key has to be written without spaces around its colon, and only its first occurrence on a
// line counts. Ids A, A, B with a limit of 2 give A, B; reading stops once the limit is reached.
std::vector<std::string> launch_ids_in_log(std::string_view log_text, std::size_t limit) {
    static constexpr std::string_view kKey = "\"launch_id\":\"";
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start < log_text.size() && ids.size() < limit) {
        std::size_t end = log_text.find('\n', start);
        if (end == std::string_view::npos) end = log_text.size();
        const std::string_view line = log_text.substr(start, end - start);
        start = end + 1;
        const std::size_t at = line.find(kKey);
        if (at == std::string_view::npos) continue;
        const std::size_t from = at + kKey.size();
        const std::size_t close = line.find('"', from);
        if (close == std::string_view::npos) continue;
        std::string id(line.substr(from, close - from));
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    return ids;
}

Result<std::string> write_export_bundle(const ExportRequest& request) {
    const DiagState* state = diag_state();
    const fs::path folder = state != nullptr ? state->dir : diag_dir(request.data_dir);

    // Logs, in ascending name order, each read whole.
    std::vector<fs::path> log_paths;
    {
        // The error_code forms keep a missing or unreadable folder from throwing. The loop then
        // ends with the logs found so far, and the export goes on.
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec) || type_ec) continue;
            if (is_exportable_log_name(it->path())) log_paths.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting makes the order of entries repeatable.
    std::sort(log_paths.begin(), log_paths.end());
    // Filled in step with `contents`: index i in one belongs to index i in the other. A log that
    // cannot be read is left out of both. Hashing the bytes already in memory makes the inventory
    // match what is archived, even if the log grows meanwhile.
    std::vector<InventoryEntry> inventory;
    std::vector<std::string> contents;
    for (const auto& path : log_paths) {
        auto content = read_whole(path);
        if (!content) continue;
        inventory.push_back(
            export_inventory_entry("logs/" + util::to_utf8_lossy(path.filename().string()), *content));
        contents.push_back(std::move(*content));
    }

    const BundleSalt salt = bundle_salt(folder);
    const auto config_text = read_whole(request.data_dir / "config.json");
    const json config =
        config_text ? redact_config_with(*config_text, request.include_names, salt) : json::object();

    const json health = fetch_health(request.sidecar_port, request.sidecar_token, request.health_timeout);
    // Uses the "data" member when the answer is wrapped in one, otherwise the answer itself. It is
    // a reference into `health`, not a copy. The contains test has to come first, because the
    // const operator[] must not be used with a missing key.
    const json& health_data = (health.is_object() && health.contains("data")) ? health["data"] : health;

    ExportManifest manifest;
    manifest.exported_at = now_utc_millis();
    manifest.app_version = request.app_version;
    manifest.variant = request.variant;
    manifest.os_version = request.os_version;
    manifest.arch = kArch;
    if (health_data.is_object()) {
        auto device = health_data.find("device");
        if (device != health_data.end() && device->is_string()) manifest.device = device->get<std::string>();
    }
    if (auto log = read_whole(folder / wire::kBackendLogFile); log && util::is_valid_utf8(*log))
        manifest.included = launch_ids_in_log(*log, kMaxLaunchIds);
    // The running launch is added even when the log does not name it or the limit is already
    // reached, so the list is never empty and can hold 21 ids.
    if (std::find(manifest.included.begin(), manifest.included.end(), launch_id()) == manifest.included.end())
        manifest.included.push_back(launch_id());
    manifest.selected = launch_id();
    manifest.files_indexed = non_negative_integer(health_data, "audio_files_count");
    manifest.fts5_rows = non_negative_integer(health_data, "fts5_row_count");
    // Without a diagnostics state the defaults stand: no dropped events, no reason, no salt.
    if (state != nullptr) {
        manifest.dropped_events = state->logger.sink()->dropped() + state->web_sink->dropped() +
                                  state->python_dropped.load(std::memory_order_relaxed);
        manifest.degraded_reason = state->logger.degraded_reason();
        manifest.salt_present = state->salt.has_value();
    }
    const std::string manifest_text = write_manifest_json(manifest, inventory);

    fs::path partial = request.dest;
    // Turns bundle.zip into bundle.zip.partial in the same folder. Staying on one file system lets
    // the rename replace the destination in a single step.
    partial.replace_extension("zip.partial");
    internal::BundleZip zip;
    if (auto s = zip.create(partial.string()); !s) return err("create zip: " + s.error());
    auto add = [&](const std::string& name, std::string content) -> Status {
        if (auto s = zip.add(name, std::move(content)); !s) return err("zip " + name + ": " + s.error());
        return {};
    };
    // The manifest goes in first, which is possible because the inventory was computed beforehand.
    // It lists the logs but not the configuration or health entries.
    VELMO_TRY_STATUS(add("manifest.json", manifest_text));
    for (std::size_t i = 0; i < inventory.size(); ++i)
        VELMO_TRY_STATUS(add(inventory[i].path, std::move(contents[i])));
    VELMO_TRY_STATUS(add("config.redacted.json", indented(config)));
    VELMO_TRY_STATUS(add("health.json", indented(health)));
    if (auto s = zip.close(); !s) return err(s.error());
    // Must follow the close, so that the final name appears only on a completed archive.
    if (::rename(partial.c_str(), request.dest.c_str()) != 0)
        return err("finalize zip: " + std::string(std::strerror(errno)));
    return util::to_utf8_lossy(request.dest.string());
}

Result<std::string> diag_export_bundle(const ExportRequest& request) {
    auto result = write_export_bundle(request);
    if (!result) return err(log_command_error("diag_export_bundle", result.error()));
    return result;
}

}  // namespace velmo::diagnostics
