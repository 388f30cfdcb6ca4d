#include "standin/served.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace velmo::standin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWavType = "audio/wav";
// Names the decoding recipe: a change to how copies are made must change it, so that copies
// written by an earlier build are made again instead of served under a new version token.
constexpr const char* kCopyForm = "wav2";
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

// The bytes of a WAV file in memory, written through libsndfile's virtual file interface.
struct MemoryFile {
    std::string bytes;
    sf_count_t pos = 0;
};

SF_VIRTUAL_IO memory_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* u) -> sf_count_t {
        return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->bytes.size());
    };
    io.seek = [](sf_count_t offset, int whence, void* u) -> sf_count_t {
        auto* m = static_cast<MemoryFile*>(u);
        const sf_count_t base = whence == SEEK_SET   ? 0
                                : whence == SEEK_CUR ? m->pos
                                                     : static_cast<sf_count_t>(m->bytes.size());
        m->pos = std::max<sf_count_t>(0, base + offset);
        return m->pos;
    };
    io.read = [](void* ptr, sf_count_t count, void* u) -> sf_count_t {
        auto* m = static_cast<MemoryFile*>(u);
        const auto size = static_cast<sf_count_t>(m->bytes.size());
        const sf_count_t n = std::clamp<sf_count_t>(size - m->pos, 0, count);
        std::memcpy(ptr, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
        m->pos += n;
        return n;
    };
    io.write = [](const void* ptr, sf_count_t count, void* u) -> sf_count_t {
        auto* m = static_cast<MemoryFile*>(u);
        const auto end = static_cast<std::size_t>(m->pos + count);
        if (end > m->bytes.size()) m->bytes.resize(end);
        std::memcpy(m->bytes.data() + m->pos, ptr, static_cast<std::size_t>(count));
        m->pos += count;
        return count;
    };
    io.tell = [](void* u) -> sf_count_t { return static_cast<MemoryFile*>(u)->pos; };
    return io;
}

void put_u32(std::string& s, std::size_t at, std::uint64_t v) {
    const auto x = static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>((x >> (8 * i)) & 0xFF);
}

// What a copy holds: the source's rate, channels and channel layout with the copy's sample format.
struct CopyFormat {
    int rate = 0;
    int channels = 0;
    int sub = SF_FORMAT_PCM_16;
    std::vector<int> map;  // empty when the source declares no layout
};

std::uint64_t data_bytes(const CopyFormat& f, std::uint64_t frames) {
    return frames * sample_bytes(f.sub) * static_cast<std::uint64_t>(f.channels);
}

// The header libsndfile writes for `frames` frames of `f` (with a PAD chunk where a float file
// would carry its PEAK chunk, whose peaks are only known at the end), byte for byte: written
// through libsndfile for no frames, then given the sizes. Empty when libsndfile refuses the format.
std::string wav_header(const CopyFormat& f, std::uint64_t frames) {
    MemoryFile mem;
    SF_VIRTUAL_IO io = memory_io();
    SF_INFO info{};
    info.samplerate = f.rate;
    info.channels = f.channels;
    info.format = (f.map.empty() ? SF_FORMAT_WAV : SF_FORMAT_WAVEX) | f.sub;
    Snd out(sf_open_virtual(&io, SFM_WRITE, &info, &mem));
    if (!out) return {};
    if (!f.map.empty())
        sf_command(out.get(), SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(f.map.data()),
                   static_cast<int>(f.map.size() * sizeof(int)));
    sf_command(out.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (sf_close(out.release()) != 0) return {};

    std::string& h = mem.bytes;
    const std::uint64_t data = data_bytes(f, frames);
    for (std::size_t at = 12; at + 8 <= h.size();) {
        const std::string_view id(h.data() + at, 4);
        const std::uint32_t len = static_cast<std::uint8_t>(h[at + 4]) |
                                  static_cast<std::uint8_t>(h[at + 5]) << 8 |
                                  static_cast<std::uint8_t>(h[at + 6]) << 16 |
                                  static_cast<std::uint32_t>(static_cast<std::uint8_t>(h[at + 7])) << 24;
        if (id == "fact" && len >= 4 && at + 12 <= h.size()) put_u32(h, at + 8, frames);
        if (id == "data") {
            if (at + 8 != h.size()) return {};
            put_u32(h, at + 4, data);
            // The RIFF size counts the pad byte after odd-sized sample data.
            put_u32(h, 4, h.size() - 8 + data + (data & 1));
            return h;
        }
        at += 8 + len + (len & 1);
    }
    return {};
}

// Writes little-endian sample bytes as libsndfile would write the same samples into the copy's
// format (24-bit samples are the top three bytes of the integers libsndfile reads).
template <class T>
void append_samples(std::string& out, const T* v, std::size_t n, int sub) {
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, short>) {
            const auto x = static_cast<std::uint16_t>(v[i]);
            out.push_back(static_cast<char>(x & 0xFF));
            out.push_back(static_cast<char>(x >> 8));
        } else {
            using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
            const U x = std::bit_cast<U>(v[i]);
            const int first = sub == SF_FORMAT_PCM_24 ? 1 : 0;
            for (int b = first; b < static_cast<int>(sizeof(T)); ++b)
                out.push_back(static_cast<char>((x >> (8 * b)) & 0xFF));
        }
    }
}

