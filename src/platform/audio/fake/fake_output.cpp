/*
 * Plays the part of a sound server in memory, with results taken from a script and from control
 * files. A host hands out devices, a device builds streams, and a stream and its host share one
 * slot holding the render callback, the error callback and the playing and closed flags. Audio
 * moves only when pump_into runs, called directly, through pump or by the clock thread. The host's
 * m_ and a slot's render_m are taken one after the other and never nested, so no lock order
 * between them has to be kept.
 */
#include "platform/audio/fake/fake_output.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace velmo::platform::audio::fake {

void Latch::arm() {
    std::lock_guard<std::mutex> g(m_);
    armed_ = true;
}

void Latch::release() {
    std::lock_guard<std::mutex> g(m_);
    armed_ = false;
    cv_.notify_all();
}

bool Latch::wait_entered(int timeout_ms) {
    std::unique_lock<std::mutex> g(m_);
    // The count covers calls blocked at this moment, so a call that went through an unarmed latch
    // does not satisfy the wait.
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return entered_ > 0; });
}

void Latch::pass() {
    std::unique_lock<std::mutex> g(m_);
    if (!armed_) return;
    ++entered_;
    // Wakes wait_entered. The wait below gives up the mutex, so the waiting test can see the new
    // count and later call release.
    cv_.notify_all();
    cv_.wait(g, [&] { return !armed_; });
    --entered_;
}

// Owned jointly by the FakeStream and, while it is the current one, by the host. A pump holding
// its own pointer can therefore finish even if the stream is destroyed meanwhile.
struct FakeOutputHost::StreamSlot {
    std::mutex render_m;  // held while the callback runs and while the stream closes
    RenderCallbackPtr render;
    StreamErrorCallback on_error;
    OutputConfig config;
    bool playing = false;
    bool closed = false;
};

class FakeStream : public OutputStream {
  public:
    FakeStream(std::shared_ptr<FakeOutputHost> host, std::shared_ptr<FakeOutputHost::StreamSlot> slot)
        : host_(std::move(host)), slot_(std::move(slot)) {}
    ~FakeStream() override { release(); }

    Result<void, OutputError> play() override {
        std::optional<OutputError> e;
        {
            std::lock_guard<std::mutex> g(host_->m_);
            // A scripted failure leaves the stream built but not playing, and plays counts
            // successful calls only.
            e = host_->script_.play_error;
            if (!e) ++host_->counters_.plays;
        }
        if (e) return err(*e);
        std::lock_guard<std::mutex> g(slot_->render_m);
        slot_->playing = true;
        return {};
    }

    void close() override {
        // The teardown is complete before the throw, so a stream whose close throws is closed all
        // the same, and its destructor then finds nothing left to do.
        bool throws = release();
        if (throws) throw std::runtime_error("fake stream teardown failed");
    }

  private:
    // Closes once; true when the script wants the close to fail.
    bool release() {
        RenderCallbackPtr dropped;
        {
            // Waits for a render in progress. Once closed is set under this lock, pump_into
            // refuses the slot, so the callback cannot run again. A render callback must not close
            // its own stream, since its thread already holds this mutex.
            std::lock_guard<std::mutex> g(slot_->render_m);
            // Makes a close followed by destruction count once in closes.
            if (slot_->closed) return false;
            slot_->closed = true;
            slot_->playing = false;
            dropped = std::move(slot_->render);
            slot_->on_error = nullptr;
        }
        // The callback is destroyed on the closing thread, outside both locks and before closes
        // goes up; whoever sees the new count knows the callback is gone.
        dropped.reset();
        std::lock_guard<std::mutex> g(host_->m_);
        ++host_->counters_.closes;
        // A newer stream may have become current since; closing the older one must leave it in
        // place.
        if (host_->current_ == slot_) host_->current_.reset();
        return host_->script_.close_throws;
    }

    std::shared_ptr<FakeOutputHost> host_;
    std::shared_ptr<FakeOutputHost::StreamSlot> slot_;
};

class FakeDevice : public OutputDevice {
  public:
    explicit FakeDevice(std::shared_ptr<FakeOutputHost> host) : host_(std::move(host)) {}
    std::string name() const override { return host_->script().device_name; }

    Result<OutputConfig, OutputError> default_output_config() override {
        // The script is read after the latch, so a test can change it while the call is held and
        // the held call answers with the new values.
        host_->querying.pass();
        auto s = host_->script();
        if (s.config_error) return err(*s.config_error);
        return s.config;
    }

