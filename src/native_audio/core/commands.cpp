/*
 * Turns the page's transport command into a NativeCmd or a rejection text, and words the load's
 * errors and answer. Command text goes through parse_tree and an already parsed value through
 * tree_of; both yield the same Node tree, which decode_cmd reads in object or positional form,
 * driven by lists of FieldSpec. sanitize_params is a separate step that clamps or replaces numbers
 * the decoder lets through. The error builders fix code and text together, and map_open_failure
 * and engine_unresponsive_error can then replace stream_not_open by a more exact code. Nothing
 * here keeps state between calls.
 */
#include "native_audio/core/commands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "formats/wav.hpp"

namespace velmo::native_audio {
namespace {

// ---- A JSON tree that keeps what a parsed value loses -------------------------------------------------
// Objects keep every member in order, duplicates included; integers keep their signedness.

struct Member;

// One JSON value; type says which of the other fields counts, and the rest keep their defaults.
// Member is only declared at this point, which std::vector permits as long as the type is complete
// before the vector is used.
struct Node {
    enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
    Type type = Type::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0.0;
    std::string s;
    std::vector<Node> items;
    std::vector<Member> members;
};

struct Member {
    std::string key;
    Node value;
};

// Our records are three levels deep; anything much deeper is refused before it can exhaust the stack.
constexpr std::size_t kMaxDepth = 64;
// Shared by parse_tree and tree_of, so both input routes reject deep nesting with the same text.
constexpr const char* kTooDeep = "nesting too deep";

// Receives the parser's events and builds the Node tree from them. Events are used because
// nlohmann's own object type holds a key only once, so a repeated key would be gone before
// decode_object could reject it. Returning false from a handler stops the parse, with the reason
// in error.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    Node root;
    std::string error;