// Reads the next block of frames of `in` as the copy's sample bytes; answers the frames read
// (0 at the end), or -1 when the source cannot be decoded.
template <class T, class Read>
sf_count_t read_block(SNDFILE* in, std::vector<T>& buf, int channels, int sub, std::string& out, Read read) {
    const auto frames = static_cast<sf_count_t>(buf.size() / static_cast<std::size_t>(channels));
    const sf_count_t got = read(in, buf.data(), frames);
    if (got < 0) return -1;
    if (got == 0) return sf_error(in) == SF_ERR_NO_ERROR ? 0 : -1;
    append_samples(out, buf.data(), static_cast<std::size_t>(got) * static_cast<std::size_t>(channels), sub);
    return got;
}

// Decodes a source block by block into the copy's sample bytes.
class BlockReader {
  public:
    static constexpr sf_count_t kBlock = 8192;
    BlockReader(SNDFILE* in, const CopyFormat& f) : in_(in), f_(f) {
        const auto n = static_cast<std::size_t>(kBlock) * static_cast<std::size_t>(f.channels);
        switch (f.sub) {
            case SF_FORMAT_PCM_24:
            case SF_FORMAT_PCM_32:
                ints_.resize(n);
                break;
            case SF_FORMAT_FLOAT:
                floats_.resize(n);
                break;
            case SF_FORMAT_DOUBLE:
                doubles_.resize(n);
                break;
            default:
                shorts_.resize(n);
                break;
        }
    }
    sf_count_t next(std::string& out) {
        out.clear();
        if (!ints_.empty()) return read_block(in_, ints_, f_.channels, f_.sub, out, sf_readf_int);
        if (!floats_.empty()) return read_block(in_, floats_, f_.channels, f_.sub, out, sf_readf_float);
        if (!doubles_.empty()) return read_block(in_, doubles_, f_.channels, f_.sub, out, sf_readf_double);
        return read_block(in_, shorts_, f_.channels, f_.sub, out, sf_readf_short);
    }

  private:
    SNDFILE* in_;
    const CopyFormat& f_;
    std::vector<short> shorts_;
    std::vector<int> ints_;
    std::vector<float> floats_;
    std::vector<double> doubles_;
};

bool pwrite_all(int fd, const std::string& bytes, std::uint64_t at) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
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

bool CopyProgress::wait_for(std::uint64_t end) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return written_ >= end || state_ != State::writing; });
    return state_ != State::failed && written_ >= end;
}

void CopyProgress::advance(std::uint64_t written) {
    {
        std::lock_guard lock(mu_);
        written_ = std::max(written_, written);
    }
    cv_.notify_all();
}

void CopyProgress::finish(bool ok) {
    {
        std::lock_guard lock(mu_);
        state_ = ok ? State::done : State::failed;
    }
    cv_.notify_all();
}

bool CopyProgress::settled() const {
    std::lock_guard lock(mu_);
    return state_ != State::writing;
}

