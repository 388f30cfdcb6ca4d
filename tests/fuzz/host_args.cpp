// Command arguments of any shape: the host's parse refuses them or yields an object no deeper
// than its limit, equal to what the JSON library's own parse builds from the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/host/host.hpp"

using velmo::platform::host::Json;

namespace {
std::size_t depth(const Json& v) {
    std::size_t d = 0;
    if (v.is_object())
        for (const auto& [k, m] : v.items()) d = std::max(d, depth(m));
    else if (v.is_array())
        for (const auto& m : v) d = std::max(d, depth(m));
    else
        return 0;
    return d + 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto args = velmo::platform::host::parse_command_args("fuzz", text);
    const Json plain = Json::parse(text, nullptr, false);
    if (!args.ok()) {
        if (args.error().status != 400) std::abort();
        // Refused only when the text is no object, or one nested past the limit.
        if (!plain.is_discarded() && plain.is_object() &&
            depth(plain) <= velmo::platform::host::kMaxArgsDepth)
            std::abort();
        return 0;
    }
    if (!args->is_object() || depth(*args) > velmo::platform::host::kMaxArgsDepth) std::abort();
    if (text.empty()) return 0;
    if (plain.is_discarded() || *args != plain) std::abort();
    return 0;
}
