#include "diagnostics/bundle_zip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    if (zip_ != nullptr) {
        zip_discard(zip_);
        ::unlink(path_.c_str());
    }
    clear_entries();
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

zip_int64_t BundleZip::read_entry(void* entry, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* e = static_cast<Entry*>(entry);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            e->read = 0;
            e->owner->opened_ = e->index;
            e->owner->any_opened_ = true;
            return 0;
        case ZIP_SOURCE_READ: {
            const std::size_t n = std::min<std::size_t>(len, e->content.size() - e->read);
            if (n > 0) std::memcpy(data, e->content.data() + e->read, n);
            e->read += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            if (e->read == e->content.size())
                e->owner->finished_ = std::max(e->owner->finished_, e->index + 1);
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = e->content.size();
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&e->error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

Status BundleZip::add(std::string_view name, std::string content) {
    if (zip_ == nullptr) return err("archive is not open");
    Entry& e =
        entries_.emplace_back(Entry{this, entries_.size(), std::string(name), std::move(content), 0, {}});
    zip_error_init(&e.error);
    // The content is handed over through a source of ours, so that the archive's close knows
    // which entry it was writing when it fails.
    zip_source_t* src = zip_source_function(zip_, &BundleZip::read_entry, &e);
    if (src == nullptr) return err(std::string(zip_strerror(zip_)));
    const zip_int64_t index = zip_file_add(zip_, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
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
        const std::string cause = zip_strerror(zip_);
        zip_discard(zip_);
        zip_ = nullptr;
        ::unlink(path_.c_str());
        // Entries are written one after the other: the failure belongs to the entry being read,
        // or to the last one read whole while the next was not begun; past the last entry it is
        // the archive's end (the central directory).
        std::string where;
        if (any_opened_ && opened_ >= finished_)
            where = "zip " + entries_[opened_].name + ": ";
        else if (finished_ > 0 && finished_ < entries_.size())
            where = "zip " + entries_[finished_ - 1].name + ": ";
        else
            where = "finish zip: ";
        clear_entries();
        return err(where + cause);
    }
    zip_ = nullptr;
    clear_entries();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err("finalize zip: " + std::string(std::strerror(errno)));
    const int synced = ::fsync(fd);
    const int sync_errno = errno;
    ::close(fd);
    if (synced != 0 && sync_errno != EINVAL)
        return err("finalize zip: " + std::string(std::strerror(sync_errno)));
    return {};
}

void BundleZip::clear_entries() {
    for (auto& e : entries_) zip_error_fini(&e.error);
    entries_.clear();
}

}  // namespace velmo::diagnostics::internal
