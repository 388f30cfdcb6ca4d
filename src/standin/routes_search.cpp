// The page's search routes: by words, by an uploaded example, by a file on disk, and the browse listing.
#include "standin/routes.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace velmo::standin::routes {
namespace {

// Turns each request into a SearchRequest or a page of the listing, and sends the JSON of
// state.search back unchanged. The word search passes its query on, while the two example searches
// first reduce their audio to a feature vector and then share one similarity search. Bad fields
// are answered with 400 before the loading check, so a malformed request gets its real error even
// while the model loads. Browsing does not make that check. Failures of the search itself give
// 500.
constexpr std::size_t kMaxQueryChars = 1000;

// Reads the fields that the word search and the search by path have in common. every_term keeps
// its default here; the word search sets it afterwards.
Result<SearchRequest> request_from_json(const Json& body) {
    SearchRequest sr;
    sr.narrowing = VELMO_TRY(narrowing_from_json(body));
    // The body is const, and indexing a const object by a missing key is undefined, hence the
    // contains test. A missing top_k is passed on as null.
    sr.top_k = VELMO_TRY(top_k_from(body.contains("top_k") ? body["top_k"] : Json()));
    // Null counts as absent, so the default stays.
    if (body.contains("ids_only") && !body["ids_only"].is_null()) {
        if (!body["ids_only"].is_boolean()) return err("invalid field: ids_only must be true or false");
        sr.ids_only = body["ids_only"].get<bool>();
    }
    return sr;
}

}  // namespace

