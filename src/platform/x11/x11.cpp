/*
 * Answers questions about windows through properties on the X server, and brings a window to the
 * front or types Ctrl+V through requests to it. One object owns the display connection and swaps
 * in an error handler that ignores errors, since a window can vanish between two calls; such calls
 * then yield empty or default results. When no display opens, a second implementation with fixed
 * empty answers takes its place, so callers get a usable object either way.
 */
#include "platform/x11/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/process/probe.hpp"

namespace velmo::platform::x11 {
namespace {

// Reads a property of 32-bit items (X hands them out as longs).
std::vector<unsigned long> long_property(Display* d, Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // The length limit counts 32-bit units. A missing property or one of another type yields no
    // items, so callers see an empty list in both cases.
    if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        // Format 32 items arrive as unsigned long, which takes 8 bytes each on 64-bit Linux;
        // reading them as 32-bit integers would split every value.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

bool has_text_property(Display* d, Window w, Atom property) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Fetches at most 4 bytes, as only presence matters. A property that exists but is empty has
    // both counts at 0 and gives false.
    const bool ok = XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &actual, &format, &count,
                                       &after, &data) == Success &&
                    actual != None && (count > 0 || after > 0);
    if (data) XFree(data);
    return ok;
}

// X errors (a window that vanished between two calls) are expected here and not fatal.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

class XWindowSystem : public WindowSystem {
  public:
    // The error handler is the process's: held only while this object is in use (one command), then
    // handed back to whoever had it (GDK in the window host).
    explicit XWindowSystem(Display* d) : d_(d) {
        // Xlib's default handler ends the process on an error, so this is set before the requests
        // below.
        previous_handler_ = XSetErrorHandler(ignore_errors);
        root_ = DefaultRootWindow(d_);
        // False asks the server to create a missing atom, so a desktop that never used the name
        // still gives a valid atom whose property is simply absent.
        client_list_ = XInternAtom(d_, "_NET_CLIENT_LIST_STACKING", False);
        client_list_plain_ = XInternAtom(d_, "_NET_CLIENT_LIST", False);
        pid_ = XInternAtom(d_, "_NET_WM_PID", False);
        active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
        type_ = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
        utility_ = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_UTILITY", False);
        toolbar_ = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_TOOLBAR", False);
        net_name_ = XInternAtom(d_, "_NET_WM_NAME", False);
        wm_state_ = XInternAtom(d_, "WM_STATE", False);
    }
    ~XWindowSystem() override {
        // Waits for outstanding requests, so their errors still meet ignore_errors. The previous
        // handler returns only after the display is closed, because closing can bring in errors as
        // well.
        XSync(d_, False);
        XCloseDisplay(d_);
        XSetErrorHandler(previous_handler_);
    }

