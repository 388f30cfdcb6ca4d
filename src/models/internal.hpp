// Small helpers shared by the model store's files.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace velmo::models::internal {

// "No such file or directory (os error 2)".
inline std::string os_error_text(int e) {
    return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}
inline std::string os_error_text(const std::error_code& ec) {
    return ec.category() == std::system_category() || ec.category() == std::generic_category()
               ? os_error_text(ec.value())
               : ec.message();
}

}  // namespace velmo::models::internal
