// The real application under Xvfb: the window "main" appears with its title, size and icon, shows
// the page, answers its size and scale as they are, and closing it ends the process with code 0.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "support.hpp"

// Last: the X11 headers define macros (Status, None, Bool) that would clash with the ones above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using velmo::gtktest::Child;
using velmo::gtktest::Clock;
using velmo::gtktest::TempDir;
using velmo::gtktest::Xvfb;

namespace {

std::string velmo_path() { return (velmo::gtktest::build_dir() / "bin" / "velmo").string(); }

// How many colours a screenshot holds; 1 means nothing has been painted yet.
int colour_count(const std::filesystem::path& png) {
    auto out = velmo::gtktest::capture({"identify", "-format", "%k", png.string()});
    return out ? std::atoi(out->c_str()) : 0;
}

Window window_of(const std::string& id) { return static_cast<Window>(std::stoul(id, nullptr, 16)); }

// The _NET_WM_ICON property of window `id`: width, height, then one ARGB value a pixel (for each
// icon it holds). Empty when the window has none.
std::vector<unsigned long> net_wm_icon(const std::string& display, const std::string& id) {
    std::vector<unsigned long> out;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window_of(id), XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1 << 20, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);  // format 32 comes as longs
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    XCloseDisplay(dpy);
    return out;
}

// Resizes window `id` from outside, as a window manager would.
bool resize_window(const std::string& display, const std::string& id, int width, int height) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return false;
    XResizeWindow(dpy, window_of(id), static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return true;
}

std::optional<velmo::gtktest::WindowFacts> wait_for_window(Child& app, const std::string& display) {
    std::optional<velmo::gtktest::WindowFacts> facts;
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
        facts = velmo::gtktest::find_window(display, "Velmo Search");
        if (facts && facts->viewable) break;
        if (app.wait(Clock::now())) break;  // ended early
        std::this_thread::sleep_for(100ms);
    }
    if (facts && !facts->viewable) facts.reset();
    return facts;
}

void close_and_expect_clean_exit(Child& app, const std::string& display, const std::string& id) {
    ASSERT_TRUE(velmo::gtktest::request_close(display, id));
    auto code = app.wait(Clock::now() + 20s);
    if (!code) app.signal(SIGKILL);
    EXPECT_EQ(code, 0) << "closing the window did not end the process cleanly";
}

TEST(VelmoWindow, MainWindowAppearsWithTitleSizeIconAndPage) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.error();
    TempDir data;
    Child app;
    ASSERT_TRUE(app.start(
        {velmo_path()},
        {{"DISPLAY", xvfb.display()}, {"WAYLAND_DISPLAY", ""}, {"XDG_DATA_HOME", data.path().string()}}));
    app.close_stdin();

    auto facts = wait_for_window(app, xvfb.display());
    ASSERT_TRUE(facts) << "no viewable window titled \"Velmo Search\"";
    EXPECT_EQ(facts->width, 1200);
    EXPECT_EQ(facts->height, 800);
    EXPECT_EQ(facts->min_width, 800);
    EXPECT_EQ(facts->min_height, 600);
    EXPECT_EQ(facts->role, "main");

    // The built-in icon, pixel for pixel (the property holds ARGB).
    const auto built_in = velmo::app::generate_context().default_window_icon;
    constexpr int side = velmo::app::kDefaultWindowIconSize;
    ASSERT_EQ(built_in.size(), std::size_t{side * side * 4});
    auto icon = net_wm_icon(xvfb.display(), facts->id);
    ASSERT_EQ(icon.size(), std::size_t{2 + side * side}) << "_NET_WM_ICON is missing or holds other sizes";
    EXPECT_EQ(icon[0], unsigned{side});
    EXPECT_EQ(icon[1], unsigned{side});
    int differing = 0;
    for (std::size_t i = 0; i < std::size_t{side * side}; ++i) {
        const std::uint8_t* p = &built_in[i * 4];
        const unsigned long argb = (static_cast<unsigned long>(p[3]) << 24) |
                                   (static_cast<unsigned long>(p[0]) << 16) |
                                   (static_cast<unsigned long>(p[1]) << 8) | p[2];
        if ((icon[2 + i] & 0xFFFFFFFFul) != argb) ++differing;
    }
    EXPECT_EQ(differing, 0) << "pixels of the window's icon differ from the built-in one";

    // The page paints within a few seconds; keep the last screenshot as an artifact either way.
    auto shot = velmo::gtktest::artifacts_dir() / "gtk-main-window.png";
    int colours = 0;
    for (auto deadline = Clock::now() + 15s; Clock::now() < deadline && colours <= 1;) {
        std::this_thread::sleep_for(250ms);
        if (velmo::gtktest::screenshot(xvfb.display(), facts->id, shot)) colours = colour_count(shot);
    }
    EXPECT_GT(colours, 1) << "the window stayed blank; see " << shot;

    close_and_expect_clean_exit(app, xvfb.display(), facts->id);
}