    Result<OutputStreamPtr, OutputError> build_output_stream(const OutputConfig& config,
                                                             const MakeRender& make_render,
                                                             StreamErrorCallback on_error) override {
        auto s = host_->script();
        auto slot = std::make_shared<FakeOutputHost::StreamSlot>();
        slot->config = config;
        if (!s.skip_make_render) {
            {
                std::lock_guard<std::mutex> g(host_->m_);
                ++host_->counters_.make_render_calls;
            }
            // A channel count of 0 is passed on as 1, the same substitution that stream_channels
            // and the clock make, so the callback and its buffers agree.
            slot->render = make_render(config.sample_rate, config.channels == 0 ? 1 : config.channels);
        }
        host_->building.pass();
        while (host_->held("hold-building")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Read again because the script may have changed during the holds above. A build_error set
        // meanwhile takes effect, and it wins over an open-error file. On either failure the local
        // slot goes away with its callback, and opens stays unchanged.
        s = host_->script();
        if (s.build_error) return err(*s.build_error);
        if (auto e = host_->scripted_open_error()) return err(std::move(*e));
        slot->on_error = std::move(on_error);
        {
            std::lock_guard<std::mutex> g(host_->m_);
            ++host_->counters_.opens;
            // From here pump_into and inject_error reach this stream. A previous stream that is
            // still open is no longer pumped.
            host_->current_ = slot;
        }
        return OutputStreamPtr(std::make_unique<FakeStream>(host_, slot));
    }

  private:
    std::shared_ptr<FakeOutputHost> host_;
};

class FakeSubscription : public ChangeSubscription {
  public:
    FakeSubscription(std::shared_ptr<FakeOutputHost> host, std::uint64_t id)
        : host_(std::move(host)), id_(id) {}
    ~FakeSubscription() override {
        std::lock_guard<std::mutex> g(host_->subs_m_);
        std::erase_if(host_->subs_, [&](const auto& e) { return e.first == id_; });
    }

