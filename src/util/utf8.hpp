// UTF-8 validation and lossy conversion of outside bytes (sidecar output, paths, process names).
#pragma once

#include <string>
#include <string_view>

namespace velmo::util {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Copies `bytes`, replacing each maximal invalid subsequence with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
size_t utf8_length(std::string_view text);

// The byte offset after the first `count` scalar values of valid UTF-8 text (text.size() when shorter).
size_t utf8_prefix_bytes(std::string_view text, size_t count);

}  // namespace velmo::util
