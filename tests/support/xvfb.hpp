// A private Xvfb server for tests that need a display.
#pragma once

#include <memory>
#include <string>

// Kept free of the process layer's headers: X11 clients include this beside Xlib, whose macros
// clash with them.
namespace velmo::platform::process {
class ChildProcess;
}

namespace velmo::testsupport {

// Runs on a free display number that Xvfb picks itself (-displayfd); ended on destruction.
class Xvfb {
  public:
    Xvfb() = default;
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Starts the server; false (with `error()` set) when it could not be started. Its standard
    // error is dropped unless `keep_stderr`.
    bool start(int width = 1600, int height = 1200, bool keep_stderr = false);
    const std::string& display() const { return display_; }  // ":N", empty until started
    const std::string& error() const { return error_; }

  private:
    std::shared_ptr<platform::process::ChildProcess> child_;
    int announce_ = -1;  // the read end of its standard output, open while it runs
    std::string display_;
    std::string error_;
};

}  // namespace velmo::testsupport
