// GET /file/{id}/stream as the native audio engine and the region export read it: every format as
// WAV, ranges decided by the route and clamped to the file, strong and stable entity tags, If-Range,
// the declared rate and the file-error headers; and the waveform route's binary layout.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <set>

#include "harness.hpp"

using namespace standin_test;

namespace {

struct Served {
    Fixture fx;
    TempDir data;
    std::unique_ptr<Sidecar> sc;
    std::int64_t id = 0;
    fs::path file;
    std::string bytes;

    explicit Served(Sidecar::Env env = {}) {
        sc = std::make_unique<Sidecar>(data.path(), env);
        sc->setup({fx.root().string()});
        auto rows =
            sc->call("POST", "/search/text", Json{{"query", "rain_heavy_roof"}, {"top_k", 5}})["data"];
        if (rows.empty()) throw std::runtime_error("fixture not indexed");
        id = rows[0]["id"];
        file = rows[0]["file_path"].get<std::string>();
        bytes = read_file(file);
    }
    std::string url() const { return "/file/" + std::to_string(id) + "/stream"; }
    httplib::Result get(httplib::Headers h = {}) const { return sc->client().Get(url().c_str(), h); }
};

}  // namespace

TEST(StandinStream, WholeAndRangeReads) {
    Served s;
    const std::string size = std::to_string(s.bytes.size());
    const std::uint64_t n = s.bytes.size();
    struct Case {
        std::string range;  // "" for no Range header
        int status;
        std::uint64_t first, last;
    };
    const std::vector<Case> cases = {
        {"", 200, 0, n - 1},
        {"bytes=0-99", 206, 0, 99},
        {"bytes=0-0", 206, 0, 0},
        {"bytes=100-", 206, 100, n - 1},
        {"bytes=10-" + std::to_string(n + 5000), 206, 10, n - 1},  // clamped, never 416
        {"bytes=" + std::to_string(n - 1) + "-" + std::to_string(n - 1), 206, n - 1, n - 1},
        {"bytes=-16", 206, n - 16, n - 1},
        {"bytes=-" + std::to_string(n + 10), 206, 0, n - 1},
        {"bytes=0-1,5-9", 200, 0, n - 1},  // several ranges: whole body
        // The route decides, not the HTTP library: ends beyond 64 bits are clamped, the unit
        // takes any letter case and blanks around the range; another unit or a malformed or
        // reversed range gets the whole body.
        {"bytes=0-18446744073709551615", 206, 0, n - 1},
        {"bytes=0-99999999999999999999999", 206, 0, n - 1},
        {"Bytes=0-10", 206, 0, 10},
        {"BYTES=5-", 206, 5, n - 1},
        {"bytes= 0-10", 206, 0, 10},
        {"items=0-10", 200, 0, n - 1},
        {"bytes=10-5", 200, 0, n - 1},
        {"bytes=abc", 200, 0, n - 1},
        {"bytes=-", 200, 0, n - 1},
        {"bytes=1-x", 200, 0, n - 1},
        {"bytes", 200, 0, n - 1},
    };
    for (const auto& c : cases) {
        httplib::Headers h;
        if (!c.range.empty()) h.emplace("Range", c.range);
        auto r = s.get(h);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->body, s.bytes.substr(c.first, c.last - c.first + 1)) << c.range;
        if (c.status == 206)
            EXPECT_EQ(r->get_header_value("Content-Range"),
                      "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + size);
        else
            EXPECT_FALSE(r->has_header("Content-Range"));
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.last - c.first + 1));
        EXPECT_EQ(r->get_header_value("x-velmo-sample-rate"), "48000");
        EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
    }
    // A client naming the header the server renames Range to is not read as asking for a range;
    // with a Range beside it, the Range counts.
    for (const char* name : {"X-Velmo-Client-Range", "x-velmo-client-range"}) {
        auto alone = s.get({{name, "bytes=0-9"}});
        ASSERT_TRUE(alone);
        EXPECT_EQ(alone->status, 200) << name;
        EXPECT_EQ(alone->body, s.bytes) << name;
        auto both = s.get({{name, "bytes=0-9"}, {"Range", "bytes=20-29"}});
        ASSERT_TRUE(both);
        EXPECT_EQ(both->status, 206) << name;
        EXPECT_EQ(both->body, s.bytes.substr(20, 10)) << name;
    }
    // A range that starts at or after the end cannot be served.
    for (const std::string& range :
         {"bytes=" + size + "-", "bytes=" + std::to_string(n + 100) + "-" + std::to_string(n + 200),
          std::string("bytes=-0"), std::string("bytes=99999999999999999999999-")}) {
        auto r = s.get({{"Range", range}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 416) << range;
        EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */" + size);
    }
}

