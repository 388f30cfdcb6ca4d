// Top-level windows of the desktop and synthetic keys, for pasting into another program's window.
// On X11: the window manager's client list (EWMH), falling back to the root's children without one;
// the owning process from _NET_WM_PID; owners from WM_TRANSIENT_FOR; activation through
// _NET_ACTIVE_WINDOW and the input focus; keys through XTest. Without an X display there are no
// windows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmo::platform::x11 {

using WindowId = std::uint64_t;

struct WindowInfo {
    WindowId id = 0;
    bool visible = false;
    int pid = 0;  // 0 when the window does not say
    bool tool_window = false;
    bool titled = false;
    bool minimised = false;
    std::uint64_t width = 0, height = 0;  // the restored size for a minimised window
};

class WindowSystem {
  public:
    virtual ~WindowSystem() = default;
    // Top-level windows, top-most first.
    virtual std::vector<WindowId> top_levels() = 0;
    virtual WindowInfo info(WindowId window) = 0;
    // The end of the window's owner chain (WM_TRANSIENT_FOR), or none for a window without an owner.
    virtual std::optional<WindowId> root_owner(WindowId window) = 0;
    // Restores a minimised window and asks for it to become the active window with the focus.
    virtual void activate(WindowId window) = 0;
    // The process that owns the active window (the one keys go to), 0 when none is known.
    virtual int foreground_pid() = 0;
    // Ctrl down, V down, V up, Ctrl up; false when the keys could not be sent.
    virtual bool send_ctrl_v() = 0;
    // The executable of process `pid`.
    virtual std::optional<std::string> process_image_path(int pid) = 0;
    // The other names process `pid` goes by: its own name and its first argument, those it has.
    virtual std::vector<std::string> process_names(int pid) = 0;
};

// The X display named by DISPLAY; a window system without windows when it cannot be opened.
std::unique_ptr<WindowSystem> open_window_system();

// Scripted windows for tests.
class FakeWindowSystem : public WindowSystem {
  public:
    struct Window {
        WindowInfo info;
        std::optional<WindowId> root_owner;
    };
    std::vector<Window> windows;                      // top-most first
    std::vector<std::pair<int, std::string>> images;  // pid -> executable path
    std::vector<std::pair<int, std::string>> names;   // pid -> another name it goes by
    bool activation_works = true;
    int foreground = 0;
    std::vector<WindowId> activated;
    int keys_sent = 0;
    int image_queries = 0;

    std::vector<WindowId> top_levels() override {
        std::vector<WindowId> out;
        for (const auto& w : windows) out.push_back(w.info.id);
        return out;
    }
    WindowInfo info(WindowId id) override {
        for (const auto& w : windows)
            if (w.info.id == id) return w.info;
        return {};
    }
    std::optional<WindowId> root_owner(WindowId id) override {
        for (const auto& w : windows)
            if (w.info.id == id) return w.root_owner;
        return std::nullopt;
    }
    void activate(WindowId id) override {
        activated.push_back(id);
        if (activation_works) foreground = info(id).pid;
    }
    int foreground_pid() override { return foreground; }
    bool send_ctrl_v() override {
        ++keys_sent;
        return true;
    }
    std::optional<std::string> process_image_path(int pid) override {
        ++image_queries;
        for (const auto& [p, path] : images)
            if (p == pid) return path;
        return std::nullopt;
    }
    std::vector<std::string> process_names(int pid) override {
        std::vector<std::string> out;
        for (const auto& [p, name] : names)
            if (p == pid) out.push_back(name);
        return out;
    }
};

}  // namespace velmo::platform::x11
