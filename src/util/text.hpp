// Small text helpers: white space as Unicode defines it, ASCII-only case folding.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmo::util {

// Byte length of the white-space character that starts at text[i] (valid UTF-8), 0 when the
// character there is not white space or i is past the end.
std::size_t white_space_len_at(std::string_view text, std::size_t i);

// `text` without leading and trailing Unicode white space (valid UTF-8).
std::string_view trim_unicode_space(std::string_view text);

// Byte-wise equality with ASCII letters folded; other bytes compare as they are.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace velmo::util