    // A default Node is already Null, so nothing has to be set.
    bool null() override { return put(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.type = Node::Type::Bool;
        n.b = v;
        return put(std::move(n));
    }
    // The parser reports integers with a minus sign here and the others through number_unsigned,
    // so even "-0" arrives as an Int with value 0.
    bool number_integer(number_integer_t v) override {
        Node n;
        n.type = Node::Type::Int;
        n.i = v;
        return put(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.type = Node::Type::Uint;
        n.u = v;
        return put(std::move(n));
    }
    // Only the double is kept. An integer too large for 64 bits also arrives here, so as_u64 later
    // refuses it as a floating point value.
    bool number_float(number_float_t v, const string_t&) override {
        Node n;
        n.type = Node::Type::Float;
        n.f = v;
        return put(std::move(n));
    }
    bool string(string_t& v) override {
        Node n;
        n.type = Node::Type::String;
        n.s = std::move(v);
        return put(std::move(n));
    }
    // JSON text has no binary values, but the base class requires the handler.
    bool binary(binary_t&) override {
        error = "binary values are not accepted";
        return false;
    }
    bool start_object(std::size_t) override {
        Node n;
        n.type = Node::Type::Object;
        return open(std::move(n));
    }
    // Adds the member with a Null placeholder; the value event that follows fills it through
    // place(). Repeated keys are simply appended, which is what lets the decoder see them.
    bool key(string_t& k) override {
        stack_.back()->members.push_back(Member{std::move(k), Node{}});
        return true;
    }
    // Only closes the container: open() already put it in its final place in the tree, so there is
    // nothing to move.
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Node n;
        n.type = Node::Type::Array;
        return open(std::move(n));
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

  private:
    // The open containers, outermost first, as pointers into the tree. They stay valid because
    // only the innermost container grows: a vector that holds an open child gets no new element
    // until that child is popped. Adding to an outer container while an inner one is open would
    // leave dangling pointers here.
    std::vector<Node*> stack_;
    bool have_root_ = false;

    // Places a value where the parser is: the root, the next array element or the last key's value.
    Node* place(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
            have_root_ = true;
            return &root;
        }
        Node* top = stack_.back();
        if (top->type == Node::Type::Array) {
            top->items.push_back(std::move(n));
            return &top->items.back();
        }
        // In an object, key() has just added the member this value belongs to, so members is not
        // empty.
        top->members.back().value = std::move(n);
        return &top->members.back().value;
    }
    bool put(Node n) {
        place(std::move(n));
        return true;
    }
    // Places the container first and then makes it the innermost one, so its children land inside
    // the stored copy and not in the argument. The check comes before the push: 64 nested
    // containers are accepted and the 65th is refused.
    bool open(Node n) {
        if (stack_.size() >= kMaxDepth) {
            error = kTooDeep;
            return false;
        }
        stack_.push_back(place(std::move(n)));
        return true;
    }
};

// The handler's own reason is preferred as the error text. Exceptions thrown while parsing are
// turned into an error as well, so callers deal with a Result alone. On success the tree is moved
// out; the builder's stack pointers are not used after that.
Result<Node> parse_tree(std::string_view text) {
    TreeBuilder b;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &b);
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
    if (!ok) return err(b.error.empty() ? std::string("invalid JSON") : b.error);
    return std::move(b.root);
}

// Copies a parsed value into the same tree form, so one decoder serves both routes. The depth
// check at the top of each call bounds the recursion; a value at depth 64 is still accepted.
Result<Node> tree_of(const nlohmann::json& v, std::size_t depth = 0) {
    if (depth > kMaxDepth) return err(kTooDeep);
    Node n;
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            break;
        case nlohmann::json::value_t::boolean:
            n.type = Node::Type::Bool;
            n.b = v.get<bool>();
            break;
        case nlohmann::json::value_t::number_integer:
            n.type = Node::Type::Int;
            n.i = v.get<std::int64_t>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            n.type = Node::Type::Uint;
            n.u = v.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_float:
            n.type = Node::Type::Float;
            n.f = v.get<double>();
            break;
        case nlohmann::json::value_t::string:
            n.type = Node::Type::String;
            n.s = v.get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            n.type = Node::Type::Array;
            for (const auto& e : v) {
                n.items.push_back(VELMO_TRY(tree_of(e, depth + 1)));
            }
            break;
        case nlohmann::json::value_t::object:
            n.type = Node::Type::Object;
            // Keys are already unique in a parsed object, so duplicate errors cannot arise on this
            // route.
            for (const auto& [k, e] : v.items()) {
                n.members.push_back(Member{k, VELMO_TRY(tree_of(e, depth + 1))});
            }
            break;
        default:
            return err("binary values are not accepted");
    }
    return n;
}

// ---- Field decoding -----------------------------------------------------------------------------------

std::string describe(const Node& n) {
    // The texts name the kind of value, with the value itself for scalars; arrays and objects are
    // named without their content, which keeps the message short.
    switch (n.type) {
        case Node::Type::Null:
            return "null";
        case Node::Type::Bool:
            return fmt::format("boolean `{}`", n.b);
        case Node::Type::Int:
            return fmt::format("integer `{}`", n.i);
        case Node::Type::Uint:
            return fmt::format("integer `{}`", n.u);
        case Node::Type::Float:
            return fmt::format("floating point `{}`", n.f);
        case Node::Type::String:
            // dump() adds the quotes and escapes, and the replace handler keeps invalid UTF-8 from
            // throwing while an error text is being made.
            return fmt::format("string {}", nlohmann::json(n.s).dump(
                                                -1, ' ', false, nlohmann::json::error_handler_t::replace));
        case Node::Type::Array:
            return "sequence";
        case Node::Type::Object:
            return "map";
    }
    return "value";
}

std::string invalid_type(const Node& n, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(n), expected);
}

// Accepts both integer kinds, since a parsed value may hold a non-negative number as signed. For
// example 7 passes either way, -1 gives an invalid value text, and 7.0 is refused as floating
// point because no conversion is tried.
Result<std::uint64_t> as_u64(const Node& n) {
    if (n.type == Node::Type::Uint) return n.u;
    if (n.type == Node::Type::Int) {
        if (n.i >= 0) return static_cast<std::uint64_t>(n.i);
        return err(fmt::format("invalid value: integer `{}`, expected u64", n.i));
    }
    return err(invalid_type(n, "u64"));
}

