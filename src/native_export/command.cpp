/*
 * Fetches a file's bytes from the local sidecar, renders one region of them to a WAV image and
 * stores that image, turning a failure at any stage into a NativeExportError. The stages run
 * strictly in order and each starts only once the one before has succeeded, so nothing is stored
 * until an image exists. The public command wraps the whole sequence, which gives its many early
 * returns a single place to be logged. The path filter at the end shares no state with the export.
 */
#include "native_export/command.hpp"

#include <exception>

#include <fmt/format.h>

#include "formats/declared_rate.hpp"
#include "native_export/paths.hpp"
#include "native_export/regions.hpp"
#include "sidecar/client.hpp"
#include "util/wire_texts.hpp"

namespace velmo::native_export {
namespace {

constexpr std::string_view kCommand = "render_region_wav_native";

// The switch has no default, so a compiler can warn when a new kind lacks a case. A value outside
// the enumerators falls through to the general fetch failure.
NativeExportCode export_code_of(sidecar::RegionFetchError::Kind kind) {
    using Kind = sidecar::RegionFetchError::Kind;
    switch (kind) {
        case Kind::ClientFailed:
            return NativeExportCode::http_client_failed;
        case Kind::FetchFailed:
            return NativeExportCode::stream_fetch_failed;
        case Kind::FileUnavailable:
            return NativeExportCode::file_unavailable;
        case Kind::StatusError:
            return NativeExportCode::stream_status_error;
        case Kind::BodyFailed:
            return NativeExportCode::stream_body_failed;
    }
    return NativeExportCode::stream_fetch_failed;
}

Result<std::string, NativeExportError> export_once(const sidecar::SidecarState& state,
                                                   const RegionExportArgs& args,
                                                   const ExportTimings& timings) {
    // The port once, without waiting: no request before the sidecar has announced one.
    const std::uint16_t port = state.port();
    if (port == 0)
        return Err<NativeExportError>{
            NativeExportError{NativeExportCode::sidecar_port_unknown, "sidecar port not known yet"}};
    const std::string url = fmt::format("http://127.0.0.1:{}/file/{}/stream", port, args.file_id);

    // Taken before the fetch so that the span covers all of it, on a clock that wall-time changes
    // don't move. With the default 300 s limit, a body failure after 12 s keeps its own code,
    // while one after 301 s is reported as a timeout. A fetch that succeeds is kept however long
    // it took.
    const auto started = std::chrono::steady_clock::now();
    auto fetched = sidecar::fetch_region_source(url, args.file_id, timings.fetch_deadline);
    if (!fetched) {
        // Whatever ended the fetch once the deadline had passed, the deadline is why it ended.
        if (std::chrono::steady_clock::now() - started >= timings.fetch_deadline)
            return Err<NativeExportError>{
                NativeExportError{NativeExportCode::stream_fetch_timeout, "stream fetch timed out"}};
        sidecar::RegionFetchError failed = std::move(fetched).error();
        return Err<NativeExportError>{
            NativeExportError{export_code_of(failed.kind), std::move(failed.message)}};
    }
    sidecar::RegionSource source = std::move(fetched).value();

    // Checked before rendering, since the renderer takes the rate as given. The message quotes the
    // header, which tells an absent one from one that would not parse.
    const auto rate = declared_rate_from_header(source.declared_rate_text);
    if (!rate)
        return Err<NativeExportError>{NativeExportError{
            NativeExportCode::declared_rate_unavailable,
            fmt::format("source sample rate unavailable for file {} (header: {}); refusing to export at a "
                        "guessed rate",
                        args.file_id, header_debug_text(source.declared_rate_text))}};

    // Declared outside the try block so that it outlives it. The placeholder error is never
    // returned: either the render's result replaces it or a catch block returns first.
    Result<std::vector<std::uint8_t>, NativeExportError> image =
        Err<NativeExportError>{NativeExportError{NativeExportCode::render_task_failed, "render task failed"}};
    try {
        // Moving the body into this scope frees the fetched bytes when the try block ends, before
        // the file is written.
        std::vector<std::uint8_t> body = std::move(source.body);
        image = render_region_wav(body, *rate, args.region);
    } catch (const std::exception& e) {
        return Err<NativeExportError>{NativeExportError{NativeExportCode::render_task_failed,
                                                        std::string("render task failed: ") + e.what()}};
    } catch (...) {
        // Reached by thrown values that don't derive from std::exception and so carry no text to
        // add.
        return Err<NativeExportError>{NativeExportError{NativeExportCode::render_task_failed,
                                                        "render task failed: the render ended abnormally"}};
    }
    if (!image) return Err<NativeExportError>{std::move(image).error()};
    return write_region_file(state.data_folder(), args.name, args.key, image.value());
}

}  // namespace

std::optional<std::uint32_t> declared_rate_from_header(const std::optional<std::string>& text) {
    return formats::parse_declared_rate(text);
}

// An absent header and an empty one stay distinct. A tab between a and b comes out as a backslash
// and a t between them; other control characters pass through unchanged.
std::string header_debug_text(const std::optional<std::string>& text) {
    if (!text) return std::string(wire::kNone);
    std::string out = "\"";
    for (char c : *text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out.push_back(c);
        }
    }
    out += '"';
    return wire::some_text(out);
}

Result<std::string, NativeExportError> render_region_wav_native(const sidecar::SidecarState& state,
                                                                const RegionExportArgs& args,
                                                                const ExportTimings& timings) {
    auto result = export_once(state, args, timings);
    // The logger hands the error back after recording it, so the caller gets the same code and
    // message.
    if (!result) return Err<NativeExportError>{log_export_command_error(kCommand, std::move(result).error())};
    return result;
}

// Compacts in place: with A missing, B existing and C missing, A stays in slot 0, C moves to slot
// 1 and the size becomes 2. Since kept never exceeds i, no path is overwritten before it has been
// tested.
std::vector<std::string> retain_missing_paths(std::vector<std::string> paths) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (!is_existing_file(paths[i])) {
            // The index test avoids moving a string onto itself, which could lose its contents.
            if (kept != i) paths[kept] = std::move(paths[i]);
            ++kept;
        }
    paths.resize(kept);
    return paths;
}

}  // namespace velmo::native_export
