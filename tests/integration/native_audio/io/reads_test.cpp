// Header windows, whole reads and range reads against the stand-in sidecar, each test with its own
// sidecar process, data folder and library, and the sidecar's test switches for the odd answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "formats/wav.hpp"
#include "native_audio/io/analysis.hpp"
#include "native_audio/io/reads.hpp"
#include "platform/http/http.hpp"
#include "platform/process/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace na = velmo::native_audio;
using namespace std::chrono_literals;

// Drives the native audio read functions over real loopback HTTP and checks the exact bytes,
// tokens and error texts they return. Most tests start a sidecar process that serves one generated
// WAV, fetch a header window, and copy that window's entity tag, date and total into a range
// fetcher factory, so later range reads can tell whether the source is still the same. Window and
// whole reads answer with a variant, which the tests unpack through one checked helper. Timeouts,
// refused connections and an endless body use small in-process socket servers instead. The last
// test runs the analysis sweeper over the same route and compares its cells with the file's own
// samples.
extern char** environ;

namespace {

// The sidecar receives this token in its environment, and both the JSON helper and the stream
// clients send it. The two sides must agree, or requests end as the 401 that one test below
// provokes on purpose.
constexpr const char* kToken = "5eed0123456789abcdef";

// A 16-bit stereo WAV of `frames` frames at `rate`, bytes varying with their position.
std::vector<std::uint8_t> wav_bytes(std::uint32_t rate, std::uint32_t frames) {
    std::vector<std::uint8_t> b;
    // WAV numbers are little-endian, so the low byte goes first: 44100 is 0xAC44 and becomes 44 AC
    // 00 00.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // Two channels of two bytes make 4 bytes a frame. The 30000 frames used here give 120000 data
    // bytes, and with the 44-byte header a file of 120044 bytes.
    const std::uint32_t data = frames * 4;
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts what follows this field: 36 remaining header bytes plus the samples,
    // 120036 for a 120000-byte data chunk.
    u32(36 + data);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    u32(data);
    // The product alone repeats every 256 bytes, so a read from the wrong block could pass
    // unnoticed. The shifted term adds one for each 512 bytes: position 0 gives 0, and position
    // 512 gives 15873, whose low byte is 1.
    for (std::uint32_t i = 0; i < data; ++i)
        b.push_back(static_cast<std::uint8_t>((i * 31 + (i >> 9)) & 0xFF));
    return b;
}

// A GET with the token, for the sidecar's JSON routes.
std::string get_json(std::uint16_t port, const std::string& path) {
    velmo::platform::http::Client c({kToken, std::chrono::seconds(5)});
    velmo::platform::http::Request rq;
    rq.timeout = std::chrono::seconds(5);
    auto r = c.get("http://127.0.0.1:" + std::to_string(port) + path, rq);
    // A failed request gives an empty string, in which the number search finds nothing. The
    // start-up loop can therefore treat "not answering yet" and "not indexed yet" alike and simply
    // ask again.
    return r.ok() ? std::string(r->body.begin(), r->body.end()) : std::string();
}

using Switches = std::map<std::string, std::string>;

// The decimal number right after the first `key` in `text`.
std::optional<std::int64_t> number_after(const std::string& text, const std::string& key) {
    // Only the first occurrence counts and the digits must follow the key directly:
    // "SIDECAR_PORT=" in "SIDECAR_PORT=41873" gives 41873, while a space or a minus sign after the
    // key gives nothing.
    const auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + key.size(), j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == i) return std::nullopt;
    return std::stoll(text.substr(i, j - i));
}

