/*
 * Answers text searches, similarity searches, browsing and folder listings from the SQLite tables.
 * A JSON body or a set of text parameters becomes a Narrowing through one shared validator. Text
 * search, similarity search and browsing each build a Narrower from it and pass candidate rows
 * through its accept test; the accepted rows are ordered or shuffled by seed, cut to the requested
 * size and written as JSON. Text search matches in the full-text index, whose row ids are the ids
 * of the files table. Each query does its database work inside a single with_db call.
 */
#include "sidecar/standin/search.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <unordered_set>

#include "sidecar/standin/sql.hpp"

namespace velmo::standin {
namespace {

// Takes an unsigned char because isalnum is undefined for negative values. Bytes from 0x80 up
// count as word bytes, which keeps multi-byte UTF-8 characters whole.
bool word_byte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// "Kick-Deep_02" gives "kick", "deep" and "02", since "-" and "_" both separate. Bytes above ASCII
// are copied unchanged, so accented capitals keep their case.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (unsigned char c : text) {
        if (word_byte(c))
            cur.push_back(static_cast<char>(c < 0x80 ? std::tolower(c) : c));
        else if (!cur.empty()) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value; clear() makes it empty again for the
            // next word.
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Changes only ASCII letters and never the length, so UTF-8 bytes stay intact and the result does
// not depend on the locale.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "Drums\Kicks" becomes "Drums/Kicks/". The closing slash keeps a prefix test for "Drums" from
// matching "DrumsOld/a.wav". Empty input stays empty, which later means the whole library.
std::string normalize_folder(std::string f) {
    std::replace(f.begin(), f.end(), '\\', '/');
    if (!f.empty() && f.back() != '/') f.push_back('/');
    return f;
}

struct Row {
    std::int64_t id = 0;
    std::string root, rel, path, name, description;
    std::uint32_t rate = 0, channels = 0;
    double duration = 0;
    std::vector<float> features;
};

// Everything a request narrows by, resolved once per request.
class Narrower {
  public:
    Narrower(sqlite3* db, const Narrowing& n) : n_(n) {
        sql::Stmt s(db, "SELECT root FROM libraries WHERE enabled = 0");
        while (s.step()) disabled_.insert(s.text(0));
        for (const auto& e : n.scopes)
            scopes_.push_back({e.library_root, ascii_lower(normalize_folder(e.folder_path))});
        for (const auto& e : n.excluded)
            excluded_.push_back({e.library_root, ascii_lower(normalize_folder(e.folder_path))});
        // A folder given as "/" or "\" means the library's top. It is turned into the empty text,
        // because a relative path without a leading slash would never start with "/".
        for (auto& e : scopes_)
            if (e.folder_path == "/") e.folder_path.clear();
        for (auto& e : excluded_)
            if (e.folder_path == "/") e.folder_path.clear();
        // The favourites tables are read only when the request asks for favourites, as accept
        // consults them in no other case.
        if (n.favorites_only) {
            sql::Stmt a(db, "SELECT file_path FROM fav_files");
            while (a.step()) fav_paths_.insert(a.text(0));
            sql::Stmt b(db, "SELECT library_root, folder_path FROM fav_folders");
            while (b.step()) fav_folders_.emplace_back(b.text(0), b.text(1));
            sql::Stmt c(db, "SELECT library_root, relative_path FROM fav_exclusions");
            while (c.step()) {
                std::string rel = c.text(1);
                std::replace(rel.begin(), rel.end(), '\\', '/');
                // The newline between root and path keeps pairs such as ("a", "bc") and ("ab",
                // "c") from sharing a key. favorite() must build its key in the same way.
                fav_exclusions_.insert(c.text(0) + '\n' + rel);
            }
        }
    }

