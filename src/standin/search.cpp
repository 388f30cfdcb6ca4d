/*
 * Reads search requests, narrows the file table to what they allow, and answers matching files as
 * JSON, by words, by feature vector, as a paged listing or as a folder tree. Request parameters
 * are first rebuilt as a JSON body, so both input forms pass the same checks before they become a
 * Narrowing. SqlNarrowing then turns that into a condition plus the values to bind, which text,
 * similar and browse add to their own queries. Text queries are split into positive and excluded
 * terms and rewritten as full-text match expressions. The condition's placeholders and its values
 * must stay in the same order, and each caller fits its own parameters before or after them.
 */
#include "standin/search.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <unordered_set>
#include <variant>

#include "standin/sql.hpp"
#include "standin/vectors.hpp"

namespace velmo::standin {
namespace {

// Bytes from 0x80 up count as word bytes, so the multi-byte characters of UTF-8 text stay whole
// instead of being split.
bool word_byte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// Cuts at every byte that is not a word byte and lowercases the ASCII ones: "Kick_01.wav" gives
// "kick", "01" and "wav". Text of punctuation alone gives an empty list, which callers must
// expect.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (unsigned char c : text) {
        if (word_byte(c))
            cur.push_back(static_cast<char>(c < 0x80 ? std::tolower(c) : c));
        else if (!cur.empty()) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Folds A to Z alone, as SQLite's built-in lower() does by default. The scope condition compares
// the two results, so folding more letters here would make folders with such letters stop
// matching.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// An empty folder stays empty and stands for the whole library. Otherwise the closing slash makes
// a prefix test stop at a folder boundary: "Drums\Kicks" becomes "Drums/Kicks/", which does not
// match "Drums/Kicks 2/a.wav".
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

// The same narrowing as a condition on `f` (files) joined with `l` (libraries), for queries that
// page or rank in SQL: only rows that pass are read, sorted or ranked. Every value is bound.
class SqlNarrowing {
  public:
    // Each step that appends a "?" to the text also appends its value to args_, so the two orders
    // agree. A new clause must do both together, and must come after the opening condition on the
    // library.
    explicit SqlNarrowing(const Narrowing& n) {
        where_ = kEnabledOnly;
        // A set that is present but empty lets no file through, while an absent one narrows
        // nothing. The ids travel as one JSON text, so their number does not change the number of
        // bound parameters.
        if (n.within_ids) {
            Json ids = Json::array();
            for (auto id : *n.within_ids) ids.push_back(id);
            add(" AND f.id IN (SELECT value FROM json_each(?))", ids.dump());
        }
        // Appends its values to args_ as a side effect, so it must be called in the order in which
        // its results are joined to the condition.
        auto scope_clause = [&](const ScopeEntry& e) {
            std::string folder = ascii_lower(normalize_folder(e.folder_path));
            // A path of just "/" or "\" means the library's root, so it is treated like an empty
            // folder and the prefix test is left out.
            if (folder == "/") folder.clear();
            std::string c = "(f.library_root = ?";
            args_.emplace_back(e.library_root);
            if (!folder.empty()) {
                // The length is counted in bytes, so both sides are compared as BLOBs; on text,
                // substr would count characters and miss folders with non-ASCII names. "Drums/"
                // compares the first 6 bytes.
                c += " AND substr(CAST(lower(f.relative_path) AS BLOB), 1, " + std::to_string(folder.size()) +
                     ") = CAST(? AS BLOB)";
                args_.emplace_back(folder);
            }
            return c + ")";
        };
        if (!n.scopes.empty()) {
            std::string any;
            // Scopes are alternatives, so a file needs to lie in just one of them; the brackets
            // keep the ORs from mixing with the ANDs around them.
            for (const auto& e : n.scopes) any += (any.empty() ? "" : " OR ") + scope_clause(e);
            where_ += " AND (" + any + ")";
        }
        // Exclusions are joined with AND NOT, so they win over a scope that covers the same
        // folder.
        for (const auto& e : n.excluded) where_ += " AND NOT " + scope_clause(e);
        // An entry in fav_exclusions cancels only membership through a folder; a file listed in
        // fav_files itself still passes. Unlike the scope test, these path comparisons respect
        // letter case. The clause binds no value, which is why open() checks the text as well as
        // the argument list.
        if (n.favorites_only) {
            // A favourite folder holds the files below it: its path ends in "/" however it was
            // stored, so "Drums" does not take in "Drums 2".
            where_ +=
                " AND (f.file_path IN (SELECT file_path FROM fav_files) OR ("
                "NOT EXISTS (SELECT 1 FROM fav_exclusions x WHERE x.library_root = f.library_root AND "
                "replace(x.relative_path, '\\', '/') = f.relative_path) AND "
                "EXISTS (SELECT 1 FROM (SELECT library_root AS root, CASE WHEN folder_path = '' THEN '' "
                "WHEN substr(replace(folder_path, '\\', '/'), -1) = '/' THEN replace(folder_path, '\\', '/') "
                "ELSE replace(folder_path, '\\', '/') || '/' END AS folder FROM fav_folders) d "
                "WHERE d.root = f.library_root AND substr(CAST(f.relative_path AS BLOB), 1, "
                "length(CAST(d.folder AS BLOB))) = CAST(d.folder AS BLOB))))";
        }
        const PropertyFilters& f = n.filters;
        auto list = [](const std::vector<std::int64_t>& v) { return Json(v).dump(); };
        // An empty list means no condition on the rate, not that no rate is accepted.
        if (!f.sample_rates.empty())
            add(" AND f.sample_rate IN (SELECT value FROM json_each(?))", list(f.sample_rates));
        if (f.sample_rate_min) add_number(" AND f.sample_rate >= ?", *f.sample_rate_min);
        if (f.sample_rate_max) add_number(" AND f.sample_rate <= ?", *f.sample_rate_max);
        // The exact counts and the multichannel flag widen each other: channels [1] with the flag
        // set accepts mono files and those with 3 or more channels, but not stereo ones.
        if (!f.channels.empty() && f.multichannel)
            add(" AND (f.channels IN (SELECT value FROM json_each(?)) OR f.channels >= 3)", list(f.channels));
        else if (!f.channels.empty())
            add(" AND f.channels IN (SELECT value FROM json_each(?))", list(f.channels));
        else if (f.multichannel)
            where_ += " AND f.channels >= 3";
        if (f.duration_min) add_number(" AND f.duration >= ?", *f.duration_min);
        if (f.duration_max) add_number(" AND f.duration <= ?", *f.duration_max);
    }

