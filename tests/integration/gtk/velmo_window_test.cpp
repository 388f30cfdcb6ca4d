// The real application under Xvfb: the window "main" appears with its title and size, shows the
// page, and closing it ends the process with code 0.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "support.hpp"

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

TEST(VelmoWindow, MainWindowAppearsWithTitleSizeAndPage) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.error();
    TempDir data;
    Child app;
    ASSERT_TRUE(app.start(
        {velmo_path()},
        {{"DISPLAY", xvfb.display()}, {"WAYLAND_DISPLAY", ""}, {"XDG_DATA_HOME", data.path().string()}}));
    app.close_stdin();

    std::optional<velmo::gtktest::WindowFacts> facts;
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
        facts = velmo::gtktest::find_window(xvfb.display(), "Velmo Search");
        if (facts && facts->viewable) break;
        if (app.wait(Clock::now())) break;  // ended early
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(facts && facts->viewable) << "no viewable window titled \"Velmo Search\"";
    EXPECT_EQ(facts->width, 1200);
    EXPECT_EQ(facts->height, 800);
    EXPECT_EQ(facts->min_width, 800);
    EXPECT_EQ(facts->min_height, 600);
    EXPECT_EQ(facts->role, "main");

    // The page paints within a few seconds; keep the last screenshot as an artifact either way.
    auto shot = velmo::gtktest::artifacts_dir() / "gtk-main-window.png";
    int colours = 0;
    for (auto deadline = Clock::now() + 15s; Clock::now() < deadline && colours <= 1;) {
        std::this_thread::sleep_for(250ms);
        if (velmo::gtktest::screenshot(xvfb.display(), facts->id, shot)) colours = colour_count(shot);
    }
    EXPECT_GT(colours, 1) << "the window stayed blank; see " << shot;

    ASSERT_TRUE(velmo::gtktest::request_close(xvfb.display(), facts->id));
    auto code = app.wait(Clock::now() + 20s);
    if (!code) app.signal(SIGKILL);
    EXPECT_EQ(code, 0) << "closing the window did not end the process cleanly";
}

}  // namespace