    // A row must pass every test. Files of disabled libraries are refused first, even when they
    // are favourites or listed by id.
    bool accept(const Row& r) const {
        if (disabled_.count(r.root)) return false;
        // A list of ids that is present but empty accepts nothing, whereas an empty list of scopes
        // sets no limit.
        if (n_.within_ids && !n_.within_ids->count(r.id)) return false;
        const std::string rel_lower = ascii_lower(r.rel);
        // The root must match exactly, the folder without regard to ASCII case: the scope "drums/"
        // covers "Drums/kick.wav". A path shorter than the folder simply compares unequal.
        auto within = [&](const ScopeEntry& e) {
            return e.library_root == r.root &&
                   (e.folder_path.empty() || rel_lower.compare(0, e.folder_path.size(), e.folder_path) == 0);
        };
        if (!scopes_.empty() && std::none_of(scopes_.begin(), scopes_.end(), within)) return false;
        // Checked after the scopes, so an excluded folder inside a wanted scope stays out.
        if (std::any_of(excluded_.begin(), excluded_.end(), within)) return false;
        if (n_.favorites_only && !favorite(r)) return false;
        const PropertyFilters& f = n_.filters;
        // The list of rates and the two bounds below apply together, and the bounds are inclusive:
        // with a minimum of 48000, a file at 48000 passes.
        if (!f.sample_rates.empty() &&
            std::find(f.sample_rates.begin(), f.sample_rates.end(), r.rate) == f.sample_rates.end())
            return false;
        if (f.sample_rate_min && r.rate < *f.sample_rate_min) return false;
        if (f.sample_rate_max && r.rate > *f.sample_rate_max) return false;
        // The channel list and the multichannel flag are alternatives, not joint conditions. With
        // channels [1] and multichannel set, files of 1, 3 or 6 channels pass and stereo does not.
        const bool by_count = !f.channels.empty() &&
                              std::find(f.channels.begin(), f.channels.end(), r.channels) != f.channels.end();
        const bool by_multi = f.multichannel && r.channels >= 3;
        if ((!f.channels.empty() || f.multichannel) && !by_count && !by_multi) return false;
        if (f.duration_min && r.duration < *f.duration_min) return false;
        if (f.duration_max && r.duration > *f.duration_max) return false;
        return true;
    }

  private:
    // The order sets the precedence: a file marked itself wins over an exclusion, and an exclusion
    // wins over a marked folder.
    bool favorite(const Row& r) const {
        if (fav_paths_.count(r.path)) return true;
        if (fav_exclusions_.count(r.root + '\n' + r.rel)) return false;
        for (const auto& [root, folder] : fav_folders_) {
            if (root != r.root) continue;
            std::string f = folder;
            std::replace(f.begin(), f.end(), '\\', '/');
            // An empty folder stands for the whole library.
            if (f.empty() || r.rel.compare(0, f.size(), f) == 0) return true;
        }
        return false;
    }

