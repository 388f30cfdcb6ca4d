// A local model server for the heal tests: serves files under /models/velmo-models-v1/ on
// 127.0.0.1 with strong ETags, answers Range only under a matching If-Range, records every request, and has
// switches for the faults a real server or network shows.
#pragma once

#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace velmo::models::testing {

class ModelServer {
  public:
    struct Seen {
        std::string path;
        std::string range;
        std::string if_range;
        std::string user_agent;
        int status = 0;
    };
    struct File {
        std::string bytes;
        std::string etag;  // sent as is; "" sends none
    };

    ModelServer() {
        server_.Get(R"(/models/velmo-models-v1/(.+))",
                    [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        server_.set_tcp_nodelay(true);  // no 40 ms wait between a head and its body on loopback
        port_ = server_.bind_to_any_port("127.0.0.1");
        testsupport::listen_in_background(server_, thread_);
    }
    ~ModelServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string base_url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/models/velmo-models-v1/";
    }
    std::string root_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A file with a strong ETag derived from its bytes.
    void put(const std::string& name, std::string bytes) {
        unsigned char h[crypto_generichash_BYTES];
        crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           nullptr, 0);
        char hex[17];
        for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", h[i]);
        std::lock_guard lock(mutex_);
        files_[name] = File{std::move(bytes), std::string("\"") + hex + "\""};
    }
    std::string etag_of(const std::string& name) {
        std::lock_guard lock(mutex_);
        return files_[name].etag;
    }
    void set_etag(const std::string& name, std::string etag) {
        std::lock_guard lock(mutex_);
        files_[name].etag = std::move(etag);
    }

    // Fault switches.
    std::atomic<int> head_delay_ms{0};      // every answer's head comes this late
    std::atomic<long> cut_after{-1};        // the next body of the archive stops after this many bytes
    std::atomic<int> chunk_delay_ms{0};     // pause between body pieces of the archive
    std::atomic<std::size_t> piece{65536};  // body piece size of the archive
    std::atomic<int> archive_status{0};     // when set, the archive is answered with this status
    // Names the file the switches above act on.
    void set_archive(std::string name) {
        std::lock_guard lock(mutex_);
        archive_name_ = std::move(name);
    }

    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (auto& s : seen()) out.push_back(s.path);
        return out;
    }

  private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        if (int d = head_delay_ms.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
        std::string name = req.matches[1];
        Seen s{name, req.get_header_value("Range"), req.get_header_value("If-Range"),
               req.get_header_value("User-Agent"), 0};
        std::optional<File> file;
        bool is_archive = false;
        {
            std::lock_guard lock(mutex_);
            if (auto it = files_.find(name); it != files_.end()) file = it->second;
            is_archive = name == archive_name_;
        }
        if (!file) {
            res.status = 404;
            record(s, 404);
            return;
        }
        std::size_t offset = 0;
        bool partial = false;
        // Strict: a range is only honoured under an If-Range that names the current ETag; a range
        // without a validator gets the whole file, so a client that resumes without one shows.
        if (!s.range.empty() && s.range.rfind("bytes=", 0) == 0 && !s.if_range.empty() &&
            s.if_range == file->etag) {
            offset = std::stoull(s.range.substr(6));
            partial = true;
        }
        if (partial && offset >= file->bytes.size()) {
            res.status = 416;
            record(s, 416);
            return;
        }
        // The ranges are answered here, under our own If-Range rule, not by the server library.
        const_cast<httplib::Request&>(req).ranges.clear();
        if (!file->etag.empty()) res.set_header("ETag", file->etag);
        res.status = partial ? 206 : 200;
        if (int forced = archive_status.load(); is_archive && forced != 0) res.status = forced;
        record(s, res.status);
        auto body = std::make_shared<std::string>(file->bytes.substr(offset));
        long cut = -1;
        int delay = 0;
        std::size_t step = 65536;
        if (is_archive) {
            cut = cut_after.exchange(-1);
            delay = chunk_delay_ms.load();
            step = piece.load();
        }
        res.set_content_provider(
            body->size(), "application/octet-stream",
            [body, cut, delay, step](std::size_t off, std::size_t, httplib::DataSink& sink) {
                if (cut >= 0 && off >= static_cast<std::size_t>(cut)) return false;
                std::size_t n = std::min(step, body->size() - off);
                if (cut >= 0) n = std::min(n, static_cast<std::size_t>(cut) - off);
                if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                sink.write(body->data() + off, n);
                return true;
            });
    }
    void record(Seen s, int status) {
        s.status = status;
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(s));
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, File> files_;
    std::string archive_name_;
    std::vector<Seen> seen_;
};

}  // namespace velmo::models::testing
