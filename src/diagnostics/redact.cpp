/*
 * Finds file-system paths in free text and swaps them for salted digests, so that equal paths
 * still give equal tokens. pass_one replaces absolute paths, which may contain blanks, and
 * relative paths that hang on an existing token; pass_two then judges the result word by word for
 * file URLs, relative paths and audio file names. Both get their digits from keyed_digest_hex,
 * which keeps a thread-local HMAC start state. redact_text and root_token take the salt from the
 * shared diagnostics state, and redact_text cuts the text only after both passes.
 */
#include "diagnostics/redact.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "diagnostics/global.hpp"
#include "diagnostics/text_util.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmo::diagnostics {
namespace {

constexpr std::size_t kTokenLen = 21;  // "path#" or "root#" and 16 hex digits
constexpr std::size_t kCutChars = 400;

bool is_stop(char c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ' ':
        case '"':
        case '\'':
        case '<':
        case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_boundary(char c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ' ':
        case '"':
        case '\'':
        case '(':
        case ',':
        case ';':
        case '<':
        case '=':
        case '[':
        case '`':
        case '{':
            return true;
        default:
            return false;
    }
}

bool is_leading_affix(char c) {
    switch (c) {
        case '"':
        case '\'':
        case '(':
        case '<':
        case '[':
        case '`':
        case '{':
            return true;
        default:
            return false;
    }
}

bool is_trailing_affix(char c) {
    switch (c) {
        case '!':
        case '"':
        case '\'':
        case ')':
        case ',':
        case '.':
        case ':':
        case ';':
        case '>':
        case '?':
        case ']':
        case '`':
        case '}':
            return true;
        default:
            return false;
    }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::size_t find_stop(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i)
        if (is_stop(text[i])) return i;
    return text.size();
}

// Length of the path prefix at `p` ("/", "\\\\" or a drive such as "C:\"), 0 when no path starts.
std::size_t path_start(std::string_view text, std::size_t p) {
    if (p >= text.size()) return 0;
    if (p > 0) {
        const char before = text[p - 1];
        const bool url_slashes = text.substr(p, 2) == "//";
        if (!(is_boundary(before) || (before == ':' && !url_slashes))) return 0;
    }
    const char c = text[p];
    if (c == '/') return 1;
    if (c == '\\' && p + 1 < text.size() && text[p + 1] == '\\') return 2;
    if (is_ascii_letter(c) && p + 2 < text.size() && text[p + 1] == ':' &&
        (text[p + 2] == '/' || text[p + 2] == '\\'))
        return 3;
    return 0;
}

struct Affixes {
    std::string_view prefix, core, suffix;
};

// Only the core is judged and hashed: "(a/b.wav)," gives "(", "a/b.wav" and "),". The three views
// joined give `word` back; a word such as "((" has an empty core.
Affixes split_affixes(std::string_view word) {
    std::size_t a = 0;
    while (a < word.size() && is_leading_affix(word[a])) ++a;
    std::size_t b = word.size();
    while (b > a && is_trailing_affix(word[b - 1])) --b;
    return {word.substr(0, a), word.substr(a, b - a), word.substr(b)};
}

// Accepts one to five ASCII letters or digits after the last dot, with at least one letter:
// "take.mp3" passes, "1.25" does not, and neither does a name whose only dot comes first.
bool has_file_extension(std::string_view core) {
    const std::size_t dot = core.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = core.substr(dot + 1);
    if (ext.empty() || ext.size() > 5) return false;
    bool letter = false;
    for (char c : ext) {
        if (is_ascii_letter(c))
            letter = true;
        else if (!is_ascii_digit(c))
            return false;
    }
    return letter;
}

bool is_convincing(std::string_view word) {
    const std::string_view core = split_affixes(word).core;
    return core.find_first_of("/\\") != std::string_view::npos || has_file_extension(core);
}

// Lets a path run on across blanks while the words after it still look like parts of a path:
// up to four unconvincing words are bridged when a convincing one follows.
std::size_t extend_path_end(std::string_view text, std::size_t end) {
    // `best` is the last end backed by a convincing word, `pos` the place scanned so far. In
    // "/Users/x/My Drum Loops/kick.wav" the scan starts after "My", passes "Drum" as unconvincing
    // and moves `best` behind "Loops/kick.wav"; in "/a/b failed to open" `best` stays where it
    // began.
    std::size_t best = end;
    int unconvincing = 0;
    std::size_t pos = end;
    for (;;) {
        if (pos >= text.size()) return best;
        std::size_t j = pos;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j == pos || j == text.size()) return best;
        const std::size_t word_end = find_stop(text, j);
        if (word_end == j) return best;
        const std::string_view word = text.substr(j, word_end - j);
        // A new path, a URL or a token starts here and must not be swallowed into this path's
        // digest.
        if (path_start(text, j) > 0 || word.find("://") != std::string_view::npos || is_redaction_token(word))
            return best;
        if (is_convincing(word)) {
            best = word_end;
            unconvincing = 0;
        } else {
            // A fifth plain word in a row ends the search, and the plain words passed since `best`
            // stay outside the path.
            if (unconvincing == 4) return best;
            ++unconvincing;
        }
        if (word_end < text.size()) {
            const char c = text[word_end];
            if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '|') return best;
        }
        pos = word_end;
    }
}

