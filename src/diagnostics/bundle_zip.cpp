#include "diagnostics/bundle_zip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmo::diagnostics::internal {
namespace {

constexpr int kDeflateLevel = 6;

std::string error_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

}  // namespace

BundleZip::~BundleZip() {
    if (zip_ == nullptr) return;
    zip_discard(zip_);
    ::unlink(path_.c_str());
}

Status BundleZip::create(const std::string& path) {
    // The file is made here, so that a folder that is missing or not writable fails at once
    // with the system's reason (libzip would only find out when writing the archive).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return err(std::string(std::strerror(errno)));
    ::close(fd);
    int code = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    path_ = path;
    if (zip_ == nullptr) {
        ::unlink(path.c_str());
        return err(error_text(code));
    }
    return {};
}

Status BundleZip::add(std::string_view name, std::string content) {
    if (zip_ == nullptr) return err("archive is not open");
    const std::string& data = contents_.emplace_back(std::move(content));
    zip_source_t* src = zip_source_buffer(zip_, data.data(), data.size(), 0);
    if (src == nullptr) return err(std::string(zip_strerror(zip_)));
    const std::string entry(name);
    const zip_int64_t index = zip_file_add(zip_, entry.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(src);
        return err(std::string(zip_strerror(zip_)));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(zip_, at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(zip_, at, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(zip_, at, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0 ||
        zip_file_extra_field_delete(zip_, at, ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL | ZIP_FL_LOCAL) != 0)
        return err(std::string(zip_strerror(zip_)));
    return {};
}

Status BundleZip::close() {
    if (zip_ == nullptr) return err("archive is not open");
    if (zip_close(zip_) != 0) {
        std::string cause = zip_strerror(zip_);
        zip_discard(zip_);
        zip_ = nullptr;
        ::unlink(path_.c_str());
        return err(cause);
    }
    zip_ = nullptr;
    contents_.clear();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(std::string(std::strerror(errno)));
    const int synced = ::fsync(fd);
    const int sync_errno = errno;
    ::close(fd);
    if (synced != 0 && sync_errno != EINVAL) return err(std::string(std::strerror(sync_errno)));
    return {};
}

}  // namespace velmo::diagnostics::internal
