// The page's favourites routes: files, folders (with display names) and exclusions.
#include <algorithm>
#include <cctype>

#include "standin/routes.hpp"

namespace velmo::standin::routes {

// The handlers keep a reference to state, so it must outlive the server's use of them. Bad input
// is answered with 400 before the store is touched, and a failing store call with 500.
void install_favorite_routes(httplib::Server& svr, ServerState& state) {
    svr.Get("/favorites", [&state](const httplib::Request&, httplib::Response& res) {
        Favorites f = state.store.favorites();
        Json folders = Json::array(), exclusions = Json::array();
        // A folder without a display name is sent with an explicit null, so the key is present in
        // each entry.
        for (const auto& ff : f.folders)
            folders.push_back(
                Json{{"library_root", ff.library_root},
                     {"folder_path", ff.folder_path},
                     {"display_name", ff.display_name ? Json(*ff.display_name) : Json(nullptr)}});
        for (const auto& [root, rel] : f.exclusions)
            exclusions.push_back(Json{{"library_root", root}, {"relative_path", rel}});
        ok(res,
           Json{{"paths", f.paths}, {"folders", std::move(folders)}, {"exclusions", std::move(exclusions)}});
    });
    // Builds the handler for both verbs; add is copied into it, so POST and DELETE share their
    // checks and differ just in the store call.
    auto file_fav = [&state](bool add) {
        return [&state, add](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto path = text_field(*body, "file_path");
            if (!path) return fail(res, 400, path.error());
            // text_field rejects a missing, null or non-text value but lets empty text through,
            // hence this extra check.
            if (path->empty()) return fail(res, 400, "invalid field: file_path is empty");
            auto st = add ? state.store.add_favorite(*path) : state.store.remove_favorite(*path);
            if (!st) return fail(res, 500, st.error());
            ok(res, Json{{"file_path", *path}});
        };
    };
    svr.Post("/favorites", file_fav(true));
    svr.Delete("/favorites", file_fav(false));
    auto folder_fav = [&state](bool add) {
        return [&state, add](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto root = text_field(*body, "library_root");
            if (!root) return fail(res, 400, root.error());
            if (root->empty()) return fail(res, 400, "invalid field: library_root is empty");
            // Optional: a missing or null folder_path reaches the store as empty text and is
            // echoed that way in the answer.
            auto folder = text_field(*body, "folder_path", false);
            if (!folder) return fail(res, 400, folder.error());
            auto st = add ? state.store.add_favorite_folder(*root, *folder)
                          : state.store.remove_favorite_folder(*root, *folder);
            if (!st) return fail(res, 500, st.error());
            ok(res, Json{{"library_root", *root}, {"folder_path", *folder}});
        };
    };
    svr.Post("/favorites/folder", folder_fav(true));
    svr.Delete("/favorites/folder", folder_fav(false));
    svr.Post("/favorites/folder/name", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        auto root = text_field(*body, "library_root");
        if (!root) return fail(res, 400, root.error());
        auto folder = text_field(*body, "folder_path", false);
        if (!folder) return fail(res, 400, folder.error());
        // Missing, null and blank names have the same effect: stored stays empty below and the
        // answer carries a null display_name.
        auto name = text_field(*body, "display_name", false);
        if (!name) return fail(res, 400, name.error());
        std::string trimmed = *name;
        // Trims the end first, so a name made up of whitespace is already empty before the second
        // loop. Spaces inside the name stay: "  Big drums " becomes "Big drums". The cast matters
        // because isspace is undefined for negative char values.
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
            trimmed.pop_back();
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
            trimmed.erase(trimmed.begin());
        std::optional<std::string> stored;
        if (!trimmed.empty()) stored = trimmed;
        auto done = state.store.rename_favorite_folder(*root, *folder, stored);
        // Two outcomes are told apart: the outer result says whether the store call worked, the
        // inner value whether the folder was a favourite to rename.
        if (!done) return fail(res, 500, done.error());
        if (!*done) return fail(res, 404, "this folder is not a favourite");
        ok(res, Json{{"library_root", *root},
                     {"folder_path", *folder},
                     {"display_name", stored ? Json(*stored) : Json(nullptr)}});
    });
    // Same factory pattern as above, but here both fields are required and neither may be empty.
    auto exclusion = [&state](bool add) {
        return [&state, add](const httplib::Request& req, httplib::Response& res) {
            auto body = body_object(req);
            if (!body) return fail(res, 400, body.error());
            auto root = text_field(*body, "library_root");
            if (!root) return fail(res, 400, root.error());
            auto rel = text_field(*body, "relative_path");
            if (!rel) return fail(res, 400, rel.error());
            if (root->empty() || rel->empty())
                return fail(res, 400, "invalid fields: library_root and relative_path must not be empty");
            std::string norm = *rel;
            // Add and remove both turn backslashes into slashes, so an exclusion added as
            // "Drums\Kicks" can be removed as "Drums/Kicks". The root is passed on unchanged.
            std::replace(norm.begin(), norm.end(), '\\', '/');
            auto st = add ? state.store.add_favorite_exclusion(*root, norm)
                          : state.store.remove_favorite_exclusion(*root, norm);
            if (!st) return fail(res, 500, st.error());
            // Returns the normalised path, the form handed to the store, which can differ from the
            // text the client sent.
            ok(res, Json{{"library_root", *root}, {"relative_path", norm}});
        };
    };
    svr.Post("/favorites/exclusion", exclusion(true));
    svr.Delete("/favorites/exclusion", exclusion(false));
}

}  // namespace velmo::standin::routes