// Drops trailing punctuation and unbalanced closing brackets from a path span.
std::string_view trim_path_tail(std::string_view span) {
    for (;;) {
        if (span.empty()) return span;
        const char c = span.back();
        // Sentence punctuation would change the digest; without it "/a/b." and "/a/b" give the
        // same token. pass_one writes the removed tail back after the token.
        if (c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?') {
            span.remove_suffix(1);
            continue;
        }
        char open = 0;
        if (c == ')')
            open = '(';
        else if (c == ']')
            open = '[';
        else if (c == '}')
            open = '{';
        if (open == 0) return span;
        // Only the kind of bracket at the end is counted: "/a/Take (2)" is balanced and keeps its
        // bracket, "/a/b)" has one closing against none opening and loses it.
        std::size_t closing = 0, opening = 0;
        for (char x : span) {
            if (x == c)
                ++closing;
            else if (x == open)
                ++opening;
        }
        if (closing <= opening) return span;
        span.remove_suffix(1);
    }
}

// Ignores ASCII case and includes the dot, so "Kick.WAV" matches and "mywav" does not. redact_word
// uses it to catch names with fewer than two separators.
bool ends_with_audio_name(std::string_view core) {
    static constexpr std::string_view endings[] = {".wav", ".aif", ".aiff", ".flac",
                                                   ".mp3", ".m4a", ".ogg",  ".opus"};
    for (std::string_view e : endings) {
        if (core.size() < e.size()) continue;
        const std::string_view tail = core.substr(core.size() - e.size());
        bool same = true;
        for (std::size_t i = 0; i < e.size() && same; ++i) {
            char c = tail[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == e[i];
        }
        if (same) return true;
    }
    return false;
}

void append_token(std::string& out, std::span<const unsigned char> salt, std::string_view path) {
    out.append("path#");
    out.append(keyed_digest_hex(salt, path));
}

// On false nothing was appended and the caller must copy the word itself; on true the whole word,
// affixes included, is in `out`.
bool redact_word(std::span<const unsigned char> salt, std::string_view word, std::string& out) {
    // Every replacement needs a separator, a dot, a colon (a scheme) or a token's '#'.
    bool candidate = false;
    for (char c : word) {
        if (c == '/' || c == '\\' || c == '.' || c == ':' || c == '#') {
            candidate = true;
            break;
        }
    }
    if (!candidate) return false;
    const Affixes a = split_affixes(word);
    if (a.core.empty()) return false;
    if (is_redaction_token(a.core)) {
        // A bare token, such as one from pass_one, stays as it is; hashing it again would break
        // its match with other tokens of the same path.
        if (a.core.size() == kTokenLen) return false;
        out.append(a.prefix);
        out.append(a.core.substr(0, kTokenLen));
        append_token(out, salt, a.core.substr(kTokenLen));
        out.append(a.suffix);
        return true;
    }
    bool replace = false;
    const std::size_t scheme = a.core.find("://");
    if (scheme != std::string_view::npos) {
        // Only an index of 4 can mean "file". Other words with a scheme are left whole: "https"
        // has its "://" at 5, and "http" reaches the loop but fails on its first letter.
        if (scheme != 4) return false;
        for (std::size_t i = 0; i < 4; ++i) {
            char c = a.core[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != "file"[i]) return false;
        }
        replace = true;
    } else {
        // Two separators or an audio ending are needed: "Drums/Kicks/a" and "Drums/kick.wav" are
        // replaced, while "and/or" has one separator and no audio ending and stays.
        std::size_t separators = 0;
        for (char c : a.core)
            if (c == '/' || c == '\\') ++separators;
        replace = separators >= 2 || ends_with_audio_name(a.core);
    }
    if (!replace) return false;
    out.append(a.prefix);
    append_token(out, salt, a.core);
    out.append(a.suffix);
    return true;
}

// Bytes that start nothing stay pending and are copied in one piece before the next replacement.
// `p` and `copied` then both jump to the end of the replaced span, so no byte is lost or written
// twice.
std::string pass_one(std::span<const unsigned char> salt, std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t p = 0;
    std::size_t copied = 0;  // text[copied, p) is pending, copied unchanged
    auto flush = [&](std::size_t upto) {
        out.append(text.substr(copied, upto - copied));
        copied = upto;
    };
    while (p < text.size()) {
        const char c = text[p];
        // A token with a relative path after it ("root#…/Drums/kick.wav").
        if ((c == 'p' || c == 'r') && p + kTokenLen < text.size() && is_redaction_token(text.substr(p)) &&
            (text[p + kTokenLen] == '/' || text[p + kTokenLen] == '\\')) {
            // The separator after the token belongs to the tail, so "root#…/Drums/kick.wav"
            // becomes the root token followed directly by a path token for "/Drums/kick.wav".
            const std::size_t e = extend_path_end(text, find_stop(text, p + kTokenLen + 1));
            const std::string_view tail = text.substr(p + kTokenLen, e - p - kTokenLen);
            const std::string_view kept = trim_path_tail(tail);
            flush(p);
            out.append(text.substr(p, kTokenLen));
            append_token(out, salt, kept);
            out.append(tail.substr(kept.size()));
            p = copied = e;
            continue;
        }
        const bool drive = is_ascii_letter(c) && p + 1 < text.size() && text[p + 1] == ':';
        if (c == '/' || c == '\\' || drive) {
            const std::size_t k = path_start(text, p);
            if (k > 0 && p + k < text.size()) {
                const std::size_t e0 = find_stop(text, p + k);
                // Something must follow the prefix, so a lone "/" or a bare "C:\" stays in the
                // text.
                if (e0 > p + k) {
                    const std::size_t e = extend_path_end(text, e0);
                    const std::string_view span = text.substr(p, e - p);
                    const std::string_view kept = trim_path_tail(span);
                    flush(p);
                    append_token(out, salt, kept);
                    out.append(span.substr(kept.size()));
                    p = copied = e;
                    continue;
                }
            }
        }
        ++p;
    }
    flush(text.size());
    return out;
}

// Runs over the output of pass_one, where absolute paths are already tokens, and judges each word
// by itself; white space is copied exactly as found.
std::string pass_two(std::span<const unsigned char> salt, std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    auto white_at = [&](std::size_t k, std::size_t& len) {
        len = util::white_space_len_at(text, k);
        if (len != 0) return true;
        len = 1;
        return false;
    };
    while (i < text.size()) {
        std::size_t len = 0;
        if (white_at(i, len)) {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        std::size_t j = i;
        while (j < text.size()) {
            std::size_t l = 0;
            if (white_at(j, l)) break;
            j += l;
        }
        const std::string_view word = text.substr(i, j - i);
        if (!redact_word(salt, word, out)) out.append(word);
        i = j;
    }
    return out;
}

const std::vector<unsigned char>* usable_salt() {
    const DiagState* state = diag_state();
    if (state == nullptr || state->disabled || !state->salt) return nullptr;
    return &*state->salt;
}

}  // namespace

bool is_redaction_token(std::string_view text) {
    if (text.size() < kTokenLen) return false;
    if (text.compare(0, 5, "path#") != 0 && text.compare(0, 5, "root#") != 0) return false;
    for (std::size_t i = 5; i < kTokenLen; ++i)
        if (!is_hex(text[i])) return false;
    return true;
}

// Spellings of one path are made equal before hashing: "C:\Loops\" and "C:/Loops" both become
// "C:/Loops". Letter case is kept, so names that differ in case are hashed as different paths.
std::string keyed_digest_hex(std::span<const unsigned char> salt, std::string_view path) {
    std::string norm(path);
    for (char& c : norm)
        if (c == '\\') c = '/';
    // A path made of slashes alone keeps them; stripping would turn the root "/" into an empty
    // string.
    if (norm.find_first_not_of('/') != std::string::npos) {
        while (!norm.empty() && norm.back() == '/') norm.pop_back();
    }
    // The keyed start state depends only on the salt: made once per thread and salt, then copied.
    struct KeyedStart {
        std::vector<unsigned char> salt;
        crypto_auth_hmacsha256_state state;
    };
    thread_local KeyedStart start{};
    if (start.salt.size() != salt.size() || !std::equal(salt.begin(), salt.end(), start.salt.begin())) {
        start.salt.assign(salt.begin(), salt.end());
        crypto_auth_hmacsha256_init(&start.state, salt.data(), salt.size());
    }
    // Finishing an HMAC uses up its state, so the work is done on a copy and `start` stays ready
    // for the next call.
    crypto_auth_hmacsha256_state st = start.state;
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(norm.data()), norm.size());
    crypto_auth_hmacsha256_final(&st, mac);
    static const char hex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = hex[mac[i] >> 4];
        out[2 * i + 1] = hex[mac[i] & 0xF];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static const char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xF];
    }
    return out;
}

