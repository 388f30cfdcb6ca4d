/*
 * The value readers copy what getenv points to, so their results outlive later changes to the
 * environment.
 */
#include "util/env.hpp"

#include <cstdlib>
#include <string_view>

namespace velmo::util {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_value_if_not_empty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool env_is_one(const char* name) {
    const char* v = std::getenv(name);
    // The string_view compares characters, not pointers; "01" and "true" give false.
    return v != nullptr && std::string_view(v) == "1";
}

}  // namespace velmo::util
