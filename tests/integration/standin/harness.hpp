// Test harness: starts the real velmo-search-sidecar with its own temporary DATA_DIR and an
// ephemeral port, reads the port line, and talks to it with cpp-httplib's client or raw sockets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace standin_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The constructor hands this to the sidecar and client() sends it back as the bearer token, so
// both sides have to use the one constant.
inline const std::string kToken(64, 'a');

// Without VELMO_BUILD_DIR the path is relative to the current folder, so the tests then have to
// run from the build folder.
inline fs::path sidecar_exe() {
    const char* b = std::getenv("VELMO_BUILD_DIR");
    return fs::path(b ? b : ".") / "bin" / "velmo-search-sidecar" / "velmo-search-sidecar";
}

using velmo::testsupport::read_file;
using velmo::testsupport::TempDir;

// Writes a short test tone with libsndfile; `comment` goes into the file's embedded texts.
inline void write_tone(const fs::path& p, int rate, int channels, double seconds, int format,
                       const std::string& comment = "", double freq = 440.0) {
    fs::create_directories(p.parent_path());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    // The open failed, so there is no handle to ask; a null one makes libsndfile report its last
    // open error.
    if (!f) throw std::runtime_error("cannot write fixture " + p.string() + ": " + sf_strerror(nullptr));
    // Set before any audio is written, while the header can still take the text.
    if (!comment.empty()) sf_set_string(f, SF_STR_COMMENT, comment.c_str());
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> buf(frames * static_cast<std::size_t>(channels));
    // Channel c carries the tone at (c + 1) times `freq`, at half amplitude, so channels can be
    // told apart: a stereo file at 300 holds 300 Hz on the left and 600 Hz on the right. Half a
    // second at 48000 makes 24000 frames, or 48000 floats.
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buf[i * channels + c] =
                0.5f *
                static_cast<float>(std::sin(2 * M_PI * freq * (c + 1) * static_cast<double>(i) / rate));
    sf_writef_float(f, buf.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

// Owns one sidecar process, its output pipe and its standard-error file. The constructor learns
// the port from the first output line, and the request methods depend on it; with wait_for_port
// false the port stays 0 and the caller reads the lines itself through read_line().
class Sidecar {
  public:
    using Env = std::map<std::string, std::string>;

    // Starts the sidecar with DATA_DIR = `data_dir` and the given extra environment (which wins).
    Sidecar(const fs::path& data_dir, Env extra = {}, bool wait_for_port = true)
        : stderr_path_(data_dir.string() + ".stderr") {
        namespace proc = velmo::platform::process;
        proc::SpawnOptions o;
        o.program = sidecar_exe();
        // This process's environment without its stand-in switches, then the sidecar's own.
        for (const auto& e : proc::current_environment())
            if (e.rfind("VELMO_STANDIN_", 0) == 0) o.env_remove.push_back(e.substr(0, e.find('=')));
        Env env;
        env["DATA_DIR"] = data_dir.string();
        env["MODELS_DIR"] = (data_dir / "models").string();
        // Port 0 lets the system pick a free one, so tests can run side by side; the real number
        // comes from the port line.
        env["SIDECAR_PORT"] = "0";
        env["VELMO_SIDECAR_TOKEN"] = kToken;
        env["PYTHONUNBUFFERED"] = "1";
        env["VELMO_LAUNCH_ID"] = "test-launch";
        env["VELMO_SIDECAR_GEN"] = "0";
        env["VELMO_SIDECAR_INSTANCE"] = "0123456789abcdef0123456789abcdef.0";
        env["VELMO_STANDIN_WARMUP_MS"] = "0";
        // Applied last, so a caller can replace any default above, such as the warm-up time of 0.
        for (auto& [k, v] : extra) env[k] = v;
        for (auto& [k, v] : env) o.env.emplace_back(k, v);
        o.pipe_stderr = false;
        // A file needs nobody to drain it while the sidecar runs, and its text can still be read
        // after the process has died.
        o.stderr_file = stderr_path_;
        o.new_session = false;
        auto child = proc::spawn(o);
        if (!child.ok())
            throw std::runtime_error("cannot start " + o.program.string() + ": " + child.error().message);
        child_ = child.value();
        // release() gives up the handle's ownership, so from here on the destructor has to close
        // this descriptor.
        out_fd_ = child_->take_stdout().release();
        if (wait_for_port) {
            auto line = read_line(std::chrono::seconds(20));
            if (!line || line->rfind("SIDECAR_PORT=", 0) != 0)
                throw std::runtime_error("no port line; stderr: " + stderr_text());
            // The prefix is 13 characters long: "SIDECAR_PORT=40123" leaves "40123".
            port_ = std::stoi(line->substr(13));
        }
    }

    ~Sidecar() {
        // Asks politely first and forces the end after 5 s. A process already collected by
        // wait_exit() is not signalled again, since its pid may belong to something else by then.
        if (child_ && !exited_) {
            child_->send_signal(SIGTERM);
            if (!wait_exit(std::chrono::seconds(5))) {
                child_->send_signal(SIGKILL);
                wait_exit(std::chrono::seconds(5));
            }
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        std::error_code ec;
        fs::remove(stderr_path_, ec);
    }

    int port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    // The next standard-output line, or none when it does not come within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        while (true) {
            // One read can bring several lines or part of one, so the buffer is searched before
            // more is read and the rest is kept for the next call.
            auto nl = out_buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = out_buf_.substr(0, nl);
                out_buf_.erase(0, nl + 1);
                return line;
            }
            // Recomputed on each round, so output that trickles in without a newline cannot
            // stretch the timeout.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(out_fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            out_buf_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Waits for the process to end; its exit code, or none on timeout (-signal when killed).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        // The process can be collected only once, so later calls answer from the stored result.
        if (exited_) return exit_code_;
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            if (child_->try_wait()) {
                auto st = child_->wait();
                exited_ = true;
                // A process ended by signal 9 gives -9, which cannot be confused with an exit code
                // of 0 to 255.
                if (st.ok()) exit_code_ = st.value().signaled ? -st.value().signal : st.value().code;
                return exit_code_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // Asks the sidecar to stop (SIGTERM) and waits for it.
    std::optional<int> stop() {
        // Does not escalate: if the sidecar ignores SIGTERM the answer is none after 10 s, and the
        // destructor still forces it to end.
        child_->send_signal(SIGTERM);
        return wait_exit(std::chrono::seconds(10));
    }

    std::string stderr_text() const { return read_file(stderr_path_); }

    // Pass false to send requests without the token, for instance to check that they are refused.
    httplib::Client client(bool with_token = true) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(5);
        c.set_read_timeout(10);
        if (with_token) c.set_default_headers({{"Authorization", "Bearer " + kToken}});
        return c;
    }

    // A JSON request; answers the parsed envelope (and the status through `status`).
    Json call(const std::string& method, const std::string& path, const Json& body = nullptr,
              int* status = nullptr) const {
        auto c = client();
        const std::string text = body.is_null() ? std::string() : body.dump();
        // Any method other than POST, PUT and DELETE goes out as a GET, and the body is then left
        // out.
        auto send = [&]() -> httplib::Result {
            if (method == "POST") return c.Post(path.c_str(), text, "application/json");
            if (method == "PUT") return c.Put(path.c_str(), text, "application/json");
            if (method == "DELETE") return c.Delete(path.c_str(), text, "application/json");
            return c.Get(path.c_str());
        };
        auto r = send();
        if (!r) throw std::runtime_error("request failed: " + method + " " + path);
        // Stored before the body is parsed, so the caller has the status even when the answer is
        // not JSON and this throws.
        if (status) *status = r->status;
        // Parsing without exceptions marks bad input as discarded, which lets the error below
        // quote the body.
        auto j = Json::parse(r->body, nullptr, false);
        if (j.is_discarded()) throw std::runtime_error("not JSON: " + r->body);
        return j;
    }

    // Polls /library/status until no scan runs.
    Json wait_idle(std::chrono::seconds timeout = std::chrono::seconds(30)) const {
        const auto until = Clock::now() + timeout;
        Json st;
        while (Clock::now() < until) {
            st = call("GET", "/library/status");
            // An unsuccessful answer counts as still busy and is asked again; the last one ends up
            // in the error text on timeout.
            if (st["success"] == true && st["data"]["is_ingesting"] == false) return st["data"];
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("ingest did not finish: " + st.dump());
    }

    // Sets up `roots` as the libraries and waits for the scan.
    Json setup(const std::vector<std::string>& roots) const {
        // Throws when the sidecar refuses the paths, so a test does not go on to wait for a scan
        // that was never accepted.
        Json r = call("POST", "/library/setup", Json{{"paths", roots}});
        if (r["success"] != true) throw std::runtime_error("setup refused: " + r.dump());
        return wait_idle();
    }

  private:
    std::shared_ptr<velmo::platform::process::ChildProcess> child_;
    int out_fd_ = -1;
    int port_ = 0;
    bool exited_ = false;
    std::optional<int> exit_code_;
    std::string out_buf_;
    std::string stderr_path_;
};

// One raw HTTP exchange over a fresh TCP connection: sends `request` as is, reads until the peer
// closes (or `timeout` passes) and answers what was read.
inline std::string raw_exchange(int port, const std::string& request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection gives an empty string, the same as a peer that closes without answering.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    const auto until = Clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Timeout, close by the peer and error all end the loop, and what was read so far is
        // returned. A peer that keeps the connection open therefore costs the full timeout, so
        // requests should ask it to close.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

// Folder with a few distinct fixture sounds, laid out like a small library.
struct Fixture {
    TempDir dir;
    fs::path root() const { return dir / "lib"; }
    // The sounds differ in container, sample rate, channel count, length and pitch, and lie at
    // three depths: directly in the root, in a folder and in a nested one. The words in the
    // embedded comments often differ from those in the file names, so a test can tell which of the
    // two a match came from.
    Fixture() {
        write_tone(root() / "Rain" / "rain_heavy_roof.wav", 48000, 2, 0.5, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                   "heavy rain on a tin roof", 300);
        write_tone(root() / "Rain" / "rain_light.flac", 44100, 1, 0.4, SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                   "light drizzle", 500);
        write_tone(root() / "Metal" / "metal_hit_01.wav", 44100, 1, 0.3, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                   "steel impact", 900);
        write_tone(root() / "Metal" / "Deep" / "metal_scrape.aiff", 96000, 2, 0.6,
                   SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "grinding scrape", 1500);
        write_tone(root() / "wind_gust.wav", 44100, 6, 1.2, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                   "wind gust through trees", 200);
        // Not audio, or not decodable: never indexed.
        std::ofstream(root() / "notes.txt") << "rain";
        std::ofstream(root() / "broken.wav") << "RIFF0000WAVEjunk";
    }
};

}  // namespace standin_test
