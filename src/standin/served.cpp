#include "standin/served.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

namespace velmo::standin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWavType = "audio/wav";
// Names the decoding recipe: a change to how copies are made must change it, so that copies
// written by an earlier build are made again instead of served under a new version token.
constexpr const char* kCopyForm = "wav1";
// RIFF sizes are 32-bit; leave room for the header.
constexpr std::uint64_t kMaxWavData = 0xFFFFFFFFull - 4096;

const char* stored_type(const std::string& format) {
    if (format == "flac") return "audio/flac";
    if (format == "aiff") return "audio/aiff";
    return kWavType;
}

bool wav_sample_format(int sub) {
    return sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32 ||
           sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// Little-endian RIFF/WAVE with integer or float samples: what the readers of the stream take.
bool servable_as_stored(const SF_INFO& info) {
    const int type = info.format & SF_FORMAT_TYPEMASK;
    const int endian = info.format & SF_FORMAT_ENDMASK;
    return (type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX) && endian != SF_ENDIAN_BIG &&
           wav_sample_format(info.format & SF_FORMAT_SUBMASK);
}

// Integer and float samples keep their format; 8-bit, companded and compressed samples all fit
// in 16 bits without loss.
int copy_format(int sub) { return wav_sample_format(sub) ? sub : SF_FORMAT_PCM_16; }

std::uint64_t sample_bytes(int sub) {
    switch (sub) {
        case SF_FORMAT_PCM_24:
            return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 4;
        case SF_FORMAT_DOUBLE:
            return 8;
        default:
            return 2;
    }
}

struct SndClose {
    void operator()(SNDFILE* f) const {
        if (f) sf_close(f);
    }
};
using Snd = std::unique_ptr<SNDFILE, SndClose>;

template <class T, class Read, class Write>
bool copy_frames(SNDFILE* in, SNDFILE* out, int channels, Read read, Write write) {
    constexpr sf_count_t kBlock = 8192;
    std::vector<T> buf(static_cast<std::size_t>(kBlock) * static_cast<std::size_t>(channels));
    while (true) {
        const sf_count_t got = read(in, buf.data(), kBlock);
        if (got < 0) return false;
        if (got == 0) return sf_error(in) == SF_ERR_NO_ERROR;
        if (write(out, buf.data(), got) != got) return false;
    }
}

// Decodes `source` into a WAV at `target`. Answers the failure's reason, or "" on success.
std::string decode_copy(const std::string& source, const fs::path& target) {
    SF_INFO in_info{};
    Snd in(sf_open(source.c_str(), SFM_READ, &in_info));
    if (!in || in_info.channels <= 0 || in_info.samplerate <= 0) return "unreadable";
    const int sub = copy_format(in_info.format & SF_FORMAT_SUBMASK);
    if (in_info.frames > 0 &&
        static_cast<std::uint64_t>(in_info.frames) >
            kMaxWavData / sample_bytes(sub) / static_cast<std::uint64_t>(in_info.channels))
        return "too_large";

    // A channel layout the source declares goes along as an extensible format's speaker mask.
    std::vector<int> map(static_cast<std::size_t>(in_info.channels));
    const bool has_map = sf_command(in.get(), SFC_GET_CHANNEL_MAP_INFO, map.data(),
                                    static_cast<int>(map.size() * sizeof(int))) == SF_TRUE;
    SF_INFO out_info{};
    out_info.samplerate = in_info.samplerate;
    out_info.channels = in_info.channels;
    out_info.format = (has_map ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | sub;
    Snd out(sf_open(target.c_str(), SFM_WRITE, &out_info));
    if (!out) return "unreadable";
    if (has_map)
        sf_command(out.get(), SFC_SET_CHANNEL_MAP_INFO, map.data(),
                   static_cast<int>(map.size() * sizeof(int)));

    bool copied = false;
    switch (sub) {
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
            copied = copy_frames<int>(in.get(), out.get(), in_info.channels, sf_readf_int, sf_writef_int);
            break;
        case SF_FORMAT_FLOAT:
            copied =
                copy_frames<float>(in.get(), out.get(), in_info.channels, sf_readf_float, sf_writef_float);
            break;
        case SF_FORMAT_DOUBLE:
            copied =
                copy_frames<double>(in.get(), out.get(), in_info.channels, sf_readf_double, sf_writef_double);
            break;
        default:
            copied =
                copy_frames<short>(in.get(), out.get(), in_info.channels, sf_readf_short, sf_writef_short);
            break;
    }
    sf_write_sync(out.get());
    const bool closed = sf_close(out.release()) == 0;
    return copied && closed ? "" : "unreadable";
}

std::optional<std::int64_t> id_of_copy(const std::string& name) {
    const auto dash = name.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::int64_t id = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + dash, id);
    if (ec != std::errc() || p != name.data() + dash) return std::nullopt;
    return id;
}

std::shared_ptr<int> share_fd(int fd) {
    return std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
}

ServeFailure failure_from_errno(int e) {
    if (e == ENOENT || e == ENOTDIR) return {404, "missing"};
    return {503, "unreadable"};
}

}  // namespace

