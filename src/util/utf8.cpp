/*
 * Checks and repairs UTF-8, and counts or cuts text by scalar value. Validation and lossy
 * conversion walk the bytes with one strict sequence check; the conversion asks a second function
 * how far to skip when that check fails. Both functions hold the same lead-byte and second-byte
 * ranges, so a change to one needs the same change in the other. Counting and cutting only tell
 * continuation bytes from the rest and rely on valid input.
 */
#include "util/utf8.hpp"

namespace velmo::util {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is not well-formed.
size_t sequence_length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const size_t left = s.size() - i;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only encode values below 0x80, which fit in one
    // byte.
    if (c >= 0xC2 && c <= 0xDF) {
        return (left >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char c1 = b(i + 1);
        // After E0, a second byte below A0 would encode a value under 0x800, an overlong form;
        // after ED, one above 9F would give a surrogate.
        if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
        if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char c1 = b(i + 1);
        // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
        if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
        if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        return 4;
    }
    return 0;
}

// Length of the maximal prefix of an ill-formed sequence at s[i] (at least 1), as the
// Unicode "substitution of maximal subparts" practice counts it.
size_t invalid_length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // E2 82 41 gives 2: 82 fits, 41 does not, and the "A" is kept. ED A0 80 gives 1, as A0 is
    // above `hi`, so its three bytes are replaced one by one.
    size_t n = 1;
    for (size_t k = 0; k < need && i + n < s.size(); ++k) {
        const unsigned char x = b(i + n);
        if (k == 0 ? (x < lo || x > hi) : ((x & 0xC0) != 0x80)) break;
        ++n;
    }
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = sequence_length(bytes, i);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // At least 1, so the loop always advances.
            i += invalid_length(bytes, i);
        }
    }
    return out;
}

size_t utf8_length(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

size_t utf8_prefix_bytes(std::string_view text, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Stops on the lead byte after the counted ones, so no character is split: for "aéb"
            // and 2, leads sit at 0, 1 and 3, and 3 is returned.
            if (seen == count) return i;
            ++seen;
        }
    }
    return text.size();
}

}  // namespace velmo::util
