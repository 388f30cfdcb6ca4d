/*
 * Checks the WAV header parser and the PCM-to-float converter against inputs whose right answer is
 * known by hand or computed sample by sample. The header tests feed hand-built RIFF images, or
 * files encoded through libsndfile, to parse_wav_header, along with a served length and a declared
 * rate, and compare either the parsed fields or the exact refusal text. The conversion tests pass
 * packed little-endian samples to convert_pcm_segment and convert_pcm_segment_into and expect one
 * float vector per channel. The vector width is a setting that outlives a call, so the tests that
 * change it do so through a guard object that puts the old value back.
 */
#include "formats/wav.hpp"

#include <unistd.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "wav_fixture.hpp"

namespace velmo::formats {
namespace {

using namespace fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes a short file in another container with the decoding library, for the admission tests.
Bytes encode_with_library(int format, int channels, int rate, int frames) {
    // The process id and format number in the name keep test processes running side by side, and
    // the two encodings made by one test, from writing over each other's file.
    const auto path =
        std::filesystem::temp_directory_path() /
        ("velmo-wav-test-" + std::to_string(::getpid()) + "-" + std::to_string(format) + ".bin");
    // For writing, libsndfile takes rate, channels and format from this struct, so all three must
    // be set before sf_open; the braces zero the rest.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    // A function that returns a value can't use ASSERT, so the failure is recorded above and an
    // empty buffer is returned here before the null handle is used.
    if (!sf) return {};
    // One entry per sample, not per frame: 4000 stereo frames need 8000 shorts. The ramp wraps at
    // 2000, so the values stay between 0 and 1999.
    std::vector<short> samples(static_cast<std::size_t>(frames * channels));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i * 37) % 2000);
    // The writef call counts frames, so it gets `frames` although the buffer holds frames *
    // channels values.
    sf_writef_short(sf, samples.data(), frames);
    // Closing must come before the read below, since it flushes the data and completes the
    // container's header.
    sf_close(sf);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

// One accepted file with the fields expected from it. data_offset and data_len are in bytes, the
// offset counted from the start of the file to the first sample; layout is compared with the text
// from layout_report.
struct HeaderCase {
    const char* name;
    Bytes file;
    std::uint32_t declared_rate;
    PcmFormat format;
    std::uint64_t channels, data_offset, data_len, block_align;
    const char* layout;
};

TEST(WavHeaderParse, AcceptsLinearLittleEndianWave) {
    const HeaderCase cases[] = {
        {"16-bit stereo", simple_wav(2, 48000, 16, 1000), 48000, PcmFormat::S16, 2, 44, 4000, 4, "absent"},
        {"32-bit int", simple_wav(2, 44100, 32, 10), 44100, PcmFormat::S32, 2, 44, 80, 8, "absent"},
        {"32-bit float", simple_wav(1, 48000, 32, 10, 3), 48000, PcmFormat::F32, 1, 44, 40, 4, "absent"},
        {"64-bit float", simple_wav(2, 48000, 64, 10, 3), 48000, PcmFormat::F64, 2, 44, 160, 16, "absent"},
        {"24-bit 5.1 extensible",
         riff({chunk("fmt ", fmt_extensible(6, 48000, 24, 0x3F)), chunk("data", Bytes(18 * 10))}), 48000,
         PcmFormat::S24, 6, 68, 180, 18, "declared:5.1"},
        // An odd-sized chunk before the data is skipped together with its pad byte.
        {"odd chunk before data",
         riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("LIST", Bytes(3, 1)),
               chunk("data", Bytes(400))}),
         48000, PcmFormat::S16, 2, 56, 400, 4, "absent"},
        // A fmt body longer than 16 bytes moves the data chunk along.
        {"fmt of 18 bytes",
         [] {
             // Two more bytes make the fmt body 18 long, so the data starts at 12 + 8 + 18 + 8 =
             // 46.
             Bytes f = fmt_body(1, 2, 48000, 16);
             f.insert(f.end(), {0, 0});
             return riff({chunk("fmt ", f), chunk("data", Bytes(400))});
         }(),
         48000, PcmFormat::S16, 2, 46, 400, 4, "absent"},
        // The decoder loops forever on this LIST chunk; the probe never shows it metadata chunks.
        {"malformed LIST chunk",
         riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)),
               chunk("LIST", {0x00, 0x00, 0x00, 0x20, 0xf7, 0xff, 0xff, 0xff, 0x63, 0x62, 0x9c,
                              0xff, 0x64, 0x61, 0x74, 0x61, 0x10, 0xff, 0x60, 0x27, 0x00, 0x01,
                              0x12, 0x4a, 0x00, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45}),
               chunk("data", Bytes(400))}),
         48000, PcmFormat::S16, 2, 84, 400, 4, "absent"},
        {"malformed LIST chunk after the data",
         riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", Bytes(400)),
               chunk("LIST", {0x00, 0x00, 0x00, 0x20, 0xf7, 0xff, 0xff, 0xff, 0x63, 0x62, 0x9c,
                              0xff, 0x64, 0x61, 0x74, 0x61, 0x10, 0xff, 0x60, 0x27, 0x00, 0x01,
                              0x12, 0x4a, 0x00, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45})}),
         48000, PcmFormat::S16, 2, 44, 400, 4, "absent"},
        {"two fmt chunks: the later one counts",
         riff({chunk("fmt ", fmt_body(1, 1, 8000, 8)), chunk("fmt ", fmt_body(1, 2, 48000, 16)),
               chunk("data", Bytes(400))}),
         48000, PcmFormat::S16, 2, 68, 400, 4, "absent"},
        {"64 channels is still allowed", simple_wav(64, 48000, 16, 10), 48000, PcmFormat::S16, 64, 44, 1280,
         128, "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The window is the whole file here, so its size serves as the served length too.
        auto h = parse_wav_header(c.file, c.file.size(), c.declared_rate);
        // ASSERT, not EXPECT, because the lines below read the header through h, which holds one
        // only on success.
        ASSERT_TRUE(h.ok()) << h.error().text;
        EXPECT_EQ(h->format, c.format);
        EXPECT_EQ(h->channels, c.channels);
        EXPECT_EQ(h->data_offset, c.data_offset);
        EXPECT_EQ(h->data_len, c.data_len);
        EXPECT_EQ(h->block_align, c.block_align);
        // The frame count isn't stored in the case but derived: 180 bytes at 18 per frame must
        // give 10 frames.
        EXPECT_EQ(h->frames, c.data_len / c.block_align);
        EXPECT_EQ(h->rate, c.declared_rate);
        EXPECT_EQ(layout_report(h->layout), c.layout);
    }
}

