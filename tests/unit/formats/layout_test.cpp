/*
 * Checks how speaker positions are worked out from file headers and from device descriptions, and
 * how the result is written as text. Masks, labels and tags first become raw codes, which are then
 * normalised to a layout with one entry per channel. File layouts end as declared, absent or
 * refused, while device layouts are either a list or nothing. The two sides treat some input
 * differently, such as a speaker bit without a known code, so a change to shared steps has to
 * satisfy both. Most tests are tables whose row name appears in the failure message.
 */
#include "formats/layout.hpp"

#include <gtest/gtest.h>

#include "wav_fixture.hpp"

namespace velmo::formats {
namespace {

using namespace fixture;
using S = Speaker;
using R = RawSpeaker;
// Marks a channel that exists but has no known position. It keeps its place in the list, so the
// index of an entry stays the channel number.
constexpr S U = S::Unpositioned;

// The bytes of a WAVE_FORMAT_EXTENSIBLE mix format as a device reports it.
Bytes mix_format(std::uint16_t channels, std::uint32_t mask) {
    // Rate and sample size stay fixed, since these tests vary just the channel count and the mask.
    return fmt_extensible(channels, 48000, 32, mask, 3);
}

TEST(ChannelMask, BitsMapToSpeakerCodes) {
    // These are bit numbers, not a mask. Bits 11, 17 and 31 give Unknown instead of being skipped,
    // so there is still one code for each bit set.
    const std::vector<std::uint32_t> bits = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 17, 31};
    const std::vector<R> expect = {R::FL,  R::FR, R::FC, R::LFE, R::BL,      R::BR,      R::FLC,
                                   R::FRC, R::BC, R::SL, R::SR,  R::Unknown, R::Unknown, R::Unknown};
    EXPECT_EQ(channel_mask_codes(bits), expect);
    // 0x80000005 has bits 0, 2 and 31 set. They come out in rising order, the order in which a
    // mask assigns its channels.
    EXPECT_EQ(mask_bit_positions(0x80000005u), (std::vector<std::uint32_t>{0, 2, 31}));
}

TEST(NormaliseSpeakerCodes, PairsAndGenericSurrounds) {
    // A side, back or wide position counts only together with its partner; alone it becomes
    // unpositioned and the channel stays. A generic pair takes the back places if they are free,
    // otherwise the side places. If both pairs are taken there is no answer for the whole list,
    // not just for the generic channels.
    struct Case {
        const char* name;
        std::vector<R> in;
        std::optional<SpeakerLayout> out;
    };
    const Case cases[] = {
        {"lone SL loses its position",
         {R::FL, R::FR, R::BL, R::BR, R::SL},
         SpeakerLayout{S::FL, S::FR, S::BL, S::BR, U}},
        {"wide pair kept", {R::FL, R::FR, R::FLC, R::FRC}, SpeakerLayout{S::FL, S::FR, S::FLC, S::FRC}},
        {"lone FLC", {R::FL, R::FR, R::FLC}, SpeakerLayout{S::FL, S::FR, U}},
        {"generic pair beside a back pair becomes sides",
         {R::FL, R::FR, R::BL, R::BR, R::GenericLeft, R::GenericRight},
         SpeakerLayout{S::FL, S::FR, S::BL, S::BR, S::SL, S::SR}},
        {"generic pair alone becomes backs",
         {R::FL, R::FR, R::GenericLeft, R::GenericRight},
         SpeakerLayout{S::FL, S::FR, S::BL, S::BR}},
        {"one generic alone is unpositioned", {R::FL, R::FR, R::GenericLeft}, SpeakerLayout{S::FL, S::FR, U}},
        {"unknown", {R::FC, R::Unknown}, SpeakerLayout{S::FC, U}},
        {"generic pair with both pairs complete is ambiguous",
         {R::BL, R::BR, R::SL, R::SR, R::GenericLeft, R::GenericRight},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalise_speaker_codes(c.in), c.out);
    }
}

TEST(FmtChunkLayout, DeclaredAbsentOrRefused) {
    // The smallest fmt body has 16 bytes, so this one is a byte too short.
    Bytes short15 = fmt_body(1, 2, 48000, 16);
    short15.pop_back();
    // A complete extensible body has 40 bytes: 16 basic ones, 2 for the extension size and 22 of
    // extension.
    Bytes ext_short = fmt_extensible(2, 48000, 16, 0x3);
    ext_short.resize(39);
    Bytes ext_small_cb = fmt_extensible(2, 48000, 16, 0x3);
    // Byte 16 is the low byte of the extension size. All 40 bytes are present here, so the refusal
    // comes from the stated size alone.
    ext_small_cb[16] = 21;
    struct Case {
        const char* name;
        Bytes body;
        std::uint64_t channels;
        SourceLayout expect;
    };
    // Absent means a well-formed header that says nothing about positions, such as plain PCM or a
    // mask of 0. Refused means one that is cut short or contradicts itself. Mask 0x63F is 0x3F
    // plus bits 9 and 10, so 6 + 2 = 8 positions for 8 channels. Mask 0x803 has 3 bits for 3
    // channels, so the count fits, and it is refused for bit 11, which has no known code.
    const Case cases[] = {
        {"15 bytes", short15, 2, SourceLayout::refused()},
        {"plain PCM of 16 bytes", fmt_body(1, 2, 48000, 16), 2, SourceLayout::absent()},
        {"extensible 5.1", fmt_extensible(6, 48000, 24, 0x3F), 6,
         SourceLayout::declared({S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR})},
        {"extensible 7.1 side bits", fmt_extensible(8, 48000, 24, 0x63F), 8,
         SourceLayout::declared({S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR, S::SL, S::SR})},
        {"mask zero", fmt_extensible(2, 48000, 16, 0), 2, SourceLayout::absent()},
        {"mask with 3 bits for 2 channels", fmt_extensible(2, 48000, 16, 0x7), 2, SourceLayout::refused()},
        {"top speaker bit", fmt_extensible(3, 48000, 16, 0x803), 3, SourceLayout::refused()},
        {"stream count differs", fmt_extensible(2, 48000, 16, 0x3), 3, SourceLayout::refused()},
        {"39 bytes", ext_short, 2, SourceLayout::refused()},
        {"extension below 22", ext_small_cb, 2, SourceLayout::refused()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layout_from_fmt_chunk(c.body, c.channels), c.expect);
    }
}

TEST(FileBytesLayout, FlacWaveAndOthers) {
    // Nothing but zeros follows the marker, so the layout can come only from the channel count
    // passed in. Six channels have a fixed order, ten have none and are refused.
    Bytes flac = {'f', 'L', 'a', 'C', 0, 0, 0, 0};
    EXPECT_EQ(layout_from_file_bytes(flac, 6),
              SourceLayout::declared({S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR}));
    EXPECT_EQ(layout_from_file_bytes(flac, 10), SourceLayout::refused());

    // The JUNK body has an odd length and takes a pad byte: 8 + 3 + 1 = 12 bytes. A walk over the
    // chunks that forgot the pad would miss the fmt chunk behind it.
    const Bytes wav = riff({chunk("JUNK", Bytes(3)), chunk("fmt ", fmt_extensible(6, 48000, 24, 0x3F)),
                            chunk("data", Bytes(36))});
    EXPECT_EQ(layout_report(layout_from_file_bytes(wav, 6)), "declared:5.1");
    EXPECT_EQ(layout_from_file_bytes(simple_wav(2, 48000, 16, 4), 2), SourceLayout::absent());

    Bytes cut = wav;
    // 12 bytes of RIFF header, 12 of JUNK, 8 of fmt header and 20 of the 40 body bytes make 52. A
    // partial body must not be read as a shorter, plain format.
    cut.resize(12 + 12 + 8 + 20);  // the fmt body runs past the end
    EXPECT_EQ(layout_from_file_bytes(cut, 6), SourceLayout::refused());
    EXPECT_EQ(layout_from_file_bytes(riff({chunk("data", Bytes(4))}), 2), SourceLayout::refused());
    EXPECT_EQ(layout_from_file_bytes(Bytes{'O', 'g', 'g', 'S', 0, 0, 0, 0, 0, 0, 0, 0}, 2),
              SourceLayout::refused());
    EXPECT_EQ(layout_from_file_bytes(Bytes{}, 2), SourceLayout::refused());
}

TEST(DefaultLayouts, ByChannelCount) {
    EXPECT_EQ(default_speaker_layout(1), (std::vector<S>{S::FC}));
    // Seven channels use the single BC and the side pair, not a back pair. Counts of 0 and 9 are
    // outside the table and give no layout.
    EXPECT_EQ(default_speaker_layout(7), (std::vector<S>{S::FL, S::FR, S::FC, S::LFE, S::BC, S::SL, S::SR}));
    EXPECT_EQ(default_speaker_layout(0), std::nullopt);
    EXPECT_EQ(default_speaker_layout(9), std::nullopt);
    // Two channels have no surround default; three do.
    EXPECT_EQ(default_surround_layout(2), std::nullopt);
    EXPECT_EQ(default_surround_layout(3), (std::vector<S>{S::FL, S::FR, S::FC}));
}

TEST(DeviceLayout, FromMixFormat) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint64_t channels;
        std::optional<SpeakerLayout> expect;
    };
    // One byte short of the 40 that an extensible format needs.
    Bytes cut = mix_format(2, 0x3);
    cut.resize(39);
    // Mask 0x233 has bits 0, 1, 4, 5 and 9, which is five positions for five channels, but SL has
    // no partner and becomes unpositioned. Mask 0x803 is accepted here with its third channel
    // unpositioned, although the same mask in a file is refused. A plain format or a mask of 0
    // gives no layout at all.
    const Case cases[] = {
        {"stereo", mix_format(2, 0x3), 2, SpeakerLayout{S::FL, S::FR}},
        {"lone SL", mix_format(5, 0x233), 5, SpeakerLayout{S::FL, S::FR, S::BL, S::BR, U}},
        {"top speaker is unpositioned", mix_format(3, 0x803), 3, SpeakerLayout{S::FL, S::FR, U}},
        {"count differs from the device", mix_format(2, 0x3), 4, std::nullopt},
        {"bits differ from the count", mix_format(2, 0x7), 2, std::nullopt},
        {"not extensible", fmt_body(1, 2, 48000, 16), 2, std::nullopt},
        {"too short", cut, 2, std::nullopt},
        {"mask zero", mix_format(2, 0), 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device_layout_from_wave_format(c.bytes, c.channels), c.expect);
    }
}

