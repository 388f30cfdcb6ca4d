/*
 * Runs unpack_tar_gz on its own thread and feeds it through a one-piece hand-over guarded by a
 * mutex and one condition variable. A piece goes from offered to taken and back to none, and feed
 * blocks for that whole round, so the bytes are never copied here. Call restart first, then feed
 * in archive order, then finish for the verdict.
 */
#include "models/unpack_stream.hpp"

#include <system_error>
#include <utility>

namespace velmo::models {

namespace fs = std::filesystem;

UnpackStream::UnpackStream(fs::path dest, UnpackRules rules)
    : dest_(std::move(dest)), rules_(std::move(rules)) {}

UnpackStream::~UnpackStream() { discard(); }

void UnpackStream::stop() {
    {
        std::lock_guard l(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) (void)thread_.join();
}

void UnpackStream::discard() {
    stop();
    std::error_code ec;
    fs::remove_all(dest_, ec);
}

void UnpackStream::restart() {
    discard();
    {
        // The old thread has been joined by now, and ended_ must be false before the new one
        // starts, or an early feed would drop its piece.
        std::lock_guard l(m_);
        piece_ = Piece::none;
        offered_ = {};
        input_ended_ = false;
        stopping_ = false;
        ended_ = false;
        verdict_.reset();
    }
    auto thread = util::spawn_thread("", [this] {
        // The verdict is recorded however the body ends, so that no feed waits for a piece to be
        // taken by an unpack that is gone.
        std::optional<Status> verdict;
        struct Ended {
            UnpackStream& s;
            std::optional<Status>& verdict;
            ~Ended() {
                {
                    std::lock_guard l(s.m_);
                    s.verdict_ =
                        verdict ? std::move(*verdict) : err(std::string("the unpack stopped unexpectedly"));
                    s.ended_ = true;
                    s.piece_ = Piece::none;
                }
                s.cv_.notify_all();
            }
        } ended{*this, verdict};
        verdict = unpack_tar_gz([this] { return next_piece(); }, dest_, rules_);
    });
    if (!thread) {
        std::lock_guard l(m_);
        verdict_ = err("could not start the unpack: " + thread.error());
        // Makes feed return at once and leaves the verdict for finish to report.
        ended_ = true;
        return;
    }
    thread_ = std::move(*thread);
}

Result<std::string_view> UnpackStream::next_piece() {
    std::unique_lock l(m_);
    // Asking for the next piece is the sign that the unpack is done with the one it holds.
    if (piece_ == Piece::taken) {
        piece_ = Piece::none;
        cv_.notify_all();
    }
    cv_.wait(l, [&] { return piece_ == Piece::offered || input_ended_ || stopping_; });
    // Tested before the offered piece, so a stop wins over input still waiting.
    if (stopping_) return err(std::string("the unpack was stopped"));
    if (piece_ == Piece::offered) {
        piece_ = Piece::taken;
        return offered_;
    }
    // An empty view tells the unpack that the input has ended.
    return std::string_view();
}

void UnpackStream::feed(const void* data, std::size_t size) {
    // An empty piece would read as the end of the input.
    if (size == 0) return;
    std::unique_lock l(m_);
    if (ended_) return;
    offered_ = std::string_view(static_cast<const char*>(data), size);
    piece_ = Piece::offered;
    cv_.notify_all();
    cv_.wait(l, [&] { return piece_ == Piece::none || ended_; });
}

Status UnpackStream::finish() {
    {
        std::lock_guard l(m_);
        input_ended_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) (void)thread_.join();
    std::lock_guard l(m_);
    // No verdict exists until restart has been called.
    if (!verdict_) return err(std::string("the archive was not unpacked"));
    return *verdict_;
}

}  // namespace velmo::models
