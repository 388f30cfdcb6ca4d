/*
 * Builds the process's one diagnostics state and writes two streams of records through it.
 * Back-end records pass through DiagLogger to a sink, while sidecar-output records are appended by
 * write_python_record to a file it opens for each record. init_diag_state publishes the finished
 * state with a release store and diag_state reads it with acquire, so a non-null pointer means a
 * fully built state; until then both event entries drop their records. The published state is
 * const, and what still changes in it, such as sequence numbers and drop counts, is atomic.
 */
#include "diagnostics/global.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "diagnostics/text_util.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"
#include "util/wire_texts.hpp"

namespace velmo::diagnostics {
namespace fs = std::filesystem;

namespace {

// Size at which the sidecar-output log stops taking records: 10 * 1024 * 1024 bytes.
constexpr std::uint64_t kPythonCapBytes = 10'485'760;

std::atomic<const DiagState*> g_state{nullptr};
std::atomic<std::uint32_t (*)()> g_generation_source{nullptr};

bool os_random(unsigned char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
        // where it stopped. On false the buffer may be partly filled and must not be used.
        ssize_t got = ::getrandom(out + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d) {
    using namespace std::chrono;
    // A negative span would turn into a huge number in the unsigned result, so it counts as 0.
    if (d.count() < 0) return 0;
    const auto secs = duration_cast<seconds>(d);
    return static_cast<std::uint64_t>(secs.count()) * 1000 +
           static_cast<std::uint64_t>(duration_cast<milliseconds>(d - secs).count());
}

// Appends `data` with one write call (repeated for a short write). Returns the bytes written.
std::size_t write_fully(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // An error or a write of nothing ends the loop; callers detect it by comparing the result
        // with data.size().
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The sidecar-output log has no sink of its own; it gets the same rotation when diagnostics
// open, so that a log that reached its cap in an earlier run does not keep dropping everything.
void rotate_python_log_at_open(const fs::path& path) {
    const RotationPolicy policy{};
    // Pruning comes before the size test, so that rotated files past the limits go even when the
    // live log is small or missing.
    prune_rotated_logs(path, policy.keep, policy.max_age);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (static_cast<std::uint64_t>(st.st_size) < policy.rotate_bytes) return;
    if (rotate_logs(path, policy.keep).empty()) prune_rotated_logs(path, policy.keep, policy.max_age);
}

}  // namespace

fs::path diag_dir(const fs::path& data_folder) {
    if (const char* v = std::getenv("VELMO_DIAG_DIR")) {
        const std::string_view value(v);
        // A value that is not valid UTF-8 is treated like a blank one and falls back to the data
        // folder. Trimming serves only this test; spaces around a real path are kept.
        if (util::is_valid_utf8(value) && !internal::trim_white_space(value).empty())
            return fs::path(std::string(value));
    }
    return data_folder / "diagnostics";
}

DiagSwitches read_diag_switches() {
    return DiagSwitches{util::env_is_one("VELMO_DIAG_DISABLED"), util::env_is_one("VELMO_DIAG_VERBOSE")};
}

const std::string& launch_id() {
    // Initialization of a local static is thread-safe, so threads that ask at the same moment get
    // the same id.
    static const std::string id = new_launch_id();
    return id;
}

std::string new_launch_id() {
    unsigned char b[16];
    // Without system randomness the id is built from the clock and the process id: the nanosecond
    // count fills bytes 0 to 7, low byte first, and the process id enters through bytes 8 to 15.
    if (!os_random(b, sizeof b)) {
        using namespace std::chrono;
        const auto since = system_clock::now().time_since_epoch();
        const unsigned __int128 ns =
            since.count() < 0 ? 0 : static_cast<unsigned __int128>(duration_cast<nanoseconds>(since).count());
        const std::uint64_t lo = static_cast<std::uint64_t>(ns);
        const std::uint64_t hi =
            static_cast<std::uint64_t>(ns >> 64) ^ static_cast<std::uint64_t>(::getpid());
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<unsigned char>(lo >> (8 * i));
            b[8 + i] = static_cast<unsigned char>(hi >> (8 * i));
        }
    }
    // Sets the UUID version (4) in the high half of byte 6 and the variant in the top two bits of
    // byte 8: 0xAB becomes 0x4B, and 0xFF becomes 0xBF. This comes after both ways of filling b,
    // so the fallback id has the same form.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0xF]);
    }
    return out;
}

std::string build_variant(std::string_view product_name) {
    std::string lower(product_name);
    // Lower-casing by hand keeps the result independent of the locale and leaves non-ASCII bytes
    // untouched.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("search") != std::string::npos ? "search" : "builder";
}

nlohmann::ordered_json to_json(const LaunchContext& context) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["launch_id"] = context.launch_id;
    j["app_version"] = context.app_version;
    j["variant"] = context.variant;
    return j;
}

