#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>

#include "platform/http/http.hpp"
#include "platform/minisign/minisign.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmo::update {

namespace fs = std::filesystem;
namespace ms = platform::minisign;

std::string update_target() {
    struct utsname u {};
    std::string arch = ::uname(&u) == 0 ? u.machine : "x86_64";
    if (arch == "amd64") arch = "x86_64";
    return "linux-" + arch;
}

Result<UpdaterSettings> updater_settings(const std::map<std::string, nlohmann::json>& plugins) {
    auto it = plugins.find("updater");
    if (it == plugins.end() || !it->second.is_object()) return err(std::string("the updater is not configured"));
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

Status check_endpoint_scheme(const std::string& url, bool allow_insecure) {
    if (url.rfind("https://", 0) == 0) return {};
    if (allow_insecure && url.rfind("http://", 0) == 0) return {};
    return err("The configured updater endpoint must use the `https` protocol: " + url);
}

namespace {

struct Parsed {
    std::vector<std::uint64_t> core;
    std::vector<std::string> pre;
};

std::optional<Parsed> parse_version(std::string v) {
    if (!v.empty() && v[0] == 'v') v.erase(0, 1);
    if (auto plus = v.find('+'); plus != std::string::npos) v.resize(plus);
    Parsed p;
    std::string core = v, pre;
    if (auto dash = v.find('-'); dash != std::string::npos) {
        core = v.substr(0, dash);
        pre = v.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
    }
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = core.find('.', start);
        std::string part = core.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 19) return std::nullopt;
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
    auto d = [&](std::size_t i) { return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); };
    if (s.size() < 20) return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (!d(i)) return false;
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return false;
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!d(i)) return false;
        while (d(i)) ++i;
    }
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
    if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !d(i + 1) || !d(i + 2) || s[i + 3] != ':' || !d(i + 4) ||
        !d(i + 5))
        return false;
    return std::stoi(s.substr(i + 1, 2)) < 24;
}

// The feed's signature: the text of a .sig file, or its base64 form.
std::string signature_text(const std::string& given) {
    if (given.find("trusted comment: ") != std::string::npos) return given;
    auto decoded = ms::decode_base64(util::trim_unicode_space(given));
    if (decoded && util::is_valid_utf8(*decoded)) return *decoded;
    return given;
}

Status verify_bytes(const UpdateOffer& offer, const std::string& bytes) {
    std::string_view key_text = util::trim_unicode_space(offer.pubkey);
    Result<ms::PublicKey> key = err(std::string(ms::kInvalidEncoding));
    if (auto decoded = ms::decode_base64(key_text); decoded && util::is_valid_utf8(*decoded))
        key = ms::public_key_from_file_text(util::trim_unicode_space(*decoded));
    if (!key) key = ms::public_key_from_base64(key_text);
    if (!key) return err("the updater public key is invalid: " + key.error());
    auto sig = ms::signature_from_text(util::trim_unicode_space(signature_text(offer.signature)));
    if (!sig) return err("the update signature is malformed: " + sig.error());
    if (auto v = ms::verify(*key, *sig, bytes, false); !v) return err("signature verification failed: " + v.error());
    return {};
}

}  // namespace

int compare_versions(const std::string& a, const std::string& b) {
    auto pa = parse_version(a), pb = parse_version(b);
    if (!pa || !pb) return a.compare(b);
    for (int i = 0; i < 3; ++i)
        if (pa->core[i] != pb->core[i]) return pa->core[i] < pb->core[i] ? -1 : 1;
    if (pa->pre.empty() || pb->pre.empty()) return pa->pre.empty() == pb->pre.empty() ? 0 : (pa->pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(pa->pre.size(), pb->pre.size()); ++i) {
        const auto &x = pa->pre[i], &y = pb->pre[i];
        if (x == y) continue;
        bool nx = all_digits(x), ny = all_digits(y);
        if (nx && ny) return std::stoull(x) < std::stoull(y) ? -1 : 1;
        if (nx != ny) return nx ? -1 : 1;
        return x < y ? -1 : 1;
    }
    return pa->pre.size() == pb->pre.size() ? 0 : (pa->pre.size() < pb->pre.size() ? -1 : 1);
}