// pass_one has to come first because it needs the blanks inside a path. Were pass_two to run
// before it, "/Users/x/My Loops/kick.wav" would become separate tokens for "/Users/x/My" and
// "Loops/kick.wav".
std::string redact_paths(std::span<const unsigned char> salt, std::string_view text) {
    if (!util::is_valid_utf8(text)) {
        const std::string valid = util::to_utf8_lossy(text);
        return pass_two(salt, pass_one(salt, valid));
    }
    return pass_two(salt, pass_one(salt, text));
}

std::string cut_text(std::string_view text) {
    const std::string valid = util::is_valid_utf8(text) ? std::string() : util::to_utf8_lossy(text);
    const std::string_view t = valid.empty() ? text : std::string_view(valid);
    const std::size_t cut = util::utf8_prefix_bytes(t, kCutChars);
    if (cut >= t.size()) return std::string(t);
    std::string out(t.substr(0, cut));
    out.append("\xE2\x80\xA6");  // U+2026 horizontal ellipsis
    return out;
}

std::string redact_text(std::string_view text) {
    const auto* salt = usable_salt();
    if (salt == nullptr) return std::string(kOmittedText);
    try {
        // Redaction precedes the cut because a shortened path may no longer look like one:
        // "Drums/kick.wav" cut to "Drums/ki" has one separator and no audio ending and would stay
        // readable.
        return cut_text(redact_paths(*salt, text));
    } catch (...) {
        return std::string(kOmittedText);  // never the text in the clear
    }
}

// Uses the same digest as the "path#" tokens, so with one salt a root token and a path token of
// the same location share their 16 digits and differ only in the label.
std::optional<std::string> root_token(std::string_view path) {
    const auto* salt = usable_salt();
    if (salt == nullptr) return std::nullopt;
    return "root#" + keyed_digest_hex(*salt, path);
}

}  // namespace velmo::diagnostics
