/*
 * Parses the JSON manifest of the models archive into typed records and checks the entry for this
 * platform. parse_models_manifest calls read_manifest, which first blanks out numbers beyond the
 * range of a double and then runs the SAX parser of nlohmann::json with Reader as its handler.
 * Reader keeps a stack of frames, asks current() which slot the next value fills, and stores,
 * skips or refuses it. CountingIter counts the bytes the lexer has taken, which lets a refusal
 * name its line and column. The first fault ends the parse.
 */
#include "models/manifest.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/state.hpp"

namespace velmo::models {

namespace {

using json = nlohmann::json;

// Reads bytes for the JSON lexer and remembers how far it got, so a fault found by the record
// reader can be placed.
struct CountingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char* base = nullptr;
    // Points to a counter outside the iterator because the library takes iterators by value: a
    // copy still reports to the same place. The end iterator leaves it null.
    std::size_t* reached = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        if (reached) *reached = static_cast<std::size_t>(p - base);
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter c = *this;
        ++*this;
        return c;
    }
    bool operator==(const CountingIter& o) const { return p == o.p; }
    bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// The values index the rows of kFieldNames, so both must keep the same order.
enum class Rec { Manifest, Platform, File };
constexpr std::string_view rec_name(Rec r) {
    switch (r) {
        case Rec::Manifest:
            return "struct Manifest";
        case Rec::Platform:
            return "struct PlatformEntry";
        case Rec::File:
            return "struct FileEntry";
    }
    return "";
}
// The number of used columns in a record's row of kFieldNames. A new field needs this count, the
// name table, field_slot and the store functions changed together.
constexpr std::size_t rec_fields(Rec r) { return r == Rec::Manifest ? 3 : r == Rec::Platform ? 5 : 2; }

// The kind of value a slot takes.
enum class Want { Skip, TooMany, U32, U64, Text, Platforms, Files, Record };

// What the next value must be. A default Slot means Skip, which is how the value under an unknown
// key is passed over. `what` views a string literal, so a copied Slot never dangles.
struct Slot {
    Want want = Want::Skip;
    Rec rec = Rec::Manifest;  // for Want::Record
    std::string_view what;    // the expected type, for messages
};

// A field's column is its bit in Frame::seen, its position in array form and the index given to
// field_slot. Columns from rec_fields on are padding that the loops over names do not reach.
constexpr std::string_view kFieldNames[3][5] = {
    {"schema", "models_version", "platforms", "", ""},
    {"filename", "size", "sha256", "unpacked_bytes", "files"},
    {"path", "size", "", "", ""},
};

// `i` must be below rec_fields(r), because the last return of each case takes whatever index is
// left. For a Platform, 1 and 3 are U64, 0 and 2 are Text, and 4 falls through to Files.
Slot field_slot(Rec r, std::size_t i) {
    switch (r) {
        case Rec::Manifest:
            if (i == 0) return {Want::U32, Rec::Manifest, "u32"};
            if (i == 1) return {Want::Text, Rec::Manifest, "a string"};
            return {Want::Platforms, Rec::Manifest, "a map"};
        case Rec::Platform:
            if (i == 0 || i == 2) return {Want::Text, Rec::Manifest, "a string"};
            if (i == 1 || i == 3) return {Want::U64, Rec::Manifest, "u64"};
            return {Want::Files, Rec::Manifest, "a sequence"};
        case Rec::File:
            if (i == 0) return {Want::Text, Rec::Manifest, "a string"};
            return {Want::U64, Rec::Manifest, "u64"};
    }
    return {};
}

enum class FrameKind { Record, PlatformsMap, FilesList, Skip };

// One open container of the document. A Record frame uses either next_index or the seen and
// pending fields, depending on array_form.
struct Frame {
    FrameKind kind = FrameKind::Skip;
    Rec rec = Rec::Manifest;
    bool array_form = false;
    // A Skip frame reuses this as the count of containers open inside the skipped one.
    std::size_t next_index = 0;  // array form: the next field
    unsigned seen = 0;           // object form: the fields given
    Slot pending;                // object form: the slot of the last key
    std::size_t pending_field = 0;
    std::string map_key;  // platforms map: the key of the entry being read
};

Frame make_frame(FrameKind kind, Rec rec = Rec::Manifest) {
    Frame f;
    f.kind = kind;
    f.rec = rec;
    return f;
}

// SAX handler that builds the Manifest as events arrive, without a JSON tree in between. A
// callback that returns false stops the parser. Both pointers given to the constructor are
// dereferenced unchecked, so they must be non-null and outlive the parse.
class Reader {
  public:
    Reader(std::size_t* reached, const std::map<std::size_t, std::string>* overflowing)
        : reached_(reached), overflowing_(overflowing) {}