    std::vector<WindowId> top_levels() override {
        std::vector<WindowId> out;
        // The window manager's stacking list is bottom-most first; without a window manager, the
        // root's children in stacking order.
        auto list = long_property(d_, root_, client_list_, XA_WINDOW);
        if (list.empty()) list = long_property(d_, root_, client_list_plain_, XA_WINDOW);
        if (!list.empty()) {
            // Reversed to put the top-most first: a stacking list of 1, 2, 3 is returned as 3, 2,
            // 1.
            for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(*it);
            return out;
        }
        Window r = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d_, root_, &r, &parent, &children, &n) && children) {
            // Counts down without letting the unsigned index pass below zero: n = 3 visits 2, 1,
            // 0, and n = 0 visits nothing.
            for (unsigned int i = n; i-- > 0;) out.push_back(children[i]);
            XFree(children);
        }
        return out;
    }

    WindowInfo info(WindowId id) override {
        WindowInfo w;
        w.id = id;
        const Window win = static_cast<Window>(id);
        XWindowAttributes a{};
        // A window that is gone keeps its id and the defaults, so it reads as not visible with pid
        // 0.
        if (!XGetWindowAttributes(d_, win, &a)) return w;
        // By convention the type of the WM_STATE property is the WM_STATE atom itself, hence the
        // same atom twice.
        const auto state = long_property(d_, win, wm_state_, wm_state_);
        w.minimised = !state.empty() && state[0] == IconicState;
        // A minimised window is normally unmapped, so map_state alone would report it as hidden.
        w.visible = a.map_state == IsViewable || w.minimised;
        w.width = static_cast<std::uint64_t>(std::max(a.width, 0));
        w.height = static_cast<std::uint64_t>(std::max(a.height, 0));
        const auto pid = long_property(d_, win, pid_, XA_CARDINAL);
        w.pid = pid.empty() ? 0 : static_cast<int>(pid[0]);
        for (auto t : long_property(d_, win, type_, XA_ATOM))
            if (t == utility_ || t == toolbar_) w.tool_window = true;
        w.titled = has_text_property(d_, win, net_name_) || has_text_property(d_, win, XA_WM_NAME);
        return w;
    }

    std::optional<WindowId> root_owner(WindowId id) override {
        Window w = static_cast<Window>(id);
        std::optional<WindowId> owner;
        // Follows the hints upwards: if A is transient for B and B for C, the result is C. The
        // limit of 32 steps ends a cycle of hints, and a hint naming the root counts as no owner.
        for (int depth = 0; depth < 32; ++depth) {
            Window next = None;
            if (!XGetTransientForHint(d_, w, &next) || next == None || next == root_ || next == w) break;
            owner = next;
            w = next;
        }
        return owner;
    }

    void activate(WindowId id) override {
        const Window w = static_cast<Window>(id);
        XMapRaised(d_, w);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = active_;
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;  // from a pager-like tool: honoured by window managers
        e.xclient.data.l[1] = CurrentTime;
        // The message goes to the root with these masks because that is where a window manager
        // listens for such requests.
        XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XSync(d_, False);
        // Without a window manager nobody answers the message: take the focus directly once mapped.
        for (int i = 0; i < 20; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Focusing a window that is not viewable is an X error, which the handler would drop,
        // leaving the focus unchanged. That is why the loop above allows up to 20 pauses of 5 ms,
        // about 100 ms, for the window to be mapped.
        XSetInputFocus(d_, w, RevertToParent, CurrentTime);
        XSync(d_, False);
    }

    int foreground_pid() override {
        Window w = None;
        const auto active = long_property(d_, root_, active_, XA_WINDOW);
        if (!active.empty() && active[0] != None) {
            w = static_cast<Window>(active[0]);
        } else {
            int revert = 0;
            // Used when no active window is published. The result may be None or PointerRoot,
            // which are not real windows, so the walk below stops on both.
            XGetInputFocus(d_, &w, &revert);
        }
        // The focus may sit on a child: walk up to a window that names its process.
        for (int depth = 0; depth < 64 && w != None && w != PointerRoot && w != root_; ++depth) {
            const auto pid = long_property(d_, w, pid_, XA_CARDINAL);
            if (!pid.empty()) return static_cast<int>(pid[0]);
            Window r = 0, parent = 0, *children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(d_, w, &r, &parent, &children, &n)) break;
            // Only the parent is needed, but Xlib allocates the child list and the caller must
            // free it.
            if (children) XFree(children);
            w = parent;
        }
        return 0;
    }

    bool send_ctrl_v() override {
        int ev = 0, er = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(d_, &ev, &er, &major, &minor)) return false;
        const KeyCode ctrl = XKeysymToKeycode(d_, XK_Control_L);
        const KeyCode v = XKeysymToKeycode(d_, XK_v);
        // Keycode 0 means the current keyboard mapping has no such key. Checking both before the
        // first event avoids leaving Ctrl pressed without a V.
        if (ctrl == 0 || v == 0) return false;
        // The last argument is a delay in milliseconds; CurrentTime is 0, so the events go out
        // without delay.
        XTestFakeKeyEvent(d_, ctrl, True, CurrentTime);
        XTestFakeKeyEvent(d_, v, True, CurrentTime);
        XTestFakeKeyEvent(d_, v, False, CurrentTime);
        XTestFakeKeyEvent(d_, ctrl, False, CurrentTime);
        XSync(d_, False);
        return true;
    }

    std::optional<std::string> process_image_path(int pid) override {
        return process::process_image_path(pid);
    }
    std::vector<std::string> process_names(int pid) override {
        std::vector<std::string> out;
        // Elements of an initializer list are const, so the loop takes copies, and each copy can
        // then be moved from.
        for (auto name : {process::process_command_name(pid), process::process_first_argument(pid)})
            if (name) out.push_back(std::move(*name));
        return out;
    }

  private:
    Display* d_;
    XErrorHandler previous_handler_ = nullptr;
    Window root_ = 0;
    Atom client_list_ = 0, client_list_plain_ = 0, pid_ = 0, active_ = 0, type_ = 0, utility_ = 0,
         toolbar_ = 0, net_name_ = 0, wm_state_ = 0;
};

// No display: no windows, nothing to activate, no keys.
class NoWindows : public WindowSystem {
  public:
    std::vector<WindowId> top_levels() override { return {}; }
    WindowInfo info(WindowId id) override { return WindowInfo{id}; }
    std::optional<WindowId> root_owner(WindowId) override { return std::nullopt; }
    void activate(WindowId) override {}
    int foreground_pid() override { return 0; }
    bool send_ctrl_v() override { return false; }
    std::optional<std::string> process_image_path(int) override { return std::nullopt; }
    std::vector<std::string> process_names(int) override { return {}; }
};

}  // namespace

std::unique_ptr<WindowSystem> open_window_system() {
    // The new object takes over the connection and closes it in its destructor.
    if (Display* d = XOpenDisplay(nullptr)) return std::make_unique<XWindowSystem>(d);
    return std::make_unique<NoWindows>();
}

}  // namespace velmo::platform::x11