    // Held by reference, so the request's Narrowing must outlive this object.
    const Narrowing& n_;
    std::unordered_set<std::string> disabled_;
    std::vector<ScopeEntry> scopes_, excluded_;
    std::unordered_set<std::string> fav_paths_, fav_exclusions_;
    std::vector<std::pair<std::string, std::string>> fav_folders_;
};

// read_row fetches these by position, so the order here and the indexes there must change
// together. The "f." prefix obliges each query to name the files table f. Columns added after
// these start at index 9.
constexpr const char* kRowColumns =
    "f.id, f.library_root, f.relative_path, f.file_path, f.name, f.description, f.sample_rate, f.channels, "
    "f.duration";

Row read_row(sql::Stmt& s) {
    Row r;
    r.id = s.i64(0);
    r.root = s.text(1);
    r.rel = s.text(2);
    r.path = s.text(3);
    r.name = s.text(4);
    r.description = s.text(5);
    r.rate = static_cast<std::uint32_t>(s.i64(6));
    r.channels = static_cast<std::uint32_t>(s.i64(7));
    r.duration = s.f64(8);
    return r;
}

Json row_json(const Row& r, double score, double semantic, const std::vector<std::string>& matched) {
    return Json{{"id", r.id},
                {"file_path", r.path},
                {"relative_path", r.rel},
                {"library_root", r.root},
                {"duration_seconds", r.duration},
                {"sample_rate", r.rate},
                {"channels", r.channels},
                {"score", score},
                {"semantic_score", semantic},
                {"matched_fields", matched}};
}

// The field names of a matched_columns mask.
std::vector<std::string> matched_fields(std::int64_t mask) {
    // Mask 5 (1 + 4) gives "name" and "description"; 0 gives an empty list.
    std::vector<std::string> out;
    if (mask & 1) out.push_back("name");
    if (mask & 2) out.push_back("path");
    if (mask & 4) out.push_back("description");
    return out;
}

// A Fisher-Yates shuffle written out by hand. The standard fixes the numbers mt19937_64 yields but
// not how std::shuffle uses them, so this loop gives the same order for the same seed and input
// with any standard library. Lists of zero or one element are left alone.
template <class T>
void shuffle_seeded(std::vector<T>& v, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (std::size_t i = v.size(); i > 1; --i) {
        std::size_t j = static_cast<std::size_t>(rng() % i);
        std::swap(v[i - 1], v[j]);
    }
}

// A folder_path that is missing or null leaves the empty text, which covers the whole library.
// `field` is the request's own key, so that the error names what the caller sent.
Result<ScopeEntry> entry_from(const Json& j, const char* field) {
    if (!j.is_object() || !j.contains("library_root") || !j["library_root"].is_string())
        return err(std::string("invalid ") + field + ": each entry needs a library_root text");
    ScopeEntry e{j["library_root"].get<std::string>(), ""};
    if (j.contains("folder_path") && !j["folder_path"].is_null()) {
        if (!j["folder_path"].is_string())
            return err(std::string("invalid ") + field + ": folder_path must be text");
        e.folder_path = j["folder_path"].get<std::string>();
    }
    return e;
}

Result<std::vector<ScopeEntry>> entries_from(const Json& j, const char* field) {
    if (!j.is_array()) return err(std::string("invalid ") + field + ": expected a list");
    std::vector<ScopeEntry> out;
    for (const auto& e : j) {
        // The first bad entry fails the whole list; no partial list is returned.
        out.push_back(VELMO_TRY(entry_from(e, field)));
    }
    return out;
}

Result<PropertyFilters> filters_from(const Json& j) {
    if (j.is_null()) return PropertyFilters{};
    if (!j.is_object()) return err("invalid filters: expected an object");
    PropertyFilters f;
    auto int_list = [&](const char* k, std::vector<std::int64_t>& out) -> Status {
        if (!j.contains(k) || j[k].is_null()) return {};
        if (!j[k].is_array())
            return err(std::string("invalid filters.") + k + ": expected a list of integers");
        for (const auto& v : j[k]) {
            if (!v.is_number())
                return err(std::string("invalid filters.") + k + ": expected a list of integers");
            // Fractions are rounded rather than refused: 44099.6 becomes 44100.
            out.push_back(static_cast<std::int64_t>(std::llround(v.get<double>())));
        }
        return {};
    };
    auto num = [&](const char* k, std::optional<double>& out) -> Status {
        if (!j.contains(k) || j[k].is_null()) return {};
        if (!j[k].is_number()) return err(std::string("invalid filters.") + k + ": expected a number");
        out = j[k].get<double>();
        return {};
    };
    // All six readers run while this list is built; the loop then reports the first error in list
    // order. So with both a bad sample_rates and a bad duration_max, the caller hears of
    // sample_rates.
    for (auto st : {int_list("sample_rates", f.sample_rates), int_list("channels", f.channels),
                    num("sample_rate_min", f.sample_rate_min), num("sample_rate_max", f.sample_rate_max),
                    num("duration_min", f.duration_min), num("duration_max", f.duration_max)})
        if (!st) return err(st.error());
    if (j.contains("multichannel") && !j["multichannel"].is_null()) {
        if (!j["multichannel"].is_boolean())
            return err("invalid filters.multichannel: expected true or false");
        f.multichannel = j["multichannel"].get<bool>();
    }
    return f;
}

// The set drops repeated ids. A number written as 5.0 is a float in JSON and is refused, unlike in
// the filter lists.
Result<std::set<std::int64_t>> ids_from(const Json& j, const char* field) {
    if (!j.is_array()) return err(std::string("invalid ") + field + ": expected a list of file ids");
    std::set<std::int64_t> out;
    for (const auto& v : j) {
        if (!v.is_number_integer())
            return err(std::string("invalid ") + field + ": expected a list of file ids");
        out.insert(v.get<std::int64_t>());
    }
    return out;
}

Result<std::uint64_t> seed_from(const Json& j) {
    // Tested before the signed case because is_number_integer is true for unsigned values too, and
    // those above the int64 range would not fit there.
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    // Negative seeds wrap around: -1 becomes 2^64 - 1. Floats below lose sign and fraction
    // instead, so -2.7 gives 2.
    if (j.is_number_integer()) return static_cast<std::uint64_t>(j.get<std::int64_t>());
    if (j.is_number_float() && std::isfinite(j.get<double>()))
        return static_cast<std::uint64_t>(std::fabs(j.get<double>()));
    return err("invalid seed: expected a number");
}

}  // namespace

// The query "deep kick" snare NOT loop, with the first two words in quotes, gives the positive
// terms {deep, kick} and {snare} and the excluded term {loop}. One token makes one term, so
// kick-01 is a single term of two words.
ParsedQuery parse_query(const std::string& text) {
    // Tokens: quoted phrases or runs of non-space characters, in order.
    std::vector<std::pair<std::string, bool>> tokens;  // (text, quoted)
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        // A quote that is never closed falls through to the plain run below, where words_of drops
        // the mark. A quote in the middle of a run does not open a phrase.
        if (text[i] == '"') {
            auto close = text.find('"', i + 1);
            if (close != std::string::npos) {
                tokens.emplace_back(text.substr(i + 1, close - i - 1), true);
                i = close + 1;
                continue;
            }
        }
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        tokens.emplace_back(text.substr(i, j - i), false);
        i = j;
    }
    ParsedQuery q;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        // Only an unquoted, upper-case NOT with a token after it excludes. At the end of the
        // query, or in lower case, it is searched for as the word "not".
        if (!tokens[k].second && tokens[k].first == "NOT" && k + 1 < tokens.size()) {
            auto w = words_of(tokens[k + 1].first);
            if (!w.empty()) q.excluded.push_back(std::move(w));
            ++k;
            continue;
        }
        auto w = words_of(tokens[k].first);
        // Tokens made of punctuation alone have no words and vanish here.
        if (!w.empty()) q.positive.push_back(std::move(w));
    }
    return q;
}

