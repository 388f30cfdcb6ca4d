// A minimal ZIP writer: deflated entries with fixed DOS times, written in the order added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velmo::diagnostics::internal {

class ZipWriter {
  public:
    ZipWriter() = default;
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    ~ZipWriter();

    // Creates (or truncates) the archive file. The error is the system's text.
    Status create(const std::string& path);
    // Deflates `content` at `level` and appends it as `name`. The error is the cause.
    Status add(std::string_view name, std::string_view content, int level = 6);
    // Writes the central directory.
    Status finish();
    // Flushes and closes the file.
    Status close();
    // Closes the file without finishing (after a failure).
    void abandon();

    // DOS time and date of every entry: 1980-01-01 00:00:00.
    static constexpr std::uint16_t kDosTime = 0;
    static constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

  private:
    struct Entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint32_t compressed = 0;
        std::uint32_t size = 0;
        std::uint32_t offset = 0;
    };
    Status put(const void* data, std::size_t n);

    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace velmo::diagnostics::internal
