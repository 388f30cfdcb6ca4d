// An in-memory process table for tests of code that probes and kills other processes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/probe.hpp"

namespace velmo::platform::process {

// Stands in for the system probe by keeping a table of pid to Entry behind one mutex, so a test
// thread can change it while the code under test probes. Tests fill it with add and remove. A
// successful kill_tree drops the entry and logs the pid, so later probes of that pid answer none
// and killed() gives the pids in kill order.
class FakeProcessProbe final : public ProcessProbe {
  public:
    struct Entry {
        std::uint64_t start = 0;
        std::optional<std::string> image;  // none: the image cannot be read
        std::map<std::string, std::string> env;
    };

    void add(int pid, std::uint64_t start, std::optional<std::string> image = std::nullopt,
             std::map<std::string, std::string> env = {}) {
        std::lock_guard lock(mutex_);
        // Adding a pid again replaces its whole entry, which lets a test model a number reused by
        // a process with another start.
        table_[pid] = Entry{start, std::move(image), std::move(env)};
    }
    void remove(int pid) {
        std::lock_guard lock(mutex_);
        table_.erase(pid);
    }
    std::vector<int> killed() const {
        std::lock_guard lock(mutex_);
        return killed_;
    }

    std::optional<std::uint64_t> start_time(int pid) override {
        std::lock_guard lock(mutex_);
        auto it = table_.find(pid);
        if (it == table_.end()) return std::nullopt;
        return it->second.start;
    }
    std::optional<std::string> image_path(int pid) override {
        std::lock_guard lock(mutex_);
        auto it = table_.find(pid);
        if (it == table_.end()) return std::nullopt;
        // None here means the process exists but its image is unreadable; callers get the same
        // answer for an unknown pid.
        return it->second.image;
    }
    std::optional<std::string> environment_value(int pid, std::string_view name) override {
        std::lock_guard lock(mutex_);
        auto it = table_.find(pid);
        if (it == table_.end()) return std::nullopt;
        auto v = it->second.env.find(std::string(name));
        if (v == it->second.env.end()) return std::nullopt;
        return v->second;
    }
    void kill_tree(int pid, std::uint64_t expected_start) override {
        std::lock_guard lock(mutex_);
        auto it = table_.find(pid);
        // The start must match exactly: with pid 42 added at start 1000, kill_tree(42, 999)
        // changes nothing and logs nothing.
        if (it == table_.end() || it->second.start != expected_start) return;
        killed_.push_back(pid);
        table_.erase(it);
    }

  private:
    mutable std::mutex mutex_;
    std::map<int, Entry> table_;
    std::vector<int> killed_;
};

}  // namespace velmo::platform::process