LaunchContext diag_launch_context(std::string_view app_version, std::string_view product_name) {
    return LaunchContext{launch_id(), std::string(app_version), build_variant(product_name)};
}

std::optional<std::vector<unsigned char>> load_or_create_salt(const fs::path& folder) {
    const fs::path file = folder / "redaction.salt";
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            // An unreadable file or one under 16 bytes falls through and is replaced by a fresh
            // salt.
            if (!in.bad() && bytes.size() >= 16) return bytes;
        }
    }
    std::vector<unsigned char> salt(32);
    if (!os_random(salt.data(), salt.size())) return std::nullopt;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::nullopt;
    // The salt keys every token: only this user may read it.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    (void)::fchmod(fd, 0600);  // an existing short file keeps its mode otherwise
    const std::string data(salt.begin(), salt.end());
    const bool ok = write_fully(fd, data) == data.size();
    // close can report a delayed write error. A salt that may not be on disk in full is not
    // returned, since the next run could not read the same one back.
    if (::close(fd) != 0 || !ok) return std::nullopt;
    return salt;
}

DiagLogger::DiagLogger(std::string id, std::shared_ptr<Sink> sink, Level min_level,
                       std::optional<std::string> degraded_reason)
    : launch_id_(std::move(id)),
      degraded_reason_(std::move(degraded_reason)),
      start_(std::chrono::steady_clock::now()),
      sink_(std::move(sink)),
      min_level_(min_level) {}

void DiagLogger::emit(std::string_view event, Level level, std::string_view msg, Fields fields) const {
    // Filtering comes before the sequence number is taken, so suppressed records leave no gaps in
    // seq.
    if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(min_level_)) return;
    DiagRecord record;
    // Relaxed order is enough to make the numbers unique. Threads may still reach the sink in a
    // different order from their numbers.
    record.seq = seq_.fetch_add(1, std::memory_order_relaxed);
    record.ts = now_utc_millis();
    record.mono_ms = elapsed_ms(std::chrono::steady_clock::now() - start_);
    record.launch_id = launch_id_;
    record.proc = ProcKind::Rust;
    record.gen = 0;
    record.level = level;
    record.event = event;
    record.msg = msg;
    record.fields = std::move(fields);
    sink_->write(record);
}

std::unique_ptr<DiagState> make_diag_state(const fs::path& folder, DiagSwitches switches) {
    // This branch loads no salt and opens no log. The paths are still filled in and both sinks are
    // non-null, so users of the state need no special case for it.
    if (switches.disabled) {
        auto state = std::make_unique<DiagState>(launch_id(), std::make_shared<DiscardSink>(), Level::Info);
        state->dir = folder;
        state->python_log_path = folder / wire::kSidecarLogFile;
        state->web_sink = std::make_shared<DiscardSink>();
        state->disabled = true;
        state->min_level = Level::Fatal;
        return state;
    }
    const Level min_level = switches.verbose ? Level::Trace : Level::Info;
    // Making a new salt also creates the folder, so this runs before the logs in it are opened.
    auto salt = load_or_create_salt(folder);

    std::shared_ptr<Sink> rust_sink;
    std::optional<std::string> degraded;
    auto rust = FileSink::open(folder / wire::kBackendLogFile);
    // A back-end log that cannot be opened does not stop start-up: records go to a MemorySink
    // instead and the logger carries the degraded reason.
    if (rust.failed) {
        rust.sink.reset();
        rust_sink = std::make_shared<MemorySink>();
        degraded = "permission";
    } else {
        rust_sink = std::move(rust.sink);
    }
    auto web = FileSink::open(folder / wire::kPageLogFile);  // kept even without a file

    auto state = std::make_unique<DiagState>(launch_id(), std::move(rust_sink), min_level, degraded);
    state->dir = folder;
    state->python_log_path = folder / wire::kSidecarLogFile;
    // Done before the state is returned, so no append through it can overlap the rotation.
    rotate_python_log_at_open(state->python_log_path);
    state->salt = std::move(salt);
    state->web_sink = std::move(web.sink);
    state->disabled = false;
    state->min_level = min_level;
    return state;
}

