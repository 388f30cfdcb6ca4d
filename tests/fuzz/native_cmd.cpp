// Transport command text of any shape: the parse refuses or yields a command whose sanitised
// parameters are always usable.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "native_audio/core/commands.hpp"

using namespace velmo::native_audio;

namespace {
void check(const NativeCmd& cmd) {
    const TransportParams t = sanitize_params(cmd.params);
    if (!(std::isfinite(t.rate) && t.rate > 0.0)) std::abort();
    if (!std::isfinite(t.pitch_semitones)) std::abort();
    if (!(t.volume >= 0.0 && t.volume <= 2.0)) std::abort();
    if (t.region_valid && !(t.region_end_s > t.region_start_s)) std::abort();
    if (cmd.kind != NativeCmdKind::Stop && !cmd.tag.empty()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cmd = parse_native_cmd_text(text);
    if (cmd.ok()) check(*cmd);

    // The already-parsed path must agree whenever the text has no repeated keys to lose.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        auto again = parse_native_cmd(value);
        if (again.ok()) check(*again);
        if (cmd.ok() && !again.ok()) std::abort();
    }
    (void)parse_native_params_text(text);
    return 0;
}
