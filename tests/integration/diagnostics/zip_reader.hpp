// Reads a zip back two ways: through libzip, and by walking the central directory by hand for
// the header fields libzip does not expose as stored.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmo::diagnostics::testing {

struct ZipEntry {
    std::string name;
    std::string content;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0xFFFF;
    std::uint16_t dos_date = 0xFFFF;
    std::uint32_t compressed_size = 0;
    std::uint32_t local_offset = 0;
    std::uint16_t central_extra = 0xFFFF;  // extra-field length in the central directory
};

inline std::uint16_t rd16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}
inline std::uint32_t rd32(const std::string& b, std::size_t at) {
    return rd16(b, at) | (static_cast<std::uint32_t>(rd16(b, at + 2)) << 16);
}

// Entries in archive order; empty when libzip cannot open the archive.
inline std::vector<ZipEntry> read_zip(const std::string& path, const std::string& raw) {
    std::vector<ZipEntry> out;
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (z == nullptr) return out;
    const auto n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        ZipEntry e;
        e.name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        e.method = static_cast<std::uint16_t>(st.comp_method);
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        e.content.resize(st.size);
        if (st.size > 0) zip_fread(f, e.content.data(), st.size);
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    zip_close(z);

    // End of central directory: the last 22 bytes (no archive comment).
    const std::size_t eocd = raw.size() - 22;
    if (rd32(raw, eocd) != 0x06054b50) return {};
    std::size_t at = rd32(raw, eocd + 16);
    for (auto& e : out) {
        if (rd32(raw, at) != 0x02014b50) return {};
        e.dos_time = rd16(raw, at + 12);
        e.dos_date = rd16(raw, at + 14);
        e.compressed_size = rd32(raw, at + 20);
        e.local_offset = rd32(raw, at + 42);
        e.central_extra = rd16(raw, at + 30);
        at += 46 + rd16(raw, at + 28) + rd16(raw, at + 30) + rd16(raw, at + 32);
    }
    return out;
}

}  // namespace velmo::diagnostics::testing
