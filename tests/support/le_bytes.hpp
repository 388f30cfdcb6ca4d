// Little-endian fields for the audio images the tests build by hand (RIFF sizes, WAV headers).
#pragma once

#include <cstdint>
#include <vector>

namespace velmo::testsupport {

inline void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
// A four-character chunk id.
inline void put_tag(std::vector<std::uint8_t>& b, const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}

}  // namespace velmo::testsupport
