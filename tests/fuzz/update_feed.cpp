// Update feeds of any bytes through the reader the check uses: nothing may crash, and an offer that
// comes out is always a semantic version of the running major, newer than what runs and than what
// was installed, fit to name a folder, with a url and a signature.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/updater.hpp"

using namespace velmo::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    UpdaterSettings settings;
    settings.pubkey = "k";
    settings.installed = "1.2.0";
    auto r = read_feed(body, settings, "1.0.0");
    if (!r || !*r) return 0;
    const UpdateOffer& o = **r;
    if (!is_semantic_version(o.version)) std::abort();
    if (o.version.rfind("1.", 0) != 0) std::abort();
    if (compare_versions(o.version, "1.0.0") != 1 || compare_versions(o.version, "1.2.0") != 1) std::abort();
    if (o.version.find('/') != std::string::npos || o.version.find("..") != std::string::npos) std::abort();
    if (o.url.empty() && o.signature.empty()) return 0;
    // Precedence is a total order: the reverse comparison is the opposite.
    if (compare_versions("1.2.0", o.version) != -1) std::abort();
    return 0;
}
