#include "diagnostics/redact.hpp"

#include "diagnostics/global.hpp"

namespace velmo::diagnostics {

std::string redact_text(std::string_view) { return std::string(kOmittedText); }
std::optional<std::string> root_token(std::string_view) { return std::nullopt; }
std::string cut_text(std::string_view text) { return std::string(text); }
std::string redact_paths(std::span<const unsigned char>, std::string_view text) { return std::string(text); }
std::string keyed_digest_hex(std::span<const unsigned char>, std::string_view) { return "0000000000000000"; }
bool is_redaction_token(std::string_view) { return false; }
std::string sha256_hex(std::string_view) { return {}; }

}  // namespace velmo::diagnostics
