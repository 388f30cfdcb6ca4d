/*
 * Goes over the channel codes twice: once to count them, once to give each a position, so order
 * and length are kept. The halves of a pair are judged together, which is why the whole input must
 * be counted before the first channel can be placed.
 */
#include "platform/speakers/speakers.hpp"

#include <array>
#include <cstddef>

namespace velmo::platform::speakers {

namespace {
using S = Speaker;
using R = RawSpeaker;
}  // namespace

std::optional<SpeakerLayout> normalise_speaker_codes(std::span<const RawSpeaker> codes) {
    std::array<std::size_t, 14> count{};
    for (auto c : codes) {
        const auto i = static_cast<std::size_t>(c);
        // A value outside the enum is not counted; it reaches the default case below and becomes
        // Unpositioned.
        if (i < count.size()) ++count[i];
    }
    auto present = [&](RawSpeaker r) { return count[static_cast<std::size_t>(r)] > 0; };
    // A lone half counts as no pair: BL without BR comes out as Unpositioned. Duplicates are kept,
    // so BL, BL, BR gives BL twice.
    const bool back = present(R::BL) && present(R::BR);
    const bool side = present(R::SL) && present(R::SR);
    const bool wide = present(R::FLC) && present(R::FRC);
    const bool generic_both = present(R::GenericLeft) && present(R::GenericRight);
    if (generic_both && back && side) return std::nullopt;

    SpeakerLayout out;
    out.reserve(codes.size());
    for (auto c : codes) {
        switch (c) {
            case R::BL:
                out.push_back(back ? S::BL : S::Unpositioned);
                break;
            case R::BR:
                out.push_back(back ? S::BR : S::Unpositioned);
                break;
            case R::SL:
                out.push_back(side ? S::SL : S::Unpositioned);
                break;
            case R::SR:
                out.push_back(side ? S::SR : S::Unpositioned);
                break;
            case R::FLC:
                out.push_back(wide ? S::FLC : S::Unpositioned);
                break;
            case R::FRC:
                out.push_back(wide ? S::FRC : S::Unpositioned);
                break;
            case R::FL:
                out.push_back(S::FL);
                break;
            case R::FR:
                out.push_back(S::FR);
                break;
            case R::FC:
                out.push_back(S::FC);
                break;
            case R::LFE:
                out.push_back(S::LFE);
                break;
            case R::BC:
                out.push_back(S::BC);
                break;
            case R::GenericLeft:
                // Generic surrounds go to the back unless a complete back pair already has it: FL,
                // FR, GenericLeft, GenericRight ends in BL, BR, but with BL and BR also present
                // the generics become SL, SR.
                out.push_back(!generic_both ? S::Unpositioned : back ? S::SL : S::BL);
                break;
            case R::GenericRight:
                out.push_back(!generic_both ? S::Unpositioned : back ? S::SR : S::BR);
                break;
            default:
                out.push_back(S::Unpositioned);
                break;
        }
    }
    return out;
}

}  // namespace velmo::platform::speakers
