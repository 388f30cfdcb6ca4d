#include "native_export/transfer.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/failed.hpp"
#include "native_export/paths.hpp"
#include "util/console.hpp"

namespace velmo::native_export {
namespace {

using platform::x11::WindowId;
using platform::x11::WindowInfo;

// Values that the drag's console line reports for each end, in the system's usual notation.
constexpr std::uint32_t kDragDropped = 0x00040100;
constexpr std::uint32_t kDragCancelled = 0x00040101;
constexpr std::uint32_t kDragFailed = 0x80004005;

std::string lower_ascii(std::string s) {
    // The keys of the known programs are ASCII, so ASCII letters are all that need folding.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
}

struct Candidate {
    WindowId window = 0;
    std::uint64_t index = 0;
    std::uint64_t area = 0;
    int pid = 0;
    bool owned = false;
    bool tool_window = false;
    bool titled = false;
};

}  // namespace

TransferPlatform system_transfer_platform() {
    TransferPlatform p;
    p.clipboard = &platform::clipboard::system_clipboard();
    p.drag = &platform::drag::system_drag_source();
    p.windows = [] { return platform::x11::open_window_system(); };
    return p;
}

Status copy_files_to_clipboard(const TransferPlatform& platform, const std::vector<std::string>& paths) {
    constexpr std::string_view kCommand = "copy_files_to_clipboard";
    if (paths.empty()) return err(diagnostics::log_command_error(kCommand, "No files provided"));
    auto set = platform.clipboard->set_files(paths);
    if (!set) return err(diagnostics::log_command_error(kCommand, "clipboard copy failed: " + set.error()));
    return {};
}

Status drag_files(const TransferPlatform& platform, const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (!has_readable_metadata(p)) return err("File not found: " + p);
    auto outcome = platform.drag->drag_files(paths);
    std::uint32_t code = kDragFailed;
    std::uint32_t effect = 0;
    if (outcome) {
        code = outcome->end == platform::drag::DragEnd::dropped ? kDragDropped : kDragCancelled;
        effect = outcome->copied ? 1 : 0;
    }
    util::console_line(
        fmt::format("[drag] DoDragDrop hr=0x{:08X} effect=0x{:08X} files={}", code, effect, paths.size()));
    // Only the user's own ends of a drag are success: anything else lets the page fall back.
    if (!outcome) return err("drag-out failed: " + outcome.error());
    return {};
}

const std::vector<DawRow>& daw_table() {
    static const std::vector<DawRow> rows = {
        {"reaper", "Reaper"},
        {"protools", "Pro Tools"},
        {"pro tools", "Pro Tools"},
        {"cubase", "Cubase"},
        {"nuendo", "Nuendo"},
        {"wavelab", "WaveLab"},
        {"ableton", "Ableton Live"},
        {"studio one", "Studio One"},
        {"studioone", "Studio One"},
        {"premiere", "Premiere Pro"},
        {"audition", "Audition"},
        {"resolve", "DaVinci Resolve"},
        {"mixbus", "Mixbus"},
        {"bitwig", "Bitwig Studio"},
        {"fl64", "FL Studio"},
        {"samplitude", "Samplitude"},
        {"soundforge", "Sound Forge"},
        {"sound forge", "Sound Forge"},
        {"digital performer", "Digital Performer"},
        {"reason", "Reason"},
        {"pyramix", "Pyramix"},
    };
    return rows;
}

std::optional<std::string> daw_for_executable(const std::string& path) {
    // The last component, after a slash or a backslash (a Windows path, as a program under Wine has).
    const std::size_t cut = path.find_last_of("/\\");
    const std::string name = lower_ascii(cut == std::string::npos ? path : path.substr(cut + 1));
    for (const auto& row : daw_table())
        if (name.find(row.key) != std::string::npos) return std::string(row.display_name);
    return std::nullopt;
}

Result<std::string> insert_to_daw(const TransferPlatform& platform) {
    auto ws = platform.windows();
    std::map<int, std::optional<std::string>> verdicts;  // one process query per process
    std::vector<Candidate> candidates;

    for (WindowId w : ws->top_levels()) {
        WindowInfo info = ws->info(w);
        if (!info.visible || info.pid == 0) continue;
        auto [it, fresh] = verdicts.try_emplace(info.pid);
        if (fresh) {
            // The executable first; a program run through a loader is known by its own name or its
            // first argument instead.
            if (auto image = ws->process_image_path(info.pid)) it->second = daw_for_executable(*image);
            if (!it->second)
                for (const auto& name : ws->process_names(info.pid))
                    if ((it->second = daw_for_executable(name))) break;
        }
        if (!it->second) continue;
        // A dialog of the DAW stands for its visible main window of the same process.
        if (auto owner = ws->root_owner(w); owner && *owner != w) {
            const WindowInfo o = ws->info(*owner);
            if (o.visible && o.pid == info.pid) {
                w = *owner;
                info = o;
            }
        }
        if (std::any_of(candidates.begin(), candidates.end(),
                        [&](const Candidate& c) { return c.window == w; }))
            continue;
        Candidate c;
        c.window = w;
        c.index = candidates.size();
        c.pid = info.pid;
        const auto owner = ws->root_owner(w);
        c.owned = owner && *owner != w;
        c.tool_window = info.tool_window;
        c.titled = info.titled;
        c.area = info.width * info.height;
        candidates.push_back(c);
    }
    if (candidates.empty()) return err("NO_DAW");

    const int daw_pid = candidates.front().pid;
    const Candidate* best = nullptr;
    auto better = [](const Candidate& a, const Candidate& b) {
        if (a.owned != b.owned) return !a.owned;
        if (a.tool_window != b.tool_window) return !a.tool_window;
        if (a.titled != b.titled) return a.titled;
        if (a.area != b.area) return a.area > b.area;
        return a.index < b.index;
    };
    for (const auto& c : candidates)
        if (c.pid == daw_pid && (!best || better(c, *best))) best = &c;
    const std::string name = verdicts[daw_pid].value_or("DAW");

    ws->activate(best->window);
    std::this_thread::sleep_for(platform.activation_pause);
    // Keys go to whatever has the focus: send them only when that is the DAW.
    const int front = ws->foreground_pid();
    if (front != daw_pid)
        return err(fmt::format("could not bring {} to the front; the paste was not sent", name));
    if (!ws->send_ctrl_v()) return err(fmt::format("could not send the paste keys to {}", name));
    return name;
}

}  // namespace velmo::native_export
