// A fresh private folder for one test, removed with all it holds when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmo::testsupport {

class TempDir {
  public:
    // Made with mkdtemp under the system temp folder, named `<prefix>-XXXXXX`; throws when it
    // cannot be made.
    explicit TempDir(std::string_view prefix = "velmo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace velmo::testsupport