void init_diag_state(const fs::path& diag_folder) {
    static std::once_flag once;
    // Callers that arrive during the first build wait here until it is finished.
    std::call_once(once, [&] {
        // Published once and never freed: records may be written until the process ends.
        const DiagState* state = make_diag_state(diag_folder, read_diag_switches()).release();
        g_state.store(state, std::memory_order_release);
    });
}

const DiagState* diag_state() { return g_state.load(std::memory_order_acquire); }

void diag_event(std::string_view event, Level level, std::string_view msg, Fields fields) {
    const DiagState* state = diag_state();
    if (state == nullptr) return;
    try {
        state->logger.emit(event, level, msg, std::move(fields));
    } catch (...) {
        // Out of memory while building the line: the record is lost, the caller goes on.
    }
}

void set_sidecar_generation_source(std::uint32_t (*source)()) {
    g_generation_source.store(source, std::memory_order_release);
}

void write_python_record(const DiagState& state, std::string_view event, Level level, std::string_view msg,
                         Fields fields) {
    if (state.disabled) return;
    if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(state.min_level)) return;
    struct stat st {};
    // The size is tested before the write, so a log of 10,485,759 bytes still takes one more whole
    // line. When stat fails, as for a missing file, the record goes ahead and the open below may
    // create the file.
    if (::stat(state.python_log_path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) >= kPythonCapBytes) {
        state.python_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    DiagRecord record;
    record.ts = now_utc_millis();
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    std::int64_t origin = state.python_origin_ns.load(std::memory_order_acquire);
    // The first record fixes the origin. A thread that loses the exchange finds the winner's value
    // in expected, so all records count from the same point.
    if (origin < 0) {
        std::int64_t expected = -1;
        origin = state.python_origin_ns.compare_exchange_strong(expected, now_ns) ? now_ns : expected;
    }
    // A thread that read the clock just before the winner did gets a negative difference, which
    // elapsed_ms turns into 0.
    record.mono_ms = elapsed_ms(std::chrono::nanoseconds(now_ns - origin));
    // Taken after the level and size tests, so those drops leave no gap in seq, whereas a failed
    // open or write below does.
    record.seq = state.python_seq.fetch_add(1, std::memory_order_relaxed);
    auto source = g_generation_source.load(std::memory_order_acquire);
    // Records written before a generation source is set carry generation 0.
    record.gen = source != nullptr ? source() : 0;
    record.proc = ProcKind::Python;
    record.launch_id = state.logger.launch_id();
    record.level = level;
    record.event = event;
    record.msg = msg;
    record.fields = std::move(fields);

    // The record and its newline form one string, so that an append normally takes a single write
    // and lines from different threads do not mix.
    std::string line = record_to_json(record);
    line.push_back('\n');
    // After a torn write the next line begins on a line of its own.
    if (state.python_torn.exchange(false)) line.insert(line.begin(), '\n');
    int fd;
    do {
        fd = ::open(state.python_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        state.python_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::size_t written = write_fully(fd, line);
    ::close(fd);
    if (written != line.size()) {
        // If nothing was written, the file still ends where it did and the next line needs no
        // extra newline.
        if (written > 0) state.python_torn.store(true);
        state.python_dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void python_log_event(std::string_view event, Level level, std::string_view msg, Fields fields) {
    const DiagState* state = diag_state();
    if (state == nullptr) return;
    try {
        write_python_record(*state, event, level, msg, std::move(fields));
    } catch (...) {
        // A record lost to an exception is counted with those lost to a full log or a failed
        // write.
        state->python_dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace velmo::diagnostics