// The window is only the head of a long file: the frame count must be the header's, not one cut to the
// window.
TEST(WavHeaderParse, FrameCountComesFromTheHeaderNotTheWindow) {
    // The Chunk is built directly instead of through chunk(), which would declare the body's real
    // size. It claims 4,000,000 bytes but carries 20, and the served length of 44 + 4,000,000 lets
    // that claim end exactly at the end of the source. At 4 bytes per frame this is 1,000,000
    // frames, while the window holds only 5.
    const Bytes head = riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), Chunk{"data", Bytes(20), 4'000'000}});
    auto h = parse_wav_header(head, 44 + 4'000'000, 48000);
    ASSERT_TRUE(h.ok()) << h.error().text;
    EXPECT_EQ(h->frames, 1'000'000u);
    EXPECT_EQ(h->data_len, 4'000'000u);

    const Bytes file = simple_wav(2, 48000, 16, 1000);
    // The same rule with a real file cut short: 64 bytes hold the 44-byte header and 5 frames, yet
    // all 1000 must be reported because the served length still covers the full data chunk.
    auto part = parse_wav_header(std::span(file).first(64), file.size(), 48000);
    ASSERT_TRUE(part.ok()) << part.error().text;
    EXPECT_EQ(part->frames, 1000u);
}

// One input that must be refused. The window is what the parser sees and served_len is the size it
// is told the whole source has, so the two can be set apart.
struct RefusalCase {
    const char* name;
    Bytes window;
    std::uint64_t served_len;
    std::uint32_t declared_rate;
    std::string text;  // exact, or a prefix when `prefix`
    bool prefix = false;
};