// Integers are accepted for float fields, so a rate sent as 1 works like 1.0. Integers beyond 2^53
// may be rounded by the cast.
Result<double> as_f64(const Node& n) {
    switch (n.type) {
        case Node::Type::Uint:
            return static_cast<double>(n.u);
        case Node::Type::Int:
            return static_cast<double>(n.i);
        case Node::Type::Float:
            return n.f;
        default:
            return err(invalid_type(n, "f64"));
    }
}

// Null decodes to an empty optional. A key left out gets the same result by another way: its
// decoder is not called and the field keeps its default.
Result<std::optional<double>> as_opt_f64(const Node& n) {
    if (n.type == Node::Type::Null) return std::optional<double>{};
    return std::optional<double>{VELMO_TRY(as_f64(n))};
}

Result<bool> as_bool(const Node& n) {
    if (n.type == Node::Type::Bool) return n.b;
    return err(invalid_type(n, "a boolean"));
}

Result<std::string> as_string(const Node& n) {
    if (n.type == Node::Type::String) return n.s;
    return err(invalid_type(n, "a string"));
}

// Decodes one named field into `out`, with the field name on errors from inside it.
template <class T, class F>
Status decode_into(const Node& n, T& out, F decode) {
    out = VELMO_TRY(decode(n));
    return {};
}

// Walks an object's members once: every listed key is decoded the first time it occurs and is an error
// the second time; other keys are ignored. Missing required keys are reported in declaration order.
struct FieldSpec {
    // Spelled as in the JSON; the order of specs in the list is also the order of elements in the
    // positional form.
    const char* name;
    bool required;
    // Writes through references captured from the decoding function's locals, so a spec must not
    // outlive that function.
    std::function<Status(const Node&)> decode;
};

// Errors follow the order of the input, and missing fields are looked for only after the walk. So
// {"seq":"x"} is reported as a wrong type for seq and not as a missing gen.
Status decode_object(const Node& obj, const std::vector<FieldSpec>& fields) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [k, v] : obj.members) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (k != fields[i].name) continue;
            // Only listed keys count as duplicates here; a repeated unknown key is ignored like a
            // single one.
            if (seen[i]) return err(fmt::format("duplicate field `{}`", k));
            seen[i] = true;
            if (auto st = fields[i].decode(v); !st) return st;
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return err(fmt::format("missing field `{}`", fields[i].name));
    return {};
}

// Positional form: elements in declaration order; the first `min` are required, at most fields.size().
Status decode_array(const Node& arr, std::size_t offset, const std::vector<FieldSpec>& fields,
                    std::size_t min, std::string_view expecting) {
    // Needs offset to be at most the element count, as the subtraction is unsigned. decode_params
    // passes 0, and decode_cmd passes 1 only after refusing an empty array.
    const std::size_t n = arr.items.size() - offset;
    if (n < min || n > fields.size()) return err(fmt::format("invalid length {}, expected {}", n, expecting));
    for (std::size_t i = 0; i < n; ++i)
        if (auto st = fields[i].decode(arr.items[offset + i]); !st) return st;
    return {};
}

constexpr const char* kParamsExpect = "struct NativeParams";
constexpr const char* kParamsLenExpect = "struct NativeParams with 8 elements";

