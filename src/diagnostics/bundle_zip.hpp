// The support bundle's archive, written with libzip: entries deflated at level 6 in the order they
// are added, each dated 1980-01-01 00:00 with no extra fields, and the file synced to disk before
// it is handed back.
#pragma once

#include <zip.h>

#include <deque>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmo::diagnostics::internal {

class BundleZip {
  public:
    BundleZip() = default;
    BundleZip(const BundleZip&) = delete;
    BundleZip& operator=(const BundleZip&) = delete;
    // Discards an archive that was not closed, and its file.
    ~BundleZip();

    // Creates (or truncates) the archive file. The error is the system's text.
    Status create(const std::string& path);
    // Adds `content` as `name`. The error is the cause.
    Status add(std::string_view name, std::string content);
    // Writes the archive out and syncs it. libzip writes every entry's content here, so the error
    // names what failed: "zip <entry>: " + the cause while an entry's content was written,
    // "finish zip: " + the cause while the archive was finished after the last one,
    // "finalize zip: " + the system's text when the written file could not be synced.
    Status close();

    // DOS time and date of every entry: 1980-01-01 00:00:00.
    static constexpr zip_uint16_t kDosTime = 0;
    static constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

  private:
    struct Entry {
        BundleZip* owner;
        std::size_t index;
        std::string name;
        std::string content;  // read by libzip when the archive is written
        std::size_t read = 0;
        zip_error_t error;
    };
    static zip_int64_t read_entry(void* entry, void* data, zip_uint64_t len, zip_source_cmd_t cmd);
    void clear_entries();

    zip_t* zip_ = nullptr;
    std::string path_;
    std::deque<Entry> entries_;
    // While the archive is written: the last entry whose content libzip began to read, and how
    // many entries it has read whole.
    std::size_t opened_ = 0;
    std::size_t finished_ = 0;
    bool any_opened_ = false;
};

}  // namespace velmo::diagnostics::internal
