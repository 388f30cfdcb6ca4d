// Redaction of file-system paths in free text into keyed "path#" tokens.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::diagnostics {

inline constexpr std::string_view kOmittedText = "<unredacted-text-omitted>";

// Paths replaced by tokens and the text cut to 400 characters; kOmittedText when diagnostics are
// not initialised, disabled or have no salt. Never fails.
std::string redact_text(std::string_view text);

// "root#" + keyed digest of `path` with the state's salt; absent in the same cases as above.
std::optional<std::string> root_token(std::string_view path);

// The text itself up to 400 Unicode scalar values, otherwise the first 400 and U+2026.
std::string cut_text(std::string_view text);

// The two redaction passes with an explicit salt. The text should be valid UTF-8; it is
// converted lossily first when it is not.
std::string redact_paths(std::span<const unsigned char> salt, std::string_view text);

// First 8 bytes of HMAC-SHA-256(salt, normalised path) as 16 lower-case hex digits.
std::string keyed_digest_hex(std::span<const unsigned char> salt, std::string_view path);

// "path#" or "root#" followed by 16 hex digits (either case), looking at the first 21 bytes only.
bool is_redaction_token(std::string_view text);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmo::diagnostics
