// GET /file/{id}/stream as the native audio engine and the region export read it: every format as
// WAV, ranges decided by the route and clamped to the file, strong and stable entity tags, If-Range,
// the declared rate and the file-error headers; and the waveform route's binary layout.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <set>

#include "harness.hpp"
#include "support/wait.hpp"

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
    std::vector<double> block(static_cast<std::size_t>(4096 * d.info.channels));
    for (sf_count_t got; (got = sf_readf_double(f, block.data(), 4096)) > 0;)
        d.samples.insert(d.samples.end(), block.begin(), block.begin() + got * d.info.channels);
    sf_close(f);
    return d;
}

// What libsndfile writes for the samples of `source` as a WAV of `type` and `sub` (with the
// source's channel layout, without a PEAK chunk): the bytes the route serves for a converted file.
std::string libsndfile_copy(const fs::path& source, const fs::path& out, int type, int sub) {
    SF_INFO in_info{};
    SNDFILE* in = sf_open(source.c_str(), SFM_READ, &in_info);
    if (!in) throw std::runtime_error("cannot read " + source.string());
    std::vector<int> map(static_cast<std::size_t>(in_info.channels));
    const bool has_map = sf_command(in, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                                    static_cast<int>(map.size() * sizeof(int))) == SF_TRUE;
    SF_INFO out_info{};
    out_info.samplerate = in_info.samplerate;
    out_info.channels = in_info.channels;
    out_info.format = type | sub;
    SNDFILE* o = sf_open(out.c_str(), SFM_WRITE, &out_info);
    if (!o) throw std::runtime_error("cannot write " + out.string());
    if (has_map)
        sf_command(o, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
    sf_command(o, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Block by block: a source may not say how long it is.
    const auto copy = [&](auto sample, auto read, auto write) {
        std::vector<decltype(sample)> v(static_cast<std::size_t>(4096 * in_info.channels));
        for (sf_count_t got; (got = read(in, v.data(), 4096)) > 0;) write(o, v.data(), got);
    };
    if (sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32)
        copy(int{}, sf_readf_int, sf_writef_int);
    else if (sub == SF_FORMAT_FLOAT)
        copy(float{}, sf_readf_float, sf_writef_float);
    else if (sub == SF_FORMAT_DOUBLE)
        copy(double{}, sf_readf_double, sf_writef_double);
    else
        copy(short{}, sf_readf_short, sf_writef_short);
    sf_close(in);
    sf_close(o);
    return read_file(out);
}

std::size_t files_in(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// The copies in `dir` once none is being written any more (a copy is finished, and the copies of
// earlier versions removed, a moment after its last byte has been served).
std::size_t finished_copies_in(const fs::path& dir, std::size_t expected) {
    velmo::testsupport::wait_until([&] {
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
            if (it->path().extension() == ".partial") return false;
        return files_in(dir) == expected;
    });
    return files_in(dir);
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
        // 24-bit mono with an odd number of frames: odd-sized sample data, a pad byte after it.
        {"i.flac", 44101, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, kWav, SF_FORMAT_PCM_24, false},
        {"j.aiff", 48000, 2, SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, kWav, SF_FORMAT_DOUBLE, false},
        // A FLAC stream that does not say how many frames it holds (made so below).
        {"k.flac", 48000, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, kWav, SF_FORMAT_PCM_16, false},
    };
    for (const auto& c : cases) write_tone(lib / c.name, c.rate, c.channels, 0.25, c.format);
    {
        // The total sample count in STREAMINFO (its low 36 bits at bytes 21-25) 0: "unknown".
        std::string k = read_file(lib / "k.flac");
        ASSERT_EQ(k.substr(0, 4), "fLaC");
        k[21] = static_cast<char>(k[21] & 0xF0);
        for (int i = 22; i < 26; ++i) k[static_cast<std::size_t>(i)] = 0;
        std::ofstream(lib / "k.flac", std::ios::binary | std::ios::trunc) << k;
    }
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
        // Stored WAVs as they are; every other file byte for byte as libsndfile writes its samples.
        if (c.as_stored)
            EXPECT_TRUE(r->body == read_file(lib / c.name)) << c.name;
        else
            EXPECT_TRUE(r->body == libsndfile_copy(lib / c.name, data / ("expected-" + c.name + ".wav"),
                                                   c.served_type, c.served_subformat))
                << c.name;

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
    EXPECT_EQ(finished_copies_in(copies, converted), converted);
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
    EXPECT_EQ(finished_copies_in(copies, converted), converted);
}

// A file that has to be decoded is answered while its copy is being written: the header window the
// engine reads first does not wait for the rest of the file, and every read gets the bytes of the
// finished copy.
TEST(StandinStream, ACopyIsServedWhileItIsBeingWritten) {
    TempDir lib, data;
    // 8 s at 48 kHz: 47 blocks of 8,192 frames, each made 40 ms slower by the switch.
    write_tone(lib / "long.flac", 48000, 2, 8.0, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    Sidecar sc(data.path(), {{"VELMO_STANDIN_COPY_DELAY_MS", "40"}});
    sc.setup({lib.path().string()});
    const Json rows = sc.call("GET", "/library/browse")["data"]["files"];
    ASSERT_EQ(rows.size(), 1u);
    const std::string url = "/file/" + std::to_string(rows[0]["id"].get<std::int64_t>()) + "/stream";
    const std::string expected =
        libsndfile_copy(lib / "long.flac", data / "expected.wav", SF_FORMAT_WAV, SF_FORMAT_PCM_24);
    const fs::path copies = data / "served";
    const auto copy_finished = [&] {
        std::error_code ec;
        for (auto it = fs::directory_iterator(copies, ec); !ec && it != fs::directory_iterator(); ++it)
            if (it->path().extension() == ".wav") return true;
        return false;
    };

    auto head = sc.client().Get(url.c_str(), {{"Range", "bytes=0-65535"}});
    ASSERT_TRUE(head);
    EXPECT_FALSE(copy_finished()) << "the header window waited for the whole file to be decoded";
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->get_header_value("Content-Range"), "bytes 0-65535/" + std::to_string(expected.size()));
    EXPECT_TRUE(head->body == expected.substr(0, 65536));
    const std::string tag = head->get_header_value("ETag");

    // While it is written: the tail, a range under If-Range and the whole body, at once.
    std::string tail, middle, whole;
    int tail_status = 0, middle_status = 0;
    std::thread a([&] {
        auto c = sc.client();
        if (auto r = c.Get(url.c_str(), {{"Range", "bytes=-1000"}})) tail_status = r->status, tail = r->body;
    });
    std::thread b([&] {
        auto c = sc.client();
        if (auto r = c.Get(url.c_str(), {{"Range", "bytes=500000-599999"}, {"If-Range", tag}}))
            middle_status = r->status, middle = r->body;
    });
    auto all = sc.client().Get(url.c_str());
    a.join();
    b.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, 200);
    EXPECT_TRUE(all->body == expected);
    EXPECT_EQ(tail_status, 206);
    EXPECT_TRUE(tail == expected.substr(expected.size() - 1000));
    EXPECT_EQ(middle_status, 206);
    EXPECT_TRUE(middle == expected.substr(500000, 100000));

    // The finished copy is what was served, under the same version.
    ASSERT_EQ(finished_copies_in(copies, 1), 1u);
    for (const auto& e : fs::directory_iterator(copies)) EXPECT_TRUE(read_file(e.path()) == expected);
    auto again = sc.client().Get(url.c_str(), {{"Range", "bytes=0-65535"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_header_value("ETag"), tag);
    EXPECT_TRUE(again->body == head->body);
}

// A damaged source that decodes to fewer frames than its header declares: once its copy is made,
// it is served whole with the frames there are, under a version of its own.
TEST(StandinStream, ASourceShorterThanItDeclaresIsServedWithTheFramesItHas) {
    TempDir lib, data;
    write_tone(lib / "cut.flac", 48000, 2, 4.0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    fs::resize_file(lib / "cut.flac", fs::file_size(lib / "cut.flac") / 2);
    SF_INFO declared{};
    SNDFILE* f = sf_open((lib / "cut.flac").c_str(), SFM_READ, &declared);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    Sidecar sc(data.path());
    sc.setup({lib.path().string()});
    const Json rows = sc.call("GET", "/library/browse")["data"]["files"];
    ASSERT_EQ(rows.size(), 1u);
    const std::string url = "/file/" + std::to_string(rows[0]["id"].get<std::int64_t>()) + "/stream";
    const std::string expected =
        libsndfile_copy(lib / "cut.flac", data / "expected.wav", SF_FORMAT_WAV, SF_FORMAT_PCM_16);
    const std::uint64_t declared_size = 44 + static_cast<std::uint64_t>(declared.frames) * 4;
    ASSERT_LT(expected.size(), declared_size) << "the fixture must decode to fewer frames than it declares";

    // The first answer goes out with the declared length (it may be cut off when the decode ends short).
    auto first = sc.client().Get(url.c_str(), {{"Range", "bytes=0-65535"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get_header_value("Content-Range"), "bytes 0-65535/" + std::to_string(declared_size));
    ASSERT_EQ(finished_copies_in(data / "served", 1), 1u);
    auto whole = sc.client().Get(url.c_str());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == expected);
    EXPECT_NE(whole->get_header_value("ETag"), first->get_header_value("ETag"));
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
