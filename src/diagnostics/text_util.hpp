// Small text helpers shared by the diagnostics modules (not part of their interface).
#pragma once

#include <cstddef>
#include <string_view>

namespace velmo::diagnostics::internal {

// Decodes the scalar value at text[i] of valid UTF-8 and sets `len` to its byte length.
inline char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    if (c < 0x80 || i + 1 >= text.size()) {
        len = 1;
        return c;
    }
    if (c < 0xE0) {
        len = 2;
        return (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (c < 0xF0 && i + 2 < text.size()) {
        len = 3;
        return (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    if (i + 3 < text.size()) {
        len = 4;
        return (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
               (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    }
    len = 1;
    return c;
}

// The Unicode White_Space property.
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `text` without leading and trailing white space (valid UTF-8).
inline std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, start, len))) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        std::size_t len = 0;
        if (!is_white_space(decode_at(text, k, len))) break;
        end = k;
    }
    return text.substr(start, end - start);
}

}  // namespace velmo::diagnostics::internal
