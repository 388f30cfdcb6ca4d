// Small text helpers shared by the diagnostics modules (not part of their interface).
#pragma once

#include <string_view>

#include "util/text.hpp"

namespace velmo::diagnostics::internal {

// `text` without leading and trailing white space (valid UTF-8).
inline std::string_view trim_white_space(std::string_view text) { return util::trim_unicode_space(text); }

}  // namespace velmo::diagnostics::internal
