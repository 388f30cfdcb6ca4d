// Handing files to other programs: the clipboard copy, the drag-out and the paste into a running DAW.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard/clipboard.hpp"
#include "platform/drag/drag.hpp"
#include "platform/x11/x11.hpp"
#include "util/result.hpp"

namespace velmo::native_export {

// The layers the transfer commands use; the application runs with the system ones, tests with fakes.
struct TransferPlatform {
    platform::clipboard::Clipboard* clipboard = nullptr;
    platform::drag::DragSource* drag = nullptr;
    // A window system for one call of insert_to_daw.
    std::function<std::shared_ptr<platform::x11::WindowSystem>()> windows;
    std::chrono::milliseconds activation_pause{150};
};

TransferPlatform system_transfer_platform();

// copy_files_to_clipboard: "No files provided" for an empty list; every failure is recorded as a
// failed command before it is returned.
Status copy_files_to_clipboard(const TransferPlatform& platform, const std::vector<std::string>& paths);

// drag_files: every path must exist ("File not found: <path>", the first one in order); a drop or a
// cancellation is success, any other end of the drag a failure. Writes one "[drag]" line on standard
// error per drag. Failures are not recorded.
Status drag_files(const TransferPlatform& platform, const std::vector<std::string>& paths);

// The known DAW programs: a key looked for in the lower-cased last component of a program's path
// (after a slash or a backslash), and the name shown.
struct DawRow {
    std::string_view key;
    std::string_view display_name;
};
const std::vector<DawRow>& daw_table();
// The display name for a program's path (its executable, its own name or its first argument), or none
// when it is no known DAW.
std::optional<std::string> daw_for_executable(const std::string& path);

// insert_to_daw: finds the window of a running DAW, brings it to the front and sends Ctrl+V; answers
// the DAW's display name, or "NO_DAW". Ctrl+V goes out only once the DAW's window has the focus.
// The caller records the failure.
Result<std::string> insert_to_daw(const TransferPlatform& platform);

}  // namespace velmo::native_export
