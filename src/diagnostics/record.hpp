// Diagnostic records and the exact bytes of their JSON line.
//
// A record is one JSON object on one line: ten members in a fixed order, no white space, field
// keys sorted byte-wise. The line is built by hand, not by a JSON library, so that support tools
// and the bundle can rely on its form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmo::diagnostics {

enum class Level : std::uint8_t { Trace = 10, Debug = 20, Info = 30, Warn = 40, Error = 50, Fatal = 60 };

// Which process a record describes: the back end, the sidecar's output, the web front end.
enum class ProcKind : std::uint8_t { Rust = 0, Python = 1, Web = 2 };

// A field value. std::nullptr_t is JSON null (the front end may send it for some keys).
using FieldVariant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::nullptr_t>;

// The variant, plus conversions from the narrower integer and float types and from C strings, so
// that {"gen", some_uint32} or {"port", some_u16} need no cast.
struct FieldValue : FieldVariant {
    using FieldVariant::FieldVariant;
    FieldValue() = default;
    FieldValue(short v) : FieldVariant(std::int64_t{v}) {}
    FieldValue(int v) : FieldVariant(std::int64_t{v}) {}
    FieldValue(long long v) : FieldVariant(static_cast<std::int64_t>(v)) {}
    FieldValue(unsigned short v) : FieldVariant(std::uint64_t{v}) {}
    FieldValue(unsigned v) : FieldVariant(std::uint64_t{v}) {}
    FieldValue(unsigned long long v) : FieldVariant(static_cast<std::uint64_t>(v)) {}
    FieldValue(float v) : FieldVariant(static_cast<double>(v)) {}
    FieldValue(const char* v) : FieldVariant(std::string(v)) {}
    FieldValue(std::string_view v) : FieldVariant(std::string(v)) {}
};

// The record's named values. The writer sorts the keys byte-wise; a key given twice keeps its
// last value.
using Fields = std::vector<std::pair<std::string, FieldValue>>;

// Sets `key` to `value`, replacing an earlier value of the same key.
void insert_field(Fields& fields, std::string key, FieldValue value);

struct DiagRecord {
    std::string ts;  // format_utc_millis text, 24 characters
    std::uint64_t mono_ms = 0;
    std::string_view launch_id;  // the process's launch id (lives for the whole process)
    ProcKind proc = ProcKind::Rust;
    std::uint32_t gen = 0;
    std::uint64_t seq = 0;
    Level level = Level::Info;
    std::string_view event;  // borrowed from the caller
    std::string_view msg;    // borrowed from the caller
    Fields fields;
};

const char* level_name(Level level);
const char* proc_name(ProcKind proc);

// The record's line, without the terminating line feed. Never fails.
std::string record_to_json(const DiagRecord& record);

// Whether DEL (0x7F), which JSON allows as it is, is written as \u007f too.
enum class EscapeDel : bool { no, yes };
// Appends `text` with the record escapes (quote, backslash, \t \n \r, \u00XX for other controls);
// the bundle manifest escapes DEL as well.
void push_json_escaped(std::string& out, std::string_view text, EscapeDel del = EscapeDel::no);

// Shortest round-trip decimal of a finite double, positional (no exponent); "-0" for negative zero.
void push_shortest_double(std::string& out, double value);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for seconds since 1970-01-01T00:00:00Z and 0..999 milliseconds.
std::string format_utc_millis(std::int64_t seconds, std::uint32_t millis);

// format_utc_millis of the system clock now (the epoch itself when the clock reads earlier).
std::string now_utc_millis();

}  // namespace velmo::diagnostics