    const std::string& where() const { return where_; }
    // The same condition on `f` alone, without the part on its library: for a query that reads
    // files only and leaves out the disabled libraries' files itself.
    std::string files_where() const { return "1" + where_.substr(std::string_view(kEnabledOnly).size()); }
    // Whether nothing is narrowed beyond leaving out the disabled libraries.
    bool open() const { return args_.empty() && where_ == kEnabledOnly; }
    // Binds the condition's values from parameter `first` on; answers the next free parameter.
    int bind(sql::Stmt& s, int first) const {
        // Callers may place their own parameters on either side: text's ranking binds its match
        // before these values, and the paged listing binds LIMIT and OFFSET after them.
        for (const auto& a : args_) {
            if (const auto* t = std::get_if<std::string>(&a))
                s.bind(first++, *t);
            else
                s.bind(first++, std::get<double>(a));
        }
        return first;
    }

  private:
    // Must remain the very start of where_, because files_where() removes it by length and puts
    // "1" in its place: "l.enabled = 1 AND f.channels >= 3" becomes "1 AND f.channels >= 3".
    static constexpr const char* kEnabledOnly = "l.enabled = 1";  // the one part on `l`

    void add(const char* clause, std::string value) {
        where_ += clause;
        args_.emplace_back(std::move(value));
    }
    void add_number(const char* clause, double value) {
        where_ += clause;
        args_.emplace_back(value);
    }

