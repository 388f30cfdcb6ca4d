/*
 * Keeps one sidecar's port handshake and its child process under two separate locks; no function
 * here holds both. A starter thread publishes a port or marks the start failed, which wakes the
 * threads blocked in wait_for_port. The child side relies on order: shutdown has to be flagged
 * before kill_recorded_child runs, so that a child arriving later is refused by record_child.
 */
#include "sidecar/state.hpp"

#include "platform/process/probe.hpp"
#include "platform/process/process.hpp"

namespace velmo::sidecar {

void SidecarState::publish_port(std::uint16_t port) {
    port_.store(port);
    // The flag changes under the mutex so that a waiter between its check and its sleep cannot
    // miss the notification.
    std::lock_guard lock(port_mutex_);
    port_known_ = true;
    port_ready_.notify_all();
}

void SidecarState::clear_port() {
    port_.store(0);
    std::lock_guard lock(port_mutex_);
    port_known_ = false;
}

void SidecarState::mark_start_failed() {
    std::lock_guard lock(port_mutex_);
    start_failed_ = true;
    port_ready_.notify_all();
}

SidecarState::PortWait SidecarState::wait_for_port(std::chrono::milliseconds wait) {
    std::unique_lock lock(port_mutex_);
    // Both flag and number are tested because clear_port zeroes the atomic before it takes the
    // lock, so a known port can briefly read 0.
    port_ready_.wait_for(lock, wait, [&] { return (port_known_ && port_.load() != 0) || start_failed_; });
    const std::uint16_t port = port_.load();
    if (port_known_ && port != 0) return {port, false};
    return {0, start_failed_};
}

bool SidecarState::record_child(const std::shared_ptr<platform::process::ChildProcess>& child) {
    std::lock_guard lock(child_mutex_);
    if (shutdown_.load()) {
        // The exit cleanup has already taken the recorded child: one started now would outlive us.
        platform::process::kill_process_tree(*child);
        return false;
    }
    child_ = child;
    return true;
}

void SidecarState::forget_child(const platform::process::ChildProcess& child) {
    std::lock_guard lock(child_mutex_);
    // Compared by address, so a late call for an old child leaves its replacement recorded.
    if (child_.get() == &child) child_.reset();
}

std::shared_ptr<platform::process::ChildProcess> SidecarState::recorded_child() const {
    std::lock_guard lock(child_mutex_);
    return child_;
}

std::optional<int> SidecarState::recorded_pid() const {
    std::lock_guard lock(child_mutex_);
    if (!child_) return std::nullopt;
    return child_->pid();
}

std::pair<std::optional<int>, std::shared_ptr<platform::process::ChildProcess>> SidecarState::recorded()
    const {
    std::lock_guard lock(child_mutex_);
    if (!child_) return {std::nullopt, nullptr};
    return {child_->pid(), child_};
}

void SidecarState::kill_recorded_child() {
    std::lock_guard lock(child_mutex_);
    auto child = std::move(child_);
    child_.reset();
    if (child) platform::process::kill_process_tree(*child);
}

void SidecarState::resume() {
    {
        std::lock_guard lock(port_mutex_);
        port_known_ = false;
        start_failed_ = false;
        port_.store(0);
    }
    // Lifted last: until then record_child still refuses children, so none is recorded against the
    // old handshake.
    shutdown_.store(false);
}

}  // namespace velmo::sidecar