// One stand-in sidecar with one indexed WAV file.
class Sidecar {
  public:
    // Construction blocks until the sidecar has printed its port and listed the file, so a test
    // can use the URL at once. Failures are recorded without throwing, since fatal gtest
    // assertions cannot be used in a constructor; the port or the id then stays 0.
    explicit Sidecar(Switches switches = {}) {
        fs::create_directories(dir_ / "data");
        fs::create_directories(dir_ / "lib");
        // At 120044 bytes the file is longer than the 65536-byte window most tests ask for and
        // shorter than the 1048576-byte one, so both a cut window and a window holding the entire
        // file can be tested.
        file_ = wav_bytes(44100, 30000);
        std::ofstream(dir_ / "lib" / "tone.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(file_.data()), static_cast<std::streamsize>(file_.size()));

        const char* build = std::getenv("VELMO_BUILD_DIR");
        namespace proc = velmo::platform::process;
        proc::SpawnOptions o;
        o.program = std::string(build ? build : ".") + "/bin/velmo-search-sidecar/velmo-search-sidecar";
        // This process's environment without its stand-in switches, then the sidecar's own.
        for (const auto& e : proc::current_environment())
            if (e.rfind("VELMO_STANDIN_", 0) == 0) o.env_remove.push_back(e.substr(0, e.find('=')));
        // Port 0 leaves the choice of port to the sidecar, which reports it on standard output. No
        // port is fixed here, so sidecars running side by side do not collide.
        o.env = {{"DATA_DIR", (dir_ / "data").string()},
                 {"SIDECAR_PORT", "0"},
                 {"VELMO_SIDECAR_TOKEN", kToken},
                 {"VELMO_STANDIN_WARMUP_MS", "0"},
                 {"VELMO_STANDIN_DEMO_LIBRARY", (dir_ / "lib").string()}};
        for (const auto& [k, v] : switches) o.env.emplace_back(k, v);
        o.pipe_stderr = false;
        o.new_session = false;
        auto child = proc::spawn(o);
        if (!child.ok()) {
            ADD_FAILURE() << "cannot start " << o.program << ": " << child.error().message;
            return;
        }
        child_ = child.value();
        proc::UniqueFd out = child_->take_stdout();
        // The port line comes first on standard output.
        std::string line;
        // Reading one byte at a time takes nothing beyond the newline. The loop also ends when the
        // pipe closes, so a sidecar that dies early leaves an empty or partial line and fails the
        // port check instead of hanging the test.
        char ch;
        while (read(out.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
        // The read end is kept for the sidecar's lifetime. Were it closed here, a later write by
        // the sidecar to its standard output would hit a broken pipe.
        out_ = std::move(out);
        if (auto n = number_after(line, "SIDECAR_PORT=")) port_ = static_cast<std::uint16_t>(*n);
        EXPECT_NE(port_, 0) << line;
        // Wait for the demo library to be indexed and learn the file's id.
        for (int i = 0; i < 200 && file_id_ == 0; ++i) {
            // Up to 200 tries with 25 ms pauses allow about 5 s of waiting, plus the time of the
            // requests themselves.
            const std::string body = get_json(port_, "/library/browse");
            if (auto id = number_after(body, "\"id\":"))
                file_id_ = *id;
            else
                std::this_thread::sleep_for(25ms);
        }
        EXPECT_NE(file_id_, 0);
    }
    ~Sidecar() {
        // No child exists when the spawn failed. Otherwise the wait matters: members are destroyed
        // after this body, so the process has ended before the folder it reads from is released.
        if (child_) {
            child_->send_signal(SIGTERM);
            (void)child_->wait();
        }
    }

    std::uint16_t port() const { return port_; }
    std::int64_t file_id() const { return file_id_; }
    std::string url() const { return na::stream_url(port_, file_id_); }
    const std::vector<std::uint8_t>& file() const { return file_; }
    na::StreamClientRef client() const { return na::make_stream_client(kToken); }

  private:
    velmo::testsupport::TempDir dir_{"velmo-io-reads"};
    std::vector<std::uint8_t> file_;
    std::shared_ptr<velmo::platform::process::ChildProcess> child_;
    velmo::platform::process::UniqueFd out_;  // its standard output, open while it runs
    std::uint16_t port_ = 0;
    std::int64_t file_id_ = 0;
};

// A TCP listener that accepts and then never answers.
class SilentServer {
  public:
    SilentServer() {
        // Nothing in this class calls accept. The kernel completes connections into the listen
        // backlog by itself, so a client connects successfully and then waits for an answer that
        // does not come.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address holds port 0, so the kernel picks a free port; getsockname below
        // reads back which one it was.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A server that answers every request with a valid 206 for the header window and then sends body
// bytes without end, until the client goes away.
class EndlessServer {
  public:
    EndlessServer() : listener_() {
        // The thread starts in the constructor body, when the listener and the stop flag already
        // exist. It serves one connection at a time and leaves when accept fails.
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept(listener_.fd(), nullptr, nullptr);
                if (c < 0) return;
                char buf[4096];
                (void)!recv(c, buf, sizeof buf, 0);
                // The head has no Content-Length and announces a close, so by HTTP's rules the
                // body lasts until the connection ends. The client has to stop by itself at the
                // 1024 bytes the range promises.
                const std::string head =
                    "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1023/1000000000\r\n"
                    "ETag: \"endless\"\r\nX-Velmo-Sample-Rate: 48000\r\nConnection: close\r\n\r\n";
                std::vector<char> junk(65536, 'x');
                // MSG_NOSIGNAL turns a send to a client that has left into an error return.
                // Without it SIGPIPE would kill the whole test process.
                bool open = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
                while (open && !stop_) open = send(c, junk.data(), junk.size(), MSG_NOSIGNAL) > 0;
                close(c);
            }
        });
    }
    ~EndlessServer() {
        // The order matters: the flag ends a running send loop, the shutdown wakes a thread
        // blocked in accept on Linux, and the join then finishes before the listener and the flag
        // are destroyed.
        stop_ = true;
        shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return listener_.port(); }

  private:
    SilentServer listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

template <class T, class V>
const T& must(const V& v) {
    // A wrong alternative is recorded as a failure, and a default-made T is returned so the test
    // can go on without an exception. The result refers into `v`, often a temporary that dies with
    // the statement, so callers copy it with `auto`.
    EXPECT_TRUE(std::holds_alternative<T>(v));
    static T none{};
    return std::holds_alternative<T>(v) ? std::get<T>(v) : none;
}

na::RangeFetcherFactory factory_from(const Sidecar& sc, const na::HeaderWindow& w,
                                     const na::StreamClientRef& client) {
    na::RangeFetcherFactory f;
    f.url = sc.url();
    // The tokens and total come from the window, which ties later range reads to the version the
    // window saw. The declared rate is fixed to that of the generated WAV. Tests alter single
    // fields of the result to imitate a changed source.
    f.etag = w.etag;
    f.last_modified = w.last_modified;
    f.client = client;
    f.total = w.total;
    f.declared_rate = 44100;
    return f;
}

}  // namespace

TEST(StreamReads, HeaderWindowCapturesTokensAndRangeReadsReturnExactBytes) {
    Sidecar sc;
    auto client = sc.client();
    auto w = must<na::HeaderWindow>(na::fetch_header_window(sc.url(), client, sc.file_id(), 65536));
    EXPECT_EQ(w.total, sc.file().size());
    EXPECT_TRUE(na::is_strong_etag(w.etag));
    EXPECT_EQ(w.declared_rate_text, "44100");
    EXPECT_TRUE(w.last_modified.has_value());
    EXPECT_FALSE(w.layout_refused);
    EXPECT_EQ(w.body, std::vector<std::uint8_t>(sc.file().begin(), sc.file().begin() + 65536));

    // A window longer than the file brings the file.
    auto whole_window =
        must<na::HeaderWindow>(na::fetch_header_window(sc.url(), client, sc.file_id(), 1048576));
    EXPECT_EQ(whole_window.body, sc.file());

    // Two workers reading the same source at once, each with its own fetcher.
    const auto factory = factory_from(sc, w, client);
    // Each worker makes 13 reads of 4096 bytes, 9000 apart: from 44 up to 108044, and from 4000 up
    // to 112000. The next step would run past byte 120044. A failed ASSERT leaves just this
    // lambda, so the other worker carries on.
    auto reader = [&](std::uint64_t first) {
        const auto f = na::make_range_fetcher(factory);
        for (std::uint64_t off = first; off + 4096 <= sc.file().size(); off += 9000) {
            auto r = na::range_fetch(f, off, 4096);
            ASSERT_TRUE(r.ok()) << r.error().text;
            ASSERT_EQ(*r, std::vector<std::uint8_t>(sc.file().begin() + off, sc.file().begin() + off + 4096));
        }
    };
    std::thread a(reader, 44), b(reader, 4000);
    a.join();
    b.join();

    auto whole = must<na::WholeStream>(na::fetch_whole_stream(sc.url(), client, sc.file_id()));
    EXPECT_EQ(whole.body, sc.file());
    EXPECT_EQ(whole.declared_rate_text, "44100");
}

TEST(StreamReads, RangeReadsDetectAChangedSource) {
    Sidecar sc;
    auto client = sc.client();
    const auto w = must<na::HeaderWindow>(na::fetch_header_window(sc.url(), client, sc.file_id(), 65536));
    const std::string size = std::to_string(sc.file().size());
    // Instead of changing the file, most cases falsify what the fetcher expects. With the total
    // raised by one, it asks for [0-9/120045] and the sidecar answers [0-9/120044]. The
    // past-the-end case keeps its factory intact: 8 bytes from 120040 ask up to 120047, but the
    // answer stops at 120043.
    struct Case {
        const char* what;
        std::function<void(na::RangeFetcherFactory&)> change;
        std::uint64_t offset, length;
        // The texts are compared in full. An answered tag appears quoted and escaped, so a tag
        // "abc", quotes included, is expected as Some("\"abc\""), which is why the table cuts off
        // its last quote and adds an escaped one. Building the table also reads the window's
        // Last-Modified, so the window must carry one.
        std::string error;
    } cases[] = {
        {"declared rate", [](auto& f) { f.declared_rate = 48000; }, 0, 10,
         "source changed: declared rate moved (48000 -> 44100 Hz)"},
        {"total", [](auto& f) { f.total += 1; }, 0, 10,
         "source changed: range answered [0-9/" + size + "] for a request of [0-9/" +
             std::to_string(sc.file().size() + 1) + "]"},
        {"Last-Modified", [](auto& f) { f.last_modified = "Thu, 01 Jan 1970 00:00:00 GMT"; }, 0, 10,
         "source changed: Last-Modified moved (Some(\"Thu, 01 Jan 1970 00:00:00 GMT\") -> Some(\"" +
             *w.last_modified + "\"))"},
        // If-Range with the date still matches on the sidecar, so the range comes with the real tag.
        {"entity tag", [&](auto& f) { f.etag = *w.last_modified; }, 0, 10,
         "source changed: entity tag moved (" + *w.last_modified + " -> Some(\"\\" +
             w.etag.substr(0, w.etag.size() - 1) + "\\\"\"))"},
        {"other version", [](auto& f) { f.etag = "\"someone-else\""; }, 0, 10,
         "source changed: expected 206 for a range read, got 200 OK"},
        {"past the end", [](auto&) {}, sc.file().size() - 4, 8,
         "source changed: range answered [" + std::to_string(sc.file().size() - 4) + "-" +
             std::to_string(sc.file().size() - 1) + "/" + size + "] for a request of [" +
             std::to_string(sc.file().size() - 4) + "-" + std::to_string(sc.file().size() + 3) + "/" + size +
             "]"},
    };
    for (const auto& c : cases) {
        // A fresh factory for each case keeps one case's change from reaching the next.
        auto factory = factory_from(sc, w, client);
        c.change(factory);
        auto r = na::range_fetch(na::make_range_fetcher(factory), c.offset, c.length);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind, na::RangeReadError::Kind::SourceChanged) << c.what;
        EXPECT_EQ(r.error().text, c.error) << c.what;
    }
    // A fetcher made from a window without Last-Modified accepts whatever comes.
    auto factory = factory_from(sc, w, client);
    factory.last_modified.reset();
    EXPECT_TRUE(na::range_fetch(na::make_range_fetcher(factory), 0, 10).ok());
}

TEST(StreamReads, AnEntityTagThatMovesAfterTheWindowIsSeen) {
    // The header window uses up the one read with the first tag. The range read then sends a tag
    // that no longer matches, and If-Range makes the server answer 200 with the full body instead
    // of 206.
    Sidecar sc(Switches{{"VELMO_STANDIN_ETAG_CHANGE_AFTER", "1"}});
    auto client = sc.client();
    const auto w = must<na::HeaderWindow>(na::fetch_header_window(sc.url(), client, sc.file_id(), 65536));
    auto r = na::range_fetch(na::make_range_fetcher(factory_from(sc, w, client)), 100, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, na::RangeReadError::Kind::SourceChanged);
    EXPECT_EQ(r.error().text, "source changed: expected 206 for a range read, got 200 OK");
}

TEST(StreamReads, FilesThatCannotStreamFallBack) {
    struct Case {
        Switches switches;
        std::string reason;
    } cases[] = {
        {{{"VELMO_STANDIN_IGNORE_RANGE", "1"}},
         "native_audio_load: the server ignored the Range request (200 whole-body); the streaming load "
         "requires range "
         "support"},
        {{{"VELMO_STANDIN_ETAG", "none"}},
         "native_audio_load: no entity tag on the stream response; the streaming load requires an immutable "
         "version "
         "token - refusing (no fallback engine since S7)"},
        {{{"VELMO_STANDIN_ETAG", "weak"}}, "is not a strong validator"},
    };
    for (const auto& c : cases) {
        // The switches are read from the environment at process start, so each case needs a
        // sidecar of its own.
        Sidecar sc(c.switches);
        auto client = sc.client();
        auto fb = must<na::HeaderFallback>(na::fetch_header_window(sc.url(), client, sc.file_id(), 65536));
        // A substring search serves both kinds of entry: the first two hold long messages, the
        // third just the telling fragment.
        EXPECT_NE(fb.reason.find(c.reason), std::string::npos) << fb.reason;
        // Such files still load whole.
        auto whole = must<na::WholeStream>(na::fetch_whole_stream(sc.url(), client, sc.file_id()));
        EXPECT_EQ(whole.body, sc.file());
    }
    // A missing rate does not fail the whole read, which returns the bytes with no rate text. The
    // refusal comes one step later, when that text is turned into a source rate.
    Sidecar no_rate(Switches{{"VELMO_STANDIN_NO_SAMPLE_RATE", "1"}});
    auto whole =
        must<na::WholeStream>(na::fetch_whole_stream(no_rate.url(), no_rate.client(), no_rate.file_id()));
    EXPECT_EQ(whole.declared_rate_text, std::nullopt);
    auto rate = na::whole_file_source_rate(whole.declared_rate_text);
    ASSERT_FALSE(rate.ok());
    EXPECT_EQ(rate.error().message, "native_audio_load: source sample rate unavailable (header: None)");
}

// A sidecar that refuses to declare the channel layout: the header window and the whole read
// both carry the refusal, which the load turns into a refused source layout.
TEST(StreamReads, ARefusedLayoutReachesTheReads) {
    Sidecar sc(Switches{{"VELMO_STANDIN_REFUSE_LAYOUT", "1"}});
    auto client = sc.client();
    auto w = must<na::HeaderWindow>(na::fetch_header_window(sc.url(), client, sc.file_id(), 65536));
    // The refusal travels as a flag on a normal window; a fallback or an error in its place would
    // already fail in `must`.
    EXPECT_TRUE(w.layout_refused);
    auto whole = must<na::HeaderWindow>(na::fetch_header_window(sc.url(), client, sc.file_id(), 1048576));
    EXPECT_TRUE(whole.layout_refused);
}

TEST(StreamReads, SidecarErrorHeadersWinOverTheStatus) {
    Sidecar sc(Switches{{"VELMO_STANDIN_ERROR_IDS", "1:missing,2:unreadable"}});
    // The error switch names id 1 before the sidecar has given out any id, so the checks below
    // mean something only if the indexed file really got that id.
    ASSERT_EQ(sc.file_id(), 1);
    auto client = sc.client();
    auto e = must<na::NativeLoadError>(na::fetch_header_window(sc.url(), client, 1, 65536));
    EXPECT_EQ(e.code, na::NativeLoadErrorCode::FileMissing);
    EXPECT_EQ(e.message, "native_audio_load: file_missing for file 1");
    auto whole = must<na::NativeLoadError>(na::fetch_whole_stream(sc.url(), client, 1));
    EXPECT_EQ(whole.code, na::NativeLoadErrorCode::FileMissing);
    // An id the sidecar does not know: its 404 carries the error header, so it is file_unavailable.
    auto unknown =
        must<na::NativeLoadError>(na::fetch_header_window(na::stream_url(sc.port(), 99), client, 99, 65536));
    EXPECT_EQ(unknown.code, na::NativeLoadErrorCode::FileUnavailable);
    EXPECT_EQ(unknown.message, "native_audio_load: file_unavailable for file 99");
    // Without the token: a plain bad status.
    auto anonymous = na::make_stream_client("");
    auto denied = must<na::NativeLoadError>(na::fetch_header_window(sc.url(), anonymous, 1, 65536));
    EXPECT_EQ(denied.code, na::NativeLoadErrorCode::SourceFetchFailed);
    EXPECT_EQ(denied.message, "native_audio_load: header fetch failed: 401 Unauthorized");
}

TEST(StreamReads, DeadlinesAndTransportFailures) {
    SilentServer silent;
    auto client = na::make_stream_client(kToken, 2000ms);
    const std::string url = na::stream_url(silent.port(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    // The 150 ms limit passed to each read must end it, not the client's 2000 ms. Three waits take
    // about 450 ms, so the 2 s bound further down would be broken if even one of them lasted the
    // client's full time.
    EXPECT_TRUE(
        std::holds_alternative<na::ReadTimedOut>(na::fetch_header_window(url, client, 1, 65536, 150ms)));
    EXPECT_TRUE(std::holds_alternative<na::ReadTimedOut>(na::fetch_whole_stream(url, client, 1, 150ms)));
    na::RangeFetcherFactory f;
    f.url = url;
    f.etag = "\"x\"";
    f.client = client;
    f.total = 100;
    f.range_timeout = 150ms;
    auto r = na::range_fetch(na::make_range_fetcher(f), 0, 10);
    ASSERT_FALSE(r.ok());
    // A range read has no separate timeout result: running out of time is a transient failure,
    // kept apart from SourceChanged.
    EXPECT_EQ(r.error().kind, na::RangeReadError::Kind::Transient);
    EXPECT_EQ(r.error().text.rfind("range fetch failed: ", 0), 0u) << r.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    // Nothing listens: the connection is refused at once.
    std::uint16_t closed;
    {
        // Binding and then releasing a port gives a number that was free a moment ago, which a
        // fixed number could not promise.
        SilentServer gone;
        closed = gone.port();
    }
    auto refused =
        must<na::NativeLoadError>(na::fetch_header_window(na::stream_url(closed, 1), client, 1, 65536));
    EXPECT_EQ(refused.code, na::NativeLoadErrorCode::SourceFetchFailed);
    EXPECT_EQ(refused.message.rfind("native_audio_load: header fetch failed: ", 0), 0u) << refused.message;
    auto whole = must<na::NativeLoadError>(na::fetch_whole_stream(na::stream_url(closed, 1), client, 1));
    EXPECT_EQ(whole.message.rfind("native_audio_load: stream fetch failed: ", 0), 0u) << whole.message;
}

// A server that sends more than the window asked for (here: without end) does not make the read run
// on: it stops at the window's size and keeps exactly that much.
TEST(StreamReads, HeaderWindowStopsAtItsSize) {
    EndlessServer server;
    auto client = na::make_stream_client(kToken, 2000ms);
    // A read that ran on would use up its 20 s and come back as timed out, which `must` reports.
    // The total of 1000000000 comes from Content-Range, not from counting received bytes.
    const auto w = must<na::HeaderWindow>(
        na::fetch_header_window(na::stream_url(server.port(), 1), client, 1, 1024, 20s));
    EXPECT_EQ(w.body, std::vector<std::uint8_t>(1024, 'x'));
    EXPECT_EQ(w.total, 1000000000u);
}

// The analysis sweeper on its own thread, reading the stand-in through a fetcher of its own.
TEST(StreamReads, AnalysisSweeperCompletesFromTheSidecarAndStopsOnAChange) {
    for (bool change : {false, true}) {
        Sidecar sc(change ? Switches{{"VELMO_STANDIN_ETAG_CHANGE_AFTER", "1"}} : Switches{});
        auto client = sc.client();
        const auto w = must<na::HeaderWindow>(na::fetch_header_window(sc.url(), client, sc.file_id(), 65536));
        // The window holds just the first 65536 bytes, so the parser also gets the full total and
        // can describe samples that lie beyond it.
        auto header = velmo::formats::parse_wav_header(w.body, w.total, 44100);
        ASSERT_TRUE(header.ok()) << header.error().text;
        auto a = na::new_analysis(na::analysis_geometry(header->frames, header->channels, header->rate), {});
        // Both fields are set before the sweeper thread starts, so it finds them in place at its
        // first look.
        a->gen = 1;
        a->active = true;
        na::AnalysisSweepPolicy policy;
        policy.settle = std::chrono::milliseconds(10);
        policy.idle_sleep = std::chrono::milliseconds(1);
        ASSERT_TRUE(na::spawn_analysis_sweeper(a, *header, factory_from(sc, w, client), {}, policy).ok());
        // Polls for up to about 5 s and ends early on success or failure. The failure is read
        // under the lock, which is released before the sleep so that the sweeper can take it and
        // make progress.
        for (int i = 0; i < 1000; ++i) {
            if (a->complete) break;
            {
                std::lock_guard lock(a->lock);
                if (a->cells.failure) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // The stop request comes before the assertions, since a failing ASSERT leaves the test at
        // once. The lock is then held through the checks so the cells cannot change while they are
        // compared.
        a->stop = true;
        std::lock_guard lock(a->lock);
        if (change) {
            // With the tag changing after one read, which the window used up, the sweeper's range
            // read gets a 200. Its failure keeps the range error's text behind a prefix of its
            // own, and the analysis stays incomplete.
            ASSERT_TRUE(a->cells.failure.has_value());
            EXPECT_EQ(*a->cells.failure,
                      "the source changed under the analysis: source changed: expected 206 for a range read, "
                      "got 200 OK");
            EXPECT_FALSE(a->complete);
            continue;
        }
        ASSERT_TRUE(a->complete);
        EXPECT_EQ(a->cells.covered, 30000u);
        // The cells match the samples of the file itself.
        auto samples = velmo::formats::convert_pcm_segment(
            std::span(sc.file()).subspan(header->data_offset, header->data_len), header->format,
            header->channels);
        ASSERT_TRUE(samples.ok());
        const auto& g = a->geometry;
        // The first, an inner and the last bucket are checked; the last is where a rounding slip
        // at the end of the file would show.
        for (std::uint64_t b : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{g.buckets - 1u}}) {
            float mn = INFINITY;
            for (auto f = na::bucket_start(g, b); f < na::bucket_start(g, b + 1); ++f)
                mn = std::min(mn, (*samples)[1][f]);
            // The minima lie channel after channel, so bucket 1000 of the second channel is at
            // `g.buckets + 1000`. Checking channel 1 also catches mixed-up channels. The expected
            // value is the smallest sample from this bucket's start up to, but not including, the
            // next one's.
            EXPECT_EQ(a->cells.min[g.buckets + b], mn) << b;
        }
    }
}