    std::string where_;
    std::vector<std::variant<std::string, double>> args_;  // in the order of their parameters
};

// The order is tied to the column numbers 0 to 8 in read_row, so a change here needs the same
// change there.
constexpr const char* kRowColumns =
    "f.id, f.library_root, f.relative_path, f.file_path, f.name, f.description, f.sample_rate, f.channels, "
    "f.duration";

// Reads by position from the current row, so the statement must select kRowColumns from column 0
// and have just stepped onto a row.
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

// Text search passes 0 as the semantic score, vector search passes its one score for both, and
// browsing passes 0 for both.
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

// The field names of a mask of matched columns (bit 0 name, bit 1 path, bit 2 description).
std::vector<std::string> matched_fields(std::int64_t mask) {
    std::vector<std::string> out;
    // The bits are tested independently, so a mask of 5 gives "name" and "description", and 0
    // gives an empty list.
    if (mask & 1) out.push_back("name");
    if (mask & 2) out.push_back("path");
    if (mask & 4) out.push_back("description");
    return out;
}

// A Fisher-Yates shuffle from the back. The standard fixes the generator's output, and the index
// is taken by a plain remainder because std::shuffle may differ between libraries. The same seed
// therefore repeats the same order, provided the caller hands in the same elements in the same
// order.
template <class T>
void shuffle_seeded(std::vector<T>& v, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (std::size_t i = v.size(); i > 1; --i) {
        std::size_t j = static_cast<std::size_t>(rng() % i);
        std::swap(v[i - 1], v[j]);
    }
}

// A missing or null folder_path leaves the folder empty, which covers the whole library. The field
// name serves only the error text.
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

// One bad entry fails the whole list, so a request is not run with part of its scopes.
Result<std::vector<ScopeEntry>> entries_from(const Json& j, const char* field) {
    if (!j.is_array()) return err(std::string("invalid ") + field + ": expected a list");
    std::vector<ScopeEntry> out;
    for (const auto& e : j) {
        out.push_back(VELMO_TRY(entry_from(e, field)));
    }
    return out;
}

Result<PropertyFilters> filters_from(const Json& j) {
    if (j.is_null()) return PropertyFilters{};
    if (!j.is_object()) return err("invalid filters: expected an object");
    PropertyFilters f;
    // A missing or null key leaves the list empty, which means no condition. Fractions are
    // accepted and rounded to the nearest integer, so 44100.4 is read as 44100.
    auto int_list = [&](const char* k, std::vector<std::int64_t>& out) -> Status {
        if (!j.contains(k) || j[k].is_null()) return {};
        if (!j[k].is_array())
            return err(std::string("invalid filters.") + k + ": expected a list of integers");
        for (const auto& v : j[k]) {
            if (!v.is_number())
                return err(std::string("invalid filters.") + k + ": expected a list of integers");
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
    // All six readers run while this list is built, before the first result is looked at; when
    // several fail, the error reported is that of the earliest in the list.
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

// The set drops duplicate ids and sorts them. Numbers in fractional form, even 3.0, are refused
// here, unlike in the filter lists.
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

// Tries the unsigned form first so that the full 64-bit range is kept. Negative integers wrap
// modulo 2^64, so -1 becomes 18446744073709551615; fractional numbers lose their sign and
// fraction, so -2.7 becomes 2.
Result<std::uint64_t> seed_from(const Json& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer()) return static_cast<std::uint64_t>(j.get<std::int64_t>());
    if (j.is_number_float() && std::isfinite(j.get<double>()))
        return static_cast<std::uint64_t>(std::fabs(j.get<double>()));
    return err("invalid seed: expected a number");
}

}  // namespace

// Works in two passes: the text is cut into tokens, then each token becomes a list of words that
// must stand together. The text "deep kick" in quotes followed by NOT loop gives one positive term
// of two words and one excluded term, loop.
ParsedQuery parse_query(const std::string& text) {
    // Tokens: quoted phrases or runs of non-space characters, in order.
    std::vector<std::pair<std::string, bool>> tokens;  // (text, quoted)
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        // A quote opens a phrase only at the start of a token and only if a closing one follows.
        // Otherwise it is read as part of the plain run below, and words_of later drops it.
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
        // NOT acts as an operator only in capitals, unquoted and with a token after it; as the
        // last token it is searched for as the word "not". The token after it is consumed even
        // when it holds no words, so it cannot turn up as a positive term.
        if (!tokens[k].second && tokens[k].first == "NOT" && k + 1 < tokens.size()) {
            auto w = words_of(tokens[k + 1].first);
            if (!w.empty()) q.excluded.push_back(std::move(w));
            ++k;
            continue;
        }
        // An unquoted token can still yield several words: hi-hat becomes the two-word term "hi
        // hat". Tokens of punctuation alone are dropped, so the term lists hold no empty entries.
        auto w = words_of(tokens[k].first);
        if (!w.empty()) q.positive.push_back(std::move(w));
    }
    return q;
}

// Writes each term as a quoted phrase with a trailing star, which makes its last word a prefix.
// The terms {deep, kick} and {loop} joined by AND give "deep kick"* AND "loop"*. The result is
// empty when no term has text, so callers check for terms first.
std::string fts_match(const std::vector<std::vector<std::string>>& terms, const char* op) {
    std::string out;
    for (const auto& term : terms) {
        std::string phrase;
        for (const auto& w : term) {
            if (!phrase.empty()) phrase += ' ';
            for (char c : w) {
                // A doubled quote is how the match syntax writes a quote inside a phrase; a single
                // one would end the phrase early.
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

// Spells out every choice of m terms as an AND group and joins the groups with OR. For terms A, B,
// C and m = 2 this gives (A AND B) OR (A AND C) OR (B AND C), and map holds the bytes 0, 1, 0, 2,
// 1, 2: the term behind each phrase, in the order the phrases are written.
std::string fts_match_at_least(const std::vector<std::vector<std::string>>& terms, std::size_t m,
                               std::string& map) {
    std::string out;
    map.clear();
    const std::size_t n = terms.size();
    // No valid choice exists here, so both the query and the map come back empty.
    if (m == 0 || m > n) return out;
    std::vector<std::size_t> pick(m);
    for (std::size_t i = 0; i < m; ++i) pick[i] = i;
    while (true) {
        std::string all;
        for (const std::size_t t : pick) {
            const std::string phrase = fts_match({terms[t]}, "AND");
            if (phrase.empty()) continue;
            all += (all.empty() ? "" : " AND ") + phrase;
            // Written only when a phrase was added, so bytes and phrases stay aligned. The index
            // has to fit in one byte; text() calls this only for queries of at most 32 phrases,
            // which keeps it small.
            map.push_back(static_cast<char>(t));
        }
        if (!all.empty()) out += (out.empty() ? "(" : " OR (") + all + ")";
        // The next choice, in lexicographic order.
        std::size_t i = m;
        while (i > 0 && pick[i - 1] == n - m + i - 1) --i;
        // The scan above passed over the positions already at their highest index. If that was all
        // of them, the last choice has been written.
        if (i == 0) break;
        // Advances the rightmost index that can still move and restarts those after it directly
        // behind. With 3 terms and m = 2 the picks run {0,1}, {0,2}, {1,2}.
        ++pick[i - 1];
        for (std::size_t j = i; j < m; ++j) pick[j] = pick[j - 1] + 1;
    }
    return out;
}

// A null value means 50, fractions are cut off (10.9 gives 10) and anything above 10,000 is
// lowered to that.
Result<std::size_t> top_k_from(const Json& value) {
    if (value.is_null()) return std::size_t{50};
    if (!value.is_number_integer() && !(value.is_number_float() && std::isfinite(value.get<double>())))
        return err("invalid top_k: expected a positive integer");
    const double v = value.get<double>();
    if (v < 1) return err("invalid top_k: expected a positive integer");
    // The cap is applied while the value is still a double, so a huge number is not converted to
    // an integer type that cannot hold it.
    return static_cast<std::size_t>(std::min(v, 10000.0));
}

// Null fields are treated like missing ones and keep the defaults of Narrowing. The first invalid
// field ends the reading with an error.
Result<Narrowing> narrowing_from_json(const Json& body) {
    Narrowing n;
    if (!body.is_object()) return err("expected a JSON object");
    auto has = [&](const char* k) { return body.contains(k) && !body[k].is_null(); };
    if (has("favorites_only")) {
        if (!body["favorites_only"].is_boolean())
            return err("invalid favorites_only: expected true or false");
        n.favorites_only = body["favorites_only"].get<bool>();
    }
    if (has("scopes")) {
        n.scopes = VELMO_TRY(entries_from(body["scopes"], "scopes"));
    }
    // The single library_root and folder_path pair is a fallback, read only when scopes gave no
    // entry, which includes an empty scopes list. An empty library_root adds no scope, so all
    // enabled libraries remain.
    if (n.scopes.empty() && has("library_root")) {
        if (!body["library_root"].is_string()) return err("invalid library_root: expected text");
        ScopeEntry e{body["library_root"].get<std::string>(), ""};
        if (has("folder_path")) {
            if (!body["folder_path"].is_string()) return err("invalid folder_path: expected text");
            e.folder_path = body["folder_path"].get<std::string>();
        }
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
        // With exceptions turned off, bad text yields a discarded value that can be tested for, so
        // it becomes an ordinary error result.
        auto j = Json::parse(*v, nullptr, false);
        if (j.is_discarded()) return err(std::string("invalid ") + k + ": not JSON text");
        body[k] = std::move(j);
        return {};
    };
    for (const char* k : {"scopes", "excluded_scopes", "filters"}) VELMO_TRY_STATUS(json_param(k));
    // The parameter is called within_ids but the JSON field within_file_ids, so it is copied by
    // hand instead of in the loop above.
    if (auto v = get("within_ids"); v && !v->empty()) {
        auto j = Json::parse(*v, nullptr, false);
        if (j.is_discarded()) return err("invalid within_ids: not JSON text");
        body["within_file_ids"] = std::move(j);
    }
    // An empty value counts as not given; otherwise only the exact texts "true" and "false" are
    // accepted.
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
    // Copied even when empty, since narrowing_from_json ignores an empty library_root and reads an
    // empty folder as the whole library.
    for (const char* k : {"library_root", "folder_path"})
        if (auto v = get(k)) body[k] = *v;
    if (auto v = get("seed"); v && !v->empty()) {
        auto j = Json::parse(*v, nullptr, false);
        if (j.is_discarded() || !j.is_number()) return err("invalid seed: expected a number");
        body["seed"] = j;
    }
    return narrowing_from_json(body);
}

// Chooses between three cases: positive terms are ranked; exclusions alone, or a blank query, list
// the scope in library order; and text that holds characters but no words, such as "!!!", finds
// nothing.
Result<Json> Search::text(const std::string& query, const SearchRequest& req) {
    const ParsedQuery pq = parse_query(query);
    const bool has_words = std::any_of(query.begin(), query.end(),
                                       [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
    struct Hit {
        Row row;
        double score = 0;
        std::int64_t columns = 0;
    };
    return store_.read_db([&](sqlite3* db) -> Result<Json> {
        std::vector<Hit> hits;
        // A shuffled page is drawn from all matches, so the limit may be applied only after the
        // shuffle.
        const std::size_t want = req.narrowing.shuffle ? SIZE_MAX : req.top_k;
        if (!pq.positive.empty()) {
            // Without narrowing, rank on the text index alone and read the file rows of the best
            // candidates only; with it, only the rows in scope are ranked.
            const SqlNarrowing w(req.narrowing);
            const bool narrowed = !w.open();
            const std::size_t terms = pq.positive.size();
            // One try of the ranking, on the rows `positive` matches (each phrase standing for the
            // term `map` names, when given): the hits, best first, as many as wanted.
            auto rank = [&](const std::string& positive, const std::string* map) -> Status {
                std::string match = positive;
                // The brackets make the exclusion apply to the whole positive part; without them
                // NOT, which binds tighter than AND and OR, would apply to its last phrase only.
                if (!pq.excluded.empty())
                    match = "(" + match + ") NOT (" + fts_match(pq.excluded, "OR") + ")";
                // The map's placeholder stands in the SELECT list, ahead of the one for MATCH, so
                // it has to be bound first below.
                std::string q = std::string("SELECT files_fts.rowid, rank_key(files_fts") +
                                (map ? ", ?" : "") + ") AS k FROM files_fts";
                if (narrowed)
                    q +=
                        " JOIN files f ON f.id = files_fts.rowid JOIN libraries l ON l.root = f.library_root";
                q += " WHERE files_fts MATCH ?";
                if (narrowed) q += " AND " + w.where();
                // Keyword: by relevance. Blended: rows sharing more terms first, then those whose name
                // holds more of them, then by relevance.
                q += req.every_term ? " ORDER BY (k >> 3) & 16777215 DESC, files_fts.rowid"
                                    : " ORDER BY k >> 3 DESC, files_fts.rowid";
                // Without narrowing, hits from disabled libraries are dropped only when their file
                // row is read, so a LIMIT here could leave the page short. In that case the loop
                // below stops by itself once it has enough hits.
                if (narrowed && !req.narrowing.shuffle) q += " LIMIT ?";
                sql::Stmt s(db, q);
                // Reads one candidate's file row. The check for an enabled library is added only
                // where the ranking query has not already made it.
                sql::Stmt one(db,
                              std::string("SELECT ") + kRowColumns +
                                  " FROM files f JOIN libraries l ON l.root = f.library_root WHERE f.id = ?" +
                                  (narrowed ? "" : " AND l.enabled = 1"));
                if (!s.ok() || !one.ok()) return err("search failed: " + s.error());
                int next = 1;
                if (map) s.bind_blob(next++, *map);
                s.bind(next++, match);
                next = w.bind(s, next);
                if (narrowed && !req.narrowing.shuffle) s.bind(next, static_cast<std::int64_t>(req.top_k));
                while (hits.size() < want && s.step()) {
                    one.bind(1, s.i64(0));
                    // Without narrowing this is how a match in a disabled library is passed over.
                    // The statement must be reset before its next id is bound.
                    if (!one.step()) {
                        one.reset();
                        continue;
                    }
                    Row r = read_row(one);
                    one.reset();
                    // The key packs four values: bits 0 to 2 hold the matched columns, the next 24
                    // the relevance in tenths, the next 10 the number of terms in the name and the
                    // 10 above those the number of terms shared. Sorting by the key without its
                    // lowest 3 bits therefore compares shared, then named, then relevance.
                    const std::int64_t key = s.i64(1);
                    const double b = static_cast<double>((key >> 3) & 16777215) / 10.0;
                    // Squeezes relevance into 0 up to but not including 1 without changing its
                    // order: 3.0 gives 0.75. That lets the blended score add it as a fraction that
                    // cannot outweigh one more term in the name.
                    const double relevance = b / (1.0 + b);
                    // The score orders rows as the query does.
                    const double shared = static_cast<double>((key >> 37) & 1023);
                    const double named = static_cast<double>((key >> 27) & 1023);
                    // With 2 terms, both shared, 1 in the name and a relevance of 0.75, the score
                    // is (1 + 1.75 / 3) / 2, about 0.79; with only 1 shared it is about 0.29. The
                    // inner fraction stays below 1 while named does not exceed terms, so sharing
                    // one more term outweighs the rest.
                    const double score =
                        req.every_term
                            ? relevance
                            : (shared - 1.0 + (named + relevance) / (static_cast<double>(terms) + 1.0)) /
                                  static_cast<double>(terms);
                    hits.push_back({std::move(r), score, key & 7});
                }
                // step() also returns false on an error, so the end of the rows and a failure have
                // to be told apart here.
                if (s.failed()) return err("search failed: " + s.error());
                return {};
            };
            // Blended: rows holding more of the terms rank first, so when the rows holding at least
            // `least` of them fill the page, no row holding fewer can reach it, and only those few
            // are ranked. From all the terms down, until the page is full; the last try takes every
            // row holding any (where a choice of terms would be too long a query, it is skipped).
            constexpr std::size_t kMostPhrases = 32;
            // The number of ways to choose k of n, built up factor by factor: for 5 and 3 it runs
            // 3, 6, 10. A double is used so that many terms give a large number instead of an
            // integer overflow.
            auto choices = [](std::size_t n, std::size_t k) {
                double c = 1;
                for (std::size_t i = 1; i <= k; ++i)
                    c = c * static_cast<double>(n - k + i) / static_cast<double>(i);
                return c;
            };
            // A large ask (the page's lock takes up to 10,000 ids) is rarely filled by the rows
            // holding several terms, so it ranks every match at once.
            constexpr std::size_t kNarrowedPage = 1000;
            // Starting at 1 means a single pass over every match. A shuffle needs this because its
            // page must be drawn from all of them, and with every_term there is only one form of
            // the query.
            std::size_t least =
                req.every_term || req.narrowing.shuffle || req.top_k > kNarrowedPage ? 1 : terms;
            for (;; --least) {
                // The product is the number of phrases the query would hold. With 6 terms, 5 at a
                // time needs 30 and is tried, 4 and 3 at a time need 60 each and are skipped, and
                // 2 at a time needs 30 again. The continue still lowers least, and 1 is exempt, so
                // the loop reaches its end.
                if (least > 1 && choices(terms, least) * static_cast<double>(least) > kMostPhrases) continue;
                // A lower threshold matches the earlier rows again, so keeping them would list
                // files twice.
                hits.clear();
                // Both ends need no map: all terms are joined by AND and single terms by OR, so
                // each phrase stands for the term at its own position.
                if (least == 1 || least == terms) {
                    VELMO_TRY_STATUS(rank(
                        fts_match(pq.positive, req.every_term || least == terms ? "AND" : "OR"), nullptr));
                } else {
                    std::string map;
                    const std::string match = fts_match_at_least(pq.positive, least, map);
                    VELMO_TRY_STATUS(rank(match, &map));
                }
                if (least == 1 || hits.size() >= want) break;
            }
        } else if (!pq.excluded.empty() || !has_words) {
            // Only exclusions (or nothing at all): everything in scope except what they match, in
            // library order, the page cut in SQL.
            const SqlNarrowing w(req.narrowing);
            // SQLite keeps the table order of a CROSS JOIN, so libraries form the outer loop, in
            // line with the ORDER BY below.
            std::string q = std::string("SELECT ") + kRowColumns +
                            " FROM libraries l CROSS JOIN files f ON f.library_root = l.root WHERE " +
                            w.where();
            if (!pq.excluded.empty())
                q += " AND f.id NOT IN (SELECT rowid FROM files_fts WHERE files_fts MATCH ?)";
            q += " ORDER BY l.position, l.rowid, f.relative_path";
            if (!req.narrowing.shuffle) q += " LIMIT ?";
            sql::Stmt s(db, q);
            if (!s.ok()) return err("search failed: " + s.error());
            // Binding follows the order of the placeholders in the text: the narrowing, then the
            // exclusions, then the limit.
            int next = w.bind(s, 1);
            if (!pq.excluded.empty()) s.bind(next++, fts_match(pq.excluded, "OR"));
            if (!req.narrowing.shuffle) s.bind(next++, static_cast<std::int64_t>(req.top_k));
            while (s.step()) hits.push_back({read_row(s), 0.0, 0});
            if (s.failed()) return err("search failed: " + s.error());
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

// Scores files by the cosine between their vectors and the given features. Scoring touches only
// ids and vectors in memory; the database supplies the scope beforehand and the rows of the chosen
// files afterwards.
Result<Json> Search::similar(const std::vector<float>& features, const SearchRequest& req) {
    return store_.read_db([&](sqlite3* db) -> Result<Json> {
        // Score the vectors held in memory, of the files in scope alone, in id order (equal scores
        // keep it), and read the whole rows of the best only.
        std::vector<std::string> enabled;
        sql::Stmt roots(db, "SELECT root FROM libraries WHERE enabled = 1");
        if (!roots.ok()) return err("search failed: " + roots.error());
        while (roots.step()) enabled.push_back(roots.text(0));
        if (roots.failed()) return err("search failed: " + roots.error());
        const SqlNarrowing w(req.narrowing);
        std::vector<std::int64_t> in_scope;  // without narrowing: every file
        if (!w.open()) {
            // Disabled libraries are not left out here; the scoring step below drops their files
            // through the list of enabled roots.
            sql::Stmt s(db, "SELECT f.id FROM files f WHERE " + w.files_where());
            if (!s.ok()) return err("search failed: " + s.error());
            w.bind(s, 1);
            while (s.step()) in_scope.push_back(s.i64(0));
            if (s.failed()) return err("search failed: " + s.error());
            // A fixed id order makes ties come out the same each time and gives the seeded shuffle
            // a repeatable input.
            std::sort(in_scope.begin(), in_scope.end());
        }
        std::vector<std::pair<std::int64_t, double>> scored;
        const Status read = store_.with_vectors([&](const VectorTable& t) {
            const VectorTable::Probe probe(features);
            const std::vector<char> on = t.libraries_in(enabled);
            auto score = [&](std::size_t slot) {
                if (!on[t.library_index_at(slot)]) return;
                // Maps the cosine from -1..1 to 0..1, so 0.5 becomes 0.75 and opposite vectors
                // give 0. The clamp removes small rounding excesses at both ends.
                scored.emplace_back(t.id_at(slot), std::clamp((probe.cosine(t, slot) + 1.0) / 2.0, 0.0, 1.0));
            };
            if (w.open()) {
                scored.reserve(t.size());
                for (std::size_t slot = 0; slot < t.size(); ++slot) score(slot);
            } else {
                // A file in scope that has no vector has no slot, so it is left out instead of
                // being given a score.
                for (const std::int64_t id : in_scope)
                    if (const std::size_t slot = t.slot_of(id); slot != VectorTable::npos) score(slot);
            }
        });
        if (!read) return err("search failed: " + read.error());
        if (req.narrowing.shuffle) {
            // Drawn from all scored files regardless of their score, so a shuffled page samples
            // the scope instead of reordering the best matches.
            shuffle_seeded(scored, req.narrowing.seed);
            if (scored.size() > req.top_k) scored.resize(req.top_k);
        } else {
            // Best first; equal scores keep id order.
            std::vector<std::size_t> order(scored.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            const std::size_t keep = std::min(req.top_k, order.size());
            // Only the first keep places are put in order, which is cheaper than sorting
            // everything. The algorithm is not stable, so the comparison falls back to the
            // position itself to keep ties in their earlier order.
            std::partial_sort(
                order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                [&](std::size_t a, std::size_t b) {
                    return scored[a].second != scored[b].second ? scored[a].second > scored[b].second : a < b;
                });
            std::vector<std::pair<std::int64_t, double>> best;
            for (std::size_t i = 0; i < keep; ++i) best.push_back(scored[order[i]]);
            scored.swap(best);
        }
        Json out = Json::array();
        sql::Stmt one(db, std::string("SELECT ") + kRowColumns + " FROM files f WHERE f.id = ?");
        for (const auto& [id, score] : scored) {
            if (req.ids_only) {
                out.push_back(id);
                continue;
            }
            one.bind(1, id);
            // An id whose row can no longer be read is skipped, so the answer may hold fewer
            // entries than were kept.
            if (one.step()) out.push_back(row_json(read_row(one), score, score, {}));
            one.reset();
        }
        return out;
    });
}

// Takes one of three ways: a seeded shuffle of all ids, the store's ready listing when nothing is
// narrowed, or SQL paging. In each of them total counts the whole scope, not just the page.
Result<Json> Search::browse(const Narrowing& n, std::size_t limit, std::size_t offset) {
    return store_.read_db([&](sqlite3* db) -> Result<Json> {
        const SqlNarrowing w(n);
        const std::string from =
            " FROM libraries l CROSS JOIN files f ON f.library_root = l.root WHERE " + w.where();
        // Libraries by position, each one's files by the index on their paths: no sort of the whole table.
        const std::string order = " ORDER BY l.position, l.rowid, f.relative_path";
        Json files = Json::array();
        std::int64_t total = 0;
        if (n.shuffle) {
            // The seed orders the whole listing: shuffle the ids in scope, then read the page's rows.
            std::vector<std::int64_t> ids;
            sql::Stmt s(db, "SELECT f.id" + from + order);
            if (!s.ok()) return err("browse failed: " + s.error());
            w.bind(s, 1);
            while (s.step()) ids.push_back(s.i64(0));
            if (s.failed()) return err("browse failed: " + s.error());
            // Only ids are shuffled, in an order fixed by the query, so the same seed gives
            // matching pages across calls while the files in scope stay the same.
            shuffle_seeded(ids, n.seed);
            total = static_cast<std::int64_t>(ids.size());
            sql::Stmt one(db, std::string("SELECT ") + kRowColumns + " FROM files f WHERE f.id = ?");
            for (std::size_t i = offset; i < ids.size() && i < offset + limit; ++i) {
                one.bind(1, ids[i]);
                if (one.step()) files.push_back(row_json(read_row(one), 0.0, 0.0, {}));
                one.reset();
            }
        } else if (w.open()) {
            // The whole listing: the enabled libraries in order, each one's files from the
            // listing the store keeps; only the page's rows are read.
            auto listing = store_.listing();
            if (!listing) return err("browse failed: " + listing.error());
            std::vector<const std::vector<std::int64_t>*> lists;
            sql::Stmt l(db, "SELECT root FROM libraries WHERE enabled = 1 ORDER BY position, rowid");
            if (!l.ok()) return err("browse failed: " + l.error());
            while (l.step()) {
                // A library without an entry in the listing adds nothing to the page or to the
                // total.
                const auto at = (*listing)->by_root.find(l.text(0));
                if (at != (*listing)->by_root.end()) lists.push_back(&at->second);
            }
            if (l.failed()) return err("browse failed: " + l.error());
            sql::Stmt one(db, std::string("SELECT ") + kRowColumns + " FROM files f WHERE f.id = ?");
            // Counts the files still to be passed over across libraries. With lists of 3 and 5
            // files, offset 4 and limit 2, the first list is used up and leaves 1, and the page
            // takes positions 1 and 2 of the second.
            std::size_t skip = offset;
            for (const auto* ids : lists) {
                // Added before the page is filled and for each list, so the loop goes on after the
                // page is full just to finish the count.
                total += static_cast<std::int64_t>(ids->size());
                for (std::size_t i = std::min(skip, ids->size()); i < ids->size() && files.size() < limit;
                     ++i) {
                    one.bind(1, (*ids)[i]);
                    if (one.step()) files.push_back(row_json(read_row(one), 0.0, 0.0, {}));
                    one.reset();
                }
                skip -= std::min(skip, ids->size());
            }
        } else {
            // Shares its FROM and WHERE text with the page query below, so the same values are
            // bound to both and the total agrees with the pages.
            sql::Stmt c(db, "SELECT count(*)" + from);
            if (!c.ok()) return err("browse failed: " + c.error());
            w.bind(c, 1);
            if (!c.step()) return err("browse failed: " + c.error());
            total = c.i64(0);
            sql::Stmt s(db, std::string("SELECT ") + kRowColumns + from + order + " LIMIT ? OFFSET ?");
            const int next = w.bind(s, 1);
            // SQLite integers are signed 64-bit, so larger values are capped: converted as they
            // are they would turn negative, and a negative LIMIT means no limit.
            s.bind(next, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)))
                .bind(next + 1, static_cast<std::int64_t>(std::min<std::size_t>(offset, INT64_MAX)));
            while (s.step()) files.push_back(row_json(read_row(s), 0.0, 0.0, {}));
            if (s.failed()) return err("browse failed: " + s.error());
        }
        return Json{{"files", std::move(files)}, {"total", total}};
    });
}

// Derives the folders from the file paths themselves. Disabled libraries are listed too, and one
// without files still appears, with an empty folder list.
Json Search::folders() {
    return store_.read_db([&](sqlite3* db) {
        Json libs = Json::array();
        sql::Stmt l(db, "SELECT root FROM libraries ORDER BY position");
        sql::Stmt f(db, "SELECT relative_path FROM files WHERE library_root = ?");
        while (l.step()) {
            const std::string root = l.text(0);
            std::set<std::string> folders;
            f.bind(1, root);
            while (f.step()) {
                const std::string rel = f.text(0);
                // Adds each prefix that ends in a slash: "Drums/Kicks/a.wav" gives "Drums/" and
                // "Drums/Kicks/". Files directly in the root add none, and the set removes repeats
                // and sorts the rest.
                for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
                    folders.insert(rel.substr(0, slash + 1));
            }
            // The statement is reused for the next library and has to be reset before a new root
            // is bound.
            f.reset();
            libs.push_back(Json{{"path", root},
                                {"folders", Json(std::vector<std::string>(folders.begin(), folders.end()))}});
        }
        return Json{{"libraries", std::move(libs)}};
    });
}

}  // namespace velmo::standin
