/*
 * Remembers the earlier value before changing the variable, with none standing for absent, so
 * restoring can tell an empty variable from a missing one.
 */
#include "support/env.hpp"

#include <cstdlib>

namespace velmo::testsupport {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

void ScopedEnv::restore() {
    if (restored_) return;
    restored_ = true;
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace velmo::testsupport