// The terms {deep, kick} and {snare} with OR give "deep kick"* OR "snare"*. The quotes make each
// term a phrase, and the star lets its last word match as a prefix, so snare also finds snares. No
// terms give an empty text, which callers avoid passing to MATCH.
std::string fts_match(const std::vector<std::vector<std::string>>& terms, const char* op) {
    std::string out;
    for (const auto& term : terms) {
        std::string phrase;
        for (const auto& w : term) {
            if (!phrase.empty()) phrase += ' ';
            for (char c : w) {
                if (c == '"')
                    phrase += "\"\"";
                else
                    phrase += c;
            }
        }
        if (phrase.empty()) continue;
        if (!out.empty()) out += std::string(" ") + op + " ";
        out += "\"" + phrase + "\"*";
    }
    return out;
}

// Null gives 50 and 2.9 gives 2, while 0.5 is an error because the check comes before the fraction
// is cut off.
Result<std::size_t> top_k_from(const Json& value) {
    if (value.is_null()) return std::size_t{50};
    if (!value.is_number_integer() && !(value.is_number_float() && std::isfinite(value.get<double>())))
        return err("invalid top_k: expected a positive integer");
    const double v = value.get<double>();
    if (v < 1) return err("invalid top_k: expected a positive integer");
    // Capped while still a double, so a huge value such as 1e300 never reaches the integer cast.
    return static_cast<std::size_t>(std::min(v, 10000.0));
}

