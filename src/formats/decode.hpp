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
#include <vector>

#include "native_export/error.hpp"
#include "util/result.hpp"

namespace velmo::native_export {

// Which caller asks: only the code and text of a format refusal differ.
enum class DecodeAdmission { Export, Monitoring };

struct DecodedAudio {
    std::vector<std::vector<float>> channels;  // at least one, all of one length >= 1
    std::uint32_t sample_rate = 0;             // equal to the declared rate
};

Result<DecodedAudio, NativeExportError> decode_served_bytes(std::span<const std::uint8_t> bytes,
                                                            std::uint32_t declared_rate,
                                                            DecodeAdmission admission);

}  // namespace velmo::native_export
