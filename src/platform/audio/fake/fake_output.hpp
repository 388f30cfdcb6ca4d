// A scripted output layer for tests: device presence, default configuration and an error at each
// step, latches that hold a call inside a stage, a stream that comes back without its render factory
// being called, a close that throws, a synchronous pump that runs the render callback on the calling
// thread, stream errors injected from any thread, change notifications and session lists on demand,
// and counters of opens and closes.
//
// An optional clock thread pumps the open stream in real time (the way a device would), for tests
// that drive the whole application.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/output.hpp"

namespace velmo::platform::audio::fake {

// A gate inside one stage of a call: while armed, a call that reaches the stage blocks until the test
// releases it.
class Latch {
  public:
    void arm();
    void release();
    // Waits until a call blocks in the stage (or `timeout_ms` passes); true when one did.
    bool wait_entered(int timeout_ms = 5000);
    // Called by the fake inside the stage.
    void pass();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool armed_ = false;
    int entered_ = 0;
};

struct FakeScript {
    bool device_present = true;
    std::string device_name = "fake output";
    OutputConfig config{48000, 2};
    std::optional<OutputError> device_error;  // default_output_device fails with it (when present)
    std::optional<OutputError> config_error;
    std::optional<OutputError> build_error;
    std::optional<OutputError> play_error;
    bool skip_make_render = false;  // build a stream without calling the factory
    bool close_throws = false;
    std::optional<MixFormat> mix;                // answered by mix_format
    std::optional<OutputError> subscribe_error;  // subscribe_changes fails with it
};

class FakeOutputHost;

struct FakeCounters {
    std::uint64_t opens = 0;  // streams built
    std::uint64_t plays = 0;
    std::uint64_t closes = 0;  // streams closed or destroyed
    std::uint64_t make_render_calls = 0;
};

class FakeOutputHost : public OutputHost, public std::enable_shared_from_this<FakeOutputHost> {
  public:
    FakeOutputHost();
    ~FakeOutputHost() override;

    // The script is read at every call; change it between calls.
    void set_script(FakeScript script);
    FakeScript script() const;

    Latch building;  // inside build_output_stream, after make_render, before the stream exists
    Latch querying;  // inside default_output_config and mix_format

    // Runs the open stream's render callback once with a buffer of `frames` frames on this thread.
    // Returns the buffer, or none when no stream is open and playing.
    std::optional<std::vector<float>> pump(std::size_t frames,
                                           std::optional<double> latency_s = std::nullopt);
    // Runs `buffer` (any length, interleaved by the stream's channels) through the callback.
    bool pump_into(std::span<float> buffer, std::optional<double> latency_s = std::nullopt);
    // Reports `error` on the open stream's error callback, on the calling thread.
    bool inject_error(const OutputError& error);
    void notify_change(OutputChange change);
    void set_sessions(std::vector<AudioSession> sessions);

    FakeCounters counters() const;
    bool stream_open() const;
    // Channels of the open stream (0 when none).
    std::uint16_t stream_channels() const;

    // Pumps the open stream every `period_frames` frames of real time (at the stream's rate) from a
    // thread of its own, until stop_clock or destruction.
    void start_clock(std::size_t period_frames, std::optional<double> latency_s);
    void stop_clock();

    // Holds that another process can script through files in `dir`: while "hold-building" exists,
    // a build blocks inside its building stage; while "hold-clock" exists, the clock pumps nothing;
    // while "open-error" exists, every build fails with the error kind the file names ("busy",
    // "gone", "format" or "other").
    void set_control_dir(std::filesystem::path dir);

    // OutputHost
    Result<OutputDevicePtr, OutputError> default_output_device() override;
    std::optional<MixFormat> mix_format() override;
    Result<ChangeSubscriptionPtr, OutputError> subscribe_changes(ChangeCallback on_change) override;
    Result<std::vector<AudioSession>, OutputError> sessions() override;

    struct StreamSlot;  // internal

  private:
    friend class FakeDevice;
    friend class FakeStream;
    friend class FakeSubscription;
    mutable std::mutex m_;
    FakeScript script_;
    FakeCounters counters_;
    std::vector<AudioSession> sessions_;
    std::shared_ptr<StreamSlot> current_;  // the last built stream that is not closed
    std::mutex subs_m_;
    std::vector<std::pair<std::uint64_t, ChangeCallback>> subs_;
    std::uint64_t next_sub_ = 1;
    std::thread clock_;
    std::atomic<bool> clock_stop_{false};
    std::optional<std::filesystem::path> control_dir_;
    bool held(const char* name) const;
    std::optional<OutputError> scripted_open_error() const;
};

// The host of the process-wide output: "fake" selects a fake host with a clock thread (10 ms
// periods, 20 ms latency) when VELMO_AUDIO_OUTPUT says so, scripted through the files of the folder
// VELMO_AUDIO_FAKE_CONTROL names (when set). Used by the application and end-to-end tests; returns
// none otherwise.
std::shared_ptr<FakeOutputHost> fake_host_from_environment();

}  // namespace velmo::platform::audio::fake