Result<Narrowing> narrowing_from_json(const Json& body) {
    Narrowing n;
    if (!body.is_object()) return err("expected a JSON object");
    // A field set to null counts as absent throughout.
    auto has = [&](const char* k) { return body.contains(k) && !body[k].is_null(); };
    if (has("favorites_only")) {
        if (!body["favorites_only"].is_boolean())
            return err("invalid favorites_only: expected true or false");
        n.favorites_only = body["favorites_only"].get<bool>();
    }
    if (has("scopes")) {
        n.scopes = VELMO_TRY(entries_from(body["scopes"], "scopes"));
    }
    // The single library_root form is read only when scopes is absent or empty. folder_path is
    // looked at only together with library_root; on its own it is ignored.
    if (n.scopes.empty() && has("library_root")) {
        if (!body["library_root"].is_string()) return err("invalid library_root: expected text");
        ScopeEntry e{body["library_root"].get<std::string>(), ""};
        if (has("folder_path")) {
            if (!body["folder_path"].is_string()) return err("invalid folder_path: expected text");
            e.folder_path = body["folder_path"].get<std::string>();
        }
        // An empty library_root means no restriction rather than a library with an empty name.
        if (!e.library_root.empty()) n.scopes.push_back(std::move(e));
    }
    if (has("excluded_scopes")) {
        n.excluded = VELMO_TRY(entries_from(body["excluded_scopes"], "excluded_scopes"));
    }
    if (has("within_file_ids")) {
        n.within_ids = VELMO_TRY(ids_from(body["within_file_ids"], "within_file_ids"));
    }
    if (has("filters")) {
        n.filters = VELMO_TRY(filters_from(body["filters"]));
    }
    if (has("shuffle")) {
        if (!body["shuffle"].is_boolean()) return err("invalid shuffle: expected true or false");
        n.shuffle = body["shuffle"].get<bool>();
    }
    if (has("seed")) {
        n.seed = VELMO_TRY(seed_from(body["seed"]));
    }
    return n;
}

Result<Narrowing> narrowing_from_params(const ParamLookup& get) {
    // Rebuild the JSON form from the text parameters, then read it the same way.
    Json body = Json::object();
    auto json_param = [&](const char* k) -> Status {
        auto v = get(k);
        if (!v || v->empty()) return {};
        // With exceptions turned off, bad JSON comes back as a discarded value. The text "null"
        // parses and then counts as absent.
        auto j = Json::parse(*v, nullptr, false);
        if (j.is_discarded()) return err(std::string("invalid ") + k + ": not JSON text");
        body[k] = std::move(j);
        return {};
    };
    for (const char* k : {"scopes", "excluded_scopes", "filters"}) VELMO_TRY_STATUS(json_param(k));
    if (auto v = get("within_ids"); v && !v->empty()) {
        auto j = Json::parse(*v, nullptr, false);
        if (j.is_discarded()) return err("invalid within_ids: not JSON text");
        // The parameter is called within_ids, but the JSON form knows it as within_file_ids.
        body["within_file_ids"] = std::move(j);
    }
    for (const char* k : {"favorites_only", "shuffle"}) {
        auto v = get(k);
        if (!v || v->empty()) continue;
        if (*v == "true")
            body[k] = true;
        else if (*v == "false")
            body[k] = false;
        else
            return err(std::string("invalid ") + k + ": expected true or false");
    }
    // Copied even when empty; narrowing_from_json drops an empty root.
    for (const char* k : {"library_root", "folder_path"})
        if (auto v = get(k)) body[k] = *v;
    if (auto v = get("seed"); v && !v->empty()) {
        auto j = Json::parse(*v, nullptr, false);
        if (j.is_discarded() || !j.is_number()) return err("invalid seed: expected a number");
        body["seed"] = j;
    }
    return narrowing_from_json(body);
}

