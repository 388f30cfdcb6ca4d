// The page's routes: request and answer shapes, the library operations, search narrowing,
// favourites and device settings.
#include <gtest/gtest.h>

#include <set>

#include "harness.hpp"

using namespace standin_test;

namespace {

// A running sidecar with the fixture library already scanned. The order of the members matters: sc
// is built from data, so data has to come first, and destruction runs backwards, so the sidecar
// object goes before the folders it works in.
struct Indexed {
    Fixture fx;
    TempDir data;
    Sidecar sc{data.path()};
    Json status;
    // Keeps the status that setup gives after the scan, so a test can look at the result of the
    // first scan without asking again.
    Indexed() { status = sc.setup({fx.root().string()}); }
    std::string root() const { return fx.root().string(); }

    // Posts a text search and returns the whole envelope, so callers take "data" themselves. The
    // default of 50 rows is well above the fixture's five files, so a missing file means no match
    // and not a cut page.
    Json text(Json body) const {
        if (!body.contains("top_k")) body["top_k"] = 50;
        return sc.call("POST", "/search/text", body);
    }
    // File names without folders, as a set. It answers which files were found; order and repeats
    // are lost, so tests about ranking read the rows directly.
    std::set<std::string> names(const Json& rows) const {
        std::set<std::string> out;
        for (const auto& r : rows)
            out.insert(fs::path(r["relative_path"].get<std::string>()).filename().string());
        return out;
    }
    // Takes full rows as well as the plain numbers of an ids_only answer, and keeps their order,
    // which the shuffle test compares.
    std::vector<std::int64_t> ids(const Json& rows) const {
        std::vector<std::int64_t> out;
        for (const auto& r : rows)
            out.push_back(r.is_object() ? r["id"].get<std::int64_t>() : r.get<std::int64_t>());
        return out;
    }
};

// Search and browse rows share this shape, so both are checked with it. is_number accepts whole
// and fractional values alike, which lets a browse row give its score as a plain 0.
void expect_result_shape(const Json& r) {
    for (const char* k : {"file_path", "relative_path", "library_root"}) EXPECT_TRUE(r[k].is_string()) << k;
    EXPECT_TRUE(r["id"].is_number_integer());
    for (const char* k : {"duration_seconds", "score", "semantic_score"}) EXPECT_TRUE(r[k].is_number()) << k;
    EXPECT_TRUE(r["sample_rate"].is_number_integer());
    EXPECT_TRUE(r["channels"].is_number_integer());
    EXPECT_TRUE(r["matched_fields"].is_array());
}

}  // namespace

TEST(StandinLibrary, SetupScansAndReportsStatusFoldersAndBrowse) {
    Indexed ix;
    const Json& st = ix.status;
    EXPECT_EQ(st["file_count"], 5);  // the text file and the broken WAV are not indexed
    // The member is there only while a scan runs; its absence is part of what idle means in the
    // status answer.
    EXPECT_FALSE(st.contains("progress"));
    EXPECT_EQ(st["offline_roots"], Json::array());
    EXPECT_EQ(st["index_integrity"]["status"], "ok");
    const std::string log = st["log"].dump();
    // The damaged file is reported by name and the scan still goes on to its end, as the next
    // check shows. One bad file must not cost the rest of the library.
    EXPECT_NE(log.find("ERROR broken.wav"), std::string::npos) << log;
    EXPECT_NE(log.find("Ingestion complete"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(ix.data / ".ingest_in_progress"));

    auto libs = ix.sc.call("GET", "/library/setup")["data"];
    EXPECT_EQ(libs["paths"], Json::array({ix.root()}));
    EXPECT_TRUE(libs["source_paths"].is_object());

    auto folders = ix.sc.call("GET", "/library/folders")["data"]["libraries"];
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0]["path"], ix.root());
    // Nested folders get entries of their own, each with a trailing slash. The root has none,
    // although wind_gust.wav lies directly in it.
    EXPECT_EQ(folders[0]["folders"], Json::array({"Metal/", "Metal/Deep/", "Rain/"}));

    auto page = ix.sc.call("GET", "/library/browse?limit=2&offset=0")["data"];
    // The total counts the whole listing, not the page: 5 with a limit of 2.
    EXPECT_EQ(page["total"], 5);
    ASSERT_EQ(page["files"].size(), 2u);
    expect_result_shape(page["files"][0]);
    // Browsing has no query to score against, so the member is present but 0.
    EXPECT_EQ(page["files"][0]["score"], 0);
    // Skipping 2 of 5 leaves 3. The last is wind_gust.wav, because paths sort by byte and its
    // lower-case letter comes after the capitals of Metal/ and Rain/.
    auto rest = ix.sc.call("GET", "/library/browse?limit=100&offset=2")["data"]["files"];
    EXPECT_EQ(rest.size(), 3u);
    const auto& wind = rest[2];
    EXPECT_EQ(wind["relative_path"], "wind_gust.wav");
    EXPECT_EQ(wind["channels"], 6);
    EXPECT_EQ(wind["sample_rate"], 44100);
    EXPECT_NEAR(wind["duration_seconds"].get<double>(), 1.2, 0.001);
    EXPECT_EQ(wind["file_path"], ix.root() + "/wind_gust.wav");
    EXPECT_EQ(wind["library_root"], ix.root());
}

TEST(StandinLibrary, SetupRefusesBadPaths) {
    Indexed ix;
    // Six ways to be wrong: a relative path, a missing folder, a file, a folder inside another
    // listed one, an entry that is not text, and a value that is not a list. Each must be refused
    // as a whole, with the earlier setup left in place.
    for (const Json& paths : {Json::array({"relative/folder"}), Json::array({(ix.fx.dir / "nope").string()}),
                              Json::array({(ix.fx.root() / "wind_gust.wav").string()}),
                              Json::array({ix.root(), ix.root() + "/Rain"}), Json::array({1}), Json("x")}) {
        int status = 0;
        auto r = ix.sc.call("POST", "/library/setup", Json{{"paths", paths}}, &status);
        EXPECT_EQ(r["success"], false) << paths.dump();
        EXPECT_TRUE(r["error"].is_string());
        EXPECT_EQ(status, 400);
    }
    // Nothing changed.
    EXPECT_EQ(ix.sc.call("GET", "/library/setup")["data"]["paths"], Json::array({ix.root()}));
}

