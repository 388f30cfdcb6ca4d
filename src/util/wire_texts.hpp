// Texts that look out of place on Linux but are fixed by what reads them.
//
// The log file names, the "proc" values of log records, the panic payload classes, the Some(...) /
// None and Ok(...) / Err(...) forms in console lines and records, and the exit status names come
// from the runtimes and the system the back end and the sidecar were first written for. The page,
// the support bundle's readers, the sidecar and the log files earlier versions left behind all
// match on them, so they stay exactly as they are. Code that writes or reads one takes it from here;
// tests spell them out, so a change shows up as a failing test rather than a silent format change.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::wire {

// Log files of the diagnostics folder, one per process kind.
inline constexpr std::string_view kBackendLogFile = "velmo-rust.log";
inline constexpr std::string_view kSidecarLogFile = "velmo-python.log";
inline constexpr std::string_view kPageLogFile = "velmo-web.log";

// The "proc" field of a log record: who wrote it.
inline constexpr std::string_view kProcBackend = "rust";
inline constexpr std::string_view kProcSidecar = "python";
inline constexpr std::string_view kProcPage = "web";

// The payload class of a panic record: our own panic, an exception's text, anything else; and the
// message of the last kind, which carries no text.
inline constexpr std::string_view kPanicPayloadPanic = "str";
inline constexpr std::string_view kPanicPayloadException = "String";
inline constexpr std::string_view kPanicPayloadOther = "other";
inline constexpr std::string_view kPanicMessageOther = "Box<dyn Any>";

// An optional value in a console line or record: "Some(<value>)" or "None".
inline constexpr std::string_view kNone = "None";
inline std::string some_text(std::string_view value) {
    std::string out = "Some(";
    out += value;
    out += ')';
    return out;
}

// How a child's wait ended, in console lines: "Ok(ExitStatus(<status>))" or "Err(<error>)".
inline std::string ok_exit_status_text(std::string_view status) {
    std::string out = "Ok(ExitStatus(";
    out += status;
    out += "))";
    return out;
}
inline std::string err_text(std::string_view error) {
    std::string out = "Err(";
    out += error;
    out += ')';
    return out;
}

// The sidecar's marker of an ingest under way, in the data folder; removed on a clean exit.
inline constexpr const char* kIngestMarkerName = ".ingest_in_progress";

// Names of the exit codes that crash reports and support bundles know by name.
struct ExitStatusName {
    std::uint32_t code;
    std::string_view name;
};
inline constexpr std::array<ExitStatusName, 13> kExitStatusNames{{
    {0x80000003u, "STATUS_BREAKPOINT"},
    {0xC0000005u, "STATUS_ACCESS_VIOLATION"},
    {0xC000001Du, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000022u, "STATUS_ACCESS_DENIED"},
    {0xC000007Bu, "STATUS_INVALID_IMAGE_FORMAT"},
    {0xC00000FDu, "STATUS_STACK_OVERFLOW"},
    {0xC0000135u, "STATUS_DLL_NOT_FOUND"},
    {0xC0000139u, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC000013Au, "STATUS_CONTROL_C_EXIT"},
    {0xC0000142u, "STATUS_DLL_INIT_FAILED"},
    {0xC0000374u, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409u, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC000041Du, "STATUS_FATAL_USER_CALLBACK_EXCEPTION"},
}};

}  // namespace velmo::wire
