/*
 * Turns a batch of JSON records from the web page into log records and hands them to the web sink
 * in two passes. The first pass decodes the whole batch strictly, and one malformed record rejects
 * all of it. The second pass filters leniently: a record with an unknown event or level is
 * skipped, and a field with an unknown key or unfit value is left out while its record goes on.
 * The lookup tables at the top decide what passes, so supporting a new event or key means adding a
 * row there. The message text also comes from these tables, not from the page.
 */
#include "diagnostics/intake.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "diagnostics/export_codes.hpp"
#include "diagnostics/global.hpp"
#include "diagnostics/record.hpp"
#include "diagnostics/redact.hpp"

namespace velmo::diagnostics {
namespace {

using nlohmann::json;

// Counts records examined, not records written, so skipped ones use up the allowance too. Decoding
// does not apply this limit: a malformed record at index 600 still fails the batch.
constexpr std::size_t kMaxRecordsPerCall = 500;

// The name is matched against the incoming event; msg is the fixed text logged with it. Both view
// string literals, so log records may borrow them without a copy.
struct WebEvent {
    std::string_view name;
    std::string_view msg;
};

// The array size must change together with the rows. Too small a size does not compile, while too
// large a size leaves trailing rows with empty names, and an empty event name would then match
// one.
constexpr std::array<WebEvent, 20> kEvents{{
    {"app.mount", "app mounted"},
    {"sidecar.port_resolved", "sidecar port resolved"},
    {"sidecar.retry", "request retried"},
    {"request.failed", "request failed"},
    {"file_unavailable", "file unavailable"},
    {"audio.ctx", "audio context event"},
    {"audio.wedge", "audio context wedged"},
    {"export.failed", "export render failed"},
    {"export.native_failed", "native export render failed"},
    {"export.source_rate_unknown", "export source rate unknown"},
    {"export.source_rate_mismatch", "export source rate mismatch"},
    {"updater.phase", "updater phase"},
    {"updater.error", "updater error"},
    {"error.uncaught", "uncaught error"},
    {"app.recovery_restore", "session restore applied"},
    {"app.recovery_capture", "session snapshot captured"},
    {"app.recovery_reap", "unusable session snapshot reaped"},
    {"audio.native_host_absent", "no native audio host answered"},
    {"audio.native_host_refused", "native audio host declined"},
    {"startup_fault.rendered", "startup fault screen rendered"},
}};

// Text: free text (a failure's reason), kept with paths redacted and cut like back-end texts.
enum class Kind { Number, Flag, Token, Version, Route, List, OneOf, Text };

// Ties a field key to the check its value must pass. A OneOf row also needs a choices number that
// is_choice handles; with the default -1 no text is accepted.
struct KeyRule {
    std::string_view key;
    Kind kind;
    int choices = -1;  // index into kChoices for Kind::OneOf
};

// The choice lists are reached through the case numbers in is_choice, so a new list needs a case
// there and that same number in its kKeys row.
constexpr std::array<std::string_view, 4> kSourceChoices{"coreaudio", "dev", "devicechange", "visibility"};
constexpr std::array<std::string_view, 4> kHostFaultChoices{"answered_not_true", "invoke_rejected",
                                                            "no_bridge", "timeout"};
constexpr std::array<std::string_view, 3> kKindChoices{"resources_missing", "sidecar_start_failed",
                                                       "unknown"};
constexpr std::array<std::string_view, 1> kActionChoices{"restart_velmo"};

// Reports whether the text equals an entry of the numbered list, byte for byte and case-sensitive.
// An unknown number gives false, so the value is dropped.
bool is_choice(int which, std::string_view text) {
    auto in = [&](const auto& list) {
        // The lists have different array sizes and so different types, which is why the lambda is
        // generic.
        for (std::string_view c : list)
            if (c == text) return true;
        return false;
    };
    switch (which) {
        case 0:
            return in(kSourceChoices);
        case 1:
            // The untyped code is not part of the export code list and is compared separately.
            return in(kExportCodeTexts) || text == kUntypedExportCode;
        case 2:
            return in(kHostFaultChoices);
        case 3:
            return in(kKindChoices);
        case 4:
            return in(kActionChoices);
        default:
            return false;
    }
}

// Row order has no effect on the output, because the writer sorts keys. Keys must be unique, since
// find_key stops at the first match, and the array size must equal the number of rows: a surplus
// row would have an empty key and kind Number.
constexpr std::array<KeyRule, 58> kKeys{{
    {"app_version", Kind::Version},
    {"variant", Kind::Token},
    {"port", Kind::Number},
    {"endpoint", Kind::Route},
    {"attempt", Kind::Number},
    {"status", Kind::Number},
    {"file_id", Kind::Number},
    {"reported", Kind::Number},
    {"parsed", Kind::Number},
    {"sub", Kind::Token},
    {"reason", Kind::Token},
    {"state", Kind::Token},
    {"hw_rate", Kind::Number},
    {"ctx_rate", Kind::Number},
    {"source", Kind::OneOf, 0},
    {"ctx_age_ms", Kind::Number},
    {"uptime_ms", Kind::Number},
    {"current_time", Kind::Number},
    {"phase", Kind::Token},
    {"error_class", Kind::Token},
    {"after_prepare", Kind::Flag},
    {"where", Kind::Token},
    {"divergence_s", Kind::Number},
    {"stalled_s", Kind::Number},
    {"level", Kind::Token},
    {"accum_s", Kind::Number},
    {"state_snapshot", Kind::Flag},
    {"has_search", Kind::Flag},
    {"search_view", Kind::Token},
    {"search_query_len", Kind::Number},
    {"search_lock_layers", Kind::Number},
    {"search_filters", Kind::Flag},
    {"has_app", Kind::Flag},
    {"app_file_id", Kind::Number},
    {"app_auditioned_n", Kind::Number},
    {"has_preview", Kind::Flag},
    {"preview_file_id", Kind::Number},
    {"preview_region", Kind::Flag},
    {"preview_volume", Kind::Number},
    {"preview_seek", Kind::Number},
    {"preview_loop_region", Kind::Flag},
    {"preview_loop_file", Kind::Flag},
    {"search_applied", Kind::Flag},
    {"app_section_ok", Kind::Flag},
    {"auditioned_applied_n", Kind::Number},
    {"file_ok", Kind::Flag},
    {"preview_ok", Kind::Flag},
    {"preview_file_match", Kind::Flag},
    {"snapshot_ts", Kind::Number},
    {"snapshot_via", Kind::Token},
    {"retry_in_ms", Kind::Number},
    {"why", Kind::Token},
    {"failed_sections", Kind::List},
    {"error_code", Kind::OneOf, 1},
    {"host_fault", Kind::OneOf, 2},
    {"kind", Kind::OneOf, 3},
    {"action", Kind::OneOf, 4},
    {"detail", Kind::Text},
}};

// Matches upper-case names exactly, so "info" or "WARNING" gives nullopt and the caller skips the
// record.
std::optional<Level> parse_level(std::string_view name) {
    if (name == "TRACE") return Level::Trace;
    if (name == "DEBUG") return Level::Debug;
    if (name == "INFO") return Level::Info;
    if (name == "WARN") return Level::Warn;
    if (name == "ERROR") return Level::Error;
    if (name == "FATAL") return Level::Fatal;
    return std::nullopt;
}

// Compares ASCII ranges directly, so the result does not depend on the locale as std::isalnum
// would.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Requires 1 to max_len bytes, each passing the given predicate. The predicates used here accept
// ASCII characters alone, so the byte count is also the character count.
bool text_of(std::string_view s, std::size_t max_len, auto allowed) {
    if (s.empty() || s.size() > max_len) return false;
    for (char c : s)
        if (!allowed(c)) return false;
    return true;
}

// Converts one JSON value under its key's rule. nullopt means the field is left out; a FieldValue
// holding nullptr is different and is written as JSON null.
std::optional<FieldValue> accept_value(const DiagState& state, const KeyRule& rule, const json& v) {
    if (v.is_null()) {
        // A null is kept for the other keys, whatever their kind, but for "source" the field
        // disappears.
        if (rule.key == "source") return std::nullopt;
        return FieldValue(nullptr);
    }
    // Number and Flag are settled here and return. The remaining kinds share the string check
    // below, so a number sent for a Token key is dropped rather than turned into text.
    switch (rule.kind) {
        case Kind::Number:
            // The unsigned test must come first, because is_number_integer is also true for
            // unsigned values and reading a large one as int64 would change it.
            if (v.is_number_unsigned()) {
                const auto u = v.get<std::uint64_t>();
                // Values up to 9223372036854775807 are stored as int64. One more, 2^63, becomes a
                // double and is written with its shortest digits, as 9223372036854776000.
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return FieldValue(static_cast<std::int64_t>(u));
                return FieldValue(static_cast<double>(u));
            }
            if (v.is_number_integer()) return FieldValue(v.get<std::int64_t>());
            if (v.is_number_float()) return FieldValue(v.get<double>());
            return std::nullopt;
        case Kind::Flag:
            if (v.is_boolean()) return FieldValue(v.get<bool>());
            return std::nullopt;
        default:
            break;
    }
    if (!v.is_string()) return std::nullopt;
    // Borrows the string inside the JSON value, so nothing is copied until the text has been
    // accepted.
    const std::string& s = v.get_ref<const std::string&>();
    bool ok = false;
    switch (rule.kind) {
        case Kind::Token:
            ok = text_of(s, 64, [](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
            break;
        case Kind::Version:
            ok = text_of(s, 32,
                         [](char c) { return alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
            break;
        case Kind::Route:
            // The leading slash is tested before the characters, and the empty test guards s[0].
            // "/files/{id}" passes; "files", "/Files" and "/files?x=1" do not.
            ok = !s.empty() && s[0] == '/' && text_of(s, 64, [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == '_' ||
                       c == '{' || c == '}';
            });
            break;
        case Kind::List:
            // The same characters as Token plus the comma, with twice the length: "search,preview"
            // is accepted, but a space after the comma rejects the whole value.
            ok = text_of(s, 128,
                         [](char c) { return alnum(c) || c == ',' || c == '-' || c == '.' || c == '_'; });
            break;
        case Kind::OneOf:
            ok = is_choice(rule.choices, s);
            break;
        case Kind::Text:
            if (s.empty()) return std::nullopt;
            // Redaction needs the salt, so without it, or when diagnostics are disabled, a fixed
            // placeholder stands in for the text. The field still shows that some text was sent.
            if (!state.salt || state.disabled) return FieldValue(std::string(kOmittedText));
            try {
                // Redaction runs before the cut, so it works on the whole text and not on a path
                // shortened halfway.
                return FieldValue(cut_text(redact_paths(*state.salt, s)));
            } catch (...) {
                return FieldValue(std::string(kOmittedText));  // never the text in the clear
            }
        default:
            break;
    }
    if (!ok) return std::nullopt;
    return FieldValue(cut_text(s));
}

// Returns a pointer into the constant table, valid for the whole program, or null for an unknown
// key. The scan is linear.
const KeyRule* find_key(std::string_view key) {
    for (const auto& rule : kKeys)
        if (rule.key == key) return &rule;
    return nullptr;
}

const WebEvent* find_event(std::string_view name) {
    for (const auto& e : kEvents)
        if (e.name == name) return &e;
    return nullptr;
}

// Accepts integers from 0 up to the full 64-bit unsigned range. Floats are refused even when
// whole, so 5.0 gives nullopt, as do -1 and "5".
std::optional<std::uint64_t> as_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Decodes one record; the error names what is wrong with it.
Result<WebRecord> decode_one(const json& item) {
    // The order here is also the element order of the array form, and the numbers passed to text
    // and number below index it. Reordering the names would change what an array record means.
    static constexpr std::array<const char*, 6> names{"ts", "mono_ms", "seq", "level", "event", "fields"};
    // Holds pointers into item, where null means absent. A JSON null that was sent has a non-null
    // pointer and is refused later by the type checks.
    const json* values[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (item.is_object()) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Members with other names are ignored, unlike surplus array elements, which are an
            // error.
            auto it = item.find(names[i]);
            if (it != item.end()) values[i] = &*it;
        }
    } else if (item.is_array()) {
        // Besides refusing odd lengths, this bounds the loop below, which writes into an array of
        // six pointers.
        if (item.size() != 5 && item.size() != 6)
            return err("invalid length " + std::to_string(item.size()) + ", expected 5 or 6 elements");
        for (std::size_t i = 0; i < item.size(); ++i) values[i] = &item[i];
    } else {
        return err(std::string("invalid type: ") + item.type_name() + ", expected a record");
    }
    // Stops before index 5 because fields is optional; without it the record keeps its default
    // empty object.
    for (std::size_t i = 0; i < 5; ++i)
        if (values[i] == nullptr) return err(std::string("missing field `") + names[i] + "`");

    WebRecord r;
    auto text = [&](std::size_t i, std::string& out) -> Status {
        if (!values[i]->is_string())
            return err(std::string("invalid type for `") + names[i] + "`: " + values[i]->type_name() +
                       ", expected a string");
        out = values[i]->get<std::string>();
        return {};
    };
    auto number = [&](std::size_t i, std::uint64_t& out) -> Status {
        auto v = as_u64(*values[i]);
        if (!v)
            return err(std::string("invalid value for `") + names[i] + "`: expected a non-negative integer");
        out = *v;
        return {};
    };
    VELMO_TRY_STATUS(text(0, r.ts));
    VELMO_TRY_STATUS(number(1, r.mono_ms));
    VELMO_TRY_STATUS(number(2, r.seq));
    VELMO_TRY_STATUS(text(3, r.level));
    VELMO_TRY_STATUS(text(4, r.event));
    if (values[5] != nullptr) {
        // Ingestion iterates the fields by key, which works on an object alone. A list or an
        // explicit null is therefore an error here.
        if (!values[5]->is_object())
            return err(std::string("invalid type for `fields`: ") + values[5]->type_name() +
                       ", expected an object");
        r.fields = *values[5];
    }
    return r;
}

}  // namespace

// Decodes in order and stops at the first bad record. Its zero-based index goes in front of the
// error, as in "record 2: missing field `seq`".
Result<std::vector<WebRecord>> decode_web_records(const json& records) {
    if (!records.is_array())
        return err(std::string("invalid type: ") + records.type_name() + ", expected an array");
    std::vector<WebRecord> out;
    out.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto r = decode_one(records[i]);
        if (!r) return err("record " + std::to_string(i) + ": " + r.error());
        out.push_back(std::move(r).value());
    }
    return out;
}

// Expects fields to be JSON objects, as decode_web_records guarantees. Records reach the sink in
// batch order.
void ingest_web_records(const DiagState* state, const std::vector<WebRecord>& records) {
    if (state == nullptr) return;
    const std::size_t n = std::min(records.size(), kMaxRecordsPerCall);
    for (std::size_t i = 0; i < n; ++i) {
        const WebRecord& in = records[i];
        const WebEvent* event = find_event(in.event);
        // Unknown events and levels end the work on this record before any field is looked at.
        if (event == nullptr) continue;
        const auto level = parse_level(in.level);
        if (!level) continue;

        DiagRecord record;
        for (auto it = in.fields.begin(); it != in.fields.end(); ++it) {
            const KeyRule* rule = find_key(it.key());
            if (rule == nullptr) continue;
            auto value = accept_value(*state, *rule, it.value());
            // The key text comes from the table row, which equals the incoming key. A record whose
            // fields are all refused is still written, with an empty field set.
            if (value) insert_field(record.fields, std::string(rule->key), std::move(*value));
        }
        // A page timestamp of 24 characters ending in Z is kept; otherwise the current time
        // replaces it, in the same form.
        record.ts = (in.ts.size() == 24 && in.ts.back() == 'Z') ? in.ts : now_utc_millis();
        record.mono_ms = in.mono_ms;
        record.launch_id = state->logger.launch_id();
        record.proc = ProcKind::Web;
        record.gen = 0;
        record.seq = in.seq;
        record.level = *level;
        // Borrowed from the event table, not from the incoming record, so the view does not depend
        // on the batch staying alive.
        record.event = event->name;
        record.msg = event->msg;
        // Compares the numeric values of the levels, which rise with severity. A record exactly at
        // the minimum is written: with a minimum of Info (30), Debug (20) is dropped and Info is
        // kept.
        if (static_cast<std::uint8_t>(*level) < static_cast<std::uint8_t>(state->min_level)) continue;
        state->web_sink->write(record);
    }
}

// A state that is absent is not an error: the batch must still decode, nothing is written and the
// result is success.
Status diag_ingest(const json& records) {
    const auto decoded = VELMO_TRY(decode_web_records(records));
    ingest_web_records(diag_state(), decoded);
    return {};
}

}  // namespace velmo::diagnostics
