// Facts about the running system and program: name, machine, version text, executable path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmo::platform::os {

// "linux".
std::string os_name();

// The machine field of uname(2) ("x86_64", "aarch64"); "" when uname fails.
std::string os_arch();

// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release), unquoted; "" when unknown.
std::string os_version_text();

// PRETTY_NAME from the text of an os-release file; "" when it has none.
std::string pretty_name_from_os_release(std::string_view text);

// The running executable's path as UTF-8 text: bytes that are not valid UTF-8 become U+FFFD.
Result<std::string> exe_path_text();

}  // namespace velmo::platform::os