    std::optional<std::string> fault;
    // The bytes read when the fault was found. The largest size_t means that no position is to be
    // added to the text.
    std::size_t fault_at = 0;
    Manifest manifest;

    bool null() { return scalar("null", "null"); }
    bool boolean(bool v) { return scalar("boolean", v ? "`true`" : "`false`"); }
    // The number is counted before anything else, even when it is skipped, because the ordinals in
    // overflowing_ count every number of the document. A -1 in `size` gives "invalid value:
    // integer `-1`, expected u64"; in `path` it is an invalid type instead.
    bool number_integer(json::number_integer_t v) {
        ++numbers_;
        Slot s = current();
        if (s.want == Want::TooMany) return fail_too_many();
        if (s.want == Want::Skip) return true;
        if ((s.want == Want::U32 || s.want == Want::U64) && v < 0)
            return fail(fmt::format("invalid value: integer `{}`, expected {}", v, s.what));
        if (v < 0) return fail(fmt::format("invalid type: integer `{}`, expected {}", v, expected(s)));
        // A non-negative integer reaches here only as "-0".
        return fail(fmt::format("invalid type: negative zero, expected {}", expected(s)));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        ++numbers_;
        Slot s = current();
        if (s.want == Want::TooMany) return fail_too_many();
        if (s.want == Want::Skip) return true;
        if (s.want == Want::U32) {
            // This bound keeps the narrowing cast in store_uint exact: 4294967295 passes and
            // 4294967296 is refused.
            if (v > std::numeric_limits<std::uint32_t>::max())
                return fail(fmt::format("invalid value: integer `{}`, expected u32", v));
            return store_uint(v);
        }
        if (s.want == Want::U64) return store_uint(v);
        return fail(fmt::format("invalid type: integer `{}`, expected {}", v, expected(s)));
    }
    bool number_float(json::number_float_t, const std::string& text) {
        // Takes this number's ordinal and then counts it. Numbers blanked out beforehand arrive
        // here as 0e0, and only the ordinal tells them from a real 0e0.
        const std::size_t ordinal = numbers_++;
        if (auto it = overflowing_->find(ordinal); it != overflowing_->end()) {
            // A number beyond the range of a double: skipped like any unknown value, refused in a
            // field with the text the JSON reader gives it.
            Slot s = current();
            if (s.want == Want::Skip) return true;
            if (s.want == Want::TooMany) return fail_too_many();
            if (!fault) {
                fault = "number overflow parsing '" + it->second + "'";
                fault_at = std::numeric_limits<std::size_t>::max();
            }
            return false;
        }
        // No field takes a float. An integer too large for 64 bits also arrives here, so
        // 18446744073709551616 in `size` is refused as a floating point value.
        return scalar("floating point", "floating point `" + text + "`");
    }
    bool string(std::string& v) {
        Slot s = current();
        if (s.want == Want::TooMany) return fail_too_many();
        if (s.want == Want::Skip) return true;
        if (s.want != Want::Text)
            return fail(fmt::format("invalid type: string \"{}\", expected {}", v, expected(s)));
        store_text(std::move(v));
        return true;
    }
    bool binary(json::binary_t&) { return scalar("bytes", "bytes"); }

