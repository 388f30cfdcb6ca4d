/*
 * Turns the bytes of a whole audio file into one float vector per channel, or into a refusal with
 * a code and a text. The entry point skips leading tags and picks a reader by the magic bytes; the
 * reader fills a Track, and check_track rules on channels, format and rate before samples are
 * decoded. WAVE samples then go through the shared PCM conversion, while FLAC runs libFLAC with
 * callbacks that share one FlacSource. AIFF and MPEG are parsed only so that the refusal can say
 * what was found. The readers hold views into the input, which must stay alive during the call.
 */
#include "formats/decode.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>

#include "formats/riff.hpp"
#include "formats/wav.hpp"

namespace velmo::formats {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Built byte by byte, so neither host byte order nor alignment matters. The caller must already
// have checked that the bytes exist.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Big-endian counterpart, needed for the AIFF fields.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
// The array parameter admits only four-character literals, and the size test comes first, so a
// short input gives false instead of a read past the end.
bool tag_at(Bytes b, std::size_t at, const char (&t)[5]) {
    return b.size() >= at + 4 && std::memcmp(b.data() + at, t, 4) == 0;
}

Err<DecodeError> fail(DecodeCode code, std::string message) {
    return Err<DecodeError>{DecodeError{code, std::move(message)}};
}
// Used while the container itself cannot be read, that is, before check_track has given a verdict
// on format or rate.
Err<DecodeError> probe_failed(std::string_view cause) {
    return fail(
        DecodeCode::probe_unreadable,
        fmt::format("the served bytes carry no container this build can verify a sample rate from ({}); "
                    "refusing to export at an unverified rate",
                    cause));
}

enum class Container { Wave, Aiff, Flac, Mpeg };

// What the container reader says about the default track.
struct Track {
    // check_track treats Wave specially: it also asks that the raw input began as RIFF/WAVE.
    Container container = Container::Wave;
    // Goes into refusal texts only; admission does not depend on it.
    std::string codec;  // "pcm_s16le", "flac", "mp3", ...
    std::uint64_t channels = 0;
    std::optional<std::uint32_t> rate;  // none when the container carries no usable rate
    // Stays false unless a reader sets it, so a newly recognised container is refused until its
    // reader opts in.
    bool admitted = false;
    // RIFF/WAVE only: the sample encoding and the data chunk's body as far as the bytes hold it.
    PcmFormat format = PcmFormat::S16;
    // A view into the caller's bytes, not a copy.
    Bytes data;
};

// Offset past any leading ID3v2 tags (header, syncsafe size, optional footer); nullopt when a tag runs
// past the end of the bytes.
std::optional<std::size_t> skip_id3v2(Bytes b) {
    std::size_t at = 0;
    // The offset never passes the end, so the subtraction cannot wrap. The loop takes several tags
    // in a row.
    while (b.size() - at >= 10 && std::memcmp(b.data() + at, "ID3", 3) == 0) {
        const std::uint8_t* h = b.data() + at;
        // A real header has no 0xFF in its version bytes and a clear top bit in each size byte.
        // Anything else is left in place as content, and the offset so far is returned.
        if (h[3] == 0xFF || h[4] == 0xFF || (h[6] | h[7] | h[8] | h[9]) & 0x80) break;  // not a tag header
        // Each size byte carries seven bits: 00 00 02 01 gives 2 * 128 + 1 = 257.
        const std::size_t body = (std::size_t(h[6]) << 21) | (std::size_t(h[7]) << 14) |
                                 (std::size_t(h[8]) << 7) | std::size_t(h[9]);
        // The stored size leaves out the ten-byte header and the optional ten-byte footer, so a
        // body of 257 makes 267 bytes, or 277 with a footer.
        const std::size_t total = 10 + body + ((h[5] & 0x10) ? 10 : 0);
        if (total > b.size() - at) return std::nullopt;
        at += total;
    }
    return at;
}

// ---- RIFF/WAVE ---------------------------------------------------------------------------------------

std::string wave_codec(std::uint16_t tag, std::uint16_t bits) {
    // Depths that are not admitted still get a name for the refusal, for example "pcm_s12le" for
    // tag 1 with 12 bits.
    switch (tag) {
        case 1:
            if (bits == 8) return "pcm_u8";
            return fmt::format("pcm_s{}le", bits);
        case 3:
            return fmt::format("pcm_f{}le", bits);
        case 2:
            return "adpcm_ms";
        case 6:
            return "pcm_alaw";
        case 7:
            return "pcm_mulaw";
        case 0x11:
            return "adpcm_ima";
        case 0x31:
            return "gsm";
        case 0x50:
            return "mp2";
        case 0x55:
            return "mp3";
        default:
            // An unlisted tag is shown as at least four hex digits, so 0x92 becomes
            // "wav_tag_0x0092".
            return fmt::format("wav_tag_0x{:04x}", tag);
    }
}

std::optional<PcmFormat> wave_format(std::uint16_t tag, std::uint16_t bits) {
    // This list decides which WAVE files are admitted. A pair that is added here must also be one
    // the PCM conversion handles; 8-bit PCM has a codec name but no entry, so it is refused.
    if (tag == 1 && bits == 16) return PcmFormat::S16;
    if (tag == 1 && bits == 24) return PcmFormat::S24;
    if (tag == 1 && bits == 32) return PcmFormat::S32;
    if (tag == 3 && bits == 32) return PcmFormat::F32;
    if (tag == 3 && bits == 64) return PcmFormat::F64;
    return std::nullopt;
}

Result<Track, DecodeError> read_wave(Bytes b) {
    std::optional<RiffChunk> fmt_chunk, data_chunk;
    // Returning false ends the walk at the first data chunk. Of several fmt chunks before it the
    // last one counts, and one after it is not seen.
    walk_riff_chunks(b, [&](const RiffChunk& c) {
        if (c.is("fmt ")) {
            fmt_chunk = c;
        } else if (c.is("data")) {
            data_chunk = c;
            return false;
        }
        return true;
    });
    if (!fmt_chunk) return probe_failed("RIFF/WAVE without a fmt chunk");
    // The fields read below end at byte 16 of the body, the last being the bit depth at offset 14.
    // A fmt chunk must be complete, whereas a data chunk may be cut short.
    if (fmt_chunk->available < 16 || !fmt_chunk->whole())
        return probe_failed("RIFF/WAVE fmt chunk is cut short");
    if (!data_chunk) return probe_failed("RIFF/WAVE without a data chunk");
    const std::uint8_t* f = b.data() + fmt_chunk->body_offset;
    std::uint16_t tag = le16(f);
    const std::uint16_t bits = le16(f + 14);
    static constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // In the extensible form the true tag is the first two bytes of a 16-byte identifier at offset
    // 24, which is why 40 bytes are needed. It is taken only when the other 14 bytes match;
    // otherwise the tag stays 0xFFFE, which wave_format does not admit.
    if (tag == 0xFFFE && fmt_chunk->available >= 40 && std::memcmp(f + 26, kGuidTail, sizeof kGuidTail) == 0)
        tag = le16(f + 24);
    Track t;
    t.container = Container::Wave;
    t.codec = wave_codec(tag, bits);
    t.channels = le16(f + 2);
    const std::uint32_t rate = le32(f + 4);
    // A stored rate of zero stays none, so check_track reports it as unreadable and not as a
    // dispute with the declared rate.
    if (rate != 0) t.rate = rate;
    const auto format = wave_format(tag, bits);
    t.admitted = format.has_value();
    if (format) t.format = *format;
    // Uses the bytes really present and not the length the chunk claims, so the view stays inside
    // the input.
    t.data = b.subspan(data_chunk->body_offset, data_chunk->available);
    return t;
}

// ---- AIFF / AIFF-C (recognised, never admitted) ------------------------------------------------------

// The 80-bit IEEE extended sample rate of a COMM chunk; 0 when it is not a usable rate.
std::uint32_t extended_rate(const std::uint8_t* p) {
    // The low 15 bits of the first two bytes are the exponent, stored with a bias of 16383.
    const int exponent = ((p[0] & 0x7F) << 8 | p[1]) - 16383;
    std::uint64_t mantissa = 0;
    for (int i = 0; i < 8; ++i) mantissa = (mantissa << 8) | p[2 + i];
    // Refuses negative values and those of 2^32 or more. It also keeps the shift below between 32
    // and 63, where it is well defined and the result fits 32 bits.
    if ((p[0] & 0x80) || exponent < 0 || exponent > 31) return 0;
    // The mantissa has its integer bit at bit 63. For 44100 the exponent is 15 and the mantissa
    // starts with 0xAC44, so shifting right by 48 leaves 44100. A fraction is dropped.
    return static_cast<std::uint32_t>(mantissa >> (63 - exponent));
}

Result<Track, DecodeError> read_aiff(Bytes b, bool aifc) {
    // Skips the FORM header and its type; the caller has checked that these 12 bytes exist. From
    // here on the offset never exceeds the size, so the subtractions below cannot wrap.
    std::size_t off = 12;
    while (b.size() - off >= 8) {
        const std::uint8_t* h = b.data() + off;
        const std::uint32_t len = be32(h + 4);
        if (std::memcmp(h, "COMM", 4) == 0) {
            // Eighteen bytes cover the channels, frame count, bit depth and ten-byte rate. Both
            // the claimed length and the bytes present are tested, since either may be too small.
            if (len < 18 || b.size() - off - 8 < 18) return probe_failed("AIFF COMM chunk is cut short");
            const std::uint8_t* c = h + 8;
            Track t;
            t.container = Container::Aiff;
            t.channels = be16(c);
            const std::uint16_t bits = be16(c + 6);
            if (const auto rate = extended_rate(c + 8)) t.rate = rate;
            std::string kind = "NONE";
            // Only AIFF-C carries a compression type, right after the rate. Without one the
            // samples count as plain big-endian PCM.
            if (aifc && len >= 22 && b.size() - off - 8 >= 22)
                kind.assign(reinterpret_cast<const char*>(c + 18), 4);
            if (kind == "NONE" || kind == "twos")
                t.codec = bits == 8 ? "pcm_s8" : fmt::format("pcm_s{}be", bits);
            else if (kind == "sowt")
                t.codec = fmt::format("pcm_s{}le", bits);
            else if (kind == "fl32" || kind == "FL32")
                t.codec = "pcm_f32be";
            else if (kind == "fl64" || kind == "FL64")
                t.codec = "pcm_f64be";
            else if (kind == "ulaw" || kind == "ULAW")
                t.codec = "pcm_mulaw";
            else if (kind == "alaw" || kind == "ALAW")
                t.codec = "pcm_alaw";
            else {
                t.codec = "aifc_";
                // The four characters come straight from the file, so unprintable ones become '?'
                // before they enter a message. The cast matters because std::isprint is undefined
                // for negative values.
                for (char ch : kind) t.codec += std::isprint(static_cast<unsigned char>(ch)) ? ch : '?';
            }
            return t;
        }
        // Chunks are padded to an even length: a body of 5 bytes moves the offset by 8 + 5 + 1 =
        // 14. The sum is 64-bit, so a huge length cannot wrap round to a small offset.
        const std::uint64_t next = off + 8ull + len + (len & 1u);
        if (next > b.size()) break;
        off = static_cast<std::size_t>(next);
    }
    return probe_failed("AIFF without a COMM chunk");
}

// ---- MPEG audio (recognised, never admitted) ---------------------------------------------------------

std::optional<Track> read_mpeg(Bytes b) {
    // A frame header starts with eleven set bits. Only this first header is examined; no second
    // frame is looked for.
    if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
    const int version = (b[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer = (b[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const int bitrate = b[2] >> 4;
    const int rate_index = (b[2] >> 2) & 3;
    // These field values are reserved or invalid in a frame header, so the bytes are taken as not
    // MPEG. Refusing index 3 also keeps the kRates lookup inside its three entries.
    if (version == 1 || layer == 0 || bitrate == 15 || rate_index == 3) return std::nullopt;
    static constexpr std::uint32_t kRates[3] = {44100, 48000, 32000};
    Track t;
    t.container = Container::Mpeg;
    t.codec = layer == 3 ? "mp1" : layer == 2 ? "mp2" : "mp3";
    t.channels = ((b[3] >> 6) == 3) ? 1 : 2;
    // The table holds the MPEG-1 rates; version 2 halves them and 2.5 quarters them, so index 0
    // gives 44100, 22050 or 11025.
    t.rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    return t;
}

// ---- FLAC through libFLAC ----------------------------------------------------------------------------

struct FlacSource {
    // The callbacks get this struct through libFLAC's user pointer, so it must stay at one address
    // while the decoder is in use.
    Bytes bytes;
    std::size_t pos = 0;
    bool hit_end = false;  // a read found no more bytes

    // STREAMINFO
    bool have_info = false;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint64_t total_frames = 0;

    // Decoding
    bool decoding = false;
    std::uint32_t declared_rate = 0;
    // Points at the channels of decode_flac's result; set before the first frame is decoded.
    std::vector<std::vector<float>>* out = nullptr;
    // libFLAC learns only that the write callback aborted, so the actual reason is carried back to
    // decode_flac here.
    std::optional<DecodeError> failure;
    // Text of the first error libFLAC reported. During decoding it is not yet a failure: what
    // follows decides.
    std::optional<std::string> error_text;
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* n, void* u) {
    auto* s = static_cast<FlacSource*>(u);
    if (s->pos >= s->bytes.size()) {
        *n = 0;
        // Lets decode_flac tell a failure at the end of the input from one in the middle.
        s->hit_end = true;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    // A short read is allowed; libFLAC asks again for the rest.
    const std::size_t take = std::min(*n, s->bytes.size() - s->pos);
    std::memcpy(buffer, s->bytes.data() + s->pos, take);
    s->pos += take;
    *n = take;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}
FLAC__StreamDecoderSeekStatus flac_seek(const FLAC__StreamDecoder*, FLAC__uint64 to, void* u) {
    auto* s = static_cast<FlacSource*>(u);
    // A seek exactly to the end is valid, and the next read then reports the end of the stream.
    if (to > s->bytes.size()) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    s->pos = static_cast<std::size_t>(to);
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* at, void* u) {
    *at = static_cast<FlacSource*>(u)->pos;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}
FLAC__StreamDecoderLengthStatus flac_length(const FLAC__StreamDecoder*, FLAC__uint64* len, void* u) {
    *len = static_cast<FlacSource*>(u)->bytes.size();
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}
FLAC__bool flac_eof(const FLAC__StreamDecoder*, void* u) {
    auto* s = static_cast<FlacSource*>(u);
    return s->pos >= s->bytes.size();
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* u) {
    auto* s = static_cast<FlacSource*>(u);
    // Frames are accepted only after check_track has passed and decode_flac has switched decoding
    // on. Once a failure is recorded, later frames are not written either.
    if (!s->decoding || s->failure) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    if (s->error_text) {
        // A frame after a decoder error: the error was inside the stream, not at a cut-short end.
        s->failure = DecodeError{
            DecodeCode::decode_failed,
            fmt::format("could not decode the served bytes ({}); refusing to export", *s->error_text)};
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const std::uint32_t rate = frame->header.sample_rate;
    // Each frame carries its own rate, so agreement with STREAMINFO alone would not prove the
    // whole timeline.
    if (rate != s->declared_rate) {
        s->failure = DecodeError{
            DecodeCode::rate_changed_midstream,
            fmt::format(
                "the served bytes changed rate mid-stream ({} Hz vs the verified {} Hz); refusing to export",
                rate, s->declared_rate)};
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    auto& out = *s->out;
    const std::size_t ch = frame->header.channels;
    // The first frame fixes the channel count, and later frames must match it so that all vectors
    // keep one length.
    if (out.empty()) {
        out.resize(ch);
        // The total comes from the file and may be wrong or zero for unknown. It is only a hint,
        // capped at 2^24 samples, about 64 MiB of floats per channel, so that a false header
        // cannot demand a giant allocation. Longer files simply grow.
        const std::uint64_t reserve = std::min<std::uint64_t>(s->total_frames, std::uint64_t(1) << 24);
        for (auto& v : out) v.reserve(static_cast<std::size_t>(reserve));
    } else if (ch != out.size()) {
        s->failure = DecodeError{
            DecodeCode::channels_changed_midstream,
            fmt::format("the served bytes changed channel count mid-stream ({} vs {}); refusing to export",
                        ch, out.size())};
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const unsigned bits = frame->header.bits_per_sample;
    // Moves the sample's top bit to bit 31. A 16-bit sample of 16384 is shifted by 16 to
    // 1073741824, which scales to 0.5. The shift below is done unsigned because the sample may be
    // negative.
    const unsigned shift = bits >= 1 && bits <= 32 ? 32 - bits : 0;
    const std::size_t n = frame->header.blocksize;
    for (std::size_t c = 0; c < ch; ++c) {
        auto& dst = out[c];
        const std::size_t at = dst.size();
        dst.resize(at + n);
        const FLAC__int32* src = buffer[c];
        for (std::size_t i = 0; i < n; ++i) {
            // Widened to full-scale 32-bit, then scaled by 2^-31.
            const auto wide = static_cast<std::int32_t>(static_cast<std::uint32_t>(src[i]) << shift);
            // The scaling in double is exact, so rounding happens only once, in the conversion to
            // float.
            dst[at + i] = static_cast<float>(static_cast<double>(wide) * (1.0 / 2147483648.0));
        }
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* u) {
    auto* s = static_cast<FlacSource*>(u);
    // Other metadata blocks have no bearing on the result.
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    s->have_info = true;
    s->rate = m->data.stream_info.sample_rate;
    s->channels = m->data.stream_info.channels;
    s->total_frames = m->data.stream_info.total_samples;
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* u) {
    auto* s = static_cast<FlacSource*>(u);
    // Keeps the first error, as later ones are often only its consequences.
    if (!s->error_text) s->error_text = FLAC__StreamDecoderErrorStatusString[status];
}

struct FlacDecoder {
    // May be null when allocation fails, which decode_flac checks. The destructor frees the
    // decoder on every early return.
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    ~FlacDecoder() {
        if (d) FLAC__stream_decoder_delete(d);
    }
};

// ---- Shared steps ------------------------------------------------------------------------------------

// Track, admission and rate, in that order: a file refused for its format is refused so even when its
// rate is wrong too.
Result<Unit, DecodeError> check_track(const Track& t, bool riff_wave, std::uint32_t declared_rate,
                                      DecodeAdmission mode) {
    // Comes first because neither a format nor a rate means anything without a channel;
    // decode_wave also relies on it, since it divides by the frame size.
    if (t.channels == 0)
        return fail(DecodeCode::no_audio_track, "no audio track in the served bytes; refusing to export");
    // The second condition catches a WAVE file behind an ID3v2 tag: its reader succeeds and may
    // admit the format, but the raw bytes did not start as RIFF/WAVE. The mode changes the code
    // and text, not the verdict.
    if (!t.admitted || (t.container == Container::Wave && !riff_wave)) {
        if (mode == DecodeAdmission::Export)
            return fail(DecodeCode::timeline_unproven,
                        fmt::format("the served bytes are not a shape with proven preview-timeline parity "
                                    "(riff_wave={}, codec={}); refusing rather than cutting this region on a "
                                    "timeline the user never auditioned",
                                    riff_wave, t.codec));
        return fail(
            DecodeCode::monitoring_unadmitted,
            fmt::format("the served bytes are not admitted for native monitoring - lossless "
                        "sample-exact-timeline formats only (riff_wave={}, codec={}); refusing rather "
                        "than playing a timeline this decoder cannot prove",
                        riff_wave, t.codec));
    }
    if (!t.rate)
        return fail(DecodeCode::rate_unreadable,
                    fmt::format("the served bytes carry no readable sample rate to verify the declared {} Hz "
                                "against; refusing to export at an unverified rate",
                                declared_rate));
    // The comparison is exact, with no tolerance: 44100 against a declared 44101 is refused.
    if (*t.rate != declared_rate)
        return fail(
            DecodeCode::rate_disputed,
            fmt::format("the stream declared {} Hz but the served bytes are {} Hz; refusing to export at "
                        "a disputed rate",
                        declared_rate, *t.rate));
    return Unit{};
}

Err<DecodeError> empty_decode() {
    return fail(DecodeCode::empty_decode, "the served bytes decoded to no audio; refusing to export");
}

Result<DecodedAudio, DecodeError> decode_wave(const Track& t, std::uint32_t declared_rate) {
    // Cannot be zero, because check_track has refused a track without channels or without an
    // admitted format.
    const std::uint64_t frame_bytes = t.channels * pcm_bytes_per_sample(t.format);
    // A data chunk cut short gives the whole frames it holds.
    const std::uint64_t frames = t.data.size() / frame_bytes;
    if (frames == 0) return empty_decode();
    // Drops a partial last frame. For stereo with 3-byte samples a frame is 6 bytes, so 20 bytes
    // give 3 frames and 18 bytes are converted.
    const Bytes whole = t.data.first(static_cast<std::size_t>(frames * frame_bytes));
    DecodedAudio out;
    out.sample_rate = declared_rate;
    if (t.channels <= kMaxSourceChannels) {
        if (auto st = convert_pcm_segment_into(whole, t.format, t.channels, out.channels); !st)
            return fail(
                DecodeCode::decode_failed,
                fmt::format("could not decode the served bytes ({}); refusing to export", st.error()));
        return out;
    }
    // Wider files go through the same conversion one channel at a time.
    out.channels.resize(static_cast<std::size_t>(t.channels));
    const std::size_t bps = pcm_bytes_per_sample(t.format);
    // Scratch buffer for the samples of one channel, packed together and reused for each channel.
    std::vector<std::uint8_t> one(static_cast<std::size_t>(frames) * bps);
    std::vector<std::vector<float>> mono;
    for (std::size_t c = 0; c < out.channels.size(); ++c) {
        // Picks channel c out of the interleaved frames. With 40 channels of 2 bytes a frame is 80
        // bytes, so channel 3 of frame 2 starts at 2 * 80 + 3 * 2 = 166.
        for (std::size_t f = 0; f < frames; ++f)
            std::memcpy(one.data() + f * bps, whole.data() + f * frame_bytes + c * bps, bps);
        if (auto st = convert_pcm_segment_into(one, t.format, 1, mono); !st)
            return fail(
                DecodeCode::decode_failed,
                fmt::format("could not decode the served bytes ({}); refusing to export", st.error()));
        out.channels[c] = std::move(mono[0]);
        // The vector inside has been moved from, so the next conversion is given an empty list
        // again.
        mono.clear();
    }
    return out;
}

Result<DecodedAudio, DecodeError> decode_flac(Bytes stream, bool riff_wave, std::uint32_t declared_rate,
                                              DecodeAdmission mode) {
    FlacDecoder dec;
    if (!dec.d) return probe_failed("cannot create a FLAC reader");
    FlacSource src;
    src.bytes = stream;
    // The stored MD5 covers the complete stream, so a file cut short, which is accepted here,
    // could not match it.
    FLAC__stream_decoder_set_md5_checking(dec.d, false);
    const auto init = FLAC__stream_decoder_init_stream(dec.d, flac_read, flac_seek, flac_tell, flac_length,
                                                       flac_eof, flac_write, flac_metadata, flac_error, &src);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return probe_failed(FLAC__StreamDecoderInitStatusString[init]);
    // Reads the metadata alone, so the track can be judged before audio is decoded. An error
    // reported at this stage is final, hence error_text is still empty when decoding starts.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(dec.d) || src.error_text || !src.have_info) {
        // The most specific cause is named first: libFLAC's own error, then the absent STREAMINFO,
        // then the bare decoder state.
        if (src.error_text) return probe_failed(*src.error_text);
        if (!src.have_info) return probe_failed("FLAC stream without STREAMINFO");
        return probe_failed(FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(dec.d)]);
    }
    Track t;
    t.container = Container::Flac;
    t.codec = "flac";
    t.channels = src.channels;
    if (src.rate != 0) t.rate = src.rate;
    t.admitted = true;
    // Must precede decoding, because the write callback compares each frame with the declared rate
    // that is verified here.
    if (auto checked = check_track(t, riff_wave, declared_rate, mode); !checked)
        return Err<DecodeError>{std::move(checked).error()};
    DecodedAudio out;
    out.sample_rate = declared_rate;

    // The write callback aborts until this is set, and it uses the two fields set next.
    src.decoding = true;
    src.declared_rate = declared_rate;
    src.out = &out.channels;
    for (;;) {
        const bool ok = FLAC__stream_decoder_process_single(dec.d);
        // Tested before the decoder state, because an abort from the write callback also makes the
        // call fail and would otherwise be reported as a read failure.
        if (src.failure) return Err<DecodeError>{std::move(*src.failure)};
        const auto state = FLAC__stream_decoder_get_state(dec.d);
        // After a decoder error the loop goes on: a later frame makes it a decode failure (see the
        // write callback), while reaching the end without one means the file was cut short inside its
        // last frame, and the frames before it are the result.
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) break;
        if (!ok) {
            // The input ran out, so the frames already written are kept; a failure before the end
            // is a refusal.
            if (src.hit_end) break;
            return fail(DecodeCode::packet_read_failed,
                        fmt::format("could not read the served bytes ({}); refusing to export",
                                    FLAC__StreamDecoderStateString[state]));
        }
    }
    // Covers a stream that holds valid metadata but no frame, and upholds the promise of at least
    // one channel and one sample.
    if (out.channels.empty() || out.channels[0].empty()) return empty_decode();
    return out;
}

}  // namespace

std::string_view decode_code_str(DecodeCode code) {
    // There is no default case, so compiler warnings can point out a new code that lacks a text.
    switch (code) {
        case DecodeCode::probe_unreadable:
            return "probe_unreadable";
        case DecodeCode::no_audio_track:
            return "no_audio_track";
        case DecodeCode::timeline_unproven:
            return "timeline_unproven";
        case DecodeCode::monitoring_unadmitted:
            return "monitoring_unadmitted";
        case DecodeCode::rate_unreadable:
            return "rate_unreadable";
        case DecodeCode::rate_disputed:
            return "rate_disputed";
        case DecodeCode::no_decoder:
            return "no_decoder";
        case DecodeCode::packet_read_failed:
            return "packet_read_failed";
        case DecodeCode::decode_failed:
            return "decode_failed";
        case DecodeCode::rate_changed_midstream:
            return "rate_changed_midstream";
        case DecodeCode::channels_changed_midstream:
            return "channels_changed_midstream";
        case DecodeCode::empty_decode:
            return "empty_decode";
    }
    // Reached only for a value outside the enumerators.
    return "decode_failed";
}

Result<DecodedAudio, DecodeError> decode_served_bytes(Bytes bytes, std::uint32_t declared_rate,
                                                      DecodeAdmission admission) {
    // The admission's container test looks at the raw bytes, before any tag is skipped.
    const bool riff_wave = is_riff_wave(bytes);
    // Returns an offset of zero when there is no tag, so untagged files take the same path.
    const auto start = skip_id3v2(bytes);
    if (!start) return probe_failed("ID3v2 tag runs past the end of the bytes");
    const Bytes b = bytes.subspan(*start);

    // Tests the bytes after the tags, unlike riff_wave above; check_track needs both answers to
    // refuse a tagged WAVE file for its format.
    if (is_riff_wave(b)) {
        auto track = read_wave(b);
        if (!track) return Err<DecodeError>{std::move(track).error()};
        if (auto checked = check_track(*track, riff_wave, declared_rate, admission); !checked)
            return Err<DecodeError>{std::move(checked).error()};
        return decode_wave(*track, declared_rate);
    }
    // FLAC does not depend on riff_wave for admission, so a stream behind an ID3v2 tag is decoded.
    if (tag_at(b, 0, "fLaC")) return decode_flac(b, riff_wave, declared_rate, admission);

    std::optional<Track> other;
    // The size test guarantees the 12 header bytes that read_aiff skips unchecked.
    if (b.size() >= 12 && tag_at(b, 0, "FORM") && (tag_at(b, 8, "AIFF") || tag_at(b, 8, "AIFC"))) {
        auto track = read_aiff(b, tag_at(b, 8, "AIFC"));
        if (!track) return Err<DecodeError>{std::move(track).error()};
        other = std::move(track).value();
    } else {
        // Tried last because its test, a few header bits, is the weakest of the signatures.
        other = read_mpeg(b);
    }
    if (!other) return probe_failed("no container reader recognises the stream");
    // Recognised containers other than RIFF/WAVE and FLAC are never admitted: this refuses them.
    auto refused = check_track(*other, riff_wave, declared_rate, admission);
    return Err<DecodeError>{
        refused ? DecodeError{DecodeCode::no_decoder,
                              "no decoder for the served bytes (" + other->codec + "); refusing to export"}
                : std::move(refused).error()};
}

}  // namespace velmo::formats
