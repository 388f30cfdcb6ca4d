// The heal's network work: the HTTP client of one run, the small signed files, and the resumable
// archive download with its transfer (Range/If-Range over a stored strong ETag, SHA-256 while the
// bytes arrive, size and digest checked at the end).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/state.hpp"
#include "util/result.hpp"

namespace velmo::models {

inline constexpr std::string_view kHealUserAgent = "velmo-models-heal/1.0.0";
inline constexpr std::size_t kSmallFileCap = 5242880;

// The network context of one heal run: its HTTP client (user agent, connect timeout) and deadlines.
class HealNet;
struct HealNetDeleter {
    void operator()(HealNet*) const;
};
using HealNetPtr = std::unique_ptr<HealNet, HealNetDeleter>;
Result<HealNetPtr> make_heal_net(const HealTimings& timings);

// One GET of `url`: the body's exact bytes (at most 5 MiB) or one sentence naming the URL.
Result<std::string> fetch_small_file(HealNet& net, const std::string& url);

struct ArchiveTarget {
    std::string url;
    std::filesystem::path partial_path;
    std::string sha256;
    std::uint64_t size = 0;
};

enum class ArchiveFetchErrorKind { KeepPartial, DiscardPartial, Cancelled };
struct ArchiveFetchError {
    ArchiveFetchErrorKind kind;
    std::string message;
};

// The partial file's side file: its name with ".etag" appended.
std::filesystem::path etag_path(const std::filesystem::path& partial);

// Lower-case hex, two digits per byte.
std::string hex_lower(std::string_view bytes);

// Equal digests in either letter case.
bool digest_matches(std::string_view computed_lower, std::string_view expected);

// Something more that takes the archive's bytes, from the same pieces as the SHA-256 and in their
// order, on a thread of its own: the archive signature's prehash, so that its check needs no
// second read of the file, and the unpack. Each pass over the archive starts it over with reset()
// and feeds it from the first byte (a resumed pass feeds the partial file's bytes first).
class ArchiveConsumer {
  public:
    virtual ~ArchiveConsumer() = default;
    virtual void reset() = 0;
    virtual void update(const void* data, std::size_t size) = 0;
};
using ArchiveConsumers = std::span<ArchiveConsumer* const>;

// One pass over the archive: fresh (200) or resumed from `offset` (206 under If-Range, only with a
// stored ETag that is not empty). The consumers take the same bytes as the SHA-256.
Result<void, ArchiveFetchError> fetch_archive_stream(HealNet& net, const ArchiveTarget& target, bool resume,
                                                     std::uint64_t offset,
                                                     const std::optional<std::string>& stored_etag,
                                                     const std::filesystem::path& etag_file,
                                                     const CancelFlag& cancel, ProgressContext& progress,
                                                     ArchiveConsumers consumers = {});

// Brings the archive into the partial file: resumes a partial file with a stored ETag, verifies a
// complete one locally, and starts over once when the partial file proves unusable. On success
// the consumers have taken exactly the bytes of the partial file, since their last reset(). A cancelled
// download fails as Cancelled with the text "download cancelled".
Result<void, ArchiveFetchError> download_models_archive(HealNet& net, const ArchiveTarget& target,
                                                        const CancelFlag& cancel, ProgressContext& progress,
                                                        ArchiveConsumers consumers = {});

}  // namespace velmo::models
