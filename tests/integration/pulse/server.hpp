// A private PulseAudio server for tests: its own runtime, state and config folders and socket, a
// null sink "velmo_null" at 48 kHz stereo, stopped and removed with the object. Clients of this
// process reach it through PULSE_SERVER and XDG_CONFIG_HOME, which the constructor sets and the
// destructor puts back as they were.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace velmo::testing {

class PulseServer {
  public:
    // Starts the server unless `start_now` is false (the environment points at it either way).
    explicit PulseServer(bool start_now = true);
    ~PulseServer();
    // Starts it (again); false when it did not start.
    bool start();
    // Kills it with SIGKILL, as a crash would, and waits until it is gone.
    void kill();
    // Sends `sig` to the running server (SIGSTOP and SIGCONT hang it and let it go on); false when
    // it does not run.
    bool signal(int sig) const;
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool running() const { return running_; }
    const std::string& failure() const { return failure_; }
    std::string server_address() const { return "unix:" + (dir_ / "native").string(); }

    // Runs pactl against this server; its exit code (-1 when it could not run) and its output.
    int pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;

    // Records the null sink's monitor as 48 kHz stereo float samples.
    class Recorder {
      public:
        explicit Recorder(const PulseServer& server);
        ~Recorder();
        bool started() const { return child_ != nullptr; }
        // Reads for `ms` milliseconds more; the whole capture so far, interleaved.
        const std::vector<float>& read_for(int ms);

      private:
        std::shared_ptr<platform::process::ChildProcess> child_;
        platform::process::UniqueFd out_;
        std::vector<float> samples_;
        std::string partial_;
    };

  private:
    std::vector<std::pair<std::string, std::string>> env() const;
    testsupport::TempDir folder_{"velmo-pulse"};
    std::filesystem::path dir_ = folder_.path();
    bool running_ = false;
    std::string failure_;
    // Set while the server runs, so that this process's clients reach it.
    std::optional<testsupport::ScopedEnv> pulse_server_;
    std::optional<testsupport::ScopedEnv> config_home_;
};

// Strength and pitch of the loudest stretch of a stereo capture (left channel), in windows of
// `window` frames.
struct ToneFigures {
    double rms = 0;
    double frequency = 0;
};
ToneFigures loudest_window(const std::vector<float>& interleaved, std::size_t window = 4800,
                           std::uint32_t rate = 48000);

// Gaps and clicks in a stereo capture (left channel) of a steady tone of RMS `rms`, between the first
// and the last window (of `window` frames) where it is heard, those two left out: how many frames
// that spans, how many windows in it fall under half the tone's RMS, and the largest step between
// neighbouring samples (a 1 kHz tone at 0.5 moves at most 0.066 a sample at 48 kHz).
struct ToneContinuity {
    std::size_t heard_frames = 0;
    std::size_t quiet_windows = 0;
    double max_step = 0;
};
ToneContinuity tone_continuity(const std::vector<float>& interleaved, double rms, std::size_t window = 240);

}  // namespace velmo::testing
