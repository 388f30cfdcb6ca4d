// Search over the index: word search through FTS5 (with NOT terms; word forms match, so "kicks"
// finds "kick"), search by example through the
// cosine similarity of feature vectors, and the browse listing, all narrowed by the same scope,
// exclusions, favourites, property filters and "search within" ids.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/store.hpp"
#include "util/result.hpp"

namespace velmo::standin {

using Json = nlohmann::json;

struct ScopeEntry {
    std::string library_root;
    std::string folder_path;  // relative, "/" separators, "" for the whole library
};

struct PropertyFilters {
    std::vector<std::int64_t> sample_rates;
    std::optional<double> sample_rate_min, sample_rate_max;
    std::vector<std::int64_t> channels;
    bool multichannel = false;
    std::optional<double> duration_min, duration_max;
};

struct Narrowing {
    bool favorites_only = false;
    std::vector<ScopeEntry> scopes;  // empty: everything (or all favourites)
    std::vector<ScopeEntry> excluded;
    std::optional<std::set<std::int64_t>> within_ids;
    PropertyFilters filters;
    bool shuffle = false;
    std::uint64_t seed = 0;
};

struct SearchRequest {
    Narrowing narrowing;
    std::size_t top_k = 50;
    bool ids_only = false;
    // Keyword mode: a row must hold every term of the query. Otherwise (the sonic and blended
    // modes, where a user describes a sound) a row needs one term, and rows are ranked by how
    // many terms they share, then by relevance.
    bool every_term = true;
};

// Reads the narrowing fields from a JSON body, or from text parameters (query string / form), where
// lists and objects arrive as JSON text. Errors name the offending field.
Result<Narrowing> narrowing_from_json(const Json& body);
using ParamLookup = std::function<std::optional<std::string>(const std::string&)>;
Result<Narrowing> narrowing_from_params(const ParamLookup& get);
// top_k: a positive integer, at most 10000 (default 50).
Result<std::size_t> top_k_from(const Json& value);

// The positive and excluded parts of a query: "NOT term" (upper case, its own word) excludes the
// next word or quoted phrase; everything else ranks.
struct ParsedQuery {
    std::vector<std::vector<std::string>> positive;  // each term as its lower-cased words
    std::vector<std::vector<std::string>> excluded;
};
ParsedQuery parse_query(const std::string& text);
// FTS5 MATCH text for a list of terms joined by `op` ("AND" / "OR"); each term becomes a quoted
// prefix phrase, so no user text is read as query syntax. Empty when there are no terms.
std::string fts_match(const std::vector<std::vector<std::string>>& terms, const char* op);

// The MATCH text for rows holding at least `m` of the terms: every choice of `m` of them joined by
// AND, the choices joined by OR. `map` gets the term of each phrase written, one byte each.
std::string fts_match_at_least(const std::vector<std::vector<std::string>>& terms, std::size_t m,
                               std::string& map);

class Search {
  public:
    explicit Search(Store& store) : store_(store) {}

    // The ranked rows (or ids) for a keyword query.
    Result<Json> text(const std::string& query, const SearchRequest& req);
    // The rows ranked by similarity to a feature vector.
    Result<Json> similar(const std::vector<float>& features, const SearchRequest& req);
    // {files, total}: a page of the listing in library order (or shuffled by the seed).
    Result<Json> browse(const Narrowing& n, std::size_t limit, std::size_t offset);
    // {libraries: [{path, folders}]}: the folders that hold indexed files, per library.
    Json folders();

  private:
    Store& store_;
};

}  // namespace velmo::standin
