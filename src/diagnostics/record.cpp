/*
 * Turns a diagnostic record into its JSON line by appending piece after piece to one string, and
 * formats the UTC timestamps such records carry. Values go through a visitor that picks the writer
 * for the stored type, and free text passes through the escaper, which repairs invalid UTF-8
 * first. Fields are sorted through pointers, so the record itself is not changed. The helpers
 * append to the caller's string and leave what is already there.
 */
#include "diagnostics/record.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "util/utf8.hpp"
#include "util/wire_texts.hpp"

namespace velmo::diagnostics {
namespace {

// The longest value has 20 digits, so 24 bytes suffice and the error code needs no check. to_chars
// writes no terminating null, hence the append up to r.ptr.
void push_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void push_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void push_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    push_json_escaped(out, text);
    out.push_back('"');
}

// Appends one value as JSON. The visitor needs an overload for each type in FieldVariant, so
// extending the variant means extending this too.
void push_value(std::string& out, const FieldValue& value) {
    struct Visitor {
        std::string& out;
        void operator()(const std::string& s) const { push_quoted(out, s); }
        void operator()(std::int64_t v) const { push_i64(out, v); }
        void operator()(std::uint64_t v) const { push_u64(out, v); }
        void operator()(double v) const {
            // JSON has no form for NaN or infinity, and push_shortest_double expects a finite
            // value, so both become null here.
            if (std::isfinite(v))
                push_shortest_double(out, v);
            else
                out.append("null");
        }
        void operator()(bool v) const { out.append(v ? "true" : "false"); }
        void operator()(std::nullptr_t) const { out.append("null"); }
    };
    std::visit(Visitor{out}, value);
}

bool all_ascii(std::string_view text) {
    // The bytes are read as unsigned char; where char is signed, a byte of 0x80 or more would be
    // negative and pass the test.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Copies unescaped stretches in one go and writes an escape between them. For a"b the quote at
// index 1 flushes "a", sets run to 2 and appends the escape; the final append adds "b". The text
// must already be valid UTF-8, since bytes from 0x80 up are copied unchanged.
void push_escaped_valid(std::string& out, std::string_view text, EscapeDel del) {
    static const char hex[] = "0123456789abcdef";
    const bool escape_del = del == EscapeDel::yes;
    size_t run = 0;  // start of the pending run of bytes copied unchanged
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && !(c == 0x7F && escape_del)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(esc, 6);
            }
        }
    }
    // Flushes what follows the last escape, or the whole text when nothing needed escaping.
    out.append(text.data() + run, text.size() - run);
}

}  // namespace

// A replaced field keeps its position in the vector. The search is linear and keeps keys unique as
// long as fields are added through here.
void insert_field(Fields& fields, std::string key, FieldValue value) {
    for (auto& entry : fields) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    fields.emplace_back(std::move(key), std::move(value));
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Fatal:
            return "FATAL";
    }
    // Reached when the enum holds a number outside its named values.
    return "INFO";
}

// The result is used as a C string, so the wire constants must end in a null byte.
const char* proc_name(ProcKind proc) {
    switch (proc) {
        case ProcKind::Rust:
            return wire::kProcBackend.data();
        case ProcKind::Python:
            return wire::kProcSidecar.data();
        case ProcKind::Web:
            return wire::kProcPage.data();
    }
    return wire::kProcBackend.data();
}

void push_json_escaped(std::string& out, std::string_view text, EscapeDel del) {
    // Every text written is UTF-8: outside bytes (sidecar output, paths) are converted lossily.
    if (all_ascii(text) || util::is_valid_utf8(text)) {
        push_escaped_valid(out, text, del);
    } else {
        push_escaped_valid(out, util::to_utf8_lossy(text), del);
    }
}

void push_shortest_double(std::string& out, double value) {
    // The shortest digits that read back as the same double, then placed without an exponent:
    // zeros pad a large magnitude (2^64 is 18446744073709552000, not its exact integer digits)
    // and lead a small one (1e-7 is 0.0000001).
    char buf[32];
    // Scientific format without a precision gives the shortest round-trip digits, at most 24
    // characters for a double. 1500 becomes 1.5e+03.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (r.ec != std::errc()) {
        out.append("null");
        return;
    }
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    int exponent = 0;
    // from_chars reads a minus sign but refuses a plus, so the plus is stepped over; otherwise the
    // exponent would stay 0 for large values.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    // The sign is written first so that the digits hold figures alone. Negative zero keeps its
    // sign this way and comes out as -0.
    if (!mantissa.empty() && mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // The value is 0.<digits> times ten to the power exponent + 1.
    const int point = exponent + 1;
    // The point lies before the digits. For 1e-7 the exponent is -7 and point is -6, so six zeros
    // go between "0." and "1".
    if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // A whole number: 1.5e+03 has digits "15" and point 4, so two zeros follow and the result
        // is 1500, without a decimal point.
        out.append(digits);
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // The point falls inside the digits: 1.25e+01 has digits "125" and point 2, giving 12.5.
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
}

