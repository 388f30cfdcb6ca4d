// The clipboard and the DAW insert on a private Xvfb display, through the dispatcher with the system's
// own layers (GTK clipboard, X11 windows and XTest).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "support.hpp"
#include "support/env.hpp"

// After our headers: Xlib defines names (Status) that they use.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

namespace velmo::native_export {
namespace {

using nlohmann::json;

class OnXvfb : public testing::DispatcherFixture {
  protected:
    void SetUp() override {
        if (!xvfb_.start(1024, 768)) GTEST_SKIP() << xvfb_.error();
        display_.emplace("DISPLAY", xvfb_.display());
        DispatcherFixture::SetUp();
        start();
    }
    static std::string tool(const std::string& name) {
        return (gtktest::build_dir() / "tests" / name).string();
    }

    gtktest::Xvfb xvfb_;
    std::optional<velmo::testsupport::ScopedEnv> display_;
};

// GTK keeps its display connection for the rest of the process and ends the process when the display
// goes away: the copy runs in a child process that is gone before the test's display is.
TEST_F(OnXvfb, CopiedFilesCanBePastedByOtherPrograms) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        auto a =
            host_.invoke("copy_files_to_clipboard", {{"paths", {"/music/kick one.wav", "/music/snare.wav"}}});
        json report = {{"answer", a.describe()}, {"ok", a.ok()}};
        report["uris"] = gtktest::capture({tool("velmo_clipboard_read"), "text/uri-list"}).value_or("<none>");
        report["gnome"] = gtktest::capture({tool("velmo_clipboard_read"), "x-special/gnome-copied-files"})
                              .value_or("<none>");
        const std::string text = report.dump();
        [[maybe_unused]] auto n = ::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(text.empty());
    const json report = json::parse(text);
    ASSERT_TRUE(report["ok"].get<bool>()) << report["answer"];
    EXPECT_EQ(report["uris"], "file:///music/kick%20one.wav\r\nfile:///music/snare.wav\r\n");
    // (the capture ends every line)
    EXPECT_EQ(report["gnome"], "copy\nfile:///music/kick%20one.wav\nfile:///music/snare.wav\n");
}

// A drag out of a GTK window that the user ends with Esc is a success; the drag stays on GTK's thread
// until it ends. In a child process, as the clipboard copy.
TEST_F(OnXvfb, ADragOutCancelledWithEscapeIsASuccess) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        const std::string file = (dir_ / "region.wav").string();
        std::ofstream(file) << "RIFF";
        (void)platform::clipboard::run_on_gtk_thread([] {
            GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_default_size(GTK_WINDOW(w), 400, 300);
            gtk_widget_show_all(w);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::atomic<bool> ended{false};
        // Esc until the drag has ended, however late it took the keyboard.
        std::thread esc([&ended] {
            Display* d = XOpenDisplay(nullptr);
            if (!d) return;
            const KeyCode k = XKeysymToKeycode(d, XK_Escape);
            while (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                XTestFakeKeyEvent(d, k, True, CurrentTime);
                XTestFakeKeyEvent(d, k, False, CurrentTime);
                XFlush(d);
            }
            XCloseDisplay(d);
        });
        json report;
        // The window host runs commands on GTK's thread: so does this call.
        (void)platform::clipboard::run_on_gtk_thread([&] {
            auto a = host_.invoke("drag_files", {{"paths", {file}}});
            report = {{"ok", a.ok()}, {"answer", a.describe()}};
        });
        ended = true;
        esc.join();
        const std::string text = report.dump();
        [[maybe_unused]] auto n = ::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(text.empty());
    const json report = json::parse(text);
    EXPECT_TRUE(report["ok"].get<bool>()) << report["answer"];
}

// A drag out of the application's window dropped onto another program's window: the pointer, held
// down, moves from one window to the other and is released there. The target receives the file's
// address and the drag is a success. In a child process, as the clipboard copy.
TEST_F(OnXvfb, ADragOutDroppedOntoAnotherProgramHandsItTheFile) {
    gtktest::Child target;
    ASSERT_TRUE(target.start({tool("velmo_test_drop_target")}));
    ASSERT_EQ(target.read_line(gtktest::Clock::now() + std::chrono::seconds(10)), "ready");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string file = (dir_ / "region one.wav").string();
    std::ofstream(file) << "RIFF";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        (void)platform::clipboard::run_on_gtk_thread([] {
            GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_default_size(GTK_WINDOW(w), 300, 300);
            gtk_window_move(GTK_WINDOW(w), 50, 100);
            gtk_widget_show_all(w);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Display* d = XOpenDisplay(nullptr);
        // The button goes down over the application's window, as the page's drag gesture starts.
        XTestFakeMotionEvent(d, -1, 200, 250, CurrentTime);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XFlush(d);
        std::atomic<bool> ended{false};
        std::thread hand([d, &ended] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (int x = 200; x <= 700 && !ended; x += 25) {
                XTestFakeMotionEvent(d, -1, x, 250, CurrentTime);
                XFlush(d);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            XTestFakeButtonEvent(d, 1, False, CurrentTime);
            XFlush(d);
        });
        json report;
        (void)platform::clipboard::run_on_gtk_thread([&] {
            auto a = host_.invoke("drag_files", {{"paths", {file}}});
            report = {{"ok", a.ok()}, {"answer", a.describe()}};
        });
        ended = true;
        hand.join();
        const std::string text = report.dump();
        [[maybe_unused]] auto n = ::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(text.empty());
    const json report = json::parse(text);
    EXPECT_TRUE(report["ok"].get<bool>()) << report["answer"];
    EXPECT_EQ(target.read_line(gtktest::Clock::now() + std::chrono::seconds(5)),
              "dropped file://" + (dir_ / "region%20one.wav").string() + "\\n");
    target.signal(SIGTERM);
}

TEST_F(OnXvfb, TheDawWindowReceivesTheCtrlV) {
    gtktest::Child daw;
    ASSERT_TRUE(daw.start({tool("reaper-test-window")}));
    ASSERT_EQ(daw.read_line(gtktest::Clock::now() + std::chrono::seconds(10)), "ready");
    auto a = host_.invoke("insert_to_daw");
    ASSERT_TRUE(a.ok()) << a.describe();
    EXPECT_EQ(a.json(), "Reaper");
    EXPECT_EQ(daw.read_line(gtktest::Clock::now() + std::chrono::seconds(10)), "ctrl+v");
    daw.signal(SIGTERM);
}

// A Windows DAW under Wine runs as the loader's executable; the name it was started under tells it.
TEST_F(OnXvfb, ADawStartedUnderAnotherNameIsFoundByItsFirstArgument) {
    gtktest::Child daw;
    ASSERT_TRUE(daw.start(
        {"/bin/bash", "-c",
         "exec -a 'C:\\Program Files\\Steinberg\\Cubase 12\\Cubase12.exe' " + tool("plain-test-window")}));
    ASSERT_EQ(daw.read_line(gtktest::Clock::now() + std::chrono::seconds(10)), "ready");
    auto a = host_.invoke("insert_to_daw");
    ASSERT_TRUE(a.ok()) << a.describe();
    EXPECT_EQ(a.json(), "Cubase");
    EXPECT_EQ(daw.read_line(gtktest::Clock::now() + std::chrono::seconds(10)), "ctrl+v");
    daw.signal(SIGTERM);
}

// Another program that keeps the focus: the DAW never comes to the front, and no keys go to whatever
// has the focus instead.
TEST_F(OnXvfb, NoPasteGoesOutWhenTheDawCannotComeToTheFront) {
    gtktest::Child daw, thief;
    ASSERT_TRUE(daw.start({tool("reaper-test-window")}));
    ASSERT_EQ(daw.read_line(gtktest::Clock::now() + std::chrono::seconds(10)), "ready");
    ASSERT_TRUE(thief.start({tool("plain-test-window"), "--steal-focus"}));
    ASSERT_EQ(thief.read_line(gtktest::Clock::now() + std::chrono::seconds(10)), "ready");
    auto a = host_.invoke("insert_to_daw");
    ASSERT_TRUE(a.rejected()) << a.describe();
    EXPECT_EQ(a.error(), "could not bring Reaper to the front; the paste was not sent");
    EXPECT_EQ(thief.read_line(gtktest::Clock::now() + std::chrono::milliseconds(500)), std::nullopt);
    EXPECT_EQ(daw.read_line(gtktest::Clock::now() + std::chrono::milliseconds(500)), std::nullopt);
    daw.signal(SIGTERM);
    thief.signal(SIGTERM);
}

TEST_F(OnXvfb, NoDawWindowAnswersNoDaw) {
    auto a = host_.invoke("insert_to_daw");
    ASSERT_TRUE(a.rejected());
    EXPECT_EQ(a.error(), "NO_DAW");
}

}  // namespace
}  // namespace velmo::native_export