// Reads the parameters as an object or as an array. In the object form the two region bounds may
// be left out; the array form needs 8 elements, with null for an absent bound. Values are checked
// for type only: a rate of -3 passes here and is dealt with by sanitize_params.
Result<NativeParams> decode_params(const Node& n) {
    NativeParams p;
    std::vector<FieldSpec> fields = {
        {"rate", true, [&](const Node& v) { return decode_into(v, p.rate, as_f64); }},
        {"pitch_semitones", true, [&](const Node& v) { return decode_into(v, p.pitch_semitones, as_f64); }},
        {"preserve_pitch", true, [&](const Node& v) { return decode_into(v, p.preserve_pitch, as_bool); }},
        {"volume", true, [&](const Node& v) { return decode_into(v, p.volume, as_f64); }},
        {"region_start_s", false,
         [&](const Node& v) { return decode_into(v, p.region_start_s, as_opt_f64); }},
        {"region_end_s", false, [&](const Node& v) { return decode_into(v, p.region_end_s, as_opt_f64); }},
        {"loop_region", true, [&](const Node& v) { return decode_into(v, p.loop_region, as_bool); }},
        {"loop_file", true, [&](const Node& v) { return decode_into(v, p.loop_file, as_bool); }},
    };
    Status st;
    if (n.type == Node::Type::Object)
        st = decode_object(n, fields);
    else if (n.type == Node::Type::Array)
        st = decode_array(n, 0, fields, fields.size(), kParamsLenExpect);
    else
        return err(invalid_type(n, kParamsExpect));
    if (!st) return err(st.error());
    return p;
}

// Ties a command kind to its name in the JSON and to the name used in length errors.
struct VariantInfo {
    NativeCmdKind kind;
    const char* tag;
    const char* struct_name;
};
// A new command needs an entry here, a case in decode_cmd's field switch and its name in the text
// of variant_of, which spells the list out by hand.
constexpr std::array<VariantInfo, 5> kVariants = {{
    {NativeCmdKind::Play, "play", "NativeCmd::Play"},
    {NativeCmdKind::PlayPause, "play_pause", "NativeCmd::PlayPause"},
    {NativeCmdKind::Seek, "seek", "NativeCmd::Seek"},
    {NativeCmdKind::Stop, "stop", "NativeCmd::Stop"},
    {NativeCmdKind::Sync, "sync", "NativeCmd::Sync"},
}};

// The pointer refers to kVariants, which has static storage, so it stays valid after the return.
// Matching is exact, including case.
Result<const VariantInfo*> variant_of(const Node& tag) {
    if (tag.type != Node::Type::String) return err(invalid_type(tag, "variant identifier"));
    for (const auto& v : kVariants)
        if (tag.s == v.tag) return &v;
    return err(fmt::format(
        "unknown variant `{}`, expected one of `play`, `play_pause`, `seek`, `stop`, `sync`", tag.s));
}

// Finds the command kind first, since it decides which fields are expected, and then decodes
// those. In an object the kind may stand at any position; in an array it is the first element. For
// example ["seek", 7, 3, 12.5, {...}] fills seq 7, gen 3, pos_s 12.5 and then params.
Result<NativeCmd> decode_cmd(const Node& n) {
    const Node* tag = nullptr;
    if (n.type == Node::Type::Object) {
        // The whole object is walked even after a match, so that a second "kind" is found.
        // decode_object would not report it, as "kind" is not among its fields and counts as an
        // unknown key there.
        for (const auto& [k, v] : n.members) {
            if (k != "kind") continue;
            if (tag) return err("duplicate field `kind`");
            tag = &v;
        }
        if (!tag) return err("missing field `kind`");
    } else if (n.type == Node::Type::Array) {
        if (n.items.empty()) return err("invalid length 0, expected internally tagged enum NativeCmd");
        tag = &n.items.front();
    } else {
        return err(invalid_type(n, "internally tagged enum NativeCmd"));
    }
    const VariantInfo& vi = *VELMO_TRY(variant_of(*tag));

    NativeCmd cmd;
    cmd.kind = vi.kind;
    // The specs capture cmd by reference, so decoding writes straight into the command returned at
    // the end; on an error that half-filled command is dropped.
    const FieldSpec seq{"seq", true, [&](const Node& v) { return decode_into(v, cmd.seq, as_u64); }};
    const FieldSpec gen{"gen", true, [&](const Node& v) { return decode_into(v, cmd.gen, as_u64); }};
    const FieldSpec pos{"pos_s", true, [&](const Node& v) { return decode_into(v, cmd.pos_s, as_f64); }};
    const FieldSpec params{"params", true,
                           [&](const Node& v) { return decode_into(v, cmd.params, decode_params); }};
    // Optional only in the sense that it may be left out: an explicit null is not a string and is
    // refused.
    const FieldSpec tag_field{"tag", false,
                              [&](const Node& v) { return decode_into(v, cmd.tag, as_string); }};

    std::vector<FieldSpec> fields;
    // The order inside each list is the positional format, so reordering or inserting a field
    // changes what an array command means.
    switch (vi.kind) {
        case NativeCmdKind::Play:
        case NativeCmdKind::Seek:
            fields = {seq, gen, pos, params};
            break;
        case NativeCmdKind::PlayPause:
        case NativeCmdKind::Sync:
            fields = {seq, gen, params};
            break;
        case NativeCmdKind::Stop:
            // The optional field has to stay last: decode_array treats the first `required`
            // elements as the mandatory ones.
            fields = {seq, gen, params, tag_field};
            break;
    }

    Status st;
    if (n.type == Node::Type::Object) {
        st = decode_object(n, fields);
    } else {
        // For stop this gives 3 of 4 fields, so ["stop", 1, 2, {...}] is accepted without a tag,
        // while two elements after the name give an invalid length error.
        std::size_t required = 0;
        for (const auto& f : fields) required += f.required ? 1 : 0;
        // Offset 1 skips the command name, and the lengths in the error text do not count it
        // either.
        st = decode_array(n, 1, fields, required,
                          fmt::format("struct variant {} with {} elements", vi.struct_name, fields.size()));
    }
    if (!st) return err(st.error());
    return cmd;
}

