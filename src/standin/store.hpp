// The index store: libraries, indexed files (with an FTS5 table over names, paths and descriptions),
// waveform peaks and feature vectors, favourites and settings, in one SQLite database under DATA_DIR.
// Every call is safe from any thread. Writes go through one connection, one at a time; the database
// is in WAL mode, so each read takes a read-only connection of its own (kept for the next read) and
// never waits behind another read or a write.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "standin/probe.hpp"
#include "standin/vectors.hpp"
#include "util/result.hpp"

namespace velmo::standin {

struct Library {
    std::string root;
    bool enabled = true;
    bool ignored = false;
};

struct FileRecord {
    std::int64_t id = 0;
    std::string library_root;
    std::string relative_path;  // "/" separators
    std::string file_path;
    std::string format;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    double duration = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
};

struct NewFile {
    std::string library_root;
    std::string relative_path;
    std::string file_path;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    AudioInfo info;
};

// Every file's id, per library in the browse listing's order (by relative path).
struct Listing {
    std::map<std::string, std::vector<std::int64_t>> by_root;
};

struct Peaks {
    std::uint16_t channels = 0;
    std::uint16_t count = 0;
    std::vector<float> values;  // channels x count
};

struct FavoriteFolder {
    std::string library_root;
    std::string folder_path;
    std::optional<std::string> display_name;
};

struct Favorites {
    std::vector<std::string> paths;
    std::vector<FavoriteFolder> folders;
    std::vector<std::pair<std::string, std::string>> exclusions;  // (library_root, relative_path)
};

class Store {
  public:
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& db_path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Libraries, in the order they were added.
    std::vector<Library> libraries();
    bool has_library(const std::string& root);
    Status add_library(const std::string& root);
    // Removes the library, its files and its favourites; answers how many files left the index.
    Result<std::int64_t> remove_library(const std::string& root);
    Status set_enabled(const std::string& root, bool enabled);
    Status set_ignored(const std::string& root, bool ignored);
    // Moves a library to a new root: library row, file paths and favourites.
    Status remap_library(const std::string& old_root, const std::string& new_root);

    // Files.
    std::optional<FileRecord> file_by_id(std::int64_t id);
    std::optional<FileRecord> file_by_path(const std::string& path);
    std::vector<FileRecord> files_of(const std::string& root);
    // Inserts or replaces files in one transaction; a file whose library is gone is dropped.
    Status put_files(const std::vector<NewFile>& files);
    Status remove_files(const std::vector<std::int64_t>& ids);
    // Updates the stored size and modification time of a file (fingerprint refresh).
    Status set_fingerprint(std::int64_t id, std::int64_t size, std::int64_t mtime_ns);
    std::optional<Peaks> peaks(std::int64_t id);
    std::optional<std::vector<float>> features(std::int64_t id);
    std::int64_t file_count();
    std::int64_t fts_row_count();
    // Rebuilds the text index from the file rows; answers the number of rows re-indexed.
    Result<std::int64_t> rebuild_text_index();
    // Inserts `n` synthetic entries (benchmarks only).
    Status put_synthetic(const std::string& root, std::int64_t n,
                         const std::function<NewFile(std::int64_t)>& make);

    // Favourites.
    Favorites favorites();
    Status add_favorite(const std::string& path);
    Status remove_favorite(const std::string& path);
    Status add_favorite_folder(const std::string& root, const std::string& folder);
    Status remove_favorite_folder(const std::string& root, const std::string& folder);
    // False when the folder is not a favourite.
    Result<bool> rename_favorite_folder(const std::string& root, const std::string& folder,
                                        const std::optional<std::string>& name);
    Status add_favorite_exclusion(const std::string& root, const std::string& relative_path);
    Status remove_favorite_exclusion(const std::string& root, const std::string& relative_path);

    // Settings.
    std::optional<std::string> setting(const std::string& key);
    Status set_setting(const std::string& key, const std::string& value);

    // Direct access: runs `fn` with the writing connection under the store's lock.
    template <class F>
    auto with_db(F&& fn) {
        std::lock_guard lock(mu_);
        return fn(db_);
    }
    // Runs `fn` with a read connection of its own (for the search module; `fn` only reads).
    template <class F>
    auto read_db(F&& fn) {
        Reader reader(*this);
        return fn(reader.db);
    }
    // Runs `fn` with every file's feature vector (read once, on the first call; kept current by
    // each write since). Other reads go on meanwhile; a write waits for `fn` to finish.
    Status with_vectors(const std::function<void(const VectorTable&)>& fn);
    // The listing as of the last write that added, removed or moved files: read again on the
    // first call after such a write, kept until the next.
    Result<std::shared_ptr<const Listing>> listing();

  private:
    // A read connection for the life of one read: a free one from the pool, a new one, or (when
    // none can be opened) the writing connection under the lock.
    class Reader {
      public:
        explicit Reader(Store& store);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

      private:
        Store& store_;
        std::unique_lock<std::mutex> shared_;

      public:
        sqlite3* db;
    };

    Store(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
    Status put_files_locked(const std::vector<NewFile>& files);
    // Applies a committed write to the feature vectors, when they are loaded (under mu_).
    void update_vectors(const std::function<void(VectorTable&)>& fn);
    // Marks the listing out of date; called after a committed write that changes which files
    // there are or where they are.
    void files_changed() { ++files_generation_; }
    sqlite3* take_reader();
    void give_reader(sqlite3* reader);

    std::mutex mu_;
    sqlite3* db_;
    const std::filesystem::path path_;
    std::mutex readers_mu_;
    std::vector<sqlite3*> readers_;  // idle read connections
    std::shared_mutex vectors_mu_;   // taken after mu_ where both are held
    bool vectors_loaded_ = false;
    VectorTable vectors_;
    std::atomic<std::uint64_t> files_generation_{0};
    std::mutex listing_mu_;
    std::shared_ptr<const Listing> listing_;
    std::uint64_t listing_generation_ = 0;
};

// Normalises a library root as given by the page: trailing separators removed (but "/" stays).
std::string normalize_root(std::string root);

}  // namespace velmo::standin
