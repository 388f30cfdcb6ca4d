// Small text helpers: white space as Unicode defines it, ASCII-only case folding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmo::util {

// Byte length of the white-space character that starts at text[i] (valid UTF-8), 0 when the
// character there is not white space or i is past the end.
std::size_t white_space_len_at(std::string_view text, std::size_t i);

// `text` without leading and trailing Unicode white space (valid UTF-8).
std::string_view trim_unicode_space(std::string_view text);

// Byte-wise equality with ASCII letters folded; other bytes compare as they are.
bool iequals_ascii(std::string_view a, std::string_view b);

// A decimal unsigned 64-bit number: ASCII digits only (no white space), after one leading "+"
// when `plus` allows it; nullopt when `s` is anything else or the number does not fit.
enum class PlusSign { refused, allowed };
std::optional<std::uint64_t> parse_u64(std::string_view s, PlusSign plus = PlusSign::refused);

}  // namespace velmo::util
