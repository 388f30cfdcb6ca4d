/*
 * Parses a declared sample rate strictly, so that text with anything left over after the number
 * gives none.
 */
#include "formats/declared_rate.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "util/text.hpp"

namespace velmo::formats {

std::optional<std::uint32_t> parse_declared_rate(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view s = util::trim_unicode_space(*text);
    if (!s.empty() && s[0] == '+') {
        // std::from_chars takes no leading plus sign, so one is removed here; a second sign is
        // refused.
        s.remove_prefix(1);
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (p != s.data() + s.size()) return std::nullopt;
    // Out of range is an overflow (refused as infinite) or an underflow (refused as zero).
    if (ec != std::errc()) return std::nullopt;
    // from_chars also reads "inf" and "nan". The upper bound keeps the cast below in range.
    if (v == 0.0 || std::isnan(v) || std::isinf(v) || v < 0.0 || v > 4294967295.0) return std::nullopt;
    return static_cast<std::uint32_t>(std::round(v));
}

}  // namespace velmo::formats