// Builds a 12-byte head of tag, bitmap and count, then 20 bytes for each label: the label itself
// and four zero words.
Bytes channel_layout_blob(std::uint32_t tag, std::uint32_t bitmap, std::vector<std::uint32_t> labels,
                          std::uint32_t declared = UINT32_MAX) {
    Bytes b;
    put32(b, tag);
    put32(b, bitmap);
    // The largest value means "use the real number of labels"; any other one is written as given,
    // so a test can claim more entries than follow.
    put32(b, declared == UINT32_MAX ? static_cast<std::uint32_t>(labels.size()) : declared);
    for (auto l : labels) {
        put32(b, l);
        for (int i = 0; i < 4; ++i) put32(b, 0);
    }
    return b;
}

TEST(DeviceLayout, FromChannelLayoutBlob) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint64_t channels;
        std::optional<SpeakerLayout> expect;
    };
    // Too few labels are filled up with unpositioned channels, but more labels than channels give
    // no layout. With two labels and a declared count of 3 the blob has 12 + 40 = 52 bytes where
    // 72 are needed, so it is rejected instead of filled up. In the second bitmap row, bits 21 and
    // 30 have no known position but still take the last two channels.
    const Case cases[] = {
        {"descriptions", channel_layout_blob(0, 0, {1, 2, 3, 4, 33, 34}), 6,
         SpeakerLayout{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR}},
        {"descriptions filled up", channel_layout_blob(0, 0, {1, 2}), 4, SpeakerLayout{S::FL, S::FR, U, U}},
        {"fewer descriptions than declared", channel_layout_blob(0, 0, {1, 2}, 3), 4, std::nullopt},
        // Bits 4 and 5 give labels 5 and 6, the generic surrounds, which become the back pair.
        {"bitmap", channel_layout_blob(0x10000, 0x3F, {}), 6,
         SpeakerLayout{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR}},
        {"bitmap high bits", channel_layout_blob(0x10000, 0x3 | (1u << 21) | (1u << 30), {}), 4,
         SpeakerLayout{S::FL, S::FR, U, U}},
        {"tag 5.1 with generics", channel_layout_blob(0x790006, 0, {}), 6,
         SpeakerLayout{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR}},
        {"tag 7.1 with backs and generics", channel_layout_blob(0xBD0008, 0, {}), 8,
         SpeakerLayout{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR, S::SL, S::SR}},
        {"mono tag", channel_layout_blob(0x640001, 0, {}), 1, SpeakerLayout{U}},
        {"more labels than channels", channel_layout_blob(0x790006, 0, {}), 2, std::nullopt},
        {"unknown tag", channel_layout_blob(0x123456, 0, {}), 2, std::nullopt},
        {"too short", Bytes(11), 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layout_from_channel_layout_blob(c.bytes, c.channels), c.expect);
    }
}