    // A record may be written as an object or as an array of its fields in order; the platforms
    // map must be an object. Inside a skipped value only the depth is tracked.
    bool start_object(std::size_t) {
        if (skipping()) return push_skip();
        Slot s = current();
        switch (s.want) {
            case Want::TooMany:
                return fail_too_many();
            case Want::Skip:
                return push_skip();
            case Want::Record:
                return push_record(s.rec, false);
            case Want::Platforms:
                stack_.push_back(make_frame(FrameKind::PlatformsMap));
                return true;
            default:
                return fail(fmt::format("invalid type: map, expected {}", expected(s)));
        }
    }
    // The array form of a record is positional: a files item may be ["a.bin", 10] instead of
    // {"path": "a.bin", "size": 10}. The files list itself must be an array.
    bool start_array(std::size_t) {
        if (skipping()) return push_skip();
        Slot s = current();
        switch (s.want) {
            case Want::TooMany:
                return fail_too_many();
            case Want::Skip:
                return push_skip();
            case Want::Record:
                return push_record(s.rec, true);
            case Want::Files:
                stack_.push_back(make_frame(FrameKind::FilesList));
                return true;
            default:
                return fail(fmt::format("invalid type: sequence, expected {}", expected(s)));
        }
    }
    // Remembers where the value that follows belongs; current() reads it back when that value
    // arrives. The parser sends keys only inside an object, so the stack is not empty here.
    bool key(std::string& k) {
        Frame& f = stack_.back();
        if (f.kind == FrameKind::Skip) return true;
        if (f.kind == FrameKind::PlatformsMap) {
            f.map_key = k;
            return true;
        }
        // A record in object form.
        std::size_t n = rec_fields(f.rec);
        for (std::size_t i = 0; i < n; ++i) {
            if (kFieldNames[static_cast<int>(f.rec)][i] == k) {
                // The bit is set when the key is seen, before its value is read. For a Platform,
                // `sha256` is column 2 and so bit 4; a second `sha256` finds that bit set and is
                // refused.
                if (f.seen & (1u << i)) return fail(fmt::format("duplicate field `{}`", k));
                f.seen |= 1u << i;
                f.pending = field_slot(f.rec, i);
                f.pending_field = i;
                return true;
            }
        }
        // Resets the slot to Skip; otherwise the value of an unknown key would be judged by the
        // slot of the key before it.
        f.pending = Slot{};
        return true;
    }
    bool end_object() { return end_container(); }
    bool end_array() { return end_container(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // The library calls this for syntax errors only, but a fault already recorded by fail()
        // still takes precedence. No position is added, as the library's own text is kept.
        if (!fault) {
            std::string what = ex.what();
            // Drop the library's "[json.exception.parse_error.101] " tag.
            if (auto close = what.find("] ");
                what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
                what = what.substr(close + 2);
            fault = what;
            fault_at = std::numeric_limits<std::size_t>::max();
        }
        return false;
    }

  private:
    bool skipping() const { return !stack_.empty() && stack_.back().kind == FrameKind::Skip; }

    // The slot the next value fills.
    Slot current() {
        // With nothing open, the next value must be the Manifest itself.
        if (stack_.empty()) {
            if (root_done_) return Slot{};
            return Slot{Want::Record, Rec::Manifest, "struct Manifest"};
        }
        Frame& f = stack_.back();
        switch (f.kind) {
            case FrameKind::Skip:
                return Slot{};
            case FrameKind::PlatformsMap:
                return Slot{Want::Record, Rec::Platform, "struct PlatformEntry"};
            case FrameKind::FilesList:
                return Slot{Want::Record, Rec::File, "struct FileEntry"};
            case FrameKind::Record:
                // In object form key() has already chosen the slot; in array form the position
                // chooses it. A third element in a files item has index 2, which is not below 2,
                // and so becomes TooMany.
                if (!f.array_form) return f.pending;
                if (f.next_index >= rec_fields(f.rec)) return Slot{Want::TooMany, Rec::Manifest, ""};
                return field_slot(f.rec, f.next_index);
        }
        return Slot{};
    }
    static std::string expected(const Slot& s) { return std::string(s.what); }
    // Handles the kinds of value that no field accepts: they pass where the slot is skipped and
    // are refused anywhere else.
    bool scalar(std::string_view, const std::string& shown) {
        Slot s = current();
        if (s.want == Want::TooMany) return fail_too_many();
        if (s.want == Want::Skip) return true;
        return fail(fmt::format("invalid type: {}, expected {}", shown, expected(s)));
    }
    bool fail(std::string text) {
        // Keeps the first fault, with the number of bytes the lexer had taken by then.
        if (!fault) {
            fault = std::move(text);
            fault_at = *reached_;
        }
        return false;
    }
    bool fail_too_many() {
        const Frame& f = stack_.back();
        return fail(
            fmt::format("trailing characters: {} takes {} elements", rec_name(f.rec), rec_fields(f.rec)));
    }
    bool push_skip() {
        // Nested containers raise a counter instead of adding frames. For an unknown key with
        // [[1], 2], the outer array pushes the frame at depth 0, the inner one raises it to 1 and
        // its end lowers it to 0; the outer end then pops the frame.
        if (skipping()) {
            ++stack_.back().next_index;  // nesting depth of the skipped value
            return true;
        }
        stack_.push_back(make_frame(FrameKind::Skip));
        return true;
    }
    bool push_record(Rec r, bool array_form) {
        Frame f = make_frame(FrameKind::Record, r);
        f.array_form = array_form;
        // One scratch object per record type is enough, since a Platform never nests in a Platform
        // nor a File in a File. It is cleared here so that nothing of the previous entry carries
        // over.
        if (r == Rec::Platform) platform_ = PlatformEntry{};
        if (r == Rec::File) file_ = FileEntry{};
        stack_.push_back(std::move(f));
        return true;
    }

    // After a plain value inside a record in array form, move to the next field.
    bool after_array_value() {
        // Does nothing in object form, nor when the top frame is a map or list, so callers need
        // not check.
        if (!stack_.empty() && stack_.back().kind == FrameKind::Record && stack_.back().array_form)
            ++stack_.back().next_index;
        return true;
    }

    // The record frame that owns the value being stored (the top frame).
    std::size_t field_index() {
        Frame& f = stack_.back();
        return f.array_form ? f.next_index : f.pending_field;
    }

    // Must run with the owning record on top of the stack. Only Platform has two numeric fields,
    // so only there does the index matter: 1 is size, 3 is unpacked_bytes. The index is read
    // before after_array_value moves it on.
    bool store_uint(std::uint64_t v) {
        Frame& f = stack_.back();
        std::size_t i = field_index();
        if (f.rec == Rec::Manifest) manifest.schema = static_cast<std::uint32_t>(v);
        if (f.rec == Rec::Platform) (i == 1 ? platform_.size : platform_.unpacked_bytes) = v;
        if (f.rec == Rec::File) file_.size = v;
        return after_array_value();
    }
    // The text counterpart of store_uint: in a Platform, index 0 is filename and 2 is sha256,
    // while the other records have a single text field.
    void store_text(std::string v) {
        Frame& f = stack_.back();
        std::size_t i = field_index();
        if (f.rec == Rec::Manifest) manifest.models_version = std::move(v);
        if (f.rec == Rec::Platform) (i == 0 ? platform_.filename : platform_.sha256) = std::move(v);
        if (f.rec == Rec::File) file_.path = std::move(v);
        after_array_value();
    }

    // Closes the top frame and hands its result to the frame below. A record is checked for
    // completeness first: a files item with one element fails with "invalid length 1, expected
    // struct FileEntry with 2 elements", and an object names the first missing field in table
    // order.
    bool end_container() {
        Frame& f = stack_.back();
        if (f.kind == FrameKind::Skip) {
            if (f.next_index > 0) {
                --f.next_index;
                return true;
            }
            stack_.pop_back();
            return after_array_value();
        }
        if (f.kind == FrameKind::Record) {
            std::size_t n = rec_fields(f.rec);
            if (f.array_form) {
                if (f.next_index < n)
                    return fail(fmt::format("invalid length {}, expected {} with {} elements", f.next_index,
                                            rec_name(f.rec), n));
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    if (!(f.seen & (1u << i)))
                        return fail(
                            fmt::format("missing field `{}`", kFieldNames[static_cast<int>(f.rec)][i]));
            }
            // Copied out because `f` refers to the frame that the next line destroys.
            Rec r = f.rec;
            stack_.pop_back();
            if (r == Rec::Manifest) {
                root_done_ = true;
                return true;
            }
            if (r == Rec::Platform) {
                // current() offers a Platform slot only inside the platforms map, so the frame
                // below is that map and still holds the entry's key.
                Frame& map = stack_.back();
                manifest.platforms[map.map_key] = std::move(platform_);  // a repeated key: the later wins
                return true;
            }
            // A FileEntry inside the files list.
            platform_.files.push_back(std::move(file_));
            return true;
        }
        // The platforms map or the files list: a field of the record below.
        stack_.pop_back();
        // The map or list was itself a field, so an enclosing record in array form moves on to its
        // next one.
        return after_array_value();
    }

    std::size_t* reached_;
    const std::map<std::size_t, std::string>* overflowing_;  // number ordinal -> its text
    std::size_t numbers_ = 0;                                // numbers read so far
    std::vector<Frame> stack_;
    PlatformEntry platform_;
    FileEntry file_;
    bool root_done_ = false;
};

std::string at_line_column(std::string_view data, std::size_t offset) {
    if (offset > data.size()) offset = data.size();
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (data[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

// Accepts both letter cases and leaves the text as written, so the digest handed on may be in
// upper case.
bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Checks the whole token against the JSON number grammar. "-1.5e3" passes; "01" fails because a
// leading zero ends the integer part and leaves the 1 unread, and "1." fails for want of a digit.
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// The JSON reader refuses a number beyond the range of a double outright, wherever it stands. So
// that such a number under an unknown key is skipped like any other value, each one is replaced
// by a small float of the same length ("0e0" and blanks: lines and columns stay); the reader is
// told their ordinals among the document's numbers, and their text.
std::map<std::size_t, std::string> neutralise_overflowing_numbers(std::string_view data,
                                                                  std::string& patched) {
    std::map<std::size_t, std::string> overflowing;
    std::size_t ordinal = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < data.size();) {
        const char c = data[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character too, so that \" does not end the string. Digits
                // inside strings must not be counted, or the ordinals would no longer match those
                // of Reader.
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        // Takes the longest run of characters that may occur in a number; is_json_number then
        // decides whether it is one.
        std::size_t j = i;
        while (j < data.size() && ((data[j] >= '0' && data[j] <= '9') || data[j] == '-' || data[j] == '+' ||
                                   data[j] == '.' || data[j] == 'e' || data[j] == 'E'))
            ++j;
        const std::string_view token = data.substr(i, j - i);
        if (is_json_number(token)) {
            const std::string text(token);
            if (!std::isfinite(std::strtod(text.c_str(), nullptr))) {
                // The copy is made at the first replacement only, so an empty `patched` tells the
                // caller to parse the original bytes.
                if (patched.empty()) patched.assign(data);
                // The shortest number that overflows a double has five characters, so the
                // subtraction cannot wrap: "1e309" becomes "0e0" and two blanks. With the length
                // unchanged, `i` stays valid in both texts.
                patched.replace(i, token.size(), "0e0" + std::string(token.size() - 3, ' '));
                overflowing.emplace(ordinal, text);
            }
            ++ordinal;
        }
        i = j;
    }
    return overflowing;
}

}  // namespace

// Checks structure only: known fields present once and of the right type, unknown ones ignored.
// What the values mean is left to parse_models_manifest.
Result<Manifest> read_manifest(std::string_view data) {
    // The lexer would skip a byte-order mark; the document may not start with one.
    if (data.substr(0, 3) == "\xEF\xBB\xBF") return err(std::string("expected value at line 1 column 1"));
    std::string patched;
    const auto overflowing = neutralise_overflowing_numbers(data, patched);
    const std::string_view input = patched.empty() ? data : std::string_view(patched);
    std::size_t reached = 0;
    Reader reader(&reached, &overflowing);
    CountingIter first{input.data(), input.data(), &reached};
    CountingIter last{input.data() + input.size(), input.data(), nullptr};
    // The last two arguments demand that the input ends after the value and that comments are
    // refused.
    bool ok = json::sax_parse(first, last, &reader, json::input_format_t::json, true, false);
    if (!ok || reader.fault) {
        std::string text = reader.fault.value_or("invalid JSON");
        // The offset was counted in `input` but is looked up in `data`, which works because both
        // have the same length and line breaks.
        if (reader.fault_at != std::numeric_limits<std::size_t>::max())
            text += at_line_column(data, reader.fault_at);
        return err(std::move(text));
    }
    // The lexer takes a NUL byte for the end of the input: anything from there on would go unread.
    // Only white space may follow the value, and a NUL is not white space.
    if (auto nul = data.find('\0'); nul != std::string_view::npos)
        return err("syntax error: trailing characters" + at_line_column(data, nul + 1));
    return std::move(reader.manifest);
}

// Schema and version are checked before the platform lookup, so a manifest for another release is
// reported as such and not as a missing platform. Only the entry of this platform has its values
// checked; the others need only be well formed.
Result<PlatformEntry> parse_models_manifest(std::string_view data) {
    auto read = read_manifest(data);
    if (!read) return err("model manifest is not valid JSON: " + read.error());
    Manifest& m = *read;
    if (m.schema != 1)
        return err("model manifest schema " + std::to_string(m.schema) +
                   " is newer than this build understands");
    if (m.models_version != kModelsVersion)
        return err("model manifest is for '" + m.models_version + "', expected '" +
                   std::string(kModelsVersion) + "'");
    auto it = m.platforms.find(std::string(kPlatformKey));
    if (it == m.platforms.end())
        return err("model manifest has no entry for platform '" + std::string(kPlatformKey) + "'");
    PlatformEntry& e = it->second;
    if (e.filename.empty() || e.filename.find_first_of("/\\") != std::string::npos)
        return err("manifest filename '" + e.filename + "' is not a bare name");
    if (!is_hex_digest(e.sha256)) return err(std::string("manifest sha256 is not a 64-char hex digest"));
    if (e.size == 0 || e.unpacked_bytes == 0 || e.files.empty())
        return err(std::string("manifest entry has empty size/unpacked_bytes/files"));
    // is_safe_relative_path allows one trailing slash, as in a folder name, but these are files,
    // so it is refused here. The order matters: the first test rejects an empty path before back()
    // is called on it.
    for (const FileEntry& f : e.files)
        if (!is_safe_relative_path(f.path) || f.path.back() == '/')
            return err("manifest file path '" + f.path + "' is not a safe relative path");
    // The move is needed because `e` is a reference into the local `read`; a plain return would
    // copy the file list.
    return std::move(e);
}

// Judges the text alone and never looks at the disk, so links have to be handled where files are
// opened.
bool is_safe_relative_path(std::string_view path) {
    if (path.empty()) return false;
    if (path[0] == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    // Refuses drive forms such as "C:x", and with them any path whose second character is a colon.
    if (path.size() > 1 && path[1] == ':') return false;
    // Drops a single slash only: "a/" becomes "a" and passes, while "a//" becomes "a/" and fails
    // on its empty last part.
    if (path.back() == '/') path.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Parts are compared whole, so "a/../b" is refused but "a..b" passes.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace velmo::models