NativeLoadError make(NativeLoadErrorCode code, std::string message) { return {code, std::move(message)}; }

}  // namespace

// ---- Transport command --------------------------------------------------------------------------------

Result<NativeCmd> parse_native_cmd_text(std::string_view json_text) {
    // This route keeps repeated keys, so {"kind":"stop","seq":1,"seq":2} is rejected with a
    // duplicate field error for seq.
    const auto tree = VELMO_TRY(parse_tree(json_text));
    return decode_cmd(tree);
}

// For a value that is already parsed. Repeated keys were merged by that parse, so the command is
// judged by the one value that remained.
Result<NativeCmd> parse_native_cmd(const nlohmann::json& value) {
    const auto tree = VELMO_TRY(tree_of(value));
    return decode_cmd(tree);
}

Result<NativeParams> parse_native_params_text(std::string_view json_text) {
    const auto tree = VELMO_TRY(parse_tree(json_text));
    return decode_params(tree);
}

// Cannot fail: an unusable number is replaced by a neutral default and one out of range is moved
// to the nearest limit, so the returned rate, pitch and volume are finite and within range. The
// flags are passed through unchanged.
TransportParams sanitize_params(const NativeParams& p) {
    TransportParams t;
    const bool both = p.region_start_s.has_value() && p.region_end_s.has_value();
    // Needs both bounds and an end strictly after the start, so 2.0 to 2.0 is not a region; a NaN
    // bound makes the comparison false as well. The bounds below fall back to 0.0, so they mean
    // something only when region_valid is set.
    t.region_valid = both && *p.region_end_s > *p.region_start_s;
    t.region_start_s = p.region_start_s.value_or(0.0);
    t.region_end_s = p.region_end_s.value_or(0.0);
    // Zero, negative and non-finite rates become normal speed and not the minimum; only positive
    // rates are clamped.
    t.rate =
        std::isfinite(p.rate) && p.rate > 0.0 ? std::clamp(p.rate, kMinPlaybackRate, kMaxPlaybackRate) : 1.0;
    t.pitch_semitones = std::isfinite(p.pitch_semitones)
                            ? std::clamp(p.pitch_semitones, -kMaxPitchSemitones, kMaxPitchSemitones)
                            : 0.0;
    // A volume of 3.0 becomes 2.0 and -1.0 becomes 0.0, while a non-finite one becomes 1.0.
    t.volume = std::isfinite(p.volume) ? std::min(std::max(p.volume, 0.0), 2.0) : 1.0;
    t.preserve_pitch = p.preserve_pitch;
    t.loop_region = p.loop_region;
    t.loop_file = p.loop_file;
    return t;
}