TEST(LayoutLabel, NamesAndRanges) {
    // Sixteen channels with positions on the first three: the name and the range follow the
    // positioned channels, not the size of the device.
    SpeakerLayout sixteen(16, U);
    sixteen[0] = S::FL;
    sixteen[1] = S::FR;
    sixteen[2] = S::FC;
    SpeakerLayout centre_only(4, U);
    // A position that does not start at channel 0 shows that the range uses real channel numbers.
    centre_only[2] = S::FC;
    struct Case {
        const char* name;
        std::optional<SpeakerLayout> layout;
        const char* label;
    };
    // The range runs from the first to the last positioned channel. FL and FR must each be present
    // once, otherwise the label begins with "unusable" and gives the number of positions. A usable
    // set without a name of its own gets just that number, as in "6pos". The lone BL is removed
    // before counting, so the third channel is missing from both name and range.
    const Case cases[] = {
        {"none", std::nullopt, "none"},
        {"all unpositioned", SpeakerLayout{U, U}, "none"},
        {"stereo", SpeakerLayout{S::FL, S::FR}, "stereo@ch0-1"},
        {"2.1", SpeakerLayout{S::FL, S::FR, S::LFE}, "2.1@ch0-2"},
        {"quad", SpeakerLayout{S::FL, S::FR, S::SL, S::SR}, "quad@ch0-3"},
        {"5.1", SpeakerLayout{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR}, "5.1@ch0-5"},
        {"6.1", SpeakerLayout{S::FL, S::FR, S::FC, S::LFE, S::BC, S::SL, S::SR}, "6.1@ch0-6"},
        {"7.1", SpeakerLayout{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR, S::SL, S::SR}, "7.1@ch0-7"},
        {"7.1 front", SpeakerLayout{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR, S::FLC, S::FRC},
         "7.1(front)@ch0-7"},
        {"16 channels, three positioned", sixteen, "3.0@ch0-2"},
        {"FL twice", SpeakerLayout{S::FL, S::FL, S::FR}, "unusable:3pos@ch0-2"},
        {"no FR", SpeakerLayout{S::FL, S::FC}, "unusable:2pos@ch0-1"},
        {"single positioned channel", centre_only, "unusable:1pos@ch2"},
        {"lone BL is not counted", SpeakerLayout{S::FL, S::FR, S::BL}, "stereo@ch0-1"},
        {"6 positions otherwise", SpeakerLayout{S::FL, S::FR, S::FC, S::BC, S::BL, S::BR}, "6pos@ch0-5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layout_label(c.layout), c.label);
    }
}

TEST(LayoutReport, SourceLayouts) {
    EXPECT_EQ(layout_report(SourceLayout::absent()), "absent");
    EXPECT_EQ(layout_report(SourceLayout::refused()), "refused");
    EXPECT_EQ(layout_report(SourceLayout::declared({S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR})),
              "declared:5.1");
    // File reports use the same names without a channel range. A set without a name gives its
    // count, and even the single FC is not called unusable here.
    EXPECT_EQ(layout_report(SourceLayout::declared({S::FL, S::FR, S::FC, S::BC})), "declared:4pos");
    EXPECT_EQ(layout_report(SourceLayout::declared({S::FC})), "declared:1pos");
    // An empty declared list is still told apart from an absent one.
    EXPECT_EQ(layout_report(SourceLayout::declared({})), "declared:none");
}

}  // namespace
}  // namespace velmo::formats