  private:
    std::shared_ptr<FakeOutputHost> host_;
    std::uint64_t id_;
};

FakeOutputHost::FakeOutputHost() = default;

// The clock thread uses this object through a plain pointer, so it has to be joined before the
// members go.
FakeOutputHost::~FakeOutputHost() { stop_clock(); }

void FakeOutputHost::set_script(FakeScript script) {
    std::lock_guard<std::mutex> g(m_);
    script_ = std::move(script);
}

FakeScript FakeOutputHost::script() const {
    std::lock_guard<std::mutex> g(m_);
    return script_;
}

bool FakeOutputHost::pump_into(std::span<float> buffer, std::optional<double> latency_s) {
    std::shared_ptr<StreamSlot> slot;
    {
        std::lock_guard<std::mutex> g(m_);
        slot = current_;
    }
    if (!slot) return false;
    // Held for the whole render, which is what makes a close on another thread wait for the
    // callback to return.
    std::lock_guard<std::mutex> g(slot->render_m);
    if (slot->closed || !slot->playing || !slot->render) return false;
    slot->render->render(buffer, latency_s);
    return true;
}

std::optional<std::vector<float>> FakeOutputHost::pump(std::size_t frames, std::optional<double> latency_s) {
    std::uint16_t ch = stream_channels();
    if (ch == 0) return std::nullopt;
    // Zeroed, so samples the callback leaves untouched read as silence. 480 frames of a 2-channel
    // stream make 960 floats.
    std::vector<float> buffer(frames * ch, 0.0f);
    if (!pump_into(buffer, latency_s)) return std::nullopt;
    return buffer;
}

bool FakeOutputHost::inject_error(const OutputError& error) {
    std::shared_ptr<StreamSlot> slot;
    {
        std::lock_guard<std::mutex> g(m_);
        slot = current_;
    }
    if (!slot) return false;
    StreamErrorCallback cb;
    {
        std::lock_guard<std::mutex> g(slot->render_m);
        if (slot->closed) return false;
        cb = slot->on_error;
    }
    if (!cb) return false;
    // Called with no lock held, so the error callback may close the stream, which takes render_m
    // and then m_.
    cb(error);
    return true;
}

void FakeOutputHost::notify_change(OutputChange change) {
    std::vector<ChangeCallback> cbs;
    {
        std::lock_guard<std::mutex> g(subs_m_);
        for (auto& [id, cb] : subs_) cbs.push_back(cb);
    }
    for (auto& cb : cbs) cb(change);
}

void FakeOutputHost::set_sessions(std::vector<AudioSession> sessions) {
    std::lock_guard<std::mutex> g(m_);
    sessions_ = std::move(sessions);
}

FakeCounters FakeOutputHost::counters() const {
    std::lock_guard<std::mutex> g(m_);
    return counters_;
}

bool FakeOutputHost::stream_open() const {
    std::lock_guard<std::mutex> g(m_);
    return current_ != nullptr;
}

std::uint16_t FakeOutputHost::stream_channels() const {
    std::lock_guard<std::mutex> g(m_);
    return current_ ? (current_->config.channels == 0 ? 1 : current_->config.channels) : 0;
}

void FakeOutputHost::start_clock(std::size_t period_frames, std::optional<double> latency_s) {
    // Assigning to a std::thread that is still joinable would terminate the program, so an earlier
    // clock is joined first. That also leaves clock_stop_ true, hence the reset that follows.
    stop_clock();
    clock_stop_ = false;
    clock_ = std::thread([this, period_frames, latency_s] {
        std::vector<float> buffer;
        auto next = std::chrono::steady_clock::now();
        while (!clock_stop_.load()) {
            std::uint32_t rate = 48000;
            std::uint16_t ch = 0;
            {
                std::lock_guard<std::mutex> g(m_);
                if (current_) {
                    // A zero rate falls back to 48000, which keeps the division below defined.
                    rate = current_->config.sample_rate == 0 ? 48000 : current_->config.sample_rate;
                    ch = current_->config.channels == 0 ? 1 : current_->config.channels;
                }
            }
            if (ch != 0 && !held("hold-clock")) {
                buffer.assign(period_frames * ch, 0.0f);
                pump_into(buffer, latency_s);
            }
            // Each deadline builds on the previous one, so time spent rendering does not add up as
            // drift. 480 frames at 48000 give 10000 microseconds; at 44100 the division truncates
            // to 10884.
            next += std::chrono::microseconds(period_frames * 1'000'000 / rate);
            auto now = std::chrono::steady_clock::now();
            // After a stall of more than 200 ms the missed periods are dropped instead of being
            // pumped in one burst.
            if (next < now - std::chrono::milliseconds(200)) next = now;
            std::this_thread::sleep_until(next);
        }
    });
}

void FakeOutputHost::set_control_dir(std::filesystem::path dir) {
    std::lock_guard<std::mutex> g(m_);
    control_dir_ = std::move(dir);
}

bool FakeOutputHost::held(const char* name) const {
    std::optional<std::filesystem::path> dir;
    {
        std::lock_guard<std::mutex> g(m_);
        dir = control_dir_;
    }
    std::error_code ec;
    // With the error code overload a failed lookup does not throw and counts as not held.
    return dir && std::filesystem::exists(*dir / name, ec);
}

std::optional<OutputError> FakeOutputHost::scripted_open_error() const {
    std::optional<std::filesystem::path> dir;
    {
        std::lock_guard<std::mutex> g(m_);
        dir = control_dir_;
    }
    if (!dir) return std::nullopt;
    std::ifstream in(*dir / "open-error");
    if (!in) return std::nullopt;
    std::string kind;
    in >> kind;
    // An empty file or an unlisted word stays Other. The word busy gives DeviceBusy with the text
    // "fake device: scripted busy failure".
    OutputErrorKind k = OutputErrorKind::Other;
    if (kind == "busy") k = OutputErrorKind::DeviceBusy;
    if (kind == "gone") k = OutputErrorKind::DeviceNotAvailable;
    if (kind == "format") k = OutputErrorKind::ConfigNotSupported;
    return OutputError{k, "fake device: scripted " + kind + " failure"};
}

void FakeOutputHost::stop_clock() {
    clock_stop_ = true;
    // The flag is read once per period, so the join can last for the rest of the current sleep or
    // render.
    if (clock_.joinable()) clock_.join();
}

Result<OutputDevicePtr, OutputError> FakeOutputHost::default_output_device() {
    auto s = script();
    // A scripted error wins over device_present being false.
    if (s.device_error) return err(*s.device_error);
    if (!s.device_present)
        return err(OutputError{OutputErrorKind::DeviceNotAvailable, "no default output device"});
    // shared_from_this needs the host to be owned by a shared_ptr. The device, its streams and the
    // subscriptions each keep the host alive.
    return OutputDevicePtr(std::make_unique<FakeDevice>(shared_from_this()));
}

std::optional<MixFormat> FakeOutputHost::mix_format() {
    querying.pass();
    return script().mix;
}

Result<ChangeSubscriptionPtr, OutputError> FakeOutputHost::subscribe_changes(ChangeCallback on_change) {
    if (auto e = script().subscribe_error) return err(*e);
    std::lock_guard<std::mutex> g(subs_m_);
    // Ids are not reused, so a subscription erases just its own entry even if the same callback
    // was registered twice.
    std::uint64_t id = next_sub_++;
    subs_.emplace_back(id, std::move(on_change));
    return ChangeSubscriptionPtr(std::make_unique<FakeSubscription>(shared_from_this(), id));
}

Result<std::vector<AudioSession>, OutputError> FakeOutputHost::sessions() {
    std::lock_guard<std::mutex> g(m_);
    return sessions_;
}

std::shared_ptr<FakeOutputHost> fake_host_from_environment() {
    const char* v = std::getenv("VELMO_AUDIO_OUTPUT");
    if (!v || std::strcmp(v, "fake") != 0) return nullptr;
    // Built on the first call that selects the fake; later calls share the same host and its
    // running clock. The control folder is set before the clock starts, so hold-clock applies from
    // the first period.
    static std::shared_ptr<FakeOutputHost> host = [] {
        auto h = std::make_shared<FakeOutputHost>();
        if (const char* dir = std::getenv("VELMO_AUDIO_FAKE_CONTROL"); dir && *dir) h->set_control_dir(dir);
        h->start_clock(480, 0.02);
        return h;
    }();
    return host;
}

}  // namespace velmo::platform::audio::fake
