// The model files this build's search sidecar loads, in the order they are looked for. Header only:
// the stand-in sidecar writes its placeholder folder from the same list.
#pragma once

#include <string_view>

namespace velmo::models {

inline constexpr std::string_view kRequiredModelFiles[] = {
    "clap/clap_audio.onnx",
    "clap/clap_text.onnx",
    "roberta-base/config.json",
    "roberta-base/tokenizer.json",
    "roberta-base/tokenizer_config.json",
    "roberta-base/vocab.json",
    "roberta-base/merges.txt",
};

}  // namespace velmo::models