Result<Json> Search::text(const std::string& query, const SearchRequest& req) {
    const ParsedQuery pq = parse_query(query);
    // Tells a blank query, which lists everything in scope, from one such as "!!!", which has
    // characters but no terms and finds nothing.
    const bool has_words = std::any_of(query.begin(), query.end(),
                                       [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
    struct Hit {
        Row row;
        double score = 0;
        std::int64_t columns = 0;
    };
    return store_.with_db([&](sqlite3* db) -> Result<Json> {
        Narrower nar(db, req.narrowing);
        std::vector<Hit> hits;
        // A shuffle needs every accepted row before the cut; stopping at top_k would only reorder
        // the best matches.
        const std::size_t want = req.narrowing.shuffle ? SIZE_MAX : req.top_k;
        if (!pq.positive.empty()) {
            std::string match = fts_match(pq.positive, req.every_term ? "AND" : "OR");
            // kick snare NOT loop becomes ("kick"* OR "snare"*) NOT ("loop"*). The brackets make
            // the exclusion apply to all the positive terms.
            if (!pq.excluded.empty()) match = "(" + match + ") NOT (" + fts_match(pq.excluded, "OR") + ")";
            // Rank on the text index alone, then read the file rows of the best candidates only.
            sql::Stmt s(
                db, std::string("SELECT rowid, keyword_rank(files_fts) AS r, shared_terms(files_fts) AS n, "
                                "matched_columns(files_fts) FROM files_fts WHERE files_fts MATCH ? "
                                "ORDER BY ") +
                        (req.every_term ? "r, rowid" : "n DESC, r, rowid"));
            sql::Stmt one(db, std::string("SELECT ") + kRowColumns + " FROM files f WHERE f.id = ?");
            if (!s.ok() || !one.ok()) return err("search failed: " + s.error());
            s.bind(1, match);
            const double terms = static_cast<double>(pq.positive.size());
            while (hits.size() < want && s.step()) {
                one.bind(1, s.i64(0));
                // An index entry without a file row is passed over and does not count towards the
                // wanted number.
                if (!one.step()) {
                    one.reset();
                    continue;
                }
                Row r = read_row(one);
                // SQLite refuses to bind to a statement that has been stepped and not reset, so
                // this must come before the next turn. read_row has copied the values by then.
                one.reset();
                if (!nar.accept(r)) continue;
                // Lower ranks are better, so the sign is flipped: -10 gives b = 1 and relevance
                // 0.5, -30 gives 0.75, and 1 is never exceeded. With two terms, a row sharing both
                // at relevance 0.5 scores (2 - 1 + 0.5) / 2 = 0.75, while one sharing a single
                // term at that relevance scores 0.25.
                const double b = std::max(0.0, -s.f64(1)) / 10.0;
                const double relevance = b / (1.0 + b);
                // Shared terms first, relevance within them: the score orders rows the same way.
                const double score =
                    req.every_term ? relevance : (static_cast<double>(s.i64(2)) - 1.0 + relevance) / terms;
                hits.push_back({std::move(r), score, s.i64(3)});
            }
            // step() also returns false on an error, so this check keeps a broken search from
            // passing as a short result.
            if (s.failed()) return err("search failed: " + s.error());
        } else if (!pq.excluded.empty() || !has_words) {
            // Only exclusions (or nothing at all): everything in scope except what they match.
            std::unordered_set<std::int64_t> drop;
            if (!pq.excluded.empty()) {
                sql::Stmt x(db, "SELECT rowid FROM files_fts WHERE files_fts MATCH ?");
                x.bind(1, fts_match(pq.excluded, "OR"));
                while (x.step()) drop.insert(x.i64(0));
            }
            // Ordered by library position and path, as in browse. The inner join leaves out files
            // whose root has no row in libraries.
            sql::Stmt s(db, std::string("SELECT ") + kRowColumns +
                                " FROM files f JOIN libraries l ON l.root = f.library_root ORDER BY "
                                "l.position, f.relative_path");
            while (hits.size() < want && s.step()) {
                Row r = read_row(s);
                if (drop.count(r.id) || !nar.accept(r)) continue;
                hits.push_back({std::move(r), 0.0, 0});
            }
        }
        if (req.narrowing.shuffle) {
            shuffle_seeded(hits, req.narrowing.seed);
            if (hits.size() > req.top_k) hits.resize(req.top_k);
        }
        Json out = Json::array();
        for (const auto& h : hits) {
            if (req.ids_only)
                out.push_back(h.row.id);
            else
                out.push_back(row_json(h.row, h.score, 0.0, matched_fields(h.columns)));
        }
        return out;
    });
}

// Scans the whole files table and compares vectors in code, so the cost grows with the number of
// files.
Result<Json> Search::similar(const std::vector<float>& features, const SearchRequest& req) {
    return store_.with_db([&](sqlite3* db) -> Result<Json> {
        Narrower nar(db, req.narrowing);
        std::vector<std::pair<Row, double>> hits;
        sql::Stmt s(db, std::string("SELECT ") + kRowColumns + ", f.features FROM files f");
        while (s.step()) {
            Row r = read_row(s);
            if (!nar.accept(r)) continue;
            auto b = s.blob(9);
            const double cos = cosine_similarity(features, blob_to_floats(b.data(), b.size()));
            // Maps a cosine from -1..1 to 0..1: opposite vectors give 0, unrelated ones 0.5. The
            // clamp catches rounding that strays just outside.
            hits.emplace_back(std::move(r), std::clamp((cos + 1.0) / 2.0, 0.0, 1.0));
        }
        // With shuffle the cut below keeps a random choice of all accepted files, not the closest
        // ones. The stable sort leaves equal scores in scan order.
        if (req.narrowing.shuffle)
            shuffle_seeded(hits, req.narrowing.seed);
        else
            std::stable_sort(hits.begin(), hits.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
        if (hits.size() > req.top_k) hits.resize(req.top_k);
        Json out = Json::array();
        for (const auto& [r, score] : hits) {
            if (req.ids_only)
                out.push_back(r.id);
            else
                out.push_back(row_json(r, score, score, {}));
        }
        return out;
    });
}

Result<Json> Search::browse(const Narrowing& n, std::size_t limit, std::size_t offset) {
    return store_.with_db([&](sqlite3* db) -> Result<Json> {
        Narrower nar(db, n);
        std::vector<Row> rows;
        sql::Stmt s(db, std::string("SELECT ") + kRowColumns +
                            " FROM files f JOIN libraries l ON l.root = f.library_root ORDER BY l.position, "
                            "f.relative_path");
        // Reads every accepted row, not just one page, because both the total and the shuffle need
        // the full list.
        while (s.step()) {
            Row r = read_row(s);
            if (nar.accept(r)) rows.push_back(std::move(r));
        }
        // The whole list is shuffled before paging, so requests with the same seed get pages of
        // one order, without repeats or gaps while the data stays the same.
        if (n.shuffle) shuffle_seeded(rows, n.seed);
        Json files = Json::array();
        // An offset past the end gives an empty page; the total still counts all accepted rows.
        for (std::size_t i = offset; i < rows.size() && i < offset + limit; ++i)
            files.push_back(row_json(rows[i], 0.0, 0.0, {}));
        return Json{{"files", std::move(files)}, {"total", rows.size()}};
    });
}

// Disabled libraries are listed as well, and one without files gets an empty folder list.
Json Search::folders() {
    return store_.with_db([&](sqlite3* db) {
        Json libs = Json::array();
        sql::Stmt l(db, "SELECT root FROM libraries ORDER BY position");
        sql::Stmt f(db, "SELECT relative_path FROM files WHERE library_root = ?");
        while (l.step()) {
            const std::string root = l.text(0);
            std::set<std::string> folders;
            f.bind(1, root);
            while (f.step()) {
                const std::string rel = f.text(0);
                // "Drums/Kicks/a.wav" adds "Drums/" and "Drums/Kicks/", so parents appear even
                // when they hold no files themselves. The set removes repeats and sorts by bytes.
                for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
                    folders.insert(rel.substr(0, slash + 1));
            }
            // Makes the statement ready to be bound to the next library's root.
            f.reset();
            libs.push_back(Json{{"path", root},
                                {"folders", Json(std::vector<std::string>(folders.begin(), folders.end()))}});
        }
        return Json{{"libraries", std::move(libs)}};
    });
}

}  // namespace velmo::standin
