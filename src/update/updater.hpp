// The application's self-updater: reads an update feed (JSON with version, notes, pub_date and
// per-platform url and signature), offers a newer version, downloads it with progress, verifies
// its minisign signature with the configured key before anything else, and stages it. On this
// platform installing an update means verifying it again and placing it in the staging folder
// of the data folder; nothing downloaded is ever run.
#pragma once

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

#include "util/result.hpp"

namespace velmo::update {

// The platform key of this build in an update feed.
std::string update_target();

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool allow_insecure = false;
    std::optional<std::chrono::milliseconds> timeout;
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
};

// A failed check: a kind name and the details ("Network(connection refused)").
struct UpdaterError {
    std::string kind;
    std::string detail;
    std::string debug() const { return detail.empty() ? kind : kind + "(" + detail + ")"; }
};

// Asks each endpoint in turn for the feed; an offer when its version is newer than `current`.
Result<std::optional<UpdateOffer>, UpdaterError> check_for_update(const UpdaterSettings& settings,
                                                                  const std::string& current);

// Semantic-version precedence: negative, 0 or positive.
int compare_versions(const std::string& a, const std::string& b);

struct DownloadEvents {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> progress;
    std::function<void()> finished;
};

// A verified download the page holds until it installs or closes it.
struct DownloadedUpdate {
    static constexpr const char* kResourceKind = "downloaded update";
    std::string bytes;
};

// Downloads the offer and verifies its signature; the verified bytes, or the error text.
Result<std::string> download_update(const UpdateOffer& offer, const DownloadEvents& events);

// Verifies `bytes` again and writes them into `staging_root`/<version>/<file name> (through a
// sibling and a rename). Answers the staged path.
Result<std::filesystem::path> install_update(const UpdateOffer& offer, const std::string& bytes,
                                             const std::filesystem::path& staging_root);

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
        if (it == items_.end()) return err("no " + std::string(T::kResourceKind) + " with id " + std::to_string(rid));
        if (*it->second.type != typeid(T))
            return err("resource " + std::to_string(rid) + " is " + article(it->second.kind) + ", not " +
                       article(T::kResourceKind));
        return std::static_pointer_cast<T>(it->second.value);
    }
    bool close(std::uint32_t rid);
    std::size_t size() const;

  private:
    struct Entry {
        std::shared_ptr<void> value;
        const std::type_info* type = nullptr;
        const char* kind = "";
    };
    template <class T>
    std::uint32_t add_entry(std::shared_ptr<T> value, const std::type_info& type) {
        return insert(Entry{std::move(value), &type, T::kResourceKind});
    }
    std::uint32_t insert(Entry entry);
    static std::string article(std::string_view kind);

    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, Entry> items_;
};

}  // namespace velmo::update