// Asks the page to call `command` (through the preloaded page driver) and returns its answer:
// {"status": .., "body": ..} or {"error": ..}.
nlohmann::json page_call(Child& app, const std::string& command) {
    if (!app.write_stdin(command + "\n")) return {{"error", "the application's input is closed"}};
    while (auto line = app.read_line(Clock::now() + 10s)) {
        if (line->rfind("PAGE_ANSWER ", 0) != 0) continue;
        auto j = nlohmann::json::parse(line->substr(12), nullptr, false);
        if (j.is_object() && j.value("command", "") == command) return j;
    }
    return {{"error", "no answer"}};
}

// The page's answer to `command` once the page can be reached at all.
nlohmann::json page_answer(Child& app, const std::string& command) {
    nlohmann::json got;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
        got = page_call(app, command);
        if (got.value("status", 0) == 200)
            return nlohmann::json::parse(got.value("body", ""), nullptr, false);
    }
    ADD_FAILURE() << command << ": " << got.dump();
    return nullptr;
}

TEST(VelmoWindow, InnerSizeAndScaleFactorAreTheWindowsOwn) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.error();
    TempDir data;
    Child app;
    // At scale 2 every logical pixel of the window is two device pixels each way.
    const auto driver = velmo::gtktest::build_dir() / "tests" / "libvelmo_page_driver.so";
    ASSERT_TRUE(std::filesystem::exists(driver)) << driver;
    ASSERT_TRUE(app.start({velmo_path()}, {{"DISPLAY", xvfb.display()},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"XDG_DATA_HOME", data.path().string()},
                                           {"GDK_SCALE", "2"},
                                           {"LD_PRELOAD", driver.string()}}));
    auto facts = wait_for_window(app, xvfb.display());
    ASSERT_TRUE(facts) << "no viewable window titled \"Velmo Search\"";
    ASSERT_EQ(facts->width, 2400);
    ASSERT_EQ(facts->height, 1600);

    EXPECT_EQ(page_answer(app, "plugin:window|scale_factor"), 2.0);
    EXPECT_EQ(page_answer(app, "plugin:window|inner_size"),
              (nlohmann::json{{"width", 2400}, {"height", 1600}}));

    // Resized from outside, the answer follows the window.
    ASSERT_TRUE(resize_window(xvfb.display(), facts->id, 2000, 1400));
    nlohmann::json size;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        size = page_answer(app, "plugin:window|inner_size");
        if (size == nlohmann::json{{"width", 2000}, {"height", 1400}}) break;
    }
    EXPECT_EQ(size, (nlohmann::json{{"width", 2000}, {"height", 1400}}));
    auto resized = velmo::gtktest::find_window(xvfb.display(), "Velmo Search");
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->width, 2000);
    EXPECT_EQ(resized->height, 1400);
    EXPECT_EQ(page_answer(app, "plugin:window|scale_factor"), 2.0);

    close_and_expect_clean_exit(app, xvfb.display(), facts->id);
}

}  // namespace