// A copy on its way: the open source, the header already written and the file it goes into.
struct ServedFiles::CopyJob {
    Snd source;
    CopyFormat format;
    std::uint64_t frames = 0;  // as the source declares them
    std::uint64_t header_size = 0;
    std::shared_ptr<int> fd;
    fs::path partial, target;
    std::shared_ptr<CopyProgress> progress = std::make_shared<CopyProgress>();
};

ServedFiles::ServedFiles(std::filesystem::path cache_dir, bool as_stored,
                         std::chrono::milliseconds block_delay)
    : cache_dir_(std::move(cache_dir)), as_stored_(as_stored), block_delay_(block_delay) {}

ServedFiles::~ServedFiles() = default;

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

    // One examination (and at most one copy being made) per file at a time.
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
    // A copy's version names its length too: a source that decodes to another length than it
    // declared gets another version once its copy is finished.
    const auto copy_identity = [&](std::uint64_t size) {
        return identity + ":" + kCopyForm + ":" + std::to_string(size);
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!known) {
            auto k = examine(rec, identity);
            if (!k) return err(k.error());
            known = std::move(k.value());
            // A copy being written is known already (its writer may have finished by now).
            if (!known->writing) {
                std::lock_guard lock(mu_);
                known_[rec.id] = *known;
            }
        }
        if (known->failed) return err(*known->failed);
        out.content_type = known->content_type;
        out.rate = known->rate;
        if (known->served_path.empty()) {
            out.fd = source;
            out.size = static_cast<std::uint64_t>(st.st_size);
            out.identity = identity;
            return out;
        }
        if (known->writing) {
            out.fd = known->writing->fd;
            out.size = known->writing->size;
            out.identity = copy_identity(out.size);
            out.converted = true;
            out.pending = known->writing->progress;
            return out;
        }
        const int copy_fd = ::open(known->served_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat cst {};
        if (copy_fd >= 0 && ::fstat(copy_fd, &cst) == 0 && S_ISREG(cst.st_mode)) {
            out.fd = share_fd(copy_fd);
            out.size = static_cast<std::uint64_t>(cst.st_size);
            out.identity = copy_identity(out.size);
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
    if (!probe || info.channels <= 0 || info.samplerate <= 0) return err(ServeFailure{503, "unreadable"});
    if (servable_as_stored(info)) {
        k.content_type = kWavType;
        return k;
    }

    std::error_code ec;
    const std::string stem = std::to_string(rec.id) + "-" + version_digest(identity + ":" + kCopyForm);
    const fs::path target = cache_dir_ / (stem + ".wav");
    k.content_type = kWavType;
    k.served_path = target.string();
    if (fs::is_regular_file(target, ec)) return k;

    auto job = std::make_shared<CopyJob>();
    job->format.rate = info.samplerate;
    job->format.channels = info.channels;
    job->format.sub = copy_format(info.format & SF_FORMAT_SUBMASK);
    // A channel layout the source declares goes along as an extensible format's speaker mask.
    std::vector<int> map(static_cast<std::size_t>(info.channels));
    if (sf_command(probe.get(), SFC_GET_CHANNEL_MAP_INFO, map.data(),
                   static_cast<int>(map.size() * sizeof(int))) == SF_TRUE)
        job->format.map = std::move(map);
    if (info.frames <= 0 || info.frames == SF_COUNT_MAX) {
        // The source does not say how long it is: count its frames once before answering.
        BlockReader count(probe.get(), job->format);
        std::string scratch;
        sf_count_t frames = 0;
        for (sf_count_t got; (got = count.next(scratch)) > 0;) frames += got;
        probe.reset(sf_open(rec.file_path.c_str(), SFM_READ, &info));
        if (!probe) return err(ServeFailure{503, "unreadable"});
        info.frames = frames;
    }
    job->frames = static_cast<std::uint64_t>(info.frames);
    if (job->frames > kMaxWavData / sample_bytes(job->format.sub) / static_cast<std::uint64_t>(info.channels))
        return err(ServeFailure{503, "too_large"});
    const std::string header = wav_header(job->format, job->frames);
    if (header.empty()) return err(ServeFailure{503, "unreadable"});
    job->header_size = header.size();
    const std::uint64_t data = data_bytes(job->format, job->frames);

    fs::create_directories(cache_dir_, ec);
    job->target = target;
    job->partial = cache_dir_ / (stem + ".wav.partial");
    const int fd = ::open(job->partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return err(ServeFailure{503, "unreadable"});
    job->fd = share_fd(fd);
    if (!pwrite_all(fd, header, 0)) {
        fs::remove(job->partial, ec);
        return err(ServeFailure{503, "unreadable"});
    }
    job->progress->advance(header.size());
    job->source = std::move(probe);
    k.writing = Writing{job->progress, job->fd, header.size() + data + (data & 1)};

    std::vector<std::pair<std::jthread, std::shared_ptr<const CopyProgress>>> finished;
    std::lock_guard lock(mu_);
    // Known before the writer starts, so that what it finds at its end is this copy.
    known_[rec.id] = k;
    for (auto it = writers_.begin(); it != writers_.end();) {
        if (it->second->settled()) {
            finished.push_back(std::move(*it));
            it = writers_.erase(it);
        } else {
            ++it;
        }
    }
    writers_.emplace_back(
        std::jthread([this, id = rec.id, job](std::stop_token stop) { write_copy(stop, id, job); }),
        job->progress);
    return k;
}

void ServedFiles::write_copy(std::stop_token stop, std::int64_t id, std::shared_ptr<CopyJob> job) {
    const int fd = *job->fd;
    const CopyFormat& f = job->format;
    BlockReader reader(job->source.get(), f);
    std::string block;
    std::uint64_t at = job->header_size, frames = 0;
    std::optional<ServeFailure> failed;
    bool source_fault = false;  // the source itself, not the data folder, is at fault
    while (true) {
        if (stop.stop_requested()) {
            failed = ServeFailure{503, "unreadable"};
            break;
        }
        const sf_count_t got = reader.next(block);
        if (got == 0) break;
        if (got < 0 || data_bytes(f, frames + static_cast<std::uint64_t>(got)) > kMaxWavData) {
            failed = ServeFailure{503, got < 0 ? "unreadable" : "too_large"};
            source_fault = true;
            break;
        }
        frames += static_cast<std::uint64_t>(got);
        if (!pwrite_all(fd, block, at)) {
            failed = ServeFailure{503, "unreadable"};
            break;
        }
        at += block.size();
        job->progress->advance(at);
        if (block_delay_.count() > 0) std::this_thread::sleep_for(block_delay_);
    }
    job->source.reset();
    // The copy is what libsndfile would have written: the pad byte after odd-sized data, and a
    // header with the frames decoded when the source declared another count.
    const bool as_declared = frames == job->frames;
    std::error_code ec;
    if (!failed) {
        const std::uint64_t data = data_bytes(f, frames);
        const std::uint64_t size = job->header_size + data + (data & 1);
        const bool written = (data % 2 == 0 || pwrite_all(fd, std::string(1, '\0'), at)) &&
                             (as_declared || pwrite_all(fd, wav_header(f, frames), 0)) &&
                             ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fdatasync(fd) == 0;
        if (written && as_declared) job->progress->advance(size);
        if (!written || (fs::rename(job->partial, job->target, ec), ec))
            failed = ServeFailure{503, "unreadable"};
    }
    if (failed) {
        fs::remove(job->partial, ec);
    } else {
        // Copies of earlier versions of this file are of no further use.
        const std::string prefix = std::to_string(id) + "-";
        std::vector<fs::path> stale;
        for (const auto& e : fs::directory_iterator(cache_dir_, ec))
            if (e.path().filename().string().rfind(prefix, 0) == 0 && e.path() != job->target)
                stale.push_back(e.path());
        for (const auto& p : stale) fs::remove(p, ec);
    }
    {
        std::lock_guard lock(mu_);
        auto it = known_.find(id);
        if (it != known_.end() && it->second.writing && it->second.writing->progress == job->progress) {
            it->second.writing.reset();
            // A source that cannot be decoded stays refused until it changes; a copy that could
            // not be stored is tried again by the next request.
            if (failed && source_fault)
                it->second.failed = *failed;
            else if (failed)
                known_.erase(it);
        }
    }
    // Readers who were promised the declared length fail when the source decoded to another one.
    job->progress->finish(!failed && as_declared);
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