// The member order is fixed by the order of the appends. Process and level names are appended
// without escaping because they come from fixed sets.
std::string record_to_json(const DiagRecord& record) {
    std::string out;
    out.reserve(160);
    out.append("{\"ts\":");
    push_quoted(out, record.ts);
    out.append(",\"mono_ms\":");
    push_u64(out, record.mono_ms);
    out.append(",\"launch_id\":");
    push_quoted(out, record.launch_id);
    out.append(",\"proc\":\"");
    out.append(proc_name(record.proc));
    out.append("\",\"gen\":");
    push_u64(out, record.gen);
    out.append(",\"seq\":");
    push_u64(out, record.seq);
    out.append(",\"level\":\"");
    out.append(level_name(record.level));
    out.append("\",\"event\":");
    push_quoted(out, record.event);
    out.append(",\"msg\":");
    push_quoted(out, record.msg);
    out.append(",\"fields\":{");

    const auto& fields = record.fields;
    // Byte-wise key order; of equal keys the last one given wins (stable sort keeps them in order).
    const std::pair<std::string, FieldValue>* small[16];
    std::vector<const std::pair<std::string, FieldValue>*> large;
    const std::pair<std::string, FieldValue>** order = small;
    // Up to 16 fields are ordered in the stack array; more use the vector, which must stay alive
    // while order points into it.
    if (fields.size() > 16) {
        large.resize(fields.size());
        order = large.data();
    }
    for (size_t i = 0; i < fields.size(); ++i) order[i] = &fields[i];
    // Sorts pointers rather than fields, which avoids moving strings. std::string compares its
    // characters as unsigned bytes, so non-ASCII keys follow ASCII ones.
    std::stable_sort(order, order + fields.size(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    bool first = true;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Skips an entry when the next one has the same key. Fields port=1, level=x, port=2 sort
        // to level, port=1, port=2, and port=1 is passed over.
        if (i + 1 < fields.size() && order[i + 1]->first == order[i]->first) continue;
        // A flag is used instead of i > 0 because the entry at index 0 may have been skipped as a
        // duplicate.
        if (!first) out.push_back(',');
        first = false;
        push_quoted(out, order[i]->first);
        out.push_back(':');
        push_value(out, order[i]->second);
    }
    out.append("}}");
    return out;
}

std::string format_utc_millis(std::int64_t seconds, std::uint32_t millis) {
    std::int64_t days = seconds / 86400;
    std::int64_t secs_of_day = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a step back: -1 second gives day 0
    // and -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59.
    if (secs_of_day < 0) {
        secs_of_day += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian, 400-year eras of 146097 days).
    const std::int64_t z = days + 719468;
    // Years are counted from 1 March here, which puts the leap day at the end of the year.
    // Subtracting 146096 for negative z makes the division round down.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Year within the era, 0 to 399, after taking out the leap days. For 2000-02-29, day 11016, z
    // is 730484, era 4 and doe 146096, which gives yoe 399 and year 1999 before the correction
    // below.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March, 0 to 11, using the 153 days that five months from March span. In the same
    // example doy is 365, mp 11 and day 29.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year but belong to the next calendar year, so
    // 1999 becomes 2000 in the example.
    if (month <= 2) year += 1;

    std::string out;
    out.reserve(24);
    auto push_padded = [&out](std::int64_t v, int width) {
        char buf[24];
        bool negative = v < 0;
        // Adding 1 before negating avoids overflow for the smallest int64, which has no positive
        // counterpart.
        std::uint64_t u = negative ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
        auto r = std::to_chars(buf, buf + sizeof buf, u);
        int len = static_cast<int>(r.ptr - buf);
        if (negative) out.push_back('-');
        // The width is a minimum: year 987 becomes 0987, while a longer number is written in full
        // and lengthens the text.
        for (int i = len; i < width; ++i) out.push_back('0');
        out.append(buf, r.ptr);
    };
    push_padded(year, 4);
    out.push_back('-');
    push_padded(month, 2);
    out.push_back('-');
    push_padded(day, 2);
    out.push_back('T');
    push_padded(secs_of_day / 3600, 2);
    out.push_back(':');
    push_padded(secs_of_day / 60 % 60, 2);
    out.push_back(':');
    push_padded(secs_of_day % 60, 2);
    out.push_back('.');
    // The remainder keeps this part at three digits but carries nothing into the seconds.
    push_padded(millis % 1000, 3);
    out.push_back('Z');
    return out;
}

std::string now_utc_millis() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    // A negative remainder would turn into a huge unsigned number below, so earlier clock readings
    // are replaced by the epoch.
    if (since.count() < 0) return format_utc_millis(0, 0);
    const auto secs = duration_cast<seconds>(since);
    // Whole seconds are subtracted first, leaving 0 to 999: 1.234 s after the epoch splits into 1
    // and 234.
    const auto millis = duration_cast<milliseconds>(since - secs);
    return format_utc_millis(secs.count(), static_cast<std::uint32_t>(millis.count()));
}

}  // namespace velmo::diagnostics
