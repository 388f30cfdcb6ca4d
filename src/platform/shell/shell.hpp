// Handing web addresses to the desktop's default handler.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmo::platform::shell {

// True for "mailto:", "tel:", "http://" or "https://" followed by a word character and at least
// one more character.
bool is_openable_url(std::string_view url);

// Opens `url` with xdg-open, passed as one argument (never through a shell). Refuses any address
// that is_openable_url rejects. Does not wait for the handler.
Status open_url(std::string_view url);

}  // namespace velmo::platform::shell
