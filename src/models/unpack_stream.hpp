// An unpack fed the archive's bytes while they arrive: the download hands each piece over as it
// hashes and writes it, and the unpack runs on a thread of its own into a folder that belongs to
// the stream, so that it is done about when the download is. Nothing is installed from here: the
// caller takes the folder only after the archive has been verified.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "models/install.hpp"
#include "util/result.hpp"
#include "util/thread.hpp"

namespace velmo::models {

class UnpackStream {
  public:
    // Unpacks into `dest` under `rules` (see unpack_tar_gz); nothing starts before restart().
    UnpackStream(std::filesystem::path dest, UnpackRules rules);
    UnpackStream(const UnpackStream&) = delete;
    UnpackStream& operator=(const UnpackStream&) = delete;
    // Stops an unpack under way and removes `dest` (after a swap it is no longer there).
    ~UnpackStream();

    // Starts over from the archive's first byte: an unpack under way is stopped, `dest` is
    // removed, and a new unpack waits for the first piece.
    void restart();
    // Hands the next piece of the archive to the unpack and returns once the unpack is done with
    // it. After the unpack has ended (it stopped at the archive's end or refused it), pieces are
    // dropped at once.
    void feed(const void* data, std::size_t size);
    // Ends the input and waits for the unpack: its verdict, with the texts of unpack_tar_gz.
    Status finish();
    // Stops an unpack under way and removes `dest`.
    void discard();

  private:
    enum class Piece { none, offered, taken };
    // The unpack thread's source: the piece fed next, or the end of the input.
    Result<std::string_view> next_piece();
    void stop();

    const std::filesystem::path dest_;
    const UnpackRules rules_;
    std::mutex m_;
    std::condition_variable cv_;
    Piece piece_ = Piece::none;
    std::string_view offered_;
    bool input_ended_ = false;
    bool stopping_ = false;
    bool ended_ = true;  // no unpack is running
    std::optional<Status> verdict_;
    util::Thread thread_;
};

}  // namespace velmo::models