// ---- Load errors and answer ---------------------------------------------------------------------------

const char* native_load_error_code_name(NativeLoadErrorCode c) {
    // These names are what the page receives in "code", so changing one changes the interface. The
    // switch has no default, which lets compilers warn about an enumerator without a name; the
    // return after it covers values outside the enum.
    switch (c) {
        case NativeLoadErrorCode::AudioClientUnattached:
            return "audio_client_unattached";
        case NativeLoadErrorCode::SourceFetchFailed:
            return "source_fetch_failed";
        case NativeLoadErrorCode::FileMissing:
            return "file_missing";
        case NativeLoadErrorCode::FileUnavailable:
            return "file_unavailable";
        case NativeLoadErrorCode::LoadFailed:
            return "load_failed";
        case NativeLoadErrorCode::Superseded:
            return "superseded";
        case NativeLoadErrorCode::StreamNotOpen:
            return "stream_not_open";
        case NativeLoadErrorCode::OutputDeviceBusy:
            return "output_device_busy";
        case NativeLoadErrorCode::OutputDeviceGone:
            return "output_device_gone";
        case NativeLoadErrorCode::OutputFormatRefused:
            return "output_format_refused";
        case NativeLoadErrorCode::OutputOpenFailed:
            return "output_open_failed";
        case NativeLoadErrorCode::AudioEngineUnresponsive:
            return "audio_engine_unresponsive";
        case NativeLoadErrorCode::AudioEngineGone:
            return "audio_engine_gone";
    }
    return "load_failed";
}

// The rejection object of the load; to_text gives the same two parts as a single line for commands
// that reject with text.
nlohmann::ordered_json NativeLoadError::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = native_load_error_code_name(code);
    j["message"] = message;
    return j;
}

std::string NativeLoadError::to_text() const {
    return fmt::format("{}: {}", native_load_error_code_name(code), message);
}

NativeLoadError audio_client_unattached_error(std::string_view command, std::uint64_t id) {
    return make(
        NativeLoadErrorCode::AudioClientUnattached,
        fmt::format("{}: this page never took an audio id block, so its ordering cannot be trusted (id {}). "
                    "Velmo's interface and its audio engine are out of step for this window.",
                    command, id));
}

NativeLoadError file_missing_error(std::string_view command, std::int64_t file_id) {
    return make(NativeLoadErrorCode::FileMissing,
                fmt::format("{}: file_missing for file {}", command, file_id));
}

NativeLoadError file_unavailable_error(std::string_view command, std::int64_t file_id) {
    return make(NativeLoadErrorCode::FileUnavailable,
                fmt::format("{}: file_unavailable for file {}", command, file_id));
}

NativeLoadError superseded_error(std::string_view command, std::uint64_t request_id, std::uint64_t newest,
                                 bool cancelled) {
    return make(NativeLoadErrorCode::Superseded,
                fmt::format("{}: request {} was cancelled or superseded (newest {}, cancelled {})", command,
                            request_id, newest, cancelled ? "true" : "false"));
}

NativeLoadError audio_engine_gone_error(std::string_view command, std::string_view detail) {
    return make(
        NativeLoadErrorCode::AudioEngineGone,
        fmt::format("{}: Velmo's audio engine has stopped and cannot be restarted from here. Restart Velmo "
                    "to play audio again. [action=restart_velmo] ({})",
                    command, detail));
}

NativeLoadError command_error(NativeLoadErrorCode code, std::string_view command, std::string_view detail) {
    return make(code, fmt::format("{}: {}", command, detail));
}

// The limit itself is still allowed; an error comes back only above it. Both load routes use this
// check, so the page gets the same text whichever route found the excess.
std::optional<NativeLoadError> source_channel_limit_error(std::string_view command, std::uint64_t channels) {
    if (channels <= formats::kMaxSourceChannels) return std::nullopt;
    return make(NativeLoadErrorCode::LoadFailed,
                fmt::format("{}: the source has {} channels; at most {} channels can be played", command,
                            channels, formats::kMaxSourceChannels));
}

