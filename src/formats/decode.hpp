// Admission and decode of a whole file as the sidecar served it.
//
// Only files whose decoded timeline is sample-exact and whose rate can be checked against the rate the
// sidecar declared are admitted: RIFF/WAVE with 16/24/32-bit integer or 32/64-bit float little-endian
// samples, and native FLAC. The container is recognised from the content alone (RIFF/WAVE, AIFF and
// AIFF-C, FLAC, MPEG audio layers I-III; a leading ID3v2 tag is skipped); everything recognised but not
// admitted is refused for its format, everything else as unreadable. Pure: no state, no I/O, no records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velmo::formats {

// Which caller asks: only the code and text of a format refusal differ.
enum class DecodeAdmission { Export, Monitoring };

struct DecodedAudio {
    std::vector<std::vector<float>> channels;  // at least one, all of one length >= 1
    std::uint32_t sample_rate = 0;             // equal to the declared rate
};

// Why the bytes were refused. Each code has the text and meaning of the region export's code of the
// same name (the export hands the refusal on as its own error; the load quotes "<code>: <message>").
enum class DecodeCode : std::uint8_t {
    probe_unreadable,
    no_audio_track,
    timeline_unproven,
    monitoring_unadmitted,
    rate_unreadable,
    rate_disputed,
    no_decoder,
    packet_read_failed,
    decode_failed,
    rate_changed_midstream,
    channels_changed_midstream,
    empty_decode,
};
inline constexpr DecodeCode kLastDecodeCode = DecodeCode::empty_decode;

struct DecodeError {
    DecodeCode code = DecodeCode::probe_unreadable;
    std::string message;

    bool operator==(const DecodeError&) const = default;
};

// The code's snake_case text, e.g. "rate_disputed".
std::string_view decode_code_str(DecodeCode code);

Result<DecodedAudio, DecodeError> decode_served_bytes(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t declared_rate, DecodeAdmission admission);

}  // namespace velmo::formats
