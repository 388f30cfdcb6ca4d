#include "models/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <system_error>

#include "models/internal.hpp"
#include "models/state.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmo::models {

namespace fs = std::filesystem;

std::optional<std::string> read_models_version_marker(const fs::path& models_dir) {
    // The type is checked on a descriptor opened without blocking: a FIFO or a device in place of
    // the marker is no marker, and never holds up the start-up check.
    auto text = internal::read_regular_file(models_dir / kMarkerName);
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    return std::string(util::trim_unicode_space(*text));
}

Status write_models_version_marker(const fs::path& folder) {
    // Without blocking: a FIFO in the marker's place (no reader) fails at once instead of waiting.
    int fd = ::open((folder / kMarkerName).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return err(internal::os_error_text(errno));
    std::string_view v = kModelsVersion;
    ssize_t n = ::write(fd, v.data(), v.size());
    int e = errno;
    if (::close(fd) != 0 && n >= 0) e = errno, n = -1;
    if (n != static_cast<ssize_t>(v.size())) return err(internal::os_error_text(n < 0 ? e : EIO));
    return {};
}

ModelsFolderCheck check_models_folder(const fs::path& models_dir) {
    if (!audio_model_present(models_dir)) return ModelsFolderCheck::Missing;
    auto marker = read_models_version_marker(models_dir);
    if (marker)
        return *marker == kModelsVersion ? ModelsFolderCheck::Healthy : ModelsFolderCheck::WrongVersion;
    (void)write_models_version_marker(models_dir);
    return ModelsFolderCheck::Healthy;
}

std::optional<std::uint64_t> free_disk_space(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace velmo::models