TEST(StandinStream, EntityTagIsStrongStableAndMovesWithTheFile) {
    Served s;
    auto a = s.get({{"Range", "bytes=0-9"}});
    auto b = s.get();
    ASSERT_TRUE(a && b);
    const std::string tag = a->get_header_value("ETag");
    ASSERT_GE(tag.size(), 3u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_EQ(b->get_header_value("ETag"), tag);
    const std::string lm = a->get_header_value("Last-Modified");
    EXPECT_NE(lm.find("GMT"), std::string::npos);
    EXPECT_EQ(b->get_header_value("Last-Modified"), lm);

    // If-Range with the current tag keeps the range; with another tag the whole body comes back.
    auto same = s.get({{"Range", "bytes=0-9"}, {"If-Range", tag}});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 206);
    EXPECT_EQ(same->body.size(), 10u);
    for (const std::string& other : {std::string("\"something-else\""), "W/" + tag}) {
        auto r = s.get({{"Range", "bytes=0-9"}, {"If-Range", other}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << other;
        EXPECT_EQ(r->body, s.bytes);
    }

    // Rewriting the file gives another tag (and the new bytes, at the rate the new header holds).
    write_tone(s.file, 44100, 2, 0.7, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "rewritten", 700);
    struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes(s.file.c_str(), tv);
    auto c = s.get({{"Range", "bytes=0-9"}, {"If-Range", tag}});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, 200);
    EXPECT_NE(c->get_header_value("ETag"), tag);
    EXPECT_EQ(c->body, read_file(s.file));
    EXPECT_EQ(c->get_header_value("x-velmo-sample-rate"), "44100");
}

TEST(StandinStream, FilesThatCannotBeServedCarryTheErrorHeaders) {
    Served s;
    // Unknown and malformed ids.
    for (const std::string& path :
         {std::string("/file/987654/stream"), std::string("/file/-5/stream"), std::string("/file/abc/stream"),
          std::string("/file/99999999999999999999/stream")}) {
        auto r = s.sc->client().Get(path.c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get_header_value("x-velmo-error"), "file_unavailable") << path;
        EXPECT_FALSE(r->get_header_value("x-velmo-error-reason").empty());
        EXPECT_NE(r->status / 100, 2);
    }
    // A file that left its place is "missing", on the stream and the waveform routes alike.
    fs::remove(s.file);
    for (const std::string& path : {s.url(), "/file/" + std::to_string(s.id) + "/waveform"}) {
        auto r = s.sc->client().Get(path.c_str(), {{"Range", "bytes=0-0"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->get_header_value("x-velmo-error"), "file_unavailable");
        EXPECT_EQ(r->get_header_value("x-velmo-error-reason"), "missing");
    }
    // An unreadable file is unavailable for another reason.
    if (::geteuid() != 0) {
        write_tone(s.file, 48000, 2, 0.5, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        ::chmod(s.file.c_str(), 0);
        auto r = s.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get_header_value("x-velmo-error"), "file_unavailable");
        EXPECT_NE(r->get_header_value("x-velmo-error-reason"), "missing");
    }
}

namespace {

struct Decoded {
    SF_INFO info{};
    std::vector<double> samples;
};

// Decodes a file with libsndfile, samples as doubles (exact for every PCM and float format).
Decoded decode(const fs::path& p) {
    Decoded d;
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &d.info);
    if (!f) throw std::runtime_error("cannot decode " + p.string() + ": " + sf_strerror(nullptr));
    d.samples.resize(static_cast<std::size_t>(d.info.frames * d.info.channels));
    sf_readf_double(f, d.samples.data(), d.info.frames);
    sf_close(f);
    return d;
}

std::size_t files_in(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

}  // namespace

TEST(StandinStream, EveryFormatIsServedAsWavWithItsOwnVersion) {
    TempDir lib, data;
    struct Case {
        std::string name;
        int rate, channels, format;
        int served_type;       // plain, or extensible when the source declares its speakers
        int served_subformat;  // what the WAV holds
        bool as_stored;        // already a WAV the readers take
    };
    constexpr int kWav = SF_FORMAT_WAV, kWavEx = SF_FORMAT_WAVEX;
    const std::vector<Case> cases = {
        {"a.aiff", 96000, 2, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, kWav, SF_FORMAT_PCM_24, false},
        {"b.flac", 44100, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kWav, SF_FORMAT_PCM_16, false},
        {"c.wav", 48000, 2, SF_FORMAT_RF64 | SF_FORMAT_FLOAT, kWavEx, SF_FORMAT_FLOAT, false},
        {"d.wav", 22050, 1, SF_FORMAT_W64 | SF_FORMAT_PCM_32, kWav, SF_FORMAT_PCM_32, false},
        {"e.wav", 8000, 1, SF_FORMAT_WAV | SF_FORMAT_ULAW, kWav, SF_FORMAT_PCM_16, false},
        {"f.wav", 11025, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, kWav, SF_FORMAT_PCM_16, false},
        {"g.wav", 32000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, kWav, SF_FORMAT_PCM_16, false},
        {"h.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, kWav, SF_FORMAT_PCM_24, true},
    };
    for (const auto& c : cases) write_tone(lib / c.name, c.rate, c.channels, 0.25, c.format);
    Sidecar sc(data.path());
    sc.setup({lib.path().string()});
    const Json rows = sc.call("GET", "/library/browse")["data"]["files"];
    ASSERT_EQ(rows.size(), cases.size());
    std::map<std::string, std::int64_t> ids;
    for (const auto& r : rows) ids[fs::path(r["relative_path"].get<std::string>()).string()] = r["id"];

    std::map<std::string, std::string> tags;
    for (const auto& c : cases) {
        const std::string url = "/file/" + std::to_string(ids.at(c.name)) + "/stream";
        auto r = sc.client().Get(url.c_str());
        ASSERT_TRUE(r) << c.name;
        ASSERT_EQ(r->status, 200) << c.name;
        EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav") << c.name;
        EXPECT_EQ(r->get_header_value("x-velmo-sample-rate"), std::to_string(c.rate)) << c.name;
        ASSERT_GE(r->body.size(), 44u);
        EXPECT_EQ(r->body.substr(0, 4), "RIFF") << c.name;
        EXPECT_EQ(r->body.substr(8, 4), "WAVE") << c.name;
        if (c.as_stored) {
            EXPECT_TRUE(r->body == read_file(lib / c.name)) << c.name;
        }

        // The served bytes decode to the same samples at the same rate.
        const fs::path got = data / ("served-" + c.name + ".wav");
        std::ofstream(got, std::ios::binary) << r->body;
        const Decoded served = decode(got), source = decode(lib / c.name);
        EXPECT_EQ(served.info.format & SF_FORMAT_TYPEMASK, c.served_type) << c.name;
        EXPECT_EQ(served.info.format & SF_FORMAT_SUBMASK, c.served_subformat) << c.name;
        EXPECT_EQ(served.info.samplerate, c.rate) << c.name;
        EXPECT_EQ(served.info.channels, c.channels) << c.name;
        EXPECT_TRUE(served.samples == source.samples) << c.name;

        // A strong tag of its own, stable between requests; ranges come from the same bytes.
        const std::string tag = r->get_header_value("ETag");
        EXPECT_EQ(tag.front(), '"') << c.name;
        tags[c.name] = tag;
        auto part = sc.client().Get(url.c_str(), {{"Range", "bytes=8-11"}, {"If-Range", tag}});
        ASSERT_TRUE(part);
        EXPECT_EQ(part->status, 206) << c.name;
        EXPECT_EQ(part->body, "WAVE") << c.name;
        EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 8-11/" + std::to_string(r->body.size()));
    }
    std::set<std::string> distinct;
    for (const auto& [name, tag] : tags) distinct.insert(tag);
    EXPECT_EQ(distinct.size(), cases.size());

    // Decoded once: one copy per converted file, kept across a restart of the sidecar.
    const fs::path copies = data / "served";
    const std::size_t converted = cases.size() - 1;
    EXPECT_EQ(files_in(copies), converted);
    const fs::path aiff_url = "/file/" + std::to_string(ids.at("a.aiff")) + "/stream";
    std::error_code ec;
    std::map<std::string, fs::file_time_type> made;
    for (const auto& e : fs::directory_iterator(copies))
        made[e.path().string()] = fs::last_write_time(e.path());
    sc.stop();
    Sidecar again(data.path());
    auto r = again.client().Get(aiff_url.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("ETag"), tags["a.aiff"]);
    for (const auto& e : fs::directory_iterator(copies)) {
        ASSERT_TRUE(made.count(e.path().string())) << e.path();
        EXPECT_EQ(fs::last_write_time(e.path()), made[e.path().string()]) << e.path();
    }

    // A changed source gets a new copy (the old one goes) and a new tag.
    write_tone(lib / "a.aiff", 48000, 2, 0.5, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "", 900);
    struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes((lib / "a.aiff").c_str(), tv);
    auto changed = again.client().Get(aiff_url.c_str());
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->get_header_value("ETag"), tags["a.aiff"]);
    EXPECT_EQ(changed->get_header_value("x-velmo-sample-rate"), "48000");
    EXPECT_EQ(files_in(copies), converted);
}

TEST(StandinStream, SwitchServesFilesAsStored) {
    Fixture fx;
    TempDir data;
    Sidecar sc(data.path(), {{"VELMO_STANDIN_SERVE_AS_STORED", "1"}});
    sc.setup({fx.root().string()});
    for (const auto& [query, type] :
         {std::pair<std::string, std::string>{"rain_light", "audio/flac"}, {"metal_scrape", "audio/aiff"}}) {
        auto rows = sc.call("POST", "/search/text", Json{{"query", query}, {"top_k", 5}})["data"];
        ASSERT_EQ(rows.size(), 1u);
        auto r = sc.client().Get(
            ("/file/" + std::to_string(rows[0]["id"].get<std::int64_t>()) + "/stream").c_str(),
            {{"Range", "bytes=0-"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 206);
        EXPECT_EQ(r->get_header_value("Content-Type"), type);
        EXPECT_EQ(r->get_header_value("x-velmo-sample-rate"), query == "rain_light" ? "44100" : "96000");
        EXPECT_TRUE(r->body == read_file(rows[0]["file_path"].get<std::string>())) << query;
    }
    EXPECT_FALSE(fs::exists(data / "served"));
}

TEST(StandinStream, WaveformPeaksLayout) {
    Served s;
    auto r = s.sc->client().Get(("/file/" + std::to_string(s.id) + "/waveform").c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const std::string& b = r->body;
    ASSERT_GE(b.size(), 4u);
    const unsigned channels = static_cast<unsigned char>(b[0]) | (static_cast<unsigned char>(b[1]) << 8);
    const unsigned peaks = static_cast<unsigned char>(b[2]) | (static_cast<unsigned char>(b[3]) << 8);
    EXPECT_EQ(channels, 2u);
    EXPECT_GT(peaks, 0u);
    ASSERT_EQ(b.size(), 4u + channels * peaks * 4u);
    // The tone peaks at 0.5 on both channels.
    float maxv = 0;
    for (std::size_t i = 4; i < b.size(); i += 4) {
        float v;
        std::memcpy(&v, b.data() + i, 4);
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
        maxv = std::max(maxv, v);
    }
    EXPECT_NEAR(maxv, 0.5f, 0.01f);
}
