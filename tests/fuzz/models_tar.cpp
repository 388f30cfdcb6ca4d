// The safe tar reader on any tar stream (gzipped here, as the archives come): it must refuse or
// unpack, never crash, and never write outside the folder it is given. Everything is written under
// one work folder of its own, made at start and removed at exit.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/install.hpp"

namespace fs = std::filesystem;
using namespace velmo::models;

namespace {

fs::path g_work;

void remove_work() {
    std::error_code ec;
    if (!g_work.empty()) fs::remove_all(g_work, ec);
}

std::string gzip(const std::uint8_t* data, std::size_t size) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_raw(a);
    std::vector<char> out(size + 65536);
    std::size_t used = 0;
    archive_write_open_memory(a, out.data(), out.size(), &used);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_pathname(e, "data");
    archive_write_header(a, e);
    archive_write_data(a, data, size);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return std::string(out.data(), used);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = (fs::temp_directory_path() / "velmo-fuzz-models-tar-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    g_work = tmpl;
    std::atexit(remove_work);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path archive = g_work / "a.tar.gz";
    const fs::path dest = g_work / "out" / "staging";
    {
        std::ofstream f(archive, std::ios::binary | std::ios::trunc);
        const std::string gz = gzip(data, size);
        f.write(gz.data(), static_cast<std::streamsize>(gz.size()));
    }
    UnpackRules rules;
    rules.size_cap = 1 << 20;
    rules.keep_exec_bits = size % 2 == 1;
    rules.refuse_name = [](const std::string& name) -> std::optional<std::string> {
        if (name == ".velmo-models-version") return std::string("marker");
        return std::nullopt;
    };
    (void)unpack_tar_gz(archive, dest, rules);
    // Nothing may have been written beside the destination.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(g_work / "out", ec))
        if (e.path() != dest) std::abort();
    for (const auto& e : fs::recursive_directory_iterator(dest, ec))
        if (e.is_symlink()) std::abort();
    fs::remove_all(g_work / "out", ec);
    return 0;
}