std::string NativeLoadResult::to_json_text() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["gen"] = gen;
    // JSON has no NaN or infinity, so a non-finite duration is sent as an explicit null and the
    // member is still present.
    if (std::isfinite(duration_s))
        j["duration_s"] = duration_s;
    else
        j["duration_s"] = nullptr;
    j["source_rate"] = source_rate;
    j["source_channels"] = source_channels;
    j["device_rate"] = device_rate;
    j["streamed"] = streamed;
    j["source_layout"] = source_layout;
    // Invalid UTF-8 in a string is replaced instead of making dump() throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- Replacing stream_not_open ------------------------------------------------------------------------

const char* device_call_stage_name(DeviceCallStage s) {
    switch (s) {
        case DeviceCallStage::Entered:
            return "entered";
        case DeviceCallStage::Deriving:
            return "deriving";
        case DeviceCallStage::Building:
            return "building";
        case DeviceCallStage::Closing:
            return "closing";
        case DeviceCallStage::Querying:
            return "querying";
    }
    return "entered";
}

// Swaps the general stream_not_open for the cause recorded at the last failed open. The new text
// replaces the old one completely, so the command prefix of the incoming error is not kept. Any
// other code, or no recorded failure, passes through unchanged.
NativeLoadError map_open_failure(NativeLoadError error, const std::optional<OpenFailure>& last_open_failure) {
    if (error.code != NativeLoadErrorCode::StreamNotOpen || !last_open_failure) return error;
    const std::string& d = last_open_failure->detail;
    switch (last_open_failure->cls) {
        case OpenFailureClass::DeviceBusy:
            return make(NativeLoadErrorCode::OutputDeviceBusy,
                        fmt::format("the output device is in use by another application ({})", d));
        case OpenFailureClass::DeviceGone:
            return make(NativeLoadErrorCode::OutputDeviceGone,
                        fmt::format("no audio output device is available ({})", d));
        case OpenFailureClass::FormatRefused:
            return make(NativeLoadErrorCode::OutputFormatRefused,
                        fmt::format("the audio output device refused this output format ({})", d));
        case OpenFailureClass::Other:
            break;
    }
    // Reached for the Other class, which leaves the switch by break: the open did fail, but for
    // none of the named causes.
    return make(NativeLoadErrorCode::OutputOpenFailed,
                fmt::format("the audio output could not be opened ({})", d));
}

// Replaces stream_not_open only when the recorded device call is still the current one. The record
// alone is not enough, since the call it describes may have returned in the meantime. check is
// false when the caller did not run into a timeout.
NativeLoadError engine_unresponsive_error(std::string_view command, bool check, NativeLoadError error,
                                          const std::optional<EngineUnresponsiveState>& record,
                                          std::uint64_t device_call_word) {
    if (!check || error.code != NativeLoadErrorCode::StreamNotOpen || !record) return error;
    // The word holds the stage in its low 8 bits and the call number above them. For example 770
    // is 0x302: stage 2 of call 3.
    const std::uint64_t stage = device_call_word & 0xFF;
    // A value of at least 256 means a non-zero call number, and stages outside 1 to 5 do not count
    // as a running call. With a record for call 3, 770 matches, while 1026 (0x402, call 4) does
    // not: the engine has moved on and the original error stands.
    const bool still_hangs =
        device_call_word >= 256 && stage >= 1 && stage <= 5 && (device_call_word >> 8) == record->call;
    if (!still_hangs) return error;
    // Stage and time come from the record, so they describe what was observed then; the word is
    // used only to confirm that the call is the same.
    return make(
        NativeLoadErrorCode::AudioEngineUnresponsive,
        fmt::format("{}: Velmo's audio engine is not responding - a device call has not returned ({} ms "
                    "observed in stage {}, call {}). Playback resumes by itself if it recovers; if it does "
                    "not, restart Velmo. [action=restart_velmo]",
                    command, record->elapsed_ms, device_call_stage_name(record->stage), record->call));
}

}  // namespace velmo::native_audio
