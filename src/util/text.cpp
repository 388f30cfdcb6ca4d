/*
 * Stateless, byte-level helpers that allocate nothing and ignore the locale. Trimming returns a
 * view into the caller's buffer, which must outlive it. The trimmer asks the same white-space
 * matcher at both ends: forwards from the start, then by trial lengths back from the end.
 */
#include "util/text.hpp"

#include <charconv>
#include <system_error>

namespace velmo::util {
// Matched on the encoded bytes, so that bytes which are not UTF-8 are never taken for white space.
std::size_t white_space_len_at(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    const auto at = [&](std::size_t k) {
        // Reads past the end give 0, which no pattern below accepts, so a sequence cut short by
        // the end is not matched.
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    const unsigned char c = at(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;                                               // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t start = 0;
    while (std::size_t n = white_space_len_at(text, start)) start += n;
    std::size_t end = text.size();
    while (end > start) {
        std::size_t n = 0;
        // The last byte does not tell where its character starts, so each length is tried, and a
        // match must span exactly to `end`. For "a" C2 A0, length 1 sees a lone A0 and fails;
        // length 2 matches and moves `end` from 3 to 1.
        for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
            if (end - start >= len && white_space_len_at(text, end - len) == len) {
                n = len;
                break;
            }
        }
        if (n == 0) break;
        end -= n;
    }
    return text.substr(start, end - start);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s, PlusSign plus) {
    if (plus == PlusSign::allowed && !s.empty() && s[0] == '+') s.remove_prefix(1);
    // from_chars takes no sign for an unsigned type, so "+1" and "-1" stop at the first byte.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // `ec` catches overflow, such as 18446744073709551616; the pointer check catches leftovers,
    // such as "12x".
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace velmo::util
