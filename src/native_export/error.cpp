/*
 * Converts export failures between their forms: a decoder's error into an export error, a code
 * into text and back, and a whole error into JSON, a single string or a log record. Every textual
 * form takes its code from one shared table, indexed by the enum's numeric value. The order of the
 * enum and the order of the table therefore have to agree.
 */
#include "native_export/error.hpp"

#include "diagnostics/export_codes.hpp"
#include "diagnostics/failed.hpp"

namespace velmo::native_export {
using diagnostics::kExportCodeTexts;
// Compares sizes only: a code added without its text stops the build, but matching the order is
// left to whoever edits either list.
static_assert(kExportCodeTexts.size() == kNativeExportCodeCount);

// Maps by name rather than by casting, so the two enums may be numbered differently. The initial
// decode_failed also serves a value that matches no case.
NativeExportError export_error_of(formats::DecodeError error) {
    using formats::DecodeCode;
    NativeExportCode code = NativeExportCode::decode_failed;
    switch (error.code) {
        case DecodeCode::probe_unreadable:
            code = NativeExportCode::probe_unreadable;
            break;
        case DecodeCode::no_audio_track:
            code = NativeExportCode::no_audio_track;
            break;
        case DecodeCode::timeline_unproven:
            code = NativeExportCode::timeline_unproven;
            break;
        case DecodeCode::monitoring_unadmitted:
            code = NativeExportCode::monitoring_unadmitted;
            break;
        case DecodeCode::rate_unreadable:
            code = NativeExportCode::rate_unreadable;
            break;
        case DecodeCode::rate_disputed:
            code = NativeExportCode::rate_disputed;
            break;
        case DecodeCode::no_decoder:
            code = NativeExportCode::no_decoder;
            break;
        case DecodeCode::packet_read_failed:
            code = NativeExportCode::packet_read_failed;
            break;
        case DecodeCode::decode_failed:
            code = NativeExportCode::decode_failed;
            break;
        case DecodeCode::rate_changed_midstream:
            code = NativeExportCode::rate_changed_midstream;
            break;
        case DecodeCode::channels_changed_midstream:
            code = NativeExportCode::channels_changed_midstream;
            break;
        case DecodeCode::empty_decode:
            code = NativeExportCode::empty_decode;
            break;
    }
    return NativeExportError{code, std::move(error.message)};
}

std::string_view export_code_str(NativeExportCode code) {
    const auto i = static_cast<std::size_t>(code);
    // The conversion to an unsigned index makes a negative value very large, so this one
    // comparison covers both ends of the range.
    return i < kExportCodeTexts.size() ? kExportCodeTexts[i] : std::string_view("unsupported");
}

// Inverse of export_code_str for texts in the table: a match at index 3 gives the code whose value
// is 3. The comparison is exact, including case, and unknown text gives an empty result rather
// than a substitute code.
std::optional<NativeExportCode> export_code_from_str(std::string_view text) {
    for (std::size_t i = 0; i < kExportCodeTexts.size(); ++i)
        if (kExportCodeTexts[i] == text) return static_cast<NativeExportCode>(i);
    return std::nullopt;
}

nlohmann::ordered_json to_json(const NativeExportError& error) {
    // The ordered type keeps insertion order, so the code is written ahead of the message.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = std::string(export_code_str(error.code));
    j["message"] = error.message;
    return j;
}

std::string export_error_text(const NativeExportError& error) {
    std::string out(export_code_str(error.code));
    out += ": ";
    out += error.message;
    return out;
}

// Returns the error it was given so that a caller can log and return in one expression. Each call
// makes a record, so call it once per failure.
NativeExportError log_export_command_error(std::string_view command, NativeExportError error) {
    diagnostics::log_export_command_error(command, export_code_str(error.code), error.message);
    return error;
}

}  // namespace velmo::native_export
