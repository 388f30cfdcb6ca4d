// The model manifest's strict reader and its checks, on any bytes: they must refuse or read, never
// crash, and a document read whole must read the same the second time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/manifest.hpp"

using namespace velmo::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    auto read = read_manifest(doc);
    auto checked = parse_models_manifest(doc);
    if (checked && !read) std::abort();  // the check reads with the same reader first
    if (read) {
        auto again = read_manifest(doc);
        if (!again || again->schema != read->schema || again->models_version != read->models_version ||
            again->platforms.size() != read->platforms.size())
            std::abort();
    }
    if (checked)
        for (const FileEntry& f : checked->files)
            if (!is_safe_relative_path(f.path)) std::abort();
    return 0;
}
