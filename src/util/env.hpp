// The process environment, read the two ways the tree needs.
#pragma once

#include <optional>
#include <string>

namespace velmo::util {

// The value of `name`, empty values included; nullopt when it is unset.
std::optional<std::string> env_value(const char* name);

// The value of `name`; nullopt when it is unset or empty.
std::optional<std::string> env_value_if_not_empty(const char* name);

// True when `name` is set to exactly "1".
bool env_is_one(const char* name);

}  // namespace velmo::util
