/*
 * Checks that the export error codes and their texts convert into each other without loss, and
 * that a decode refusal keeps its meaning when it is turned into an export error. The first test
 * pins the numeric order, both text directions, the JSON form and the one-line text. The second
 * walks the decoder's codes through the conversion and compares text with text, so the two enums
 * need equal spellings but not equal numbers.
 */
#include "native_export/error.hpp"

#include <gtest/gtest.h>

namespace velmo::native_export {
namespace {

using Code = NativeExportCode;

// The position in the table is the enumerator's value: index 14, for instance, has to be
// write_names_exhausted. Inserting or moving an enumerator therefore means making the same change
// here.
TEST(ExportErrorRecord, CodesSerialiseInTheirFixedOrder) {
    const char* texts[] = {"unsupported",
                           "sidecar_port_unknown",
                           "http_client_failed",
                           "stream_fetch_failed",
                           "file_unavailable",
                           "stream_status_error",
                           "stream_body_failed",
                           "stream_fetch_timeout",
                           "declared_rate_unavailable",
                           "render_task_failed",
                           "write_invalid_name",
                           "write_missing_key",
                           "write_dir_create_failed",
                           "write_claim_create_failed",
                           "write_names_exhausted",
                           "write_fresh_write_failed",
                           "write_rewrite_failed",
                           "probe_unreadable",
                           "no_audio_track",
                           "timeline_unproven",
                           "monitoring_unadmitted",
                           "rate_unreadable",
                           "rate_disputed",
                           "no_decoder",
                           "packet_read_failed",
                           "decode_failed",
                           "rate_changed_midstream",
                           "channels_changed_midstream",
                           "empty_decode",
                           "rendered_rate_mismatch",
                           "riff_oversize",
                           "header_overflow"};
    // A code added without a text stops the build here, before the loop could index past the
    // table.
    static_assert(std::size(texts) == kNativeExportCodeCount);
    for (std::size_t i = 0; i < kNativeExportCodeCount; ++i) {
        EXPECT_EQ(export_code_str(static_cast<Code>(i)), texts[i]);
        EXPECT_EQ(export_code_from_str(texts[i]), static_cast<Code>(i));
    }
    // The dump is compared as a whole string, so the key names and their order, code before
    // message, are part of what is pinned.
    const auto j =
        to_json(NativeExportError{Code::write_names_exhausted, "no free region filename after 512 variants"});
    EXPECT_EQ(j.dump(),
              R"({"code":"write_names_exhausted","message":"no free region filename after 512 variants"})");
    EXPECT_EQ(export_error_text(NativeExportError{Code::rate_disputed, "x"}), "rate_disputed: x");
}

TEST(ExportErrorRecord, EveryDecodeRefusalKeepsItsCodeTextAndMessage) {
    // Casting each integer between the two ends relies on the decode codes being contiguous from
    // probe_unreadable to kLastDecodeCode.
    for (auto c = static_cast<int>(formats::DecodeCode::probe_unreadable);
         c <= static_cast<int>(formats::kLastDecodeCode); ++c) {
        const auto code = static_cast<formats::DecodeCode>(c);
        const NativeExportError e = export_error_of(formats::DecodeError{code, "why"});
        EXPECT_EQ(export_code_str(e.code), formats::decode_code_str(code)) << c;
        EXPECT_EQ(e.message, "why");
    }
}

}  // namespace
}  // namespace velmo::native_export
