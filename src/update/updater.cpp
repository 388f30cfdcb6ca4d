/*
 * Finds, downloads, verifies and installs updates. check_for_update fetches a feed and hands its
 * body to read_feed, which yields an UpdateOffer carrying the URL, signature, public key and
 * limits that the later steps need. download_update streams that URL to a hidden part file and
 * gives it its final name only once the signature holds; install_update verifies the file again,
 * unpacks it beside the installed folder and swaps the two. The version installed is recorded
 * under the updates root, where installed_update_version reads it back. ResourceTable keeps
 * objects under numeric ids behind a mutex.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "models/install.hpp"
#include "platform/http/http.hpp"
#include "platform/minisign/minisign.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmo::update {

namespace fs = std::filesystem;
namespace ms = platform::minisign;

// Builds the key looked up under the feed's "platforms", such as linux-x86_64 or linux-aarch64.
// The machine name comes from uname, with amd64 folded into x86_64 so that one feed entry serves
// both spellings.
std::string update_target() {
    struct utsname u {};
    std::string arch = ::uname(&u) == 0 ? u.machine : "x86_64";
    if (arch == "amd64") arch = "x86_64";
    return "linux-" + arch;
}

// Only a missing or non-object "updater" entry is an error. A field of the wrong type is skipped
// and keeps its default, and endpoints that are not strings are dropped.
Result<UpdaterSettings> updater_settings(const std::map<std::string, nlohmann::json>& plugins) {
    auto it = plugins.find("updater");
    if (it == plugins.end() || !it->second.is_object())
        return err(std::string("the updater is not configured"));
    const auto& u = it->second;
    UpdaterSettings s;
    if (auto pk = u.find("pubkey"); pk != u.end() && pk->is_string()) s.pubkey = pk->get<std::string>();
    if (auto d = u.find("dangerousInsecureTransportProtocol"); d != u.end() && d->is_boolean())
        s.allow_insecure = d->get<bool>();
    if (auto eps = u.find("endpoints"); eps != u.end() && eps->is_array())
        for (const auto& e : *eps)
            if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
    return s;
}

// The prefix is compared byte for byte, so an upper-case scheme is refused as well. read_feed
// applies the same rule to the download URL.
Status check_endpoint_scheme(const std::string& url, bool allow_insecure) {
    if (url.rfind("https://", 0) == 0) return {};
    if (allow_insecure && url.rfind("http://", 0) == 0) return {};
    return err("The configured updater endpoint must use the `https` protocol: " + url);
}

namespace {

// A successful parse leaves exactly three numbers in core; pre is empty for a plain release. Build
// metadata is checked but not kept, so it plays no part in comparisons.
struct Parsed {
    std::vector<std::uint64_t> core;
    std::vector<std::string> pre;
};

// Checks dot-separated identifiers of letters, digits and dashes. An empty part fails, as in
// "rc..1". With the flag set, a number such as 01 is refused, while 0 and 01a pass.
bool is_ident_list(const std::string& s, bool numeric_no_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty()) return false;
        bool digits = true;
        for (char c : part) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
            if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
        }
        if (numeric_no_leading_zero && digits && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

std::optional<Parsed> parse_version(std::string v) {
    // Build metadata is cut off first because it may hold dashes itself: in 1.2.0+a-b the dash
    // must not start a pre-release.
    if (auto plus = v.find('+'); plus != std::string::npos) {
        if (!is_ident_list(v.substr(plus + 1), false)) return std::nullopt;
        v.resize(plus);
    }
    Parsed p;
    std::string core = v, pre;
    // The first dash ends the core, and later ones belong to the pre-release, so 1.0.0-rc-1 has
    // the single identifier rc-1. A trailing dash leaves an empty list, which is refused.
    if (auto dash = v.find('-'); dash != std::string::npos) {
        core = v.substr(0, dash);
        pre = v.substr(dash + 1);
        if (!is_ident_list(pre, true)) return std::nullopt;
    }
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = core.find('.', start);
        std::string part = core.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Nineteen digits fit in 64 bits, so once the digit test below has passed, stoull cannot
        // throw. Leading zeros are refused, but 0 alone is allowed.
        if (part.empty() || part.size() > 19 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        for (char c : part)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        p.core.push_back(std::stoull(part));
        if (i < 2 && dot == std::string::npos) return std::nullopt;
        if (i == 2 && dot != std::string::npos) return std::nullopt;
        start = dot + 1;
    }
    std::size_t s = 0;
    while (!pre.empty()) {
        std::size_t dot = pre.find('.', s);
        p.pre.push_back(pre.substr(s, dot == std::string::npos ? std::string::npos : dot - s));
        if (dot == std::string::npos) break;
        s = dot + 1;
    }
    return p;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM).
bool is_rfc3339(const std::string& s) {
    // Answers false past the end, so callers can probe an index without checking the length first.
    auto d = [&](std::size_t i) { return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); };
    if (s.size() < 20) return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (!d(i)) return false;
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
        s[16] != ':')
        return false;
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!d(i)) return false;
        while (d(i)) ++i;
    }
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
    // The length test comes first and requires exactly six characters from i on, which keeps the
    // direct indexing of s[i] and s[i + 3] within the string. For +02:00 the hours are then read
    // from i + 1.
    if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !d(i + 1) || !d(i + 2) || s[i + 3] != ':' ||
        !d(i + 4) || !d(i + 5))
        return false;
    return std::stoi(s.substr(i + 1, 2)) < 24;
}

// The feed's signature: the text of a .sig file, or its base64 form.
std::string signature_text(const std::string& given) {
    // Text of a .sig file is recognised by this phrase, which the "untrusted comment: " line
    // contains too. Anything that is neither that nor base64 of valid UTF-8 goes back unchanged
    // and is left to the signature parser to judge.
    if (given.find("trusted comment: ") != std::string::npos) return given;
    auto decoded = ms::decode_base64(util::trim_unicode_space(given));
    if (decoded && util::is_valid_utf8(*decoded)) return *decoded;
    return given;
}

std::string os_text(int e) { return std::string(std::strerror(e)); }

// The file's bytes through the verifier.
Result<void, UpdateFailure> verify_file(const UpdateOffer& offer, const fs::path& file) {
    auto v = VELMO_TRY(offer_verifier(offer));
    // O_NOFOLLOW makes the open fail when the file's own name is a symbolic link.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return err(UpdateFailure{"io", "could not open " + file.string() + ": " + os_text(errno)});
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved because close may overwrite it before the message is built.
            int e = errno;
            ::close(fd);
            return err(UpdateFailure{"io", "could not read " + file.string() + ": " + os_text(e)});
        }
        if (n == 0) break;
        v->update(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The verdict exists only after the last byte; until finish succeeds, nothing read so far
    // counts as verified.
    if (auto f = v->finish(); !f)
        return err(UpdateFailure{"signature", "signature verification failed: " + f.error()});
    return {};
}

// A name fit for one path component of ours: letters, digits and ". - _ +", not "." or "..".
bool safe_component(const std::string& s) {
    // Without a slash and with the two dot names excluded, the result stays directly inside the
    // folder it is joined to.
    if (s.empty() || s == "." || s == ".." || s.size() > 128) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+'))
            return false;
    return true;
}

// Takes what follows the last slash and drops a query or fragment, so app.tar.gz?x=1 becomes
// app.tar.gz. A URL ending in a slash gives an empty name, which falls back to the fixed one, as
// does a name with other characters.
std::string file_name_of(const std::string& url) {
    std::string name = url.substr(url.find_last_of('/') + 1);
    if (auto q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
    return safe_component(name) ? name : "update.tar.gz";
}

// A folder that is missing or cannot be read counts as not empty and is left alone, so callers can
// use this on cleanup paths without checking.
void remove_if_empty(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

// Rounds nothing: 4194304 reads "4 MiB", but 1000 reads "1000 bytes".
std::string mib(std::uint64_t bytes) {
    return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}
// 30000 ms reads "30 s", while 1500 ms stays "1500 ms".
std::string seconds(std::chrono::milliseconds d) {
    auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A file directly under the updates root whose first line is the version last put in place. The
// sweep spares it by this name.
constexpr std::string_view kInstalledRecord = "installed";

}  // namespace

// Turns the offer's key and signature into a verifier ready for the file's bytes. Failures carry
// the kind "pubkey" or "signature", so the caller can tell bad configuration from a bad feed.
Result<std::unique_ptr<ms::StreamVerifier>, UpdateFailure> offer_verifier(const UpdateOffer& offer) {
    std::string_view key_text = util::trim_unicode_space(offer.pubkey);
    // The key may be base64 of a whole key file or the bare base64 key. Starting from an error
    // means the second form is tried both when decoding fails and when the decoded text is not a
    // key file.
    Result<ms::PublicKey> key = err(std::string(ms::kInvalidEncoding));
    if (auto decoded = ms::decode_base64(key_text); decoded && util::is_valid_utf8(*decoded))
        key = ms::public_key_from_file_text(util::trim_unicode_space(*decoded));
    if (!key) key = ms::public_key_from_base64(key_text);
    if (!key) return err(UpdateFailure{"pubkey", "the updater public key is invalid: " + key.error()});
    auto sig = ms::signature_from_text(util::trim_unicode_space(signature_text(offer.signature)));
    if (!sig) return err(UpdateFailure{"signature", "the update signature is malformed: " + sig.error()});
    auto v = ms::StreamVerifier::start(*key, *sig);
    if (!v) return err(UpdateFailure{"signature", "signature verification failed: " + v.error()});
    return std::move(*v);
}

bool is_semantic_version(const std::string& v) { return parse_version(v).has_value(); }

// Orders by semantic version precedence and returns -1, 0 or 1, or nothing when either side does
// not parse. For example 1.0.0-rc.2 < 1.0.0-rc.10 < 1.0.0, while 1.0.0+a and 1.0.0+b are equal.
std::optional<int> compare_versions(const std::string& a, const std::string& b) {
    auto pa = parse_version(a), pb = parse_version(b);
    if (!pa || !pb) return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (pa->core[i] != pb->core[i]) return pa->core[i] < pb->core[i] ? -1 : 1;
    // With equal cores, a release ranks above its own pre-releases, and two releases are equal.
    if (pa->pre.empty() || pb->pre.empty())
        return pa->pre.empty() == pb->pre.empty() ? 0 : (pa->pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(pa->pre.size(), pb->pre.size()); ++i) {
        const auto &x = pa->pre[i], &y = pb->pre[i];
        if (x == y) continue;
        bool nx = all_digits(x), ny = all_digits(y);
        if (nx && ny) {
            // Neither number has leading zeros, so the longer one is larger, and equal lengths
            // compare correctly as text. This needs no conversion and so cannot overflow: 9 is
            // below 10 by length alone.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            return x < y ? -1 : 1;
        }
        // A numeric identifier ranks below one with letters, so rc.1 comes before rc.x.
        if (nx != ny) return nx ? -1 : 1;
        return x < y ? -1 : 1;
    }
    // When all shared identifiers match, the longer list is the newer version: rc comes before
    // rc.1.
    return pa->pre.size() == pb->pre.size() ? 0 : (pa->pre.size() < pb->pre.size() ? -1 : 1);
}

// Judges a feed body that has already been fetched. An empty optional means there is nothing
// newer; an error means the feed cannot be used. The version is settled before the platform, so a
// feed without this target is an error only when it offers something newer.
Result<std::optional<UpdateOffer>, UpdaterError> read_feed(std::string_view body,
                                                           const UpdaterSettings& settings,
                                                           const std::string& current) {
    const auto current_parsed = parse_version(current);
    if (!current_parsed) return err(UpdaterError{"InvalidVersion", "the running version '" + current + "'"});
    // With exceptions turned off, malformed JSON comes back as a discarded value instead of being
    // thrown.
    nlohmann::json feed = nlohmann::json::parse(body, nullptr, false);
    if (feed.is_discarded() || !feed.is_object())
        return err(UpdaterError{"Serialization", "the feed is not a JSON object"});
    auto version = feed.find("version");
    if (version == feed.end() || !version->is_string())
        return err(UpdaterError{"Serialization", "the feed has no version"});
    const std::string offered = version->get<std::string>();
    const auto parsed = parse_version(offered);
    if (!parsed) return err(UpdaterError{"InvalidVersion", "the feed's version is not a semantic version"});
    // Another major is an error in both directions, even when it is lower: a 2.x build refuses
    // 3.0.0 and 1.9.0 alike instead of reporting no update.
    if (parsed->core[0] != current_parsed->core[0])
        return err(UpdaterError{"OtherMajor", "the feed offers " + offered + " to a " +
                                                  std::to_string(current_parsed->core[0]) + ".x build"});
    // Both versions parsed above, so the comparison has a value to dereference.
    if (*compare_versions(offered, current) <= 0) return std::optional<UpdateOffer>();
    // The running process still reports its old version after an install, so an offer must also be
    // newer than what is already in place. An installed version that does not parse suppresses the
    // offer too.
    if (settings.installed) {
        auto c = compare_versions(offered, *settings.installed);
        if (!c || *c <= 0) return std::optional<UpdateOffer>();
    }
    auto platforms = feed.find("platforms");
    const std::string target = update_target();
    if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(target))
        return err(UpdaterError{"TargetNotFound", target});
    const auto& p = (*platforms)[target];
    if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
        !p["signature"].is_string())
        return err(UpdaterError{"Serialization", "the platform entry needs url and signature"});
    UpdateOffer o;
    o.current_version = current;
    o.version = offered;
    // A date that is missing or malformed is dropped and does not fail the offer.
    if (auto d = feed.find("pub_date");
        d != feed.end() && d->is_string() && is_rfc3339(d->get<std::string>()))
        o.date = d->get<std::string>();
    if (auto n = feed.find("notes"); n != feed.end() && n->is_string()) o.body = n->get<std::string>();
    o.raw_json = feed;
    o.url = p["url"].get<std::string>();
    o.signature = p["signature"].get<std::string>();
    // The key comes from the settings and not from the feed, so a feed cannot name the key its own
    // update is checked with.
    o.pubkey = settings.pubkey;
    o.limits = settings.limits;
    if (auto s = check_endpoint_scheme(o.url, settings.allow_insecure); !s)
        return err(UpdaterError{"InsecureTransportProtocol", ""});
    return std::optional<UpdateOffer>(std::move(o));
}

// Tries the endpoints in order. A failed request or a status outside 2xx moves on to the next one,
// and the last such error is returned if none answers. The first 2xx answer decides, even when its
// body turns out to be unusable; a refused scheme or an oversized feed also ends the search.
Result<std::optional<UpdateOffer>, UpdaterError> check_for_update(const UpdaterSettings& settings,
                                                                  const std::string& current) {
    if (settings.endpoints.empty()) return err(UpdaterError{"EmptyEndpoints", ""});
    const auto current_parsed = parse_version(current);
    if (!current_parsed) return err(UpdaterError{"InvalidVersion", "the running version '" + current + "'"});
    platform::http::Client client;
    UpdaterError last{"ReleaseNotFound", ""};
    const std::uint64_t limit = settings.limits.feed_bytes;
    for (const auto& url : settings.endpoints) {
        if (auto s = check_endpoint_scheme(url, settings.allow_insecure); !s)
            return err(UpdaterError{"InsecureTransportProtocol", ""});
        platform::http::Request req;
        req.headers.emplace_back("Accept", "application/json");
        req.timeout = settings.timeout.value_or(settings.limits.check_timeout);
        bool too_large = false;
        std::string body;
        req.on_head = [&](const platform::http::Response& head) {
            auto cl = head.header("content-length");
            // More than nineteen digits is over the limit without converting, since stoull could
            // throw on such a length. The header is judged only on a 2xx answer, so a large error
            // page does not stop the search here.
            if (head.status >= 200 && head.status <= 299 && cl && all_digits(*cl) &&
                (cl->size() > 19 || std::stoull(*cl) > limit))
                too_large = true;
            return !too_large;
        };
        req.on_body = [&](const std::uint8_t* p, std::size_t n) {
            // Counting the bytes covers answers that announce no length or a wrong one.
            if (body.size() + n > limit) {
                too_large = true;
                return false;
            }
            body.append(reinterpret_cast<const char*>(p), n);
            return true;
        };
        auto r = client.get(url, req);
        // The flag is read before the request's own result, so a transfer stopped by a callback is
        // reported as too large and not as a network failure.
        if (too_large) return err(UpdaterError{"FeedTooLarge", "the feed is larger than " + mib(limit)});
        if (!r) {
            last =
                UpdaterError{r.error().kind == platform::http::FailureKind::TimedOut ? "Timeout" : "Network",
                             r.error().message};
            continue;
        }
        if (r->status < 200 || r->status > 299) {
            last = UpdaterError{"ReleaseNotFound", platform::http::status_text(r->status)};
            continue;
        }
        return read_feed(body, settings, current);
    }
    return err(std::move(last));
}

// The object owns the file on disk: when the last holder lets go, the file is deleted, and its
// version folder too if nothing else is in it. An install has usually removed both by then, which
// is no error here.
DownloadedUpdate::~DownloadedUpdate() {
    std::error_code ec;
    fs::remove(file, ec);
    remove_if_empty(file.parent_path());
}

// Writes the update into <root>/<version>/ and feeds each chunk to the verifier as it arrives, so
// the file need not be read again here. The callbacks stop the transfer and leave their reason in
// refused. On failure nothing is returned and the part file is removed.
Result<std::shared_ptr<DownloadedUpdate>, UpdateFailure> download_update(const UpdateOffer& offer,
                                                                         const fs::path& updates_root,
                                                                         const DownloadEvents& events) {
    using Clock = std::chrono::steady_clock;
    const UpdaterLimits& limits = offer.limits;
    // The version becomes a folder name, so it must also fit one path component; a valid version
    // of more than 128 characters is refused.
    if (!is_semantic_version(offer.version) || !safe_component(offer.version))
        return err(
            UpdateFailure{"version", "refusing to download an update with version '" + offer.version + "'"});

    const fs::path dir = updates_root / offer.version;
    const std::string name = file_name_of(offer.url);
    // The part file shares a folder with the target, so the final rename stays within one file
    // system.
    const fs::path part = dir / ("." + name + ".part");
    const fs::path target = dir / name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(UpdateFailure{"io", "could not create " + dir.string() + ": " + ec.message()});
    // Part files an earlier run left here go first.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        std::error_code e2;
        // The length test asks for at least one character between the leading dot and ".part". A
        // removal error goes to e2, because an error in ec would end the loop.
        if (n.size() > 6 && n[0] == '.' && n.ends_with(".part")) fs::remove(it->path(), e2);
    }
    // O_EXCL insists on creating the file, so a leftover that could not be removed above makes the
    // download fail instead of being written over.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        int e = errno;
        remove_if_empty(dir);
        return err(UpdateFailure{"io", "could not write " + part.string() + ": " + os_text(e)});
    }
    // Failures from here on go through this: it closes the file if still open, deletes the part
    // and drops the folder when empty. Setting fd to -1 prevents a second close.
    auto fail = [&](UpdateFailure f) -> Result<std::shared_ptr<DownloadedUpdate>, UpdateFailure> {
        if (fd >= 0) ::close(fd);
        fd = -1;
        std::error_code e2;
        fs::remove(part, e2);
        remove_if_empty(dir);
        return err(std::move(f));
    };
    // A bad key or signature is found here, before any data is requested.
    auto started_verifier = offer_verifier(offer);
    if (!started_verifier) return fail(std::move(started_verifier.error()));
    auto verifier = std::move(*started_verifier);

    std::optional<UpdateFailure> refused;
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    const auto started = Clock::now();
    auto window_start = started;
    std::uint64_t window_bytes = 0;

    platform::http::Client client;
    platform::http::Request req;
    // The deadline bounds the whole transfer, while the stall limit bounds both the wait for the
    // head and the gap between chunks.
    req.timeout = limits.deadline;
    req.chunk_timeout = limits.stall;
    req.head_timeout = limits.stall;
    req.on_head = [&](const platform::http::Response& head) {
        // Stops without setting refused; the status is turned into a message after the request
        // returns.
        if (head.status < 200 || head.status > 299) return false;
        if (auto cl = head.header("content-length"); cl && all_digits(*cl)) {
            if (cl->size() > 19 || std::stoull(*cl) > limits.update_bytes) {
                refused = UpdateFailure{"too_large", "the update is larger than the limit of " +
                                                         mib(limits.update_bytes) + " (it announces " + *cl +
                                                         " bytes)"};
                return false;
            }
            announced = std::stoull(*cl);
        }
        // Receives an empty value when the server sends no usable length.
        if (events.started) events.started(announced);
        return true;
    };
    req.on_body = [&](const std::uint8_t* p, std::size_t n) {
        // Tested before writing, so no byte beyond the limit reaches the disk.
        if (received + n > limits.update_bytes) {
            refused = UpdateFailure{"too_large",
                                    "the update is larger than the limit of " + mib(limits.update_bytes)};
            return false;
        }
        // write may take only part of the chunk, so the loop goes on from where it stopped, and an
        // interrupted call is repeated.
        for (std::size_t done = 0; done < n;) {
            ssize_t w = ::write(fd, p + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                refused = UpdateFailure{"io", "could not write " + part.string() + ": " + os_text(errno)};
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        verifier->update(p, n);
        received += n;
        window_bytes += n;
        if (events.progress) events.progress(n);
        return true;
    };
    // Asked between chunks and while waiting: a released offer, or a window below the minimum rate.
    req.cancelled = [&] {
        if (offer.cancelled->load()) {
            refused = UpdateFailure{"cancelled", "the update download was cancelled"};
            return true;
        }
        const auto now = Clock::now();
        if (now - window_start >= limits.rate_window) {
            // Uses the time that really passed, not the nominal window: at a minimum of 1000
            // bytes/s, a window first examined after 12 s needs 12,000 bytes. A passed window
            // starts again from zero, so an early burst cannot make up for a later crawl.
            const double secs = std::chrono::duration<double>(now - window_start).count();
            if (static_cast<double>(window_bytes) < static_cast<double>(limits.min_rate) * secs) {
                refused = UpdateFailure{"too_slow", "the update download is too slow: less than " +
                                                        std::to_string(limits.min_rate) + " bytes/s over " +
                                                        seconds(limits.rate_window)};
                return true;
            }
            window_start = now;
            window_bytes = 0;
        }
        return false;
    };
    auto r = client.get(offer.url, req);
    // A reason left by a callback comes first, since the request's result shows only that the
    // transfer ended.
    if (refused) return fail(std::move(*refused));
    // Dereferences announced, so both callers test it first.
    auto truncated = [&] {
        return UpdateFailure{"truncated", "the update download ended after " + std::to_string(received) +
                                              " of " + std::to_string(*announced) + " bytes"};
    };
    // A connection that breaks after a known length was promised is reported with its byte counts,
    // and not as a general network error.
    if (!r && r.error().kind == platform::http::FailureKind::Transfer && announced && received < *announced)
        return fail(truncated());
    if (!r) {
        using K = platform::http::FailureKind;
        switch (r.error().kind) {
            case K::Stalled:
                return fail({"stalled", "the update download stalled: no data for " + seconds(limits.stall)});
            case K::TimedOut:
                return fail(
                    {"timeout", "the update download did not finish within " + seconds(limits.deadline)});
            default:
                return fail({"network", "could not download the update: " + r.error().message});
        }
    }
    if (r->status < 200 || r->status > 299) {
        std::string why =
            "could not download the update: the server answered " + platform::http::status_text(r->status);
        if (r->status >= 300 && r->status <= 399) why += " (redirects are not followed)";
        return fail({"status", why});
    }
    // The transfer ended normally, but its size must still match the announced length exactly.
    if (announced && received != *announced) return fail(truncated());
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        fd = -1;
        return fail({"io", "could not write " + part.string() + ": " + os_text(errno)});
    }
    fd = -1;
    // Nothing is kept or handed on before the signature has been verified.
    if (auto v = verifier->finish(); !v)
        return fail({"signature", "signature verification failed: " + v.error()});
    // The rename replaces a file of the same name from an earlier download.
    fs::rename(part, target, ec);
    if (ec) return fail({"io", "could not keep " + target.string() + ": " + ec.message()});
    if (events.finished) events.finished();
    // From here the returned object owns the file and deletes it when released.
    return std::make_shared<DownloadedUpdate>(target, offer.version);
}

// Reads the first line of the record. A missing file, an empty line or text that is not a semantic
// version all count as nothing installed.
std::optional<std::string> installed_update_version(const fs::path& updates_root) {
    std::ifstream in(updates_root / std::string(kInstalledRecord));
    std::string v;
    if (!in || !std::getline(in, v) || !is_semantic_version(v)) return std::nullopt;
    return v;
}

// Deletes everything under the updates root except the record. It must not run while a
// DownloadedUpdate is still wanted, because that file lies in there. A missing root ends the loop
// at once, and an entry that cannot be deleted does not stop the others.
void sweep_update_leftovers(const fs::path& updates_root) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(updates_root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == kInstalledRecord) continue;
        std::error_code e2;
        fs::remove_all(it->path(), e2);
    }
}

namespace {

// The sibling folders an install uses beside `folder`: the new one and, after the exchange, the old.
fs::path sibling(const fs::path& folder, const std::string& what, const std::string& version) {
    // For /opt/app, "update" and 2.1.0 this gives /opt/.app.update-2.1.0. Sharing the parent
    // folder lets the install move whole trees by renaming, without copying.
    return folder.parent_path() / ("." + folder.filename().string() + "." + what + "-" + version);
}

// lstat looks at the entry itself, so a symbolic link to a program does not count. The owner's
// execute bit is required.
bool is_regular_executable(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Swaps the two folders in one step where the file system can; else moves the old aside first,
// moving it back when the second rename fails.
Result<void, UpdateFailure> exchange(const fs::path& fresh, const fs::path& installed) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
    const int e = errno;
    // Only errors that mean the exchange is not supported lead to the fallback; others, such as
    // missing permission, are reported at once.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP)
        return err(UpdateFailure{"io", "could not put the new version in place: " + os_text(e)});
    // The fallback takes three renames: installed to aside, fresh to installed, then aside to
    // fresh. The caller therefore finds the old version under `fresh` whichever way the swap was
    // done.
    const fs::path aside = fresh.string() + ".aside";
    if (::rename(installed.c_str(), aside.c_str()) != 0)
        return err(UpdateFailure{"io", "could not put the new version in place: " + os_text(errno)});
    if (::rename(fresh.c_str(), installed.c_str()) != 0) {
        // errno is saved before the old folder is moved back, since that rename may change it.
        const int e2 = errno;
        (void)::rename(aside.c_str(), installed.c_str());
        return err(UpdateFailure{"io", "could not put the new version in place: " + os_text(e2)});
    }
    (void)::rename(aside.c_str(), fresh.c_str());
    return {};
}

}  // namespace

// Prepares the new version completely in a sibling folder before the swap, so a failure up to then
// leaves the installed program files in place. After the swap the install counts as done: errors
// in cleaning up or in writing the record are ignored.
Result<void, UpdateFailure> install_update(const UpdateOffer& offer, const DownloadedUpdate& downloaded,
                                           const InstallTarget& target, const fs::path& updates_root) {
    // The file must belong to this very offer, and the version must fit a file name because it
    // becomes part of the sibling folders' names.
    if (downloaded.version != offer.version || !is_semantic_version(offer.version) ||
        !safe_component(offer.version))
        return err(UpdateFailure{"version", "refusing to install version '" + downloaded.version +
                                                "' for the offer of '" + offer.version + "'"});
    if (target.folder.empty() || target.executable.empty() ||
        !is_regular_executable(target.folder / target.executable))
        return err(UpdateFailure{"install_folder", "the installed folder of this program is unknown"});
    // The signature is checked again over the file as it now lies on disk, before anything is
    // unpacked from it.
    VELMO_TRY_STATUS(verify_file(offer, downloaded.file));

    const fs::path fresh = sibling(target.folder, "update", offer.version);
    std::error_code ec;
    // Clears what an interrupted install of the same version may have left, so that old files do
    // not mix with the new ones.
    fs::remove_all(fresh, ec);
    auto fail = [&](UpdateFailure f) -> Result<void, UpdateFailure> {
        std::error_code e2;
        fs::remove_all(fresh, e2);
        return err(std::move(f));
    };
    models::UnpackRules rules;
    const std::uint64_t limit = offer.limits.update_bytes;
    // Unpacked data may take four times the download limit, so a limit of 500 MiB allows 2000 MiB.
    // When the product would overflow 64 bits, the plain limit is used.
    rules.size_cap = limit > std::numeric_limits<std::uint64_t>::max() / 4 ? limit : limit * 4;
    // The check below needs the execute bits, so without this rule the unpacked programs would be
    // refused.
    rules.keep_exec_bits = true;
    if (auto u = models::unpack_tar_gz(downloaded.file, fresh, rules); !u)
        return fail({"archive", "the update could not be unpacked: " + u.error()});
    for (const fs::path& required :
         {fs::path(target.executable), fs::path("velmo-search-sidecar") / "velmo-search-sidecar"})
        if (!is_regular_executable(fresh / required))
            return fail({"archive", "the update holds no program " + required.string()});

    // The models the heal put beside the program are not part of an update: they move along.
    const fs::path models = target.folder / "models", fresh_models = fresh / "models";
    // Models are moved only when the installed folder has them and the update brings none of its
    // own. symlink_status does not follow links, so a link named models counts as present even
    // when its target is gone.
    const bool carry =
        fs::exists(fs::symlink_status(models, ec)) && !fs::exists(fs::symlink_status(fresh_models, ec));
    if (carry && ::rename(models.c_str(), fresh_models.c_str()) != 0)
        return fail({"io", "could not carry the models folder over: " + os_text(errno)});
    if (auto x = exchange(fresh, target.folder); !x) {
        // The models must go back before fail runs, because it deletes `fresh` with everything
        // inside.
        if (carry) (void)::rename(fresh_models.c_str(), models.c_str());
        return fail(std::move(x.error()));
    }
    // `fresh` now holds the old version; the running copy keeps what it has mapped.
    const fs::path old = sibling(target.folder, "old", offer.current_version);
    // A leftover of the same name would make the rename below fail. If it fails anyway, the old
    // version is deleted under the name it has.
    fs::remove_all(old, ec);
    if (::rename(fresh.c_str(), old.c_str()) == 0)
        fs::remove_all(old, ec);
    else
        fs::remove_all(fresh, ec);

    // The DownloadedUpdate still exists, but its destructor tolerates the file being gone.
    fs::remove(downloaded.file, ec);
    remove_if_empty(downloaded.file.parent_path());
    fs::create_directories(updates_root, ec);
    const fs::path record = updates_root / std::string(kInstalledRecord);
    const fs::path record_tmp = updates_root / ("." + std::string(kInstalledRecord) + ".tmp");
    {
        // The inner block closes the stream, and so flushes it, before the rename. Going through a
        // temporary name means a reader finds either the previous record or the new one, not a
        // half-written line.
        std::ofstream out(record_tmp, std::ios::trunc);
        out << offer.version << "\n";
    }
    fs::rename(record_tmp, record, ec);
    return {};
}

// Ids come from a counter that closing an entry does not turn back, so a closed id is not handed
// to the next entry.
std::uint32_t ResourceTable::insert(Entry entry) {
    std::lock_guard lock(mutex_);
    std::uint32_t rid = next_++;
    items_[rid] = std::move(entry);
    return rid;
}

// Looks only at the first letter, in lower case: "offer" gives "an offer", and an empty kind gets
// "a ".
std::string ResourceTable::article(std::string_view kind) {
    const bool vowel =
        !kind.empty() && std::string_view("aeiou").find(kind.front()) != std::string_view::npos;
    return std::string(vowel ? "an " : "a ") + std::string(kind);
}

// The entry is taken out under the lock, but its callback runs, and its value is released, after
// the lock is gone. A callback may therefore use the table again without deadlock, and of two
// calls closing the same id only one runs it; the other gets false.
bool ResourceTable::close(std::uint32_t rid) {
    Entry gone;
    {
        std::lock_guard lock(mutex_);
        auto it = items_.find(rid);
        if (it == items_.end()) return false;
        gone = std::move(it->second);
        items_.erase(it);
    }
    if (gone.on_close) gone.on_close(gone.value.get());
    return true;
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace velmo::update