// Each case should trip the one check whose text it names, so the other fields are kept plausible.
// With align 6, 600 bytes divide evenly by both 6 and 4, which leaves the align mismatch as the
// complaint. The 401-byte body is padded to 402, so the served length is 446 and the chunk fits;
// only 401 % 4 = 1 is wrong. The truncated case serves 4043 bytes where 44 + 4000 = 4044 are
// needed.
TEST(WavHeaderParse, RefusesWithItsReason) {
    const Bytes plain = simple_wav(2, 48000, 16, 1000);
    // FLAC and AIFF files can't come from the RIFF fixture, so the library writes them. If it
    // can't, the helper reports a failure and returns an empty buffer.
    const Bytes flac = encode_with_library(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, 4000);
    const Bytes aiff = encode_with_library(SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 48000, 100);
    const Bytes u8 = simple_wav(2, 48000, 8, 100);
    // Shared by the 8-bit and the big-endian case, whose messages differ only in the codec name
    // put in front.
    const std::string not_admitted =
        " is not admitted by the Monitoring decode scope; refusing the native stream (streaming never admits "
        "beyond "
        "its own fallback)";
    const std::vector<RefusalCase> cases = {
        {"not audio", Bytes(100, 7), 100, 48000, "header carries no container this build can verify (", true},
        {"empty window", Bytes(), 0, 48000, "header carries no container this build can verify (", true},
        {"FLAC", flac, flac.size(), 48000,
         "codec flac is Monitoring-admitted but has no linear frame-to-byte map; refusing the native stream "
         "so the "
         "whole-file fallback serves this file"},
        {"8-bit PCM", u8, u8.size(), 48000, "codec pcm_u8" + not_admitted},
        {"big-endian AIFF", aiff, aiff.size(), 48000, "codec pcm_s16be" + not_admitted},
        // The rate dispute is caught before the chunk walk runs.
        {"disputed rate", plain, plain.size(), 44100,
         "stream declared 44100 Hz but the header bytes read 48000 Hz; refusing a disputed rate"},
        {"fmt of 15 bytes",
         [] {
             // Dropping the last byte makes chunk() declare 15 bytes. The dropped byte was zero
             // and riff() pads with a zero, so the image differs from a valid one only in that
             // declared size.
             Bytes f = fmt_body(1, 2, 48000, 16);
             f.pop_back();
             return riff({chunk("fmt ", f), chunk("data", Bytes(400))});
         }(),
         436, 48000, "header carries no container this build can verify (", true},
        {"block align", riff({chunk("fmt ", fmt_body(1, 2, 48000, 16, 6)), chunk("data", Bytes(600))}), 644,
         48000, "block align 6 disagrees with 2 ch x 2 B/sample; refusing"},
        {"empty data", riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", Bytes())}), 44, 48000,
         "empty data chunk; refusing"},
        {"partial frame", riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", Bytes(401))}), 446,
         48000, "data length 401 is not whole frames (align 4); refusing"},
        // Ending exactly at the served length passes (above); one byte further is a truncated source.
        {"truncated", plain, plain.size() - 1, 48000,
         "data chunk (44+4000) extends past the served length 4043; refusing a truncated source"},
        {"big-endian RIFX",
         [&] {
             // Works on a copy, since other cases use plain. Only the tag changes to RIFX; the
             // fields behind it stay little-endian.
             Bytes b = plain;
             b[3] = 'X';
             return b;
         }(),
         plain.size(), 48000, "header carries no container this build can verify (", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = parse_wav_header(c.window, c.served_len, c.declared_rate);
        // error() is read below, so the case has to stop here if the parse succeeded.
        ASSERT_FALSE(h.ok());
        if (c.prefix)
            EXPECT_THAT(h.error().text, StartsWith(c.text));
        else
            EXPECT_EQ(h.error().text, c.text);
        // The flag belongs to the channel limit alone, so a refusal for any of these reasons must
        // leave it unset.
        EXPECT_FALSE(h.error().too_many_channels);
    }
}

// The limit has to answer before the other checks. The data chunk declares 0 bytes, which would
// otherwise be refused as empty, and with 65535 channels the fixture's 16-bit align wraps from
// 131070 to 65534, which would otherwise be refused as a mismatch.
TEST(WavHeaderParse, RefusesMoreThan64ChannelsAsUnplayable) {
    struct Case {
        std::uint16_t channels;
        std::string text;
    };
    // 65 is the first count over the limit, paired with the accepted 64-channel file above; 65535
    // is the largest the 16-bit field can hold.
    const Case cases[] = {
        {65, "source has 65 channels; at most 64 are supported"},
        {2000, "source has 2000 channels; at most 64 are supported"},  // beyond what the decoder itself opens
        {65535, "source has 65535 channels; at most 64 are supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const Bytes file =
            riff({chunk("fmt ", fmt_body(1, c.channels, 48000, 16)), Chunk{"data", Bytes(16), 0}});
        auto h = parse_wav_header(file, 1'000'000, 48000);
        ASSERT_FALSE(h.ok());
        // Besides the text, the flag must be set, so that a caller can tell this refusal from the
        // others without comparing strings.
        EXPECT_TRUE(h.error().too_many_channels);
        EXPECT_EQ(h.error().text, c.text);
    }
}

// The channel limit reads the fmt chunk the parse checks, the last one before the data chunk.
TEST(WavHeaderParse, ChannelLimitReadsTheFmtChunkTheParseChecks) {
    // 64 bytes are 16 whole stereo frames, so the stereo reading passes the length checks as well.
    const Bytes data(64);
    // A 65-channel fmt that a later stereo one replaces must not cause a refusal.
    const Bytes wide_then_stereo = riff({chunk("fmt ", fmt_body(1, 65, 48000, 16)),
                                         chunk("fmt ", fmt_body(1, 2, 48000, 16)), chunk("data", data)});
    auto ok = parse_wav_header(wide_then_stereo, wide_then_stereo.size(), 48000);
    ASSERT_TRUE(ok.ok()) << ok.error().text;
    EXPECT_EQ(ok->channels, 2u);

    // The reverse order: a limit check that stopped at the first fmt chunk would see 2 channels
    // and let 65 through.
    const Bytes stereo_then_wide = riff({chunk("fmt ", fmt_body(1, 2, 48000, 16)),
                                         chunk("fmt ", fmt_body(1, 65, 48000, 16)), chunk("data", data)});
    auto wide = parse_wav_header(stereo_then_wide, stereo_then_wide.size(), 48000);
    ASSERT_FALSE(wide.ok());
    EXPECT_TRUE(wide.error().too_many_channels);
}

// A window that ends before the data chunk's header is refused (by the probe or by the walk) and the
// caller may retry with a larger one; once the header is inside, the parse succeeds with the full count.
TEST(WavHeaderParse, EveryTruncationOfAHeaderIsRefusedOrComplete) {
    // The 5-byte LIST body is odd, so its pad byte lies among the cut points too. The data is four
    // frames of 18 bytes.
    const Bytes file = riff({chunk("fmt ", fmt_extensible(6, 48000, 24, 0x3F)), chunk("LIST", Bytes(5, 'x')),
                             chunk("data", Bytes(18 * 4))});
    // RIFF header 12, fmt 8 + 40, LIST 8 + 5 + 1 pad, data header 8: the first sample sits at byte
    // 82.
    const std::size_t data_body = 12 + 48 + 14 + 8;
    // Runs from an empty window up to and including the whole file, so each possible cut is tried
    // once.
    for (std::size_t n = 0; n <= file.size(); ++n) {
        SCOPED_TRACE(n);
        // Only the window shrinks. The served length stays that of the whole file, so a short
        // window isn't mistaken for a truncated source.
        auto h = parse_wav_header(std::span(file).first(n), file.size(), 48000);
        // At 81 bytes the last byte of the data chunk's size is still out of view, so the parse
        // must fail. At 82 the size is readable and, with no sample in the window, 72 / 18 = 4
        // frames must come out.
        if (n < data_body) {
            EXPECT_FALSE(h.ok());
        } else {
            ASSERT_TRUE(h.ok()) << h.error().text;
            EXPECT_EQ(h->frames, 4u);
            EXPECT_EQ(h->data_offset, data_body);
        }
    }
    auto walk = parse_wav_header(std::span(file).first(20), file.size(), 48000);
    ASSERT_FALSE(walk.ok());
}

// ---- Conversion -------------------------------------------------------------------------------------------

Bytes le(std::initializer_list<std::uint64_t> values, int width) {
    // Writes the low `width` bytes of each value, lowest first, and drops the rest: 0x8000 at
    // width 2 becomes 00 80. Width may be at most 8, or the shift would go beyond 64 bits.
    Bytes b;
    for (auto v : values)
        for (int i = 0; i < width; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    return b;
}
Bytes f64_bytes(double d) {
    // Copies the bit pattern with memcpy, because reading a double through an integer pointer is
    // undefined; le() then fixes the byte order whatever the host uses.
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    return le({u}, 8);
}
Bytes f32_bytes(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return le({u}, 4);
}

// Integers are divided by the size of their negative range, so the lowest value gives exactly -1
// and the highest stays just under 1: 0x7FFF is 32767 / 32768. For 32 bits, 2147483647 /
// 2147483648 is too close to 1 for a float and rounds to 1.0f. A double beyond the float range
// turns into infinity.
TEST(PcmConversion, ScalesEachFormatExactly) {
    struct Case {
        const char* name;
        Bytes bytes;
        PcmFormat format;
        std::vector<float> expect;  // mono
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"s16",
         le({0x8000, 0x7FFF, 0x0000, 0x0001}, 2),
         PcmFormat::S16,
         {-1.0f, 32767.0f / 32768.0f, 0.0f, 1.0f / 32768.0f}},
        {"s24",
         le({0x800000, 0x7FFFFF, 0xFFFFFF, 0x000001}, 3),
         PcmFormat::S24,
         {-1.0f, 8388607.0f / 8388608.0f, -1.0f / 8388608.0f, 1.0f / 8388608.0f}},
        {"s32",
         le({0x80000000, 0x7FFFFFFF, 0xFFFFFFFF}, 4),
         PcmFormat::S32,
         {-1.0f, static_cast<float>(2147483647.0 / 2147483648.0), static_cast<float>(-1.0 / 2147483648.0)}},
        {"f32", f32_bytes(3.5f), PcmFormat::F32, {3.5f}},  // not clamped
        {"f64 huge", f64_bytes(1e300), PcmFormat::F64, {inf}},
        {"f64", f64_bytes(-0.25), PcmFormat::F64, {-0.25f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = convert_pcm_segment(c.bytes, c.format, 1);
        ASSERT_TRUE(out.ok()) << out.error();
        ASSERT_EQ(out->size(), 1u);
        // Compares the length and each value with no tolerance; these inputs hold no NaN, so plain
        // equality works.
        EXPECT_EQ((*out)[0], c.expect);
    }
}

TEST(PcmConversion, DeinterleavesAndPassesNaN) {
    // Three channels of float: the NaN stays in its channel.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Bytes bytes;
    // Six values over three channels are two frames, so channel 0 gets the 1st and 4th value,
    // channel 1 the 2nd and 5th, channel 2 the 3rd and 6th.
    for (float f : {1.0f, nan, -2.0f, 0.5f, 0.25f, 0.125f}) {
        auto b = f32_bytes(f);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    auto out = convert_pcm_segment(bytes, PcmFormat::F32, 3);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ((*out)[0], (std::vector<float>{1.0f, 0.5f}));
    // NaN never equals itself, so this channel is checked element by element instead of as a whole
    // vector.
    EXPECT_TRUE(std::isnan((*out)[1][0]));
    EXPECT_EQ((*out)[1][1], 0.25f);
    EXPECT_EQ((*out)[2], (std::vector<float>{-2.0f, 0.125f}));

    // Stereo 16-bit takes its own path: left and right must not swap.
    auto st = convert_pcm_segment(le({0x4000, 0xC000, 0x2000, 0xE000}, 2), PcmFormat::S16, 2);
    // 0x4000 is 16384 / 32768 = 0.5 and 0xC000 is the same with a minus sign. All left samples are
    // positive and all right ones negative, so a swap shows at once.
    ASSERT_TRUE(st.ok());
    EXPECT_EQ((*st)[0], (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ((*st)[1], (std::vector<float>{-0.5f, -0.25f}));
}

// Each test below runs the processor's widest vector path, then the AVX2 one a machine without
// AVX-512 runs (on a processor without AVX2 both are its narrower paths).
constexpr PcmVectorWidth kWidths[] = {PcmVectorWidth::Widest, PcmVectorWidth::Avx2};
// Sets the vector width for a scope. The setter hands back the previous width, which the
// destructor restores. A failed ASSERT returns from the test early, and without the destructor the
// narrowed width would carry over into later tests.
struct NarrowedTo {
    PcmVectorWidth was;
    explicit NarrowedTo(PcmVectorWidth w) : was(set_pcm_vector_width(w)) {}
    ~NarrowedTo() { set_pcm_vector_width(was); }
};

// Mono and stereo take wide paths; every frame count, including the ragged ends, must match the
// per-sample definition exactly.
TEST(PcmConversion, WidePathsMatchTheSampleDefinition) {
    // Pseudo-random bytes from a fixed seed, so a failure repeats. The largest input, 100 frames
    // of three 4-byte channels, takes 1200 bytes and leaves ample room behind it.
    const Bytes noise = [] {
        Bytes b(4096);
        std::uint32_t x = 12345;
        for (auto& v : b) v = std::uint8_t((x = x * 1103515245u + 12345u) >> 16);
        return b;
    }();
    // Each sample as the format defines it, bit for bit.
    auto reference = [&](PcmFormat f, std::size_t channels, std::size_t c, std::size_t i) {
        const std::size_t bps = pcm_bytes_per_sample(f);
        const std::uint8_t* p = noise.data() + (i * channels + c) * bps;
        // p[2] is read even for 16-bit samples, one byte past the sample, which the slack in noise
        // allows. p[3] is read only for 4-byte formats, and is widened first because shifting it
        // by 24 as an int could overflow.
        const std::uint32_t u32 =
            p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(bps == 4 ? p[3] : 0) << 24);
        switch (f) {
            case PcmFormat::S16:
                return static_cast<float>(static_cast<std::int16_t>(p[0] | (p[1] << 8))) / 32768.0f;
            case PcmFormat::S24: {
                const std::int32_t u = p[0] | (p[1] << 8) | (p[2] << 16);
                // Extends the sign from 24 bits: 0xFFFFFF is 16777215, less 16777216 gives -1.
                return static_cast<float>(u >= 0x800000 ? u - 0x1000000 : u) / 8388608.0f;
            }
            case PcmFormat::S32:
                // A double holds each 32-bit integer exactly, so the only rounding is the final
                // one to float.
                return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32)) / 2147483648.0);
            // Serves F32, the one other format in the loops below. It takes four bytes, so it
            // doesn't define F64 samples.
            default: {
                float v;
                std::memcpy(&v, &u32, 4);
                return v;
            }
        }
    };
    // Lengths that leave a vector path a head and a tail of single frames (buffers of so many lengths
    // start at every place within a cache line), into new buffers and into buffers kept from the
    // conversion before (longer or shorter), as the stream reader and the analysis sweep convert.
    const auto check = [&](PcmFormat f, std::size_t channels, std::size_t frames,
                           const std::vector<std::vector<float>>& out) {
        // ASSERT inside a lambda leaves only the lambda: after a mismatch the failure is recorded
        // and the caller goes on to the next length.
        for (std::size_t c = 0; c < channels; ++c) {
            ASSERT_EQ(out[c].size(), frames);
            for (std::size_t i = 0; i < frames; ++i) {
                const float want = reference(f, channels, c, i);
                // Compares bits, because == would reject a NaN that passed through intact and
                // would accept -0 for +0.
                ASSERT_EQ(std::memcmp(&out[c][i], &want, 4), 0) << c << " " << i;
            }
        }
    };
    for (const PcmVectorWidth width : kWidths) {
        const NarrowedTo narrowed(width);
        SCOPED_TRACE(::testing::Message() << "vector width " << int(width));
        for (PcmFormat f : {PcmFormat::S16, PcmFormat::S24, PcmFormat::S32, PcmFormat::F32}) {
            for (std::size_t channels : {1u, 2u, 3u}) {
                // Declared outside the length loop so that its buffers carry over from one length
                // to the next, and empty at first so that the converter must create the channels.
                // The list ends 97, 50, 3, 100, which makes it shrink twice and then grow.
                std::vector<std::vector<float>> kept;
                for (std::size_t frames :
                     {0u,  1u,  2u,  7u,  8u,  9u,  15u, 16u, 17u, 23u, 24u, 31u, 32u, 33u,
                      40u, 47u, 48u, 63u, 64u, 65u, 79u, 80u, 95u, 96u, 97u, 50u, 3u,  100u}) {
                    SCOPED_TRACE(::testing::Message()
                                 << int(f) << " " << channels << "ch " << frames << " frames");
                    const auto bytes = std::span(noise).first(frames * channels * pcm_bytes_per_sample(f));
                    auto out = convert_pcm_segment(bytes, f, channels);
                    ASSERT_TRUE(out.ok());
                    check(f, channels, frames, *out);
                    ASSERT_TRUE(convert_pcm_segment_into(bytes, f, channels, kept));
                    check(f, channels, frames, kept);
                }
            }
        }
    }
}

// Stereo 16- and 32-bit input is converted with its stores (and, where the input allows, its loads)
// lined up with cache lines; the input and each channel's buffer start at their own place within a
// line, and every such place, with lengths that leave whole steps and ragged ends, must match the
// sample definition bit for bit (random bytes: NaN patterns included).
TEST(PcmConversion, StereoAtEveryBufferAlignment) {
    // Must hold the furthest read: up to 63 bytes to reach a line start, 60 of input offset and
    // 257 frames of 8 bytes make 2179 of these 2528 bytes.
    Bytes noise(8 * 300 + 128);
    std::uint32_t x = 777;
    for (auto& v : noise) v = std::uint8_t((x = x * 1103515245u + 12345u) >> 16);
    const auto line_offset = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64; };
    // First byte of noise on a 64-byte boundary. If noise starts 16 bytes into a line this skips
    // 48; the outer % 64 makes the skip 0, not 64, when it is already on one.
    const std::uint8_t* const line = noise.data() + (64 - line_offset(noise.data())) % 64;
    // A buffer of room for `frames` floats whose data starts `offset` bytes into a line (the
    // conversion keeps a buffer with the room it needs); the other candidates stay allocated so
    // that each try lands elsewhere.
    std::vector<std::vector<float>> tried;
    // The address can't be requested, so it is searched for: capacities grow in steps of 4 floats,
    // or 16 bytes, to vary where the allocation lands. The vector returned has capacity but size
    // 0. After 256 tries it gives up and returns nullopt.
    const auto buffer_at = [&](std::size_t offset, std::size_t frames) -> std::optional<std::vector<float>> {
        for (std::size_t i = 0; i < 256; ++i) {
            std::vector<float> v;
            v.reserve(frames + 4 * (i % 16));
            if (line_offset(v.data()) == offset) return v;
            tried.push_back(std::move(v));
        }
        return std::nullopt;
    };
    std::size_t unlike_lines = 0;
    for (const PcmVectorWidth width : kWidths) {
        const NarrowedTo narrowed(width);
        SCOPED_TRACE(::testing::Message() << "vector width " << int(width));
        for (PcmFormat f : {PcmFormat::S16, PcmFormat::S32, PcmFormat::F32}) {
            const std::size_t bps = pcm_bytes_per_sample(f);
            // Stereo frames are 4 bytes for S16 and 8 for the 32-bit formats. From offset 4, whole
            // 4-byte frames reach the next line start, since 60 / 4 = 15, but 8-byte frames don't;
            // from 1 or 2 neither does.
            for (std::size_t in_offset : {0u, 4u, 12u, 16u, 36u, 60u, 1u, 2u}) {
                for (std::size_t left : {0u, 16u, 32u, 48u}) {
                    for (std::size_t right : {0u, 16u, 32u, 48u}) {
                        for (std::size_t frames : {0u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u,
                                                   100u, 131u, 200u, 257u}) {
                            SCOPED_TRACE(::testing::Message()
                                         << int(f) << " input +" << in_offset << " left +" << left
                                         << " right +" << right << " " << frames << " frames");
                            auto l = buffer_at(left, frames);
                            auto r = buffer_at(right, frames);
                            // A placement the allocator won't give is skipped, not failed, which
                            // is why the runs are counted and the count is checked at the end.
                            if (!l || !r) continue;
                            // Taken before the moves below. Moving a vector hands over its buffer,
                            // so the addresses stay valid for the comparison after the conversion.
                            const float* const l_data = l->data();
                            const float* const r_data = r->data();
                            std::vector<std::vector<float>> out;
                            out.push_back(std::move(*l));
                            out.push_back(std::move(*r));
                            const std::uint8_t* const in = line + in_offset;
                            ASSERT_TRUE(convert_pcm_segment_into(std::span(in, frames * 2 * bps), f, 2, out));
                            // Had the converter reallocated, the output would lie at some other
                            // offset and the run would prove nothing about the one asked for.
                            ASSERT_EQ(out[0].data(), l_data);
                            ASSERT_EQ(out[1].data(), r_data);
                            unlike_lines += left != right ? 1 : 0;
                            for (std::size_t c = 0; c < 2; ++c) {
                                ASSERT_EQ(out[c].size(), frames);
                                for (std::size_t i = 0; i < frames; ++i) {
                                    const std::uint8_t* p = in + (i * 2 + c) * bps;
                                    // Loads four bytes for each format, which for S16 reaches two
                                    // past the sample, still inside noise. The S16 branch uses
                                    // only the first two.
                                    const std::uint32_t u =
                                        p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
                                    float want;
                                    if (f == PcmFormat::S16)
                                        want = static_cast<float>(
                                                   static_cast<std::int16_t>(p[0] | (p[1] << 8))) /
                                               32768.0f;
                                    else if (f == PcmFormat::S32)
                                        want = static_cast<float>(
                                            static_cast<double>(static_cast<std::int32_t>(u)) / 2147483648.0);
                                    else
                                        std::memcpy(&want, &u, 4);
                                    ASSERT_EQ(std::memcmp(&out[c][i], &want, 4), 0)
                                        << "channel " << c << " frame " << i;
                                }
                            }
                            // Released only now, so that the blocks rejected while placing the
                            // left buffer were still occupied during the search for the right one.
                            tried.clear();
                        }
                    }
                }
            }
        }
    }
    // The allocator gave buffers at different places in a line for the two channels.
    EXPECT_GT(unlike_lines, 0u);
}

// Ten bytes leave one over after a 9-byte frame of three 24-bit samples. Zero channels must be
// caught before the frame size is used as a divisor, as it would be 0. The 65-channel case passes
// no bytes, so the length can't be what is refused.
TEST(PcmConversion, Errors) {
    struct Case {
        const char* name;
        std::size_t bytes;
        PcmFormat format;
        std::uint64_t channels;
        const char* text;
    };
    const Case cases[] = {
        {"partial frame", 10, PcmFormat::S24, 3, "byte length 10 is not whole frames (9 B/frame)"},
        {"no channels", 8, PcmFormat::S16, 0, "zero channels"},
        {"too many channels", 0, PcmFormat::S16, 65, "65 channels is more than the 64 supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = convert_pcm_segment(Bytes(c.bytes), c.format, c.channels);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), c.text);
    }
    // No input is not an error: zero frames still give one empty vector per channel, so a caller
    // can index the channels as usual.
    auto empty = convert_pcm_segment(Bytes(), PcmFormat::S24, 3);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->size(), 3u);
    for (const auto& ch : *empty) EXPECT_TRUE(ch.empty());
}

}  // namespace
}  // namespace velmo::formats
