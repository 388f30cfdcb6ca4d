// The application's self-updater: reads an update feed (JSON with version, notes, pub_date and
// per-platform url and signature), offers a newer version of this build's major, downloads it
// into the data folder's updates/ with progress and within limits, verifying its minisign
// signature with the configured key as the bytes arrive, and installs it. An update is a signed
// gzip tar of the installed folder (the executable, the sidecar and what sits beside them):
// installing verifies it again, unpacks it beside the installed folder with the model archive's
// reader and swaps the two folders, so that a failure at any step leaves the old folder whole.
// Nothing downloaded is run before its signature has been verified.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/minisign/minisign.hpp"
#include "util/result.hpp"

namespace velmo::update {

// The platform key of this build in an update feed.
std::string update_target();

// Limits of the feed request and the download; tests shorten them.
struct UpdaterLimits {
    std::uint64_t feed_bytes = 4u << 20;              // a longer feed is refused
    std::chrono::milliseconds check_timeout{30'000};  // when the caller gives none
    std::uint64_t update_bytes = 1ull << 30;          // announced or received, at most
    std::chrono::milliseconds stall{60'000};          // longest wait for the next bytes
    std::chrono::milliseconds deadline{60 * 60'000};  // the whole download
    std::uint64_t min_rate = 4096;                    // bytes per second, over each window
    std::chrono::milliseconds rate_window{60'000};
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool allow_insecure = false;
    std::optional<std::chrono::milliseconds> timeout;
    // A version already put in place by an install: nothing up to it is offered again.
    std::optional<std::string> installed;
    UpdaterLimits limits;
};

// The "updater" plugin settings; the error text when they are unusable.
Result<UpdaterSettings> updater_settings(const std::map<std::string, nlohmann::json>& plugins);

// Refuses an endpoint whose scheme is not https unless insecure transport is allowed.
Status check_endpoint_scheme(const std::string& url, bool allow_insecure);

struct UpdateOffer {
    static constexpr const char* kResourceKind = "update offer";
    std::string current_version;
    std::string version;
    std::optional<std::string> date;  // RFC 3339 as the feed gave it, when it is one
    std::optional<std::string> body;
    nlohmann::json raw_json;
    std::string url;
    std::string signature;  // the minisign signature text
    std::string pubkey;
    UpdaterLimits limits;
    // Set when the page releases the offer: a running download of it stops.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    void on_close() const { cancelled->store(true); }
};

// A failed check: a kind name and the details ("Network(connection refused)").
struct UpdaterError {
    std::string kind;
    std::string detail;
    std::string debug() const { return detail.empty() ? kind : kind + "(" + detail + ")"; }
};

// Asks each endpoint in turn for the feed; an offer when its version is a semantic version of the
// same major as `current`, newer than it and than `settings.installed`. A version that is not a
// semantic version ("InvalidVersion") or of another major ("OtherMajor") fails the check, as does
// a feed longer than the limit ("FeedTooLarge").
Result<std::optional<UpdateOffer>, UpdaterError> check_for_update(const UpdaterSettings& settings,
                                                                  const std::string& current);

// A semantic version: major.minor.patch with optional pre-release and build parts.
bool is_semantic_version(const std::string& v);
// The offer in a feed's bytes, judged as check_for_update does (no offer: nullopt).
Result<std::optional<UpdateOffer>, UpdaterError> read_feed(std::string_view body,
                                                           const UpdaterSettings& settings,
                                                           const std::string& current);

// Semantic-version precedence: negative, 0 or positive; nullopt when either is not one.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> progress;
    std::function<void()> finished;
};

// A refused or failed download or install: a class the logs group by ("signature", "too_large",
// "stalled", ...) and the text the page gets.
struct UpdateFailure {
    std::string error_class;
    std::string message;
};

// A verified download under updates/<version>/, held by the page until it installs or closes it.
// The file goes with the last holder.
struct DownloadedUpdate {
    static constexpr const char* kResourceKind = "downloaded update";
    std::filesystem::path file;
    std::string version;
    DownloadedUpdate(std::filesystem::path f, std::string v) : file(std::move(f)), version(std::move(v)) {}
    DownloadedUpdate(const DownloadedUpdate&) = delete;
    DownloadedUpdate& operator=(const DownloadedUpdate&) = delete;
    ~DownloadedUpdate();
};

// The offer's key and signature read, and a streaming check started over them; a signature of
// another key or a legacy one is refused here, before any byte is fetched.
Result<std::unique_ptr<platform::minisign::StreamVerifier>, UpdateFailure> offer_verifier(
    const UpdateOffer& offer);

// Streams the offer into `updates_root`/<version>/.<name>.part, verifying the signature as the
// bytes arrive, and renames it to <name> once verified. Refused: an announced or received length
// past the limit, no bytes for longer than the stall limit, less than the minimum rate over a
// window, the deadline, a status outside 2xx (redirects are not followed), a body shorter than
// announced, a release of the offer. Nothing stays on disk after a failure.
Result<std::shared_ptr<DownloadedUpdate>, UpdateFailure> download_update(
    const UpdateOffer& offer, const std::filesystem::path& updates_root, const DownloadEvents& events);

// Where the running program is installed: its folder and its executable's name in it.
struct InstallTarget {
    std::filesystem::path folder;
    std::string executable;
};

// Verifies the download again, unpacks it into a sibling of the installed folder, checks that it
// holds the executable and the sidecar, carries the models folder over when the archive has none,
// and exchanges the two folders; the old one is then deleted. Records the version as installed
// (never offered again) and removes the download. On a failure before the exchange the installed
// folder is as it was and the sibling is gone.
Result<void, UpdateFailure> install_update(const UpdateOffer& offer, const DownloadedUpdate& downloaded,
                                           const InstallTarget& target,
                                           const std::filesystem::path& updates_root);

// The version the last install put in place, from updates_root/installed.
std::optional<std::string> installed_update_version(const std::filesystem::path& updates_root);

// Removes what earlier runs left under updates_root (downloads, part files), keeping the record
// of the installed version.
void sweep_update_leftovers(const std::filesystem::path& updates_root);

// Objects the page holds by id (update offers, downloaded updates) until it closes them. Each
// entry keeps its kind: a lookup under the id of another kind is refused, never cast.
class ResourceTable {
  public:
    template <class T>
    std::uint32_t add(std::shared_ptr<T> value) {
        return add_entry(std::move(value), typeid(T));
    }
    // The object under `rid` when it is a T (whose kResourceKind names it); else the reason
    // ("no update offer with id 7", "resource 2 is a downloaded update, not an update offer").
    template <class T>
    Result<std::shared_ptr<T>> get(std::uint32_t rid) const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(rid);
        if (it == items_.end())
            return err("no " + std::string(T::kResourceKind) + " with id " + std::to_string(rid));
        if (*it->second.type != typeid(T))
            return err("resource " + std::to_string(rid) + " is " + article(it->second.kind) + ", not " +
                       article(T::kResourceKind));
        return std::static_pointer_cast<T>(it->second.value);
    }
    // Removes the entry (telling it, when its kind listens); false for an unknown id.
    bool close(std::uint32_t rid);
    std::size_t size() const;

  private:
    struct Entry {
        std::shared_ptr<void> value;
        const std::type_info* type = nullptr;
        const char* kind = "";
        void (*on_close)(const void*) = nullptr;
    };
    template <class T>
    std::uint32_t add_entry(std::shared_ptr<T> value, const std::type_info& type) {
        Entry e{std::move(value), &type, T::kResourceKind};
        if constexpr (requires(const T& t) { t.on_close(); })
            e.on_close = [](const void* p) { static_cast<const T*>(p)->on_close(); };
        return insert(std::move(e));
    }
    std::uint32_t insert(Entry entry);
    static std::string article(std::string_view kind);

    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, Entry> items_;
};

}  // namespace velmo::update
