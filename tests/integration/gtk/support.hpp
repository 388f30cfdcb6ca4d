// Helpers for tests and benchmarks that run GTK programs on a display of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

// The process layer's header stays out of here: the tests include this beside Xlib, whose macros
// clash with it.
namespace velmo::platform::process {
class ChildProcess;
}

namespace velmo::gtktest {

using Clock = std::chrono::steady_clock;

using testsupport::Xvfb;

// A child process with a pipe on its standard input and one on its standard output.
class Child {
  public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Starts argv[0] (searched on PATH) with the environment of this process plus `env`
    // (an empty value removes the variable). Standard error is inherited, or dropped when `quiet`.
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               bool quiet = false);
    // The next line of standard output, or nullopt at end of output or when `deadline` passes.
    std::optional<std::string> read_line(Clock::time_point deadline);
    // Writes `text` to its standard input; false when it cannot.
    bool write_stdin(const std::string& text);
    void close_stdin();
    void signal(int sig);
    // The exit code (128 + signal for a signal), or nullopt when it did not end by `deadline`.
    std::optional<int> wait(Clock::time_point deadline);
    pid_t pid() const;

  private:
    std::shared_ptr<platform::process::ChildProcess> child_;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    bool eof_ = false;
    std::optional<int> status_;
};

// Runs a command to its end and returns its standard output (nullopt when it failed to run or
// exited non-zero). Its standard error is dropped.
std::optional<std::string> capture(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env = {});

using testsupport::TempDir;

// What xwininfo and xprop tell about the top-level window titled `title`.
struct WindowFacts {
    std::string id;  // "0x..."
    int width = 0, height = 0;
    bool viewable = false;
    int min_width = 0, min_height = 0;
    std::string role;
};
std::optional<WindowFacts> find_window(const std::string& display, const std::string& title);

// Saves a screenshot of window `id` as PNG; true on success.
bool screenshot(const std::string& display, const std::string& id, const std::filesystem::path& file);

// Asks window `id` to close, as a window manager's close button does (WM_DELETE_WINDOW).
bool request_close(const std::string& display, const std::string& id);

// Drags with the first mouse button from (x0, y0) to (x1, y1) on the root window, through XTest.
bool xtest_drag(const std::string& display, int x0, int y0, int x1, int y1);

// The build folder: $VELMO_BUILD_DIR, else the one this helper was built in.
std::filesystem::path build_dir();

// Where tests keep their artifacts: <build>/test-artifacts (created).
std::filesystem::path artifacts_dir();

}  // namespace velmo::gtktest
