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
    // Writes the archive out and syncs it. The error is the cause.
    Status close();

    // DOS time and date of every entry: 1980-01-01 00:00:00.
    static constexpr zip_uint16_t kDosTime = 0;
    static constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

  private:
    zip_t* zip_ = nullptr;
    std::string path_;
    std::deque<std::string> contents_;  // read by libzip when the archive is written
};

}  // namespace velmo::diagnostics::internal
