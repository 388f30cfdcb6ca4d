// The page's library routes: setup, status, folders, removal, flags, relocation, rescans and repair.
#include <algorithm>
#include <filesystem>

#include "standin/routes.hpp"

namespace velmo::standin::routes {
namespace {

// Manages the set of library roots in the store and reports on their state. Handlers that take a
// body check it field by field and answer 400 at the first problem, before changing anything.
// Paths from the page are brought to the stored spelling first, since libraries are looked up by
// their root text. Setup and rescan pass roots to the ingest, whose progress the page reads back
// through status_json. The integrity fields are shared between the status and repair routes and
// are guarded by integrity_mu.
Json library_list(ServerState& state) {
    Json paths = Json::array();
    for (const auto& l : state.store.libraries()) paths.push_back(l.root);
    return Json{{"paths", std::move(paths)}, {"source_paths", Json::object()}};
}

// A library root given by the page: an absolute path of an existing folder, in its canonical form
// (no "." or ".." parts, no doubled separators, no symbolic links), so that one folder is one
// library however it is written.
Result<std::string> existing_folder(const std::string& given) {
    std::string root = normalize_root(given);
    // A relative path would depend on the server's working directory, so it is refused before the
    // disk is touched.
    if (root.empty() || root.front() != '/') return err("not an absolute folder path: " + given);
    if (!is_directory(root)) return err("folder not found: " + given);
    std::error_code ec;
    // The overload with an error code does not throw for a failed lookup; the folder can still
    // vanish after the check above.
    const auto canonical = std::filesystem::canonical(root, ec);
    if (ec) return err("folder not found: " + given);
    return canonical.string();
}

// A library named by the page: as it was stored, or written another way while its folder exists.
Result<std::string> known_library(ServerState& state, const Json& body, const char* key) {
    const auto p = VELMO_TRY(text_field(body, key));
    std::string root = normalize_root(p);
    // The stored spelling is tried first, without touching the disk, so a library whose drive is
    // unplugged can still be removed, flagged or remapped.
    if (state.store.has_library(root)) return root;
    // If /music is a link to /mnt/disk/music and the latter is the library, "/music" finds it
    // here. The canonical form is returned because that is the key the store knows.
    if (auto canonical = existing_folder(p); canonical && state.store.has_library(*canonical))
        return *canonical;
    return err("no library at " + p);
}

Json status_json(ServerState& state) {
    // The ingest state, log and progress below all come from this one call, so they describe the
    // same moment.
    IngestStatus st = state.ingest.status();
    Json offline = Json::array(), ignored = Json::array(), disabled = Json::array();
    for (const auto& l : state.store.libraries()) {
        // Folders are looked up on each request, so an unplugged drive shows without a rescan. The
        // three lists are independent: one root can be in all of them.
        if (!is_directory(l.root)) offline.push_back(l.root);
        if (l.ignored) ignored.push_back(l.root);
        if (!l.enabled) disabled.push_back(l.root);
    }
    Json j{{"is_ingesting", st.is_ingesting},
           {"file_count", state.store.file_count()},
           {"log", st.log},
           {"offline_roots", std::move(offline)},
           {"ignored_roots", std::move(ignored)},
           {"disabled_roots", std::move(disabled)}};
    // Without progress the key is left out altogether, not set to null.
    if (st.progress) {
        const auto& p = *st.progress;
        j["progress"] = Json{{"stage_label", p.stage_label},
                             {"stage_filename", p.stage_filename},
                             {"current", p.current},
                             {"total", p.total},
                             {"eta_seconds", p.eta_seconds},
                             {"files_indexed", p.files_indexed},
                             {"files_skipped", p.files_skipped},
                             {"files_failed", p.files_failed},
                             {"rate", p.rate}};
    }
    // Taken only now, so the folder checks and store queries above do not hold up a repair that
    // wants to update these fields.
    std::lock_guard lock(state.integrity_mu);
    // Only status, repair_error and recoverable carry live state; the other fields are constants
    // in this reply.
    j["index_integrity"] =
        Json{{"status", state.integrity_status},
             {"sig_missing", 0},
             {"attempts", 0},
             {"pending_swap_unresolved", false},
             {"repair_error", state.repair_error ? Json(*state.repair_error) : Json(nullptr)},
             {"recoverable", state.integrity_recoverable},
             {"reembed", 0},
             {"deferred_disabled", 0}};
    return j;
}

// Points a library at a new folder. The old folder may be gone, but the new one must exist. All
// checks come before remap_library, the only step that changes the store.
void remap(ServerState& state, const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    if (!body) return fail(res, 400, body.error());
    auto old_root = known_library(state, *body, "old_root");
    if (!old_root) return fail(res, 400, old_root.error());
    auto given = text_field(*body, "new_root");
    if (!given) return fail(res, 400, given.error());
    auto new_root = existing_folder(*given);
    if (!new_root) return fail(res, 400, new_root.error());
    auto force = bool_field(*body, "force", false);
    if (!force) return fail(res, 400, force.error());
    // Tested before the next line, which would otherwise catch the same case with a less fitting
    // message.
    if (*new_root == *old_root) return fail(res, 400, "the library is already at " + *given);
    if (state.store.has_library(*new_root)) return fail(res, 400, *given + " is already a library");

    // Check a spread sample of the indexed files against the new folder.
    const auto files = state.store.files_of(*old_root);
    constexpr std::size_t kSample = 50;
    // 1000 files give a step of 20 and 50 checks. Below 50 files the division gives 0, and the
    // minimum of 1 keeps the loop moving. Rounding down can check more than kSample: 99 files give
    // step 1 and 99 checks.
    const std::size_t step = std::max<std::size_t>(1, files.size() / kSample);
    std::int64_t sampled = 0, found = 0, changed = 0;
    for (std::size_t i = 0; i < files.size(); i += step) {
        ++sampled;
        struct stat st {};
        // The root "/" already ends in a separator; other roots need one added.
        const std::string p = *new_root + (new_root->back() == '/' ? "" : "/") + files[i].relative_path;
        // A missing file, or a folder in its place, counts as sampled but not as found.
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++found;
        const std::int64_t mtime =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        // A different size or time does not count against the move; it is only reported back as
        // drift.
        if (st.st_size != files[i].size || mtime != files[i].mtime_ns) ++changed;
    }
    // Doubling avoids fractions: of 50 checked files, 25 found is enough and 24 is not. An empty
    // library has nothing to compare and passes, and force skips the test.
    if (sampled > 0 && found * 2 < sampled && !*force)
        return fail(res, 400,
                    "The folder " + *given + " doesn't look like the library " + *old_root + ": only " +
                        std::to_string(found) + " of " + std::to_string(sampled) +
                        " checked files are there");
    if (auto st = state.store.remap_library(*old_root, *new_root); !st) return fail(res, 500, st.error());
    // "checked" is the number of files found, not sampled, because only those could be compared:
    // 50 sampled with 40 present reports 40.
    ok(res,
       Json{{"new_root", *new_root}, {"fingerprint_drift", Json{{"checked", found}, {"changed", changed}}}});
}

}  // namespace

void install_library_routes(httplib::Server& svr, ServerState& state) {
    svr.Get("/library/status",
            [&state](const httplib::Request&, httplib::Response& res) { ok(res, status_json(state)); });
    svr.Get("/library/folders",
            [&state](const httplib::Request&, httplib::Response& res) { ok(res, state.search.folders()); });
    svr.Get("/library/setup",
            [&state](const httplib::Request&, httplib::Response& res) { ok(res, library_list(state)); });
    // The list is the complete wanted set, not an addition: stored libraries that are not in it
    // are removed, so an empty list removes them all.
    svr.Post("/library/setup", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        if (!body->contains("paths") || !(*body)["paths"].is_array())
            return fail(res, 400, "missing field: paths (a list of folders)");
        std::vector<std::string> roots;
        for (const auto& p : (*body)["paths"]) {
            if (!p.is_string()) return fail(res, 400, "invalid field: paths must hold text");
            auto root = existing_folder(p.get<std::string>());
            if (!root) return fail(res, 400, root.error());
            // Duplicates are dropped after resolving, so two spellings of one folder count once.
            if (std::find(roots.begin(), roots.end(), *root) == roots.end()) roots.push_back(*root);
        }
        // Nested libraries would index the same files twice.
        for (const auto& a : roots)
            for (const auto& b : roots)
                if (a != b && a.size() > b.size() && a.compare(0, b.size(), b) == 0 &&
                    (a[b.size()] == '/' || b == "/"))
                    return fail(res, 400, a + " is inside the library " + b);
        std::vector<std::string> added;
        // Old roots go before new ones are added, so replacing a library by its parent folder does
        // not leave both stored at once.
        for (const auto& l : state.store.libraries())
            if (std::find(roots.begin(), roots.end(), l.root) == roots.end())
                if (auto r = state.store.remove_library(l.root); !r) return fail(res, 500, r.error());
        for (const auto& r : roots) {
            // A library that is already stored is left as it is and is not scanned again by this
            // request.
            if (state.store.has_library(r)) continue;
            if (auto st = state.store.add_library(r); !st) return fail(res, 500, st.error());
            added.push_back(r);
        }
        // Only the newly added roots are scanned, without force.
        state.ingest.start(added, false);
        ok(res, library_list(state));
    });
    svr.Post("/library/remove", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        auto root = known_library(state, *body, "path");
        if (!root) return fail(res, 400, root.error());
        auto removed = state.store.remove_library(*root);
        if (!removed) return fail(res, 500, removed.error());
        // Read after the removal, so the page gets the remaining libraries.
        Json j = library_list(state);
        j["removed_files"] = *removed;
        ok(res, std::move(j));
    });
    svr.Post("/library/ignore", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        auto root = known_library(state, *body, "path");
        if (!root) return fail(res, 400, root.error());
        auto flag = bool_field(*body, "ignored");
        if (!flag) return fail(res, 400, flag.error());
        if (auto st = state.store.set_ignored(*root, *flag); !st) return fail(res, 500, st.error());
        ok(res, Json{{"path", *root}, {"ignored", *flag}});
    });
    svr.Post("/library/enabled", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        auto root = known_library(state, *body, "path");
        if (!root) return fail(res, 400, root.error());
        auto flag = bool_field(*body, "enabled");
        if (!flag) return fail(res, 400, flag.error());
        if (auto st = state.store.set_enabled(*root, *flag); !st) return fail(res, 500, st.error());
        ok(res, Json{{"path", *root}, {"enabled", *flag}, {"reaudit_error", nullptr}});
    });
    svr.Post("/library/remap",
             [&state](const httplib::Request& req, httplib::Response& res) { remap(state, req, res); });
    svr.Post("/library/rehash", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        auto root = known_library(state, *body, "path");
        if (!root) return fail(res, 400, root.error());
        // Takes the size and time now on disk as the indexed ones, without reading any file's
        // content.
        std::int64_t refreshed = 0;
        for (const auto& f : state.store.files_of(*root)) {
            struct stat st {};
            // A file that cannot be looked up keeps its stored fingerprint, and the loop goes on.
            if (::stat(f.file_path.c_str(), &st) != 0) continue;
            const std::int64_t mtime =
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            if (mtime == f.mtime_ns && st.st_size == f.size) continue;
            // Only successful updates count: if 3 of 100 files differ and one update fails,
            // refreshed is 2.
            if (state.store.set_fingerprint(f.id, st.st_size, mtime)) ++refreshed;
        }
        ok(res, Json{{"path", *root}, {"refreshed", refreshed}});
    });
    svr.Post("/library/rescan", [&state](const httplib::Request& req, httplib::Response& res) {
        auto body = body_object(req);
        if (!body) return fail(res, 400, body.error());
        auto force = bool_field(*body, "force", false);
        if (!force) return fail(res, 400, force.error());
        std::vector<std::string> roots;
        // Absent or null paths mean every enabled library. An explicit list is taken as given, so
        // it can name a disabled library, and an empty list scans nothing.
        if (body->contains("paths") && !(*body)["paths"].is_null()) {
            if (!(*body)["paths"].is_array()) return fail(res, 400, "invalid field: paths must be a list");
            for (const auto& p : (*body)["paths"]) {
                if (!p.is_string()) return fail(res, 400, "invalid field: paths must hold text");
                // Only the normalized spelling is looked up here; unlike in known_library, links
                // are not resolved.
                std::string root = normalize_root(p.get<std::string>());
                if (!state.store.has_library(root))
                    return fail(res, 400, "no library at " + p.get<std::string>());
                roots.push_back(root);
            }
        } else {
            for (const auto& l : state.store.libraries())
                if (l.enabled) roots.push_back(l.root);
        }
        state.ingest.start(roots, *force);
        // "started" says whether there were roots to scan; it is not a result from the ingest.
        ok(res, Json{{"started", !roots.empty()}, {"paths", roots}});
    });
    svr.Post("/library/stop", [&state](const httplib::Request&, httplib::Response& res) {
        // The reply is the same whether or not a scan was running; is_ingesting in the status
        // tells when it has ended.
        state.ingest.stop();
        ok(res, Json{{"stopping", true}});
    });
    svr.Post("/library/repair-index", [&state](const httplib::Request&, httplib::Response& res) {
        {
            // The lock covers only the assignment. Holding it through the rebuild would block
            // status requests, which could then not show "repairing".
            std::lock_guard lock(state.integrity_mu);
            state.integrity_status = "repairing";
        }
        auto n = state.store.rebuild_text_index();
        {
            // A success also clears the error left by an earlier failed repair.
            std::lock_guard lock(state.integrity_mu);
            if (n)
                state.repair_error.reset();
            else
                state.repair_error = n.error();
        }
        // Runs with the mutex released, and after a failed rebuild too, before the outcome is
        // answered.
        state.check_integrity();
        if (!n) return fail(res, 500, n.error());
        ok(res, Json{{"reindexed", *n}});
    });
}

}  // namespace velmo::standin::routes