Result<std::optional<UpdateOffer>, UpdaterError> check_for_update(const UpdaterSettings& settings,
                                                                  const std::string& current) {
    if (settings.endpoints.empty()) return err(UpdaterError{"EmptyEndpoints", ""});
    http::Client client;
    UpdaterError last{"ReleaseNotFound", ""};
    for (const auto& url : settings.endpoints) {
        if (auto s = check_endpoint_scheme(url, settings.allow_insecure); !s)
            return err(UpdaterError{"InsecureTransportProtocol", ""});
        http::Request req;
        req.headers.emplace_back("Accept", "application/json");
        if (settings.timeout) req.timeout = *settings.timeout;
        req.keep_limit = 4u << 20;
        auto r = client.get(url, req);
        if (!r) {
            last = UpdaterError{r.error().kind == http::FailureKind::TimedOut ? "Timeout" : "Network", r.error().message};
            continue;
        }
        if (r->status < 200 || r->status > 299) {
            last = UpdaterError{"ReleaseNotFound", http::status_text(r->status)};
            continue;
        }
        std::string body(r->body.begin(), r->body.end());
        nlohmann::json feed = nlohmann::json::parse(body, nullptr, false);
        if (feed.is_discarded() || !feed.is_object()) return err(UpdaterError{"Serialization", "the feed is not a JSON object"});
        auto version = feed.find("version");
        if (version == feed.end() || !version->is_string())
            return err(UpdaterError{"Serialization", "the feed has no version"});
        if (compare_versions(version->get<std::string>(), current) <= 0) return std::optional<UpdateOffer>();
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
        o.version = version->get<std::string>();
        if (auto d = feed.find("pub_date"); d != feed.end() && d->is_string() && is_rfc3339(d->get<std::string>()))
            o.date = d->get<std::string>();
        if (auto n = feed.find("notes"); n != feed.end() && n->is_string()) o.body = n->get<std::string>();
        o.raw_json = feed;
        o.url = p["url"].get<std::string>();
        o.signature = p["signature"].get<std::string>();
        o.pubkey = settings.pubkey;
        if (auto s = check_endpoint_scheme(o.url, settings.allow_insecure); !s)
            return err(UpdaterError{"InsecureTransportProtocol", ""});
        return std::optional<UpdateOffer>(std::move(o));
    }
    return err(std::move(last));
}

Result<std::string> download_update(const UpdateOffer& offer, const DownloadEvents& events) {
    http::Client client;
    http::Request req;
    req.chunk_timeout = std::chrono::seconds(60);
    std::string bytes;
    req.on_head = [&](const http::Response& head) {
        if (head.status < 200 || head.status > 299) return false;
        std::optional<std::uint64_t> length;
        if (auto cl = head.header("content-length"); cl && all_digits(*cl) && cl->size() < 20)
            length = std::stoull(*cl);
        if (events.started) events.started(length);
        return true;
    };
    req.on_body = [&](const std::uint8_t* p, std::size_t n) {
        bytes.append(reinterpret_cast<const char*>(p), n);
        if (events.progress) events.progress(n);
        return true;
    };
    auto r = client.get(offer.url, req);
    if (!r) return err("could not download the update: " + r.error().message);
    if (r->status < 200 || r->status > 299)
        return err("could not download the update: the server answered " + http::status_text(r->status));
    // Nothing is kept or handed on before the signature has been verified.
    VELMO_TRY_STATUS(verify_bytes(offer, bytes));
    if (events.finished) events.finished();
    return bytes;
}

Result<fs::path> install_update(const UpdateOffer& offer, const std::string& bytes, const fs::path& staging_root) {
    VELMO_TRY_STATUS(verify_bytes(offer, bytes));
    std::string name = offer.url.substr(offer.url.find_last_of('/') + 1);
    if (auto q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
    std::string version = offer.version;
    auto safe = [](const std::string& s) {
        if (s.empty() || s == "." || s == "..") return false;
        for (char c : s)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+'))
                return false;
        return true;
    };
    if (!safe(name)) name = "update.bin";
    if (!safe(version)) return err("refusing to stage an update with version '" + version + "'");
    fs::path dir = staging_root / version;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err("could not create " + dir.string() + ": " + ec.message());
    fs::path target = dir / name;
    fs::path tmp = dir / ("." + name + ".part");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return err("could not write " + tmp.string() + ": " + std::string(std::strerror(errno)));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err("could not write " + tmp.string() + ": " + std::string(std::strerror(e)));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return err("could not write " + tmp.string());
    fs::rename(tmp, target, ec);
    if (ec) return err("could not stage " + target.string() + ": " + ec.message());
    return target;
}

std::uint32_t ResourceTable::insert(Entry entry) {
    std::lock_guard lock(mutex_);
    std::uint32_t rid = next_++;
    items_[rid] = std::move(entry);
    return rid;
}

std::string ResourceTable::article(std::string_view kind) {
    const bool vowel = !kind.empty() && std::string_view("aeiou").find(kind.front()) != std::string_view::npos;
    return std::string(vowel ? "an " : "a ") + std::string(kind);
}

bool ResourceTable::close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    return items_.erase(rid) > 0;
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace velmo::update
