// One environment variable set or removed for a while, then put back as it was.
#pragma once

#include <optional>
#include <string>

namespace velmo::testsupport {

class ScopedEnv {
  public:
    // Sets `name` to `value`, or removes it when `value` is none.
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv() { restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Puts back the value from before (or removes the variable when it had none); later calls do
    // nothing.
    void restore();

  private:
    std::string name_;
    std::optional<std::string> previous_;
    bool restored_ = false;
};

}  // namespace velmo::testsupport