std::string version_digest(const std::string& text) {
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

ServedFiles::ServedFiles(std::filesystem::path cache_dir, bool as_stored)
    : cache_dir_(std::move(cache_dir)), as_stored_(as_stored) {}

std::shared_ptr<std::mutex> ServedFiles::lock_for(std::int64_t id) {
    std::lock_guard lock(mu_);
    auto& m = locks_[id];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

Result<ServedFile, ServeFailure> ServedFiles::open(const FileRecord& rec) {
    const int fd = ::open(rec.file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(failure_from_errno(errno));
    auto source = share_fd(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return err(ServeFailure{503, "unreadable"});
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The source's identity, size and modification time: stays for unchanged content and moves
    // when the file is replaced or rewritten.
    const std::string identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                                 std::to_string(st.st_size) + ":" + std::to_string(mtime_ns);

    // One examination (and at most one decode) per file at a time.
    auto file_lock = lock_for(rec.id);
    std::lock_guard serial(*file_lock);
    std::optional<Known> known;
    {
        std::lock_guard lock(mu_);
        if (auto it = known_.find(rec.id); it != known_.end() && it->second.source_identity == identity)
            known = it->second;
    }
    ServedFile out;
    out.mtime_ns = mtime_ns;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!known) {
            auto k = examine(rec, identity);
            if (!k) return err(k.error());
            known = std::move(k.value());
            std::lock_guard lock(mu_);
            known_[rec.id] = *known;
        }
        out.content_type = known->content_type;
        out.rate = known->rate;
        if (known->served_path.empty()) {
            out.fd = source;
            out.size = static_cast<std::uint64_t>(st.st_size);
            out.identity = identity;
            return out;
        }
        const int copy_fd = ::open(known->served_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat cst {};
        if (copy_fd >= 0 && ::fstat(copy_fd, &cst) == 0 && S_ISREG(cst.st_mode)) {
            out.fd = share_fd(copy_fd);
            out.size = static_cast<std::uint64_t>(cst.st_size);
            out.identity = identity + ":" + kCopyForm;
            out.converted = true;
            return out;
        }
        if (copy_fd >= 0) ::close(copy_fd);
        // The copy went away (someone cleared the data folder): make it again.
        known.reset();
        std::lock_guard lock(mu_);
        known_.erase(rec.id);
    }
    return err(ServeFailure{503, "unreadable"});
}

Result<ServedFiles::Known, ServeFailure> ServedFiles::examine(const FileRecord& rec,
                                                              const std::string& identity) {
    Known k;
    k.source_identity = identity;
    k.rate = rec.sample_rate;
    SF_INFO info{};
    Snd probe(sf_open(rec.file_path.c_str(), SFM_READ, &info));
    if (probe && info.samplerate > 0) k.rate = static_cast<std::uint32_t>(info.samplerate);
    if (as_stored_) {
        k.content_type = stored_type(rec.format);
        return k;
    }
    if (!probe) return err(ServeFailure{503, "unreadable"});
    if (servable_as_stored(info)) {
        k.content_type = kWavType;
        return k;
    }
    probe.reset();

    std::error_code ec;
    fs::create_directories(cache_dir_, ec);
    const std::string stem = std::to_string(rec.id) + "-" + version_digest(identity + ":" + kCopyForm);
    const fs::path target = cache_dir_ / (stem + ".wav");
    k.content_type = kWavType;
    k.served_path = target.string();
    if (fs::is_regular_file(target, ec)) return k;

    const fs::path partial = cache_dir_ / (stem + ".wav.partial");
    const std::string failed = decode_copy(rec.file_path, partial);
    if (!failed.empty() || (fs::rename(partial, target, ec), ec)) {
        fs::remove(partial, ec);
        return err(ServeFailure{503, failed.empty() ? "unreadable" : failed});
    }
    // Copies of earlier versions of this file are of no further use.
    const std::string prefix = std::to_string(rec.id) + "-";
    std::vector<fs::path> stale;
    for (const auto& e : fs::directory_iterator(cache_dir_, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0 && e.path() != target)
            stale.push_back(e.path());
    for (const auto& p : stale) fs::remove(p, ec);
    return k;
}

void ServedFiles::sweep(const std::function<bool(std::int64_t)>& indexed) {
    std::error_code ec;
    std::vector<fs::path> unused;
    for (const auto& e : fs::directory_iterator(cache_dir_, ec)) {
        const std::string name = e.path().filename().string();
        const auto id = id_of_copy(name);
        const bool partial = name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0;
        if (!id || partial || !indexed(*id)) unused.push_back(e.path());
    }
    for (const auto& p : unused) fs::remove(p, ec);
}

}  // namespace velmo::standin