// One folder is one library however the page writes it (doubled separators, "..", a symbolic
// link): stored once, in its canonical form, and every file found once; the nesting check
// compares the canonical forms too.
TEST(StandinLibrary, SetupStoresEachFolderOnceInItsCanonicalForm) {
    Indexed ix;
    const fs::path root = ix.fx.root();
    const fs::path link = ix.fx.dir / "linked";
    // The link gives the same folder a second, equally valid name. Comparing the texts of the
    // paths would take it for another library.
    fs::create_directory_symlink(root, link);
    const std::string parent = root.parent_path().string();
    const std::string name = root.filename().string();
    // The first three lists name the one folder twice and the last names it once, through the link
    // with a trailing slash. All must shrink to the single canonical path, and the total of 5
    // shows that no file was indexed under two names.
    for (const Json& paths :
         {Json::array({ix.root(), parent + "//" + name}), Json::array({ix.root(), ix.root() + "/../" + name}),
          Json::array({link.string(), ix.root()}), Json::array({link.string() + "/"})}) {
        int status = 0;
        auto r = ix.sc.call("POST", "/library/setup", Json{{"paths", paths}}, &status);
        EXPECT_EQ(status, 200) << paths.dump() << " " << r.dump();
        EXPECT_EQ(r["data"]["paths"], Json::array({ix.root()})) << paths.dump();
        EXPECT_EQ(ix.sc.call("GET", "/library/browse?limit=100")["data"]["total"], 5) << paths.dump();
    }
    int status = 0;
    // As written, neither path begins with the other. Resolved, the first becomes the root and the
    // second root/Rain, so the nesting appears only then. The message names the resolved paths
    // rather than those that were sent.
    auto nested =
        ix.sc.call("POST", "/library/setup",
                   Json{{"paths", Json::array({link.string(), ix.root() + "/Metal/../Rain"})}}, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(nested["error"], ix.root() + "/Rain is inside the library " + ix.root());
}

// The browse listing: libraries in the order they were added, each one's files by path (byte
// order, so capitals first), cut into pages by limit and offset, through every change to the index.
TEST(StandinLibrary, BrowseListsLibrariesInOrderAndFollowsEveryChange) {
    Fixture fx;
    TempDir other;
    const fs::path second = other / "second";
    // The two names are chosen for their order: "Z" is byte 0x5A and "b" is 0x62, so Z.wav comes
    // first by byte although the alphabet would put it last.
    write_tone(second / "b.wav", 44100, 1, 0.2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_tone(second / "Z.wav", 44100, 1, 0.2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    TempDir data;
    Sidecar sc(data.path());
    std::string first = fx.root().string(), two = second.string();
    sc.setup({first, two});
    // Every row as "path@root", read in pages of `limit`; the total each page gave must agree.
    auto listing = [&](int limit) {
        std::vector<std::string> out;
        // The loop has no condition; it leaves at the first empty page. With 7 files and a limit
        // of 2, the offsets 0, 2, 4 and 6 give 2, 2, 2 and 1 rows, and offset 8 gives none.
        for (int offset = 0;; offset += limit) {
            const Json page = sc.call("GET", "/library/browse?limit=" + std::to_string(limit) +
                                                 "&offset=" + std::to_string(offset))["data"];
            for (const auto& f : page["files"])
                out.push_back(f["relative_path"].get<std::string>() + "@" +
                              f["library_root"].get<std::string>());
            if (page["files"].empty()) {
                // Compared on the page past the end, when all rows have been collected. That page
                // must still give the full total although it has no rows.
                EXPECT_EQ(page["total"], static_cast<int>(out.size()));
                return out;
            }
            EXPECT_LE(page["files"].size(), static_cast<std::size_t>(limit));
        }
    };
    // Adds "@root" to each path, in the form that listing returns. The list is taken by value, so
    // the caller's copy stays as it was for the next comparison.
    auto at = [](const std::string& root, std::vector<std::string> rels) {
        for (auto& r : rels) r += "@" + root;
        return rels;
    };
    auto both = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> fixture = {"Metal/Deep/metal_scrape.aiff", "Metal/metal_hit_01.wav",
                                              "Rain/rain_heavy_roof.wav", "Rain/rain_light.flac",
                                              "wind_gust.wav"};
    // The 7 rows are read one by one, in pairs that leave a short last page, in a page that they
    // fill exactly, and in one far too large. The joined result must be the same each time.
    for (int limit : {1, 2, 7, 100})
        EXPECT_EQ(listing(limit), both(at(first, fixture), at(two, {"Z.wav", "b.wav"})));

    // A scan that finds a new file and misses an old one.
    write_tone(fx.root() / "Rain" / "a.wav", 44100, 1, 0.2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    fs::remove(fx.root() / "wind_gust.wav");
    sc.call("POST", "/library/rescan", Json{{"force", false}});
    sc.wait_idle();
    // One file came and one went, so the total stays 5 and only the listing shows the change.
    // Rain/a.wav must take its sorted place before the other Rain files, not the end of the list
    // where a new row would land.
    const std::vector<std::string> rescanned = {"Metal/Deep/metal_scrape.aiff", "Metal/metal_hit_01.wav",
                                                "Rain/a.wav", "Rain/rain_heavy_roof.wav",
                                                "Rain/rain_light.flac"};
    EXPECT_EQ(listing(2), both(at(first, rescanned), at(two, {"Z.wav", "b.wav"})));

    // Disabled, a library leaves the listing; moved, its files follow it.
    sc.call("POST", "/library/enabled", Json{{"path", first}, {"enabled", false}});
    // The second library now starts at offset 0. A listing that skipped rows of the disabled
    // library only after cutting the page would give short pages and a wrong total here.
    EXPECT_EQ(listing(2), at(two, {"Z.wav", "b.wav"}));
    sc.call("POST", "/library/enabled", Json{{"path", first}, {"enabled", true}});
    fs::copy(second, other / "moved", fs::copy_options::recursive);
    const std::string moved = (other / "moved").string();
    ASSERT_EQ(sc.call("POST", "/library/remap",
                      Json{{"old_root", two}, {"new_root", moved}, {"force", false}})["success"],
              true);
    // The moved library keeps its place after the first one: changing its root does not count as
    // adding it anew.
    EXPECT_EQ(listing(3), both(at(first, rescanned), at(moved, {"Z.wav", "b.wav"})));

    // Removed, then set up again once its folder is empty: none of its old files is counted.
    ASSERT_EQ(sc.call("POST", "/library/remove", Json{{"path", first}})["success"], true);
    EXPECT_EQ(listing(2), at(moved, {"Z.wav", "b.wav"}));
    // The folder is emptied but made again, because setup refuses a path that does not exist.
    fs::remove_all(fx.root());
    fs::create_directories(fx.root());
    // The removed library now comes second and holds nothing. Both the rows and the total that
    // listing compares must therefore be those of the moved library alone.
    sc.setup({moved, first});
    EXPECT_EQ(listing(2), at(moved, {"Z.wav", "b.wav"}));
}

TEST(StandinLibrary, RemoveIgnoreEnableAndRescan) {
    Indexed ix;
    // Disable: left out of search and browse, index kept.
    auto en = ix.sc.call("POST", "/library/enabled", Json{{"path", ix.root()}, {"enabled", false}});
    EXPECT_EQ(en["success"], true);
    // The member must be there even when the change succeeded; its value is not looked at.
    EXPECT_TRUE(en["data"].contains("reaudit_error"));
    EXPECT_EQ(ix.sc.call("GET", "/library/browse")["data"]["total"], 0);
    EXPECT_EQ(ix.text({{"query", "rain"}})["data"].size(), 0u);
    // The by-example search is a separate path from the text search, so it needs its own check
    // that a disabled library is left out. It takes a multipart upload, which is why the client is
    // used directly here instead of sc.call.
    httplib::MultipartFormDataItems example = {
        {"file", read_file(ix.fx.root() / "Rain" / "rain_heavy_roof.wav"), "example.wav", "audio/wav"}};
    auto by_example = ix.sc.client().Post("/search/audio?top_k=3", example);
    ASSERT_TRUE(by_example);
    // Nothing left to search is an ordinary empty result, not an error.
    EXPECT_EQ(Json::parse(by_example->body)["data"], Json::array()) << by_example->body;
    auto st = ix.sc.call("GET", "/library/status")["data"];
    EXPECT_EQ(st["disabled_roots"], Json::array({ix.root()}));
    // The status counts what is indexed, disabled or not, unlike the browse total of 0 above. This
    // is how the test sees that the index was kept.
    EXPECT_EQ(st["file_count"], 5);
    ix.sc.call("POST", "/library/enabled", Json{{"path", ix.root()}, {"enabled", true}});
    EXPECT_EQ(ix.sc.call("GET", "/library/browse")["data"]["total"], 5);

    EXPECT_EQ(ix.sc.call("POST", "/library/ignore", Json{{"path", ix.root()}, {"ignored", true}})["success"],
              true);
    EXPECT_EQ(ix.sc.call("GET", "/library/status")["data"]["ignored_roots"], Json::array({ix.root()}));

    // Rescan finds a new file and drops a deleted one.
    write_tone(ix.fx.root() / "Rain" / "thunder_far.wav", 44100, 1, 0.2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
               "distant thunder");
    fs::remove(ix.fx.root() / "Metal" / "metal_hit_01.wav");
    EXPECT_EQ(
        ix.sc.call("POST", "/library/rescan", Json{{"force", false}, {"paths", {ix.root()}}})["success"],
        true);
    auto after = ix.sc.wait_idle();
    // 5 files, plus the new one, minus the deleted one, is 5 again, so the number alone proves
    // nothing. The two searches below tell which file came and which one went.
    EXPECT_EQ(after["file_count"], 5);
    EXPECT_EQ(ix.names(ix.text({{"query", "thunder"}})["data"]), std::set<std::string>{"thunder_far.wav"});
    EXPECT_EQ(ix.text({{"query", "metal_hit_01"}})["data"].size(), 0u);
    // Unknown libraries are refused by every operation that names one.
    for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
             {"/library/remove", {{"path", "/nope"}}},
             {"/library/ignore", {{"path", "/nope"}, {"ignored", true}}},
             {"/library/enabled", {{"path", "/nope"}, {"enabled", true}}},
             {"/library/rehash", {{"path", "/nope"}}},
             {"/library/rescan", {{"force", false}, {"paths", {"/nope"}}}},
             {"/library/remap", {{"old_root", "/nope"}, {"new_root", ix.root()}, {"force", false}}}}) {
        auto r = ix.sc.call("POST", path, body);
        EXPECT_EQ(r["success"], false) << path;
        EXPECT_TRUE(r["error"].is_string()) << path;
    }

    // Remove: the answer carries the list and the number of files that left.
    auto rm = ix.sc.call("POST", "/library/remove", Json{{"path", ix.root()}});
    ASSERT_EQ(rm["success"], true);
    EXPECT_EQ(rm["data"]["removed_files"], 5);
    EXPECT_EQ(rm["data"]["paths"], Json::array());
    EXPECT_EQ(ix.sc.call("GET", "/health")["data"]["audio_files_count"], 0);
    // The rows of the text index must leave together with the file rows. Leftovers would not show
    // in the file count above.
    EXPECT_EQ(ix.sc.call("GET", "/health")["data"]["fts5_row_count"], 0);
}

TEST(StandinLibrary, StopEndsARunningScan) {
    // Three hundred files of half a second each, to keep the scan busy long enough for the stop
    // request to arrive while it runs.
    TempDir big;
    for (int i = 0; i < 300; ++i)
        write_tone(big / ("lib/tone_" + std::to_string(i) + ".wav"), 44100, 1, 0.5,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    TempDir data;
    Sidecar sc(data.path());
    // The route is called directly because sc.setup() returns the status of a finished scan, and
    // here the scan must still be going.
    ASSERT_EQ(sc.call("POST", "/library/setup", Json{{"paths", {(big / "lib").string()}}})["success"], true);
    EXPECT_EQ(sc.call("POST", "/library/stop")["success"], true);
    auto st = sc.wait_idle();
    // Fewer than 300 shows that the scan was really cut short; had it finished first, the stop
    // would have been tested on nothing.
    EXPECT_LT(st["file_count"].get<int>(), 300);
    EXPECT_NE(st["log"].dump().find("stopped"), std::string::npos) << st["log"].dump();
    // A rescan picks up where the index stands.
    sc.call("POST", "/library/rescan", Json{{"force", false}});
    // Without force, the files indexed before the stop are kept and the missing ones are added,
    // which brings the count to the full 300.
    EXPECT_EQ(sc.wait_idle()["file_count"], 300);
}

TEST(StandinLibrary, RemapChecksTheNewFolderAndRehashRefreshesFingerprints) {
    Indexed ix;
    TempDir elsewhere;
    // An existing folder with none of the library's files in it. Without force it is refused, so
    // that a wrong choice does not point every stored path at nothing.
    fs::create_directories(elsewhere / "empty");
    auto refused = ix.sc.call(
        "POST", "/library/remap",
        Json{{"old_root", ix.root()}, {"new_root", (elsewhere / "empty").string()}, {"force", false}});
    EXPECT_EQ(refused["success"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("doesn't look like"), std::string::npos);

    // A copy of the library (new timestamps) is accepted and reports its drift.
    fs::copy(ix.fx.root(), elsewhere / "moved", fs::copy_options::recursive);
    const std::string moved = (elsewhere / "moved").string();
    auto ok = ix.sc.call("POST", "/library/remap",
                         Json{{"old_root", ix.root()}, {"new_root", moved}, {"force", false}});
    ASSERT_EQ(ok["success"], true) << ok.dump();
    EXPECT_EQ(ok["data"]["new_root"], moved);
    EXPECT_EQ(ok["data"]["fingerprint_drift"]["checked"], 5);
    // fs::copy does not carry over the modification times, so all five copies differ from what the
    // index recorded although their content is the same. The drift is reported, and the move is
    // accepted all the same.
    EXPECT_EQ(ok["data"]["fingerprint_drift"]["changed"], 5);
    auto rows = ix.text({{"query", "rain"}})["data"];
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["library_root"], moved);
    // rfind with position 0 can match only at the very start, so this checks that the path begins
    // with the new root.
    EXPECT_EQ(rows[0]["file_path"].get<std::string>().rfind(moved + "/", 0), 0u);
    // The moved library still serves its files.
    auto r = ix.sc.client().Get(
        ("/file/" + std::to_string(rows[0]["id"].get<std::int64_t>()) + "/stream").c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // The order matters: the five files were just reported as changed, and rehashing records their
    // present state. That is why the rescan after it finds them unchanged and indexes none again.
    auto re = ix.sc.call("POST", "/library/rehash", Json{{"path", moved}});
    EXPECT_EQ(re["success"], true);
    ix.sc.call("POST", "/library/rescan", Json{{"force", false}});
    EXPECT_NE(ix.sc.wait_idle()["log"].dump().find("0 indexed, 5 unchanged"), std::string::npos);

    // force takes a folder that does not match.
    auto forced =
        ix.sc.call("POST", "/library/remap",
                   Json{{"old_root", moved}, {"new_root", (elsewhere / "empty").string()}, {"force", true}});
    EXPECT_EQ(forced["success"], true);
    // The empty folder holds no file to compare, so nothing was checked, and the remap succeeded
    // by force alone.
    EXPECT_EQ(forced["data"]["fingerprint_drift"]["checked"], 0);
    // Offline is about the folder, not the files: the new root exists, so it does not count as
    // offline although it is empty.
    EXPECT_EQ(ix.sc.call("GET", "/library/status")["data"]["offline_roots"], Json::array());
}

TEST(StandinLibrary, RepairIndexAndOfflineRoots) {
    Indexed ix;
    auto r = ix.sc.call("POST", "/library/repair-index");
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(ix.sc.call("GET", "/library/status")["data"]["index_integrity"]["status"], "ok");
    // The fixture's usual two hits, asked for after the repair to show that the text index still
    // answers searches and did not merely pass its own check.
    EXPECT_EQ(ix.text({{"query", "rain"}})["data"].size(), 2u);
    // Renaming the folder makes the root vanish without telling the sidecar, much as an unplugged
    // drive would.
    fs::rename(ix.fx.root(), ix.fx.dir / "gone");
    auto st = ix.sc.call("GET", "/library/status")["data"];
    EXPECT_EQ(st["offline_roots"], Json::array({ix.root()}));
    // An offline library keeps its index through a rescan.
    ix.sc.call("POST", "/library/rescan", Json{{"force", true}});
    // Even a forced rescan must not read a missing root as five deleted files. Otherwise a drive
    // left out for a day would empty the index.
    EXPECT_EQ(ix.sc.wait_idle()["file_count"], 5);
}

TEST(StandinSearch, KeywordSearchRanksAndMarksMatches) {
    Indexed ix;
    auto r = ix.text({{"query", "rain"}, {"mode", "hybrid"}, {"alpha", 0.6}});
    ASSERT_EQ(r["success"], true);
    ASSERT_EQ(r["data"].size(), 2u);
    for (const auto& row : r["data"]) {
        expect_result_shape(row);
        // A row that is returned has matched something, so its score is above 0; 1 is the top of
        // the scale and may be reached.
        EXPECT_GT(row["score"].get<double>(), 0);
        EXPECT_LE(row["score"].get<double>(), 1);
        // For a text search this member stays 0; it is filled by the search by example.
        EXPECT_EQ(row["semantic_score"], 0);
    }
    // The name and the path match for both; the embedded description only for the heavy one.
    for (const auto& row : r["data"]) {
        // The fields come in a fixed order, name, path, description, whatever the order of the
        // matches, so whole arrays can be compared.
        if (row["relative_path"] == "Rain/rain_heavy_roof.wav")
            EXPECT_EQ(row["matched_fields"], Json::array({"name", "path", "description"}));
        else
            EXPECT_EQ(row["matched_fields"], Json::array({"name", "path"}));
    }
    EXPECT_GE(r["data"][0]["score"].get<double>(), r["data"][1]["score"].get<double>());

    struct Case {
        std::string query;
        std::set<std::string> expect;
    };
    const std::vector<Case> cases = {
        {"RAIN", {"rain_heavy_roof.wav", "rain_light.flac"}},
        {"rai", {"rain_heavy_roof.wav", "rain_light.flac"}},  // prefixes match
        {"tin roof", {"rain_heavy_roof.wav"}},                // every word must match
        {"drizzle", {"rain_light.flac"}},                     // FLAC comment
        {"grinding", {"metal_scrape.aiff"}},                  // AIFF text
        {"trees", {"wind_gust.wav"}},                         // float WAV, 6 channels
        {"rain NOT roof", {"rain_light.flac"}},
        {"rain NOT \"tin roof\"", {"rain_light.flac"}},
        {"NOT rain NOT metal", {"wind_gust.wav"}},  // exclusions alone
        {"rain not roof", {}},                      // lower-case not is a word
        {"metal deep", {"metal_scrape.aiff"}},      // folder names count
        {"zzzz", {}},
    };
    for (const auto& c : cases) {
        // No mode is given, so these cases describe the default one, in which "tin roof" leaves
        // out a file that has just one of the words. The modes that rank by shared words are
        // tested further down.
        auto a = ix.text({{"query", c.query}});
        ASSERT_EQ(a["success"], true) << c.query;
        EXPECT_EQ(ix.names(a["data"]), c.expect) << c.query;
    }
}

TEST(StandinSearch, QueryTextIsNeverReadAsSyntax) {
    Indexed ix;
    for (const std::string q :
         {"\"", "\"\"", "rain\"", "rain OR metal", "rain AND", "NEAR(rain metal)", "name:rain", "rain*", "*",
          "-rain", "(rain", "rain)", "'; DROP TABLE files; --", "^rain", "NOT", "NOT NOT", "{name} : rain",
          "\xe2\x80\x9crain\xe2\x80\x9d", "\xc3\xa9t\xc3\xa9"}) {
        // Handed over as they are, many of these would be syntax errors or operators to the
        // full-text engine: open quotes, brackets, NEAR, a column name with a colon, a caret.
        // Success means that the text was turned into plain words first. The number of hits does
        // not matter.
        auto r = ix.text({{"query", q}});
        EXPECT_EQ(r["success"], true) << q << " -> " << r.dump();
    }
    // "OR" is an ordinary word: nothing holds rain, or and metal together.
    EXPECT_EQ(ix.text({{"query", "rain OR metal"}})["data"].size(), 0u);
    // All five files are still there after the text that spells out an SQL command.
    EXPECT_EQ(ix.sc.call("GET", "/health")["data"]["audio_files_count"], 5);
}

TEST(StandinSearch, NarrowingByScopeExclusionsFiltersAndIds) {
    Indexed ix;
    const std::string root = ix.root();
    struct Case {
        const char* what;
        Json fields;
        std::set<std::string> expect;
    };
    const std::set<std::string> all = {"rain_heavy_roof.wav", "rain_light.flac", "metal_hit_01.wav",
                                       "metal_scrape.aiff", "wind_gust.wav"};
    // Each case runs through search and browse, so its fields must suit both. Values sent together
    // within filters narrow further, except that channels and multichannel add up: 2 or
    // multichannel gives the stereo files and the 6-channel one. The rates agree with each other:
    // 48000 or 96000 gives two files, 45000 to 50000 leaves the one at 48000.
    const std::vector<Case> cases = {
        {"library", {{"library_root", root}}, all},
        {"folder",
         {{"library_root", root}, {"folder_path", "Metal/"}},
         {"metal_hit_01.wav", "metal_scrape.aiff"}},
        {"folder without case",
         {{"library_root", root}, {"folder_path", "metal/deep"}},
         {"metal_scrape.aiff"}},
        {"two folders",
         {{"scopes",
           {{{"library_root", root}, {"folder_path", "Rain/"}},
            {{"library_root", root}, {"folder_path", "Metal/Deep/"}}}}},
         {"rain_heavy_roof.wav", "rain_light.flac", "metal_scrape.aiff"}},
        {"other library", {{"library_root", "/elsewhere"}}, {}},
        {"exclusion",
         {{"excluded_scopes", {{{"library_root", root}, {"folder_path", "Rain/"}}}}},
         {"metal_hit_01.wav", "metal_scrape.aiff", "wind_gust.wav"}},
        {"excluded library", {{"excluded_scopes", {{{"library_root", root}}}}}, {}},
        {"rates",
         {{"filters", {{"sample_rates", {48000, 96000}}}}},
         {"rain_heavy_roof.wav", "metal_scrape.aiff"}},
        {"rate bounds",
         {{"filters", {{"sample_rate_min", 45000}, {"sample_rate_max", 50000}}}},
         {"rain_heavy_roof.wav"}},
        {"mono", {{"filters", {{"channels", {1}}}}}, {"rain_light.flac", "metal_hit_01.wav"}},
        {"multichannel", {{"filters", {{"multichannel", true}}}}, {"wind_gust.wav"}},
        {"stereo or multichannel",
         {{"filters", {{"channels", {2}}, {"multichannel", true}}}},
         {"rain_heavy_roof.wav", "metal_scrape.aiff", "wind_gust.wav"}},
        {"duration",
         {{"filters", {{"duration_min", 0.45}, {"duration_max", 0.65}}}},
         {"rain_heavy_roof.wav", "metal_scrape.aiff"}},
        {"duration 0 bound", {{"filters", {{"duration_min", 0}}}}, all},
    };
    for (const auto& c : cases) {
        Json body = c.fields;
        // No file contains "zzz", so this query alone matches everything, and whatever is missing
        // from the answer was taken out by the fields under test.
        body["query"] = "NOT zzz";
        auto t = ix.text(body);
        ASSERT_EQ(t["success"], true) << c.what << t.dump();
        EXPECT_EQ(ix.names(t["data"]), c.expect) << c.what;
        // Browse narrows the same way (query-string form).
        std::string qs = "/library/browse?limit=100";
        // Text goes into the query string as it is, everything else as JSON: channels becomes
        // filters={"channels":[1]} before encoding. Dumping text too would wrap a path in quotes,
        // and it would no longer name the library.
        for (auto& [k, v] : c.fields.items())
            qs += "&" + k + "=" +
                  httplib::detail::encode_query_param(v.is_string() ? v.get<std::string>() : v.dump());
        auto b = ix.sc.call("GET", qs)["data"];
        EXPECT_EQ(ix.names(b["files"]), c.expect) << c.what << " (browse)";
        // The total must count the narrowed listing. A total taken before narrowing would be 5 in
        // every case.
        EXPECT_EQ(b["total"], c.expect.size()) << c.what;
    }
    // within_file_ids restricts to the locked set; ids_only answers plain ids.
    auto rain = ix.text({{"query", "rain"}, {"ids_only", true}})["data"];
    ASSERT_EQ(rain.size(), 2u);
    EXPECT_TRUE(rain[0].is_number_integer());
    // "roof" is searched within the ids that "rain" gave, so the answer is the overlap of both
    // searches.
    auto within =
        ix.text({{"query", "roof"}, {"within_file_ids", rain}, {"within_context", {"rain"}}})["data"];
    EXPECT_EQ(ix.names(within), std::set<std::string>{"rain_heavy_roof.wav"});
    EXPECT_EQ(ix.text({{"query", "steel"}, {"within_file_ids", rain}})["data"].size(), 0u);
    // Malformed narrowing is refused with a message.
    for (const Json& bad : {Json{{"filters", "x"}}, Json{{"scopes", {{{"folder_path", "a/"}}}}},
                            Json{{"within_file_ids", {"a"}}}, Json{{"top_k", 0}}, Json{{"top_k", "5"}},
                            Json{{"mode", "fuzzy"}}, Json{{"alpha", 2}}, Json{{"shuffle", "yes"}}}) {
        Json body = bad;
        // The query itself is fine, so a refusal can come only from the one malformed field. Wrong
        // types count as malformed too: top_k as text is refused and not converted.
        body["query"] = "rain";
        int status = 0;
        auto r = ix.sc.call("POST", "/search/text", body, &status);
        EXPECT_EQ(r["success"], false) << bad.dump();
        EXPECT_EQ(status, 400);
    }
    EXPECT_EQ(ix.sc.call("POST", "/search/text", Json{{"top_k", 5}})["success"], false);  // no query
}

TEST(StandinSearch, TopKShuffleAndPaging) {
    Indexed ix;
    EXPECT_EQ(ix.text({{"query", "NOT zzz"}, {"top_k", 3}})["data"].size(), 3u);
    // Equal seeds must give equal orders, so that paging through a shuffled list does not repeat
    // or skip files.
    auto a = ix.ids(ix.text({{"query", "NOT zzz"}, {"shuffle", true}, {"seed", 42}})["data"]);
    auto b = ix.ids(ix.text({{"query", "NOT zzz"}, {"shuffle", true}, {"seed", 42}})["data"]);
    EXPECT_EQ(a, b);
    std::set<std::vector<std::int64_t>> orders;
    for (int seed = 0; seed < 8; ++seed)
        orders.insert(ix.ids(
            ix.sc.call("GET", "/library/browse?shuffle=true&seed=" + std::to_string(seed))["data"]["files"]));
    // Five files have 120 orders, so two seeds may well agree. The test asks only that eight seeds
    // do not all give the same one.
    EXPECT_GT(orders.size(), 1u);
    auto b1 = ix.sc.call("GET", "/library/browse?shuffle=true&seed=7&limit=100")["data"]["files"];
    auto b2 = ix.sc.call("GET", "/library/browse?shuffle=true&seed=7&limit=100")["data"]["files"];
    EXPECT_EQ(b1, b2);
    // An offset equal to the number of files is past the end and gives an empty page, not an
    // error. The negative offset below is refused.
    EXPECT_EQ(ix.sc.call("GET", "/library/browse?offset=5")["data"]["files"].size(), 0u);
    // Values of the right name but the wrong kind: a zero limit, a negative offset, filters that
    // break off after the opening brace ("%7B" is "{"), and a word that is not true or false.
    for (const char* bad : {"/library/browse?limit=0", "/library/browse?offset=-1",
                            "/library/browse?filters=%7B", "/library/browse?shuffle=maybe"})
        EXPECT_EQ(ix.sc.call("GET", bad)["success"], false) << bad;
}

TEST(StandinSearch, ByExampleUploadAndPath) {
    Indexed ix;
    const fs::path example = ix.fx.root() / "Rain" / "rain_heavy_roof.wav";
    const std::string bytes = read_file(example);
    auto c = ix.sc.client();
    httplib::MultipartFormDataItems items = {{"file", bytes, "example.wav", "audio/wav"}};
    auto r = c.Post("/search/audio?top_k=3", items);
    ASSERT_TRUE(r);
    auto j = Json::parse(r->body);
    ASSERT_EQ(j["success"], true) << r->body;
    ASSERT_EQ(j["data"].size(), 3u);
    expect_result_shape(j["data"][0]);
    // The same sound ranks first, with full similarity.
    EXPECT_EQ(j["data"][0]["relative_path"], "Rain/rain_heavy_roof.wav");
    // The upload is byte for byte the indexed file, so both have the same features and the
    // similarity is 1 up to rounding.
    EXPECT_NEAR(j["data"][0]["score"].get<double>(), 1.0, 1e-6);
    EXPECT_GT(j["data"][0]["semantic_score"].get<double>(), 0);
    EXPECT_GE(j["data"][0]["score"].get<double>(), j["data"][1]["score"].get<double>());

    // within_ids as a form part, ids_only as a query parameter, a scope in query form.
    auto rain = ix.text({{"query", "rain"}, {"ids_only", true}})["data"];
    // The id list travels as a form part next to the file, while the library scope goes in the
    // query string. Both must be applied to the same search.
    httplib::MultipartFormDataItems within = {{"file", bytes, "example.wav", "audio/wav"},
                                              {"within_ids", rain.dump(), "", "application/json"}};
    auto w = c.Post(("/search/audio?top_k=50&ids_only=true&library_root=" +
                     httplib::detail::encode_query_param(ix.root()))
                        .c_str(),
                    within);
    ASSERT_TRUE(w);
    auto wj = Json::parse(w->body);
    ASSERT_EQ(wj["success"], true) << w->body;
    // Compared as sets because the text search and the similarity search rank the same two files
    // by different rules.
    EXPECT_EQ(std::set<std::int64_t>(wj["data"].begin(), wj["data"].end()),
              std::set<std::int64_t>(rain.begin(), rain.end()));

    // Not audio, or no file part.
    httplib::MultipartFormDataItems junk = {{"file", "hello", "a.wav", "audio/wav"}};
    // The name and the declared type both say WAV, so this can be refused only by looking at the
    // content.
    auto bad = c.Post("/search/audio", junk);
    ASSERT_TRUE(bad);
    EXPECT_EQ(Json::parse(bad->body)["success"], false);
    httplib::MultipartFormDataItems none = {{"other", "x", "", ""}};
    auto missing = c.Post("/search/audio", none);
    ASSERT_TRUE(missing);
    // The request itself gets through; the failure is told in the envelope, as for any other
    // refusal.
    EXPECT_EQ(Json::parse(missing->body)["success"], false);

    // By path: an indexed file, an outside audio file, and paths that are refused.
    auto p = ix.sc.call("POST", "/search/audio-path", Json{{"path", example.string()}, {"top_k", 2}});
    ASSERT_EQ(p["success"], true);
    EXPECT_EQ(p["data"][0]["relative_path"], "Rain/rain_heavy_roof.wav");
    TempDir outside;
    write_tone(outside / "x.wav", 44100, 1, 0.3, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The example need not be in a library. The whole index is ranked against it, and no row is
    // dropped for being unlike it, so all five ids come back.
    EXPECT_EQ(ix.sc
                  .call("POST", "/search/audio-path",
                        Json{{"path", (outside / "x.wav").string()}, {"ids_only", true}})["data"]
                  .size(),
              5u);
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is complete before the sidecar is asked to read it.
    std::ofstream(outside / "fake.wav") << "not audio";
    std::ofstream(outside / "secret.txt") << "TOP-SECRET-CONTENT";
    for (const std::string& path :
         {(outside / "secret.txt").string(), (outside / "fake.wav").string(), (outside / "none.wav").string(),
          std::string("/etc/passwd"), outside.path().string()}) {
        auto r2 = ix.sc.call("POST", "/search/audio-path", Json{{"path", path}});
        EXPECT_EQ(r2["success"], false) << path;
        // An error text that quoted the file would let a caller read any file the sidecar can
        // open. The marker written above must therefore not show up in the answer.
        EXPECT_EQ(r2["error"].get<std::string>().find("TOP-SECRET"), std::string::npos);
    }
}

// Search by example scores vectors held in memory: every change to the index must reach them. Equal
// scores keep id order, over the whole index as within a library.
TEST(StandinSearch, ByExampleFollowsEveryChangeToTheIndexAndKeepsTiesInReadOrder) {
    Fixture fx;
    const fs::path example = fx.root() / "Rain" / "rain_heavy_roof.wav";
    // An exact copy has exactly the same features, so the two tie at 1.0 and the order between
    // them rests on the tie rule alone.
    fs::copy_file(example, fx.root() / "z_copy.wav");
    TempDir data;
    Sidecar sc(data.path());
    sc.setup({fx.root().string()});
    std::string root = fx.root().string();
    const std::string bytes = read_file(example);
    // The rows as "path@root" and the ids of a by-example search (top 3: the copies tie at 1.0).
    auto search = [&](const std::string& params) {
        httplib::MultipartFormDataItems items = {{"file", bytes, "example.wav", "audio/wav"}};
        auto r = sc.client().Post(("/search/audio?top_k=3" + params).c_str(), items);
        // An ASSERT returns nothing and so cannot be used in a lambda that returns a value; the
        // exception ends the test instead.
        if (!r) throw std::runtime_error("by-example search failed");
        const Json j = Json::parse(r->body);
        EXPECT_EQ(j["success"], true) << r->body;
        return j["data"];
    };
    auto rows = [&](const std::string& params) {
        std::vector<std::string> out;
        const Json found = search(params);
        for (const auto& r : found)
            out.push_back(r["relative_path"].get<std::string>() + "@" + r["library_root"].get<std::string>());
        return out;
    };
    auto ids = [&](const std::string& params) {
        std::vector<std::int64_t> out;
        const Json found = search(params + "&ids_only=true");
        for (const auto& id : found) out.push_back(id.get<std::int64_t>());
        return out;
    };
    auto id_of = [&](const std::string& rel) -> std::int64_t {
        // Kept in a variable because the loop below runs over a part of it. Looping over a part of
        // a temporary would leave the reference dangling.
        const Json page = sc.call("GET", "/library/browse");
        for (const auto& f : page["data"]["files"])
            if (f["relative_path"] == rel) return f["id"].get<std::int64_t>();
        // An unlisted file gives -1, which is below every real id, so a missing a_copy.wav fails
        // the comparison that follows.
        return -1;
    };
    EXPECT_EQ(rows("").size(), 3u);  // the vectors are read here, before any change below

    // A file added after them (a higher id, a lower path) joins them, last of the three.
    fs::copy_file(example, fx.root() / "a_copy.wav");
    sc.call("POST", "/library/rescan", Json{{"force", false}});
    sc.wait_idle();
    const std::int64_t a = id_of("a_copy.wav"), z = id_of("z_copy.wav"),
                       rain = id_of("Rain/rain_heavy_roof.wav");
    ASSERT_GT(a, std::max(z, rain));
    // The order in which the scan numbered the first two is not fixed, so the list is sorted. The
    // one known thing is that the file added later has the highest id and comes last.
    std::vector<std::int64_t> by_id = {rain, z, a};
    std::sort(by_id.begin(), by_id.end());
    EXPECT_EQ(ids(""), by_id);
    // The same search limited to the library must break ties in the same way as the one over the
    // whole index.
    EXPECT_EQ(ids("&library_root=" + httplib::detail::encode_query_param(root)), by_id);
    EXPECT_EQ(rows("").at(2), "a_copy.wav@" + root);

    // A file gone from the folder leaves them at the next scan.
    fs::remove(fx.root() / "z_copy.wav");
    sc.call("POST", "/library/rescan", Json{{"force", false}});
    sc.wait_idle();
    const auto left = ids("");
    // One of the three ties is gone, so another file of the library moves up into third place and
    // the length stays 3. The check after it shows that the removed id is really missing.
    EXPECT_EQ(left.size(), 3u);
    EXPECT_EQ(std::count(left.begin(), left.end(), z), 0);
    EXPECT_EQ(rows("").at(1), "a_copy.wav@" + root);

    // A library moved elsewhere takes its vectors along; disabled, it is left out; removed, gone.
    TempDir elsewhere;
    fs::copy(fx.root(), elsewhere / "moved", fs::copy_options::recursive);
    const std::string moved = (elsewhere / "moved").string();
    ASSERT_EQ(sc.call("POST", "/library/remap",
                      Json{{"old_root", root}, {"new_root", moved}, {"force", false}})["success"],
              true);
    // The row names the new root although the vector was computed from the file in the old place:
    // the move must reach the vectors held in memory, not just the database.
    EXPECT_EQ(rows("").at(0), "Rain/rain_heavy_roof.wav@" + moved);
    sc.call("POST", "/library/enabled", Json{{"path", moved}, {"enabled", false}});
    EXPECT_EQ(ids(""), std::vector<std::int64_t>{});
    sc.call("POST", "/library/enabled", Json{{"path", moved}, {"enabled", true}});
    // Enabling the library again brings its files back into the search, so disabling hides them
    // and does not throw them away.
    EXPECT_EQ(ids("").size(), 3u);
    ASSERT_EQ(sc.call("POST", "/library/remove", Json{{"path", moved}})["success"], true);
    EXPECT_EQ(ids(""), std::vector<std::int64_t>{});
    // Set up again, the folder's files are new ones: none of the removed ids comes back.
    sc.setup({moved});
    const auto again = ids("");
    EXPECT_EQ(again.size(), 3u);
    // The id a was the highest given out before the removal, so being above it rules out every
    // earlier id at once.
    for (const std::int64_t id : again) EXPECT_GT(id, a);
}

TEST(StandinFavorites, FilesFoldersExclusionsNamesAndTheFavouritesScope) {
    Indexed ix;
    const std::string root = ix.root();
    const std::string wind = root + "/wind_gust.wav";
    // Sends one change and checks that it was accepted, so that a failed step is reported where it
    // happens and not as a wrong list later.
    auto fav = [&](const char* method, const char* path, Json body) {
        auto r = ix.sc.call(method, path, body);
        EXPECT_EQ(r["success"], true) << method << " " << path << " " << r.dump();
    };
    fav("POST", "/favorites", {{"file_path", wind}});
    fav("POST", "/favorites/folder", {{"library_root", root}, {"folder_path", "Rain/"}});
    // In the source "\\" is a single backslash. The path is sent with that separator and must be
    // stored with "/", as the list below shows; otherwise it would not match the indexed file.
    fav("POST", "/favorites/exclusion", {{"library_root", root}, {"relative_path", "Rain\\rain_light.flac"}});
    fav("POST", "/favorites/folder/name",
        {{"library_root", root}, {"folder_path", "Rain/"}, {"display_name", "  Wet  "}});
    auto all = ix.sc.call("GET", "/favorites")["data"];
    EXPECT_EQ(all["paths"], Json::array({wind}));
    ASSERT_EQ(all["folders"].size(), 1u);
    // The name was sent with two spaces on each side and comes back trimmed.
    EXPECT_EQ(all["folders"][0],
              (Json{{"library_root", root}, {"folder_path", "Rain/"}, {"display_name", "Wet"}}));
    EXPECT_EQ(all["exclusions"],
              Json::array({Json{{"library_root", root}, {"relative_path", "Rain/rain_light.flac"}}}));

    // All favourites: the listed file and the folder's files but the excepted one.
    auto favs = ix.text({{"query", "NOT zzz"}, {"favorites_only", true}, {"library_root", ""}})["data"];
    EXPECT_EQ(ix.names(favs), (std::set<std::string>{"wind_gust.wav", "rain_heavy_roof.wav"}));
    auto in_rain =
        ix.sc.call("GET", "/library/browse?favorites_only=true&library_root=" +
                              httplib::detail::encode_query_param(root) + "&folder_path=Rain/")["data"];
    // The two limits overlap: wind_gust.wav is a favourite outside the folder, and rain_light.flac
    // is in the folder but excepted, so one file is left.
    EXPECT_EQ(ix.names(in_rain["files"]), std::set<std::string>{"rain_heavy_roof.wav"});

    fav("POST", "/favorites/folder/name",
        {{"library_root", root}, {"folder_path", "Rain/"}, {"display_name", "   "}});
    // A name of nothing but spaces trims to nothing, which clears the name. The folder itself
    // stays a favourite.
    EXPECT_TRUE(ix.sc.call("GET", "/favorites")["data"]["folders"][0]["display_name"].is_null());
    // A name can be given only to a folder that is a favourite, and Metal/ is not one.
    EXPECT_EQ(
        ix.sc.call("POST", "/favorites/folder/name",
                   Json{{"library_root", root}, {"folder_path", "Metal/"}, {"display_name", "x"}})["success"],
        false);

    fav("DELETE", "/favorites", {{"file_path", wind}});
    fav("DELETE", "/favorites/folder", {{"library_root", root}, {"folder_path", "Rain/"}});
    fav("DELETE", "/favorites/exclusion",
        {{"library_root", root}, {"relative_path", "Rain/rain_light.flac"}});
    auto none = ix.sc.call("GET", "/favorites")["data"];
    EXPECT_EQ(none,
              (Json{{"paths", Json::array()}, {"folders", Json::array()}, {"exclusions", Json::array()}}));
    // The field is missing, empty, or not text.
    for (const Json& bad : {Json::object(), Json{{"file_path", ""}}, Json{{"file_path", 5}}})
        EXPECT_EQ(ix.sc.call("POST", "/favorites", bad)["success"], false);
    int status = 0;
    // The body is not JSON at all, and sc.call takes a parsed value, so it is sent through the
    // client directly.
    auto r = ix.sc.client().Post("/favorites", "{not json", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    (void)status;
}

TEST(StandinSettings, DeviceSettingsShapeAndChanges) {
    TempDir data;
    Sidecar sc(data.path());
    auto d = sc.call("GET", "/settings/device")["data"];
    EXPECT_TRUE(d["gpu_name"].is_null());
    EXPECT_EQ(d["active_device"], "cpu");
    EXPECT_EQ(d["available_devices"], Json::array({"cpu"}));
    EXPECT_TRUE(d["available_memory_gb"].is_number());
    EXPECT_TRUE(d["batch_size"].is_number_integer());
    EXPECT_DOUBLE_EQ(d["resource_usage"].get<double>(), 1.0);
    auto u = sc.call("PUT", "/settings/device", Json{{"resource_usage", 0.25}})["data"];
    EXPECT_DOUBLE_EQ(u["resource_usage"].get<double>(), 0.25);
    // Strictly smaller, so the lower share of the machine must really change the batch size and
    // not just be stored.
    EXPECT_LT(u["batch_size"].get<int>(), d["batch_size"].get<int>());
    EXPECT_EQ(sc.call("PUT", "/settings/device", Json{{"device", "cpu"}})["data"]["active_device"], "cpu");
    // Five refusals: a device that is not in the list, a share of 0, a share above 1, no setting
    // at all, and two settings in one request, each of which would be accepted alone.
    for (const Json& bad :
         {Json{{"device", "cuda"}}, Json{{"resource_usage", 0}}, Json{{"resource_usage", 1.5}},
          Json::object(), Json{{"device", "cpu"}, {"resource_usage", 0.5}}})
        EXPECT_EQ(sc.call("PUT", "/settings/device", bad)["success"], false) << bad.dump();
    EXPECT_EQ(sc.call("GET", "/health")["data"]["device"], "cpu");
}

TEST(StandinLibrary, FileIdsAreNeverReusedAfterARemoval) {
    Fixture fx;
    TempDir other, data;
    for (int i = 0; i < 3; ++i)
        write_tone(other / ("lib/other_" + std::to_string(i) + ".wav"), 44100, 1, 0.1,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Lives outside the block because the ids are compared across two runs of the sidecar.
    std::int64_t highest = 0;
    {
        Sidecar sc(data.path());
        sc.setup({fx.root().string()});
        const Json first = sc.call("GET", "/library/browse")["data"]["files"];
        ASSERT_EQ(first.size(), 5u);
        for (const auto& f : first) highest = std::max(highest, f["id"].get<std::int64_t>());
        // The removal leaves the file table empty, so the rows themselves no longer tell which ids
        // were used. The highest one has to be remembered elsewhere, and on disk, since the
        // process ends next.
        ASSERT_EQ(sc.call("POST", "/library/remove", Json{{"path", fx.root().string()}})["success"], true);
        // Removed, and the sidecar restarted before anything else is indexed.
        EXPECT_EQ(sc.stop(), 0);
    }
    Sidecar sc(data.path());
    sc.setup({(other / "lib").string()});
    const Json files = sc.call("GET", "/library/browse")["data"]["files"];
    ASSERT_EQ(files.size(), 3u);
    // Three new files after five old ones: numbering that began again would give 1 to 3, which are
    // ids a page may still hold for the removed files.
    for (const auto& f : files) EXPECT_GT(f["id"].get<std::int64_t>(), highest) << f.dump();
}

TEST(StandinLibrary, SymlinkedFilesAreStoredAsFoundUnderTheRoot) {
    TempDir dir, data;
    write_tone(dir / "elsewhere/target_tone.wav", 44100, 1, 0.1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_tone(dir / "lib/Drums/kick.wav", 44100, 1, 0.1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The target lies outside the library. Following the link when storing the path would give a
    // file that does not begin with the root, so it must be kept under the link's own name.
    fs::create_symlink(dir / "elsewhere/target_tone.wav", dir / "lib/Drums/linked kick.wav");
    Sidecar sc(data.path());
    const std::string root = (dir / "lib").string();
    const Json status = sc.setup({root});
    // The regular file and the link. The target is not counted for itself, because its folder is
    // not part of the library.
    EXPECT_EQ(status["file_count"], 2) << status.dump();
    std::set<std::string> rels, paths;
    const Json files = sc.call("GET", "/library/browse")["data"]["files"];
    for (const auto& f : files) {
        rels.insert(f["relative_path"].get<std::string>());
        paths.insert(f["file_path"].get<std::string>());
    }
    EXPECT_EQ(rels, (std::set<std::string>{"Drums/kick.wav", "Drums/linked kick.wav"}));
    EXPECT_EQ(paths, (std::set<std::string>{root + "/Drums/kick.wav", root + "/Drums/linked kick.wav"}));
    const Json libs = sc.call("GET", "/library/folders")["data"]["libraries"];
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_EQ(libs[0]["folders"], Json::array({"Drums/"}));
}

TEST(StandinSearch, DescriptionsRankBySharedWordsAndWordFormsMatchInEveryMode) {
    TempDir dir, data;
    // The root folder is itself called "drums", yet the search for "punchy kick drum" below finds
    // three files and not all seven. Words in the root's own path therefore do not count, while
    // folders below it do.
    const fs::path lib = dir / "drums";
    for (const char* name : {"Cymbals/Crash_Cymbal_01.wav", "Cymbals/Ride Cymbals.wav", "FX/Crash Hit.wav",
                             "Kicks/Kick_Punchy.wav", "Kicks/Big Kick.wav", "Snares/Snare Tight.wav"})
        write_tone(lib / name, 44100, 1, 0.1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_tone(lib / "Toms/Floor Tom.wav", 44100, 1, 0.1, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
               "punchy drum hit");
    Sidecar sc(data.path());
    sc.setup({lib.string()});
    auto search = [&](const std::string& q, const char* mode) {
        const Json r = sc.call("POST", "/search/text", Json{{"query", q}, {"mode", mode}, {"alpha", 0.6}});
        EXPECT_EQ(r["success"], true) << q;
        std::vector<std::string> names;
        for (const auto& row : r["data"]) {
            names.push_back(fs::path(row["relative_path"].get<std::string>()).filename().string());
            EXPECT_GT(row["score"].get<double>(), 0) << q;
            EXPECT_LE(row["score"].get<double>(), 1) << q;
        }
        // Starts at the second row and compares each with the one before it, so empty and
        // single-row answers need no case of their own. Equal scores are allowed.
        for (std::size_t i = 1; i < r["data"].size(); ++i)
            EXPECT_GE(r["data"][i - 1]["score"].get<double>(), r["data"][i]["score"].get<double>()) << q;
        return names;
    };
    using Names = std::vector<std::string>;
    for (const char* mode : {"hybrid", "semantic"}) {
        // The file sharing the most words comes first; files sharing one word follow.
        const Names crash = search("crash cymbal", mode);
        ASSERT_EQ(crash.size(), 3u) << mode;
        EXPECT_EQ(crash[0], "Crash_Cymbal_01.wav") << mode;
        // One shared word each, "cymbal" in one and "crash" in the other, so which of them comes
        // second is left open.
        EXPECT_EQ(std::set<std::string>(crash.begin() + 1, crash.end()),
                  (std::set<std::string>{"Ride Cymbals.wav", "Crash Hit.wav"}));
        const Names punchy = search("punchy kick drum", mode);
        ASSERT_EQ(punchy.size(), 3u) << mode;
        EXPECT_EQ(std::set<std::string>(punchy.begin(), punchy.begin() + 2),
                  (std::set<std::string>{"Kick_Punchy.wav", "Floor Tom.wav"}))
            << mode;  // two shared words each (name or description)
        // It shares just "kick" with the query, against two words for each of the files ahead of
        // it.
        EXPECT_EQ(punchy[2], "Big Kick.wav") << mode;
        EXPECT_EQ(search("big kick", mode)[0], "Big Kick.wav") << mode;
        // The word after NOT excludes for good, even in the modes that accept a partial match:
        // Kick_Punchy.wav shares "kick" but is left out.
        EXPECT_EQ(search("big kick NOT punchy", mode), Names{"Big Kick.wav"}) << mode;
    }
    // Keyword mode still needs every word; word forms match there too.
    EXPECT_EQ(search("crash cymbal", "metadata"), Names{"Crash_Cymbal_01.wav"});
    // The best files hold two of the three words, which ranks them first above but is not enough
    // in this mode.
    EXPECT_EQ(search("punchy kick drum", "metadata"), Names{});
    EXPECT_EQ(search("big kick", "metadata"), Names{"Big Kick.wav"});
    const Names cymbals = search("cymbals", "metadata");
    EXPECT_EQ(std::set<std::string>(cymbals.begin(), cymbals.end()),
              (std::set<std::string>{"Crash_Cymbal_01.wav", "Ride Cymbals.wav"}));
    const Names kicks = search("kicks", "metadata");
    EXPECT_EQ(std::set<std::string>(kicks.begin(), kicks.end()),
              (std::set<std::string>{"Kick_Punchy.wav", "Big Kick.wav"}));
}

// Every file's folder holds both words of "kick drum", and two names score alike on the words'
// counts: the name that holds both words ranks first, with the higher score.
TEST(StandinSearch, BlendedRankingPutsNamesHoldingMoreQueryWordsFirst) {
    TempDir dir, data;
    const fs::path lib = dir / "lib";
    // Kick_Kick_1 has one query word written twice, Snare_Kick_Drum has both words once. A plain
    // count gives 2 for each, so the ranking has to look at how many different words a name holds.
    for (const char* name : {"Kick Drum/Kick_Kick_1.wav", "Kick Drum/Snare_Kick_Drum.wav"})
        write_tone(lib / name, 44100, 1, 0.1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    Sidecar sc(data.path());
    sc.setup({lib.string()});
    const Json r = sc.call("POST", "/search/text", Json{{"query", "kick drum"}, {"mode", "hybrid"}});
    ASSERT_EQ(r["data"].size(), 2u) << r.dump();
    EXPECT_EQ(fs::path(r["data"][0]["relative_path"].get<std::string>()).filename(), "Snare_Kick_Drum.wav");
    EXPECT_GT(r["data"][0]["score"].get<double>(), r["data"][1]["score"].get<double>());
}

// A blended page holds the top of the whole blended ranking, in its order and with its scores,
// whatever its length: rows holding every word, most of them, or only one, and words written twice
// or left out with NOT.
TEST(StandinSearch, BlendedPagesOfEveryLengthAreTheTopOfTheWholeRanking) {
    TempDir dir, data;
    const fs::path lib = dir / "lib";
    // The words are spread over names and descriptions on purpose. alpha_bravo.wav holds all three
    // main words only together with its description, alpha_alpha.wav repeats a single one, and
    // echo.wav shares nothing with most of the queries.
    const std::vector<std::pair<std::string, std::string>> files = {{"alpha_bravo_charlie.wav", "alpha"},
                                                                    {"alpha_bravo.wav", "charlie charlie"},
                                                                    {"bravo_charlie.wav", ""},
                                                                    {"alpha.wav", "bravo"},
                                                                    {"charlie_delta.wav", "alpha bravo"},
                                                                    {"bravo.wav", "delta"},
                                                                    {"delta.wav", "charlie"},
                                                                    {"alpha_alpha.wav", "alpha alpha"},
                                                                    {"Drums/alpha_echo.wav", "echo echo"},
                                                                    {"echo.wav", "nothing asked for"}};
    // The last argument runs from 200 to 560 in steps of 40, so no two files are written with the
    // same values.
    for (std::size_t i = 0; i < files.size(); ++i)
        write_tone(lib / files[i].first, 44100, 1, 0.1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, files[i].second,
                   200.0 + 40.0 * static_cast<double>(i));
    Sidecar sc(data.path());
    sc.setup({lib.string()});
    for (const std::string query :
         {"alpha bravo charlie", "alpha bravo", "charlie alpha alpha", "alpha bravo charlie NOT delta",
          "alpha bravo charlie delta echo", "bravo \"alpha bravo\" charlie"}) {
        auto page = [&](int top_k) {
            return sc.call("POST", "/search/text",
                           Json{{"query", query}, {"mode", "hybrid"}, {"top_k", top_k}})["data"];
        };
        // 50 is more than the ten files, so this is the complete ranking that the shorter pages
        // are measured against.
        const Json all = page(50);
        // With three rows or more, the loop below compares at least the pages of length 1 and 2.
        ASSERT_GE(all.size(), 3u) << query;
        for (int k = 1; k < static_cast<int>(all.size()); ++k) {
            // The first k rows of the full answer, compared whole. A shorter page that dropped a
            // late riser or scored its rows against a smaller set would differ from it.
            const Json want(std::vector<Json>(all.begin(), all.begin() + k));
            EXPECT_EQ(page(k), want) << query << " top_k " << k;
        }
    }
}

// A favourite folder stored without its trailing "/" holds its own files, not a sibling's whose
// name starts the same; a query past the size cap is refused.
TEST(StandinSearch, FavouriteFoldersHoldTheirOwnFilesAndLongQueriesAreRefused) {
    TempDir dir, data;
    const fs::path lib = dir / "lib";
    // "Drums 2/" begins with the text "Drums". A folder compared as a bare prefix, without the
    // closing slash, would take in b_hit.wav as well.
    for (const char* name : {"Drums/a_hit.wav", "Drums 2/b_hit.wav"})
        write_tone(lib / name, 44100, 1, 0.1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    Sidecar sc(data.path());
    sc.setup({lib.string()});
    ASSERT_EQ(sc.call("POST", "/favorites/folder",
                      Json{{"library_root", lib.string()}, {"folder_path", "Drums"}})["success"],
              true);
    // Favourites are narrowed the same way in a text search with a word, in one without, and in
    // browse, so all three must give the same single file.
    for (const Json& rows :
         {sc.call("POST", "/search/text", Json{{"query", "hit"}, {"favorites_only", true}})["data"],
          sc.call("POST", "/search/text", Json{{"query", ""}, {"favorites_only", true}})["data"],
          sc.call("GET", "/library/browse?favorites_only=true")["data"]["files"]}) {
        ASSERT_EQ(rows.size(), 1u) << rows.dump();
        EXPECT_EQ(rows[0]["relative_path"], "Drums/a_hit.wav");
    }

    // Four characters at a time: the text still grows at 1000 and stops at 1004, just past the
    // cap.
    std::string words;
    while (words.size() <= 1000) words += "hit ";
    int status = 0;
    const Json r = sc.call("POST", "/search/text", Json{{"query", words}}, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(r["error"], "invalid field: query is longer than 1000 characters");
    // Exactly 1000 characters are still accepted, so the cap itself is a permitted length.
    EXPECT_EQ(sc.call("POST", "/search/text", Json{{"query", words.substr(0, 1000)}})["success"], true);
}