void install_search_routes(httplib::Server& svr, ServerState& state) {
    svr.Post("/search/text", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        auto query = text_field(*body, "query");
        if (!query) return fail(res, 400, query.error());
        // A query box holds a phrase or a few; a longer text would only hold every search up.
        const auto chars = std::count_if(query->begin(), query->end(), [](char c) {
            // Counts UTF-8 characters, not bytes, by skipping continuation bytes (binary
            // 10xxxxxx): "é" is 0xC3 0xA9 and counts once.
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        });
        if (static_cast<std::size_t>(chars) > kMaxQueryChars)
            return fail(
                res, 400,
                "invalid field: query is longer than " + std::to_string(kMaxQueryChars) + " characters");
        if (body->contains("mode") && !(*body)["mode"].is_null()) {
            const Json& m = (*body)["mode"];
            if (!m.is_string() || (m != "metadata" && m != "semantic" && m != "hybrid"))
                return fail(res, 400, "invalid field: mode must be metadata, semantic or hybrid");
        }
        if (body->contains("alpha") && !(*body)["alpha"].is_null()) {
            const Json& a = (*body)["alpha"];
            // The type is tested first because get<double> throws on text. Both 0 and 1 are
            // allowed.
            if (!a.is_number() || a.get<double>() < 0 || a.get<double>() > 1)
                return fail(res, 400, "invalid field: alpha must be a number from 0 to 1");
        }
        auto sr = request_from_json(*body);
        if (!sr) return fail(res, 400, sr.error());
        // Metadata is the mode when none is named, so an absent or null mode sets the flag as
        // well; semantic and hybrid clear it.
        sr->every_term =
            !body->contains("mode") || (*body)["mode"].is_null() || (*body)["mode"] == "metadata";
        // A true result means the refusal is already written to res.
        if (state.refuse_while_loading(res)) return;
        auto out = state.search.text(*query, *sr);
        if (!out) return fail(res, 500, out.error());
        ok(res, std::move(out.value()));
    });
    svr.Post("/search/audio", [&state](const httplib::Request& req, httplib::Response& res) {
        // An empty upload is treated like a missing one.
        if (!req.has_file("file") || req.get_file_value("file").content.empty())
            return fail(res, 400, "missing multipart part: file");
        const auto get = [&](const std::string& k) -> std::optional<std::string> {
            // within_ids may come as a multipart part or as a parameter, and the part wins. Other
            // keys are read from the parameters only.
            if (k == "within_ids" && req.has_file("within_ids"))
                return req.get_file_value("within_ids").content;
            if (req.has_param(k)) return req.get_param_value(k);
            return std::nullopt;
        };
        auto n = narrowing_from_params(get);
        if (!n) return fail(res, 400, n.error());
        SearchRequest sr;
        sr.narrowing = std::move(n.value());
        if (auto v = get("top_k")) {
            auto k = util::parse_u64(*v);
            if (!k || *k == 0) return fail(res, 400, "invalid top_k: expected a positive integer");
            // Large values are cut, not refused: 50000 becomes 10000. Zero and text that is not a
            // number were refused above.
            sr.top_k = static_cast<std::size_t>(std::min<std::uint64_t>(*k, 10000));
        }
        // Only the exact text "true" switches it on; any other value means false and is no error.
        if (auto v = get("ids_only")) sr.ids_only = *v == "true";
        if (state.refuse_while_loading(res)) return;
        // Decoding comes after the loading check, so no work is spent on a request that would be
        // refused. The upload is probed straight from memory.
        auto info = probe_memory(req.get_file_value("file").content);
        if (!info)
            return fail(res, 400, "the uploaded file is not a readable audio file (" + info.error() + ")");
        auto out = state.search.similar(info->features, sr);
        if (!out) return fail(res, 500, out.error());
        ok(res, std::move(out.value()));
    });
    svr.Post("/search/audio-path", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        auto path = text_field(*body, "path");
        if (!path) return fail(res, 400, path.error());
        auto sr = request_from_json(*body);
        if (!sr) return fail(res, 400, sr.error());
        if (state.refuse_while_loading(res)) return;
        // Only audio files are opened: by extension first, then by what the decoder finds.
        if (!is_audio_path(*path)) return fail(res, 400, "not an audio file: " + *path);
        std::vector<float> features;
        // An indexed file reuses its stored features, which saves decoding and works even when the
        // file is no longer on disk.
        if (auto rec = state.store.file_by_path(*path); rec) {
            features = state.store.features(rec->id).value_or(std::vector<float>{});
        }
        // Reached when the path is not indexed and also when the index has no features for it.
        if (features.empty()) {
            struct stat st {};
            // Folders, pipes and devices are refused before opening; opening a pipe could block
            // the request.
            if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return fail(res, 404, "file not found: " + *path);
            auto info = probe_file(*path);
            if (!info) return fail(res, 400, "not a readable audio file: " + *path);
            features = std::move(info->features);
        }
        auto out = state.search.similar(features, *sr);
        if (!out) return fail(res, 500, out.error());
        ok(res, std::move(out.value()));
    });
    svr.Get("/library/browse", [&state](const httplib::Request& req, httplib::Response& res) {
        // Unlike the upload route, this one has no multipart parts to look at.
        const auto get = [&](const std::string& k) -> std::optional<std::string> {
            if (req.has_param(k)) return req.get_param_value(k);
            return std::nullopt;
        };
        auto n = narrowing_from_params(get);
        if (!n) return fail(res, 400, n.error());
        std::uint64_t limit = 100, offset = 0;
        if (auto v = get("limit")) {
            auto l = util::parse_u64(*v);
            if (!l || *l == 0) return fail(res, 400, "invalid limit: expected a positive integer");
            // The default is 100 and the ceiling 1000: limit=5000 gives 1000 entries at most,
            // while limit=0 is an error.
            limit = std::min<std::uint64_t>(*l, 1000);
        }
        if (auto v = get("offset")) {
            auto o = util::parse_u64(*v);
            // Zero is valid here, unlike for the limit, and there is no ceiling.
            if (!o) return fail(res, 400, "invalid offset: expected a non-negative integer");
            offset = *o;
        }
        auto out = state.search.browse(*n, static_cast<std::size_t>(limit), static_cast<std::size_t>(offset));
        if (!out) return fail(res, 500, out.error());
        ok(res, std::move(out.value()));
    });
}

}  // namespace velmo::standin::routes
