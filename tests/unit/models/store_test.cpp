// The model store's pieces that need no network: state wire form and throttle, configuration,
// folder check, manifest reader and checks, signatures, install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "fixtures.hpp"
#include "models/config.hpp"
#include "models/folder.hpp"
#include "models/install.hpp"
#include "models/manifest.hpp"
#include "models/signature.hpp"
#include "models/state.hpp"

namespace velmo::models {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TarBuilder;
using testing::TempDir;
using testing::TestKey;
using testing::write_file;

// --- state -----------------------------------------------------------------------------------------

TEST(HealState, WireFormKeepsKeyOrderAndLeavesAbsentFieldsOut) {
    // Absent optional fields are left out rather than written as null, while canRetry is written
    // even when false.
    EXPECT_EQ(to_json(new_heal_state(HealPhase::idle)).dump(),
              R"({"phase":"idle","modelsVersion":"velmo-models-v1","canRetry":false})");
    HealState p = new_heal_state(HealPhase::downloading);
    p.downloaded_bytes = 5;
    // The largest 64-bit value has to come out digit for digit. Passed through a double it would
    // be rounded up to 18446744073709551616.
    p.total_bytes = 18446744073709551615ull;
    EXPECT_EQ(to_json(p).dump(),
              R"({"phase":"downloading","modelsVersion":"velmo-models-v1","downloadedBytes":5,)"
              R"("totalBytes":18446744073709551615,"canRetry":false})");
    HealState f = new_heal_state(HealPhase::degraded);
    f.error = "x";
    f.can_retry = true;
    EXPECT_EQ(to_json(f).dump(),
              R"({"phase":"degraded","modelsVersion":"velmo-models-v1","error":"x","canRetry":true})");
}

TEST(HealState, ThrottleLetsFirstAndTotalThroughAndIsNotResetBetweenAttempts) {
    using clock = std::chrono::steady_clock;
    // The test moves this clock by hand. Reports fall at 0, 50, 60, 259 and 260 ms. The one at 50
    // is dropped, 60 carries the total, 259 is 199 ms after that and dropped, and 260 reaches the
    // 200 ms gap.
    clock::time_point t0{};
    clock::time_point now = t0;
    std::vector<std::uint64_t> seen;
    ProgressContext ctx;
    ctx.total = 100;
    // The clock captures now by reference, so adding to now moves time forward without any
    // sleeping.
    ctx.now = [&] { return now; };
    ctx.reporter = [&](HealState s) {
        EXPECT_EQ(s.phase, HealPhase::downloading);
        EXPECT_EQ(s.total_bytes, 100u);
        seen.push_back(*s.downloaded_bytes);
    };
    report_download_progress(ctx, 0);  // the first always goes out, even at 0
    now += std::chrono::milliseconds(50);
    report_download_progress(ctx, 10);  // dropped
    now += std::chrono::milliseconds(10);
    report_download_progress(ctx, 100);  // the total always goes out
    now += std::chrono::milliseconds(199);
    // The count falls from 100 to 20, as when a download starts over with the same context. The
    // time of the last report still counts, so a restart gives no free report.
    report_download_progress(ctx, 20);  // 199 ms after the last report: dropped (a new attempt)
    now += std::chrono::milliseconds(1);
    report_download_progress(ctx, 30);  // 200 ms: reported
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 100, 30}));
}

TEST(HealState, FailureIsDegradedOnlyWhileTheOldAudioModelIsAFile) {
    TempDir t;
    HealConfig cfg{t.path() / "models", "http://x/", "k"};
    std::vector<HealState> got;
    HealReporter rep = [&](HealState s) { got.push_back(s); };

    // Each call both sends a state to the reporter and returns an outcome. The three calls see the
    // audio model absent, then as a folder, then as a regular file, and the last one alone is
    // degraded.
    HealOutcome o = heal_failed(cfg, rep, "boom");
    EXPECT_EQ(o, (HealOutcome{false, "boom", false}));
    fs::create_directories(cfg.models_dir / "clap" / "clap_audio.onnx");  // a folder does not count
    EXPECT_FALSE(heal_failed(cfg, rep, "boom").stale_present);
    // The folder has to go first, because a file cannot be created under a name that a folder
    // holds.
    fs::remove(cfg.models_dir / "clap" / "clap_audio.onnx");
    write_file(cfg.models_dir / "clap" / "clap_audio.onnx", "m");
    EXPECT_TRUE(heal_failed(cfg, rep, "boom").stale_present);

    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].phase, HealPhase::failed);
    EXPECT_EQ(got[2].phase, HealPhase::degraded);
    EXPECT_TRUE(got[2].can_retry);
    EXPECT_EQ(got[2].error, "boom");
    // A failure state carries no byte counts, so they are also absent from its wire form.
    EXPECT_FALSE(got[2].downloaded_bytes);
}

TEST(HealState, OutcomeDebugText) {
    EXPECT_EQ(debug_text(HealOutcome::Healed()), "Healed");
    EXPECT_EQ(debug_text(HealOutcome{false, "a \"b\" C:\\x\n\t\x01", true}),
              "Failed { error: \"a \\\"b\\\" C:\\\\x\\n\\t\\u{1}\", stale_present: true }");
}

// --- configuration ---------------------------------------------------------------------------------

TEST(HealConfiguration, ModelsBaseUrl) {
    struct Case {
        const char* endpoint;
        bool insecure;
        const char* want;  // the URL, or the error
    } cases[] = {
        {"https://h.example/updates/search-1/latest.json", false,
         "https://h.example/updates/models/velmo-models-v1/"},
        {"https://h/a/b/c/latest.json", false, "https://h/a/b/models/velmo-models-v1/"},
        {"https://h:8443/latest.json", false, "https://h:8443/models/velmo-models-v1/"},
        {"http://h/f/latest.json", false,
         "refusing non-https update endpoint 'http://h/f/latest.json' for model downloads"},
        {"http://h/f/latest.json", true, "http://h/models/velmo-models-v1/"},
        {"HTTPS://h/f/latest.json", true,
         "refusing non-https update endpoint 'HTTPS://h/f/latest.json' for model downloads"},
        {"https://h/f/latest.json?x=1", false,
         "update endpoint 'https://h/f/latest.json?x=1' does not end in /latest.json"},
        {"https://h/f/LATEST.json", false,
         "update endpoint 'https://h/f/LATEST.json' does not end in /latest.json"},
        {"https://latest.json", false, "malformed update endpoint 'https://latest.json'"},
    };
    for (const auto& c : cases) {
        auto r = models_base_url(c.endpoint, kModelsVersion, c.insecure);
        // The want column holds either the URL or the error text, so one comparison covers both
        // outcomes.
        EXPECT_EQ(r ? *r : r.error(), c.want) << c.endpoint;
    }
}

TEST(HealConfiguration, DeriveFromUpdaterSettingsAndOverride) {
    auto plugins = [](nlohmann::json updater) {
        return std::map<std::string, nlohmann::json>{{"updater", updater}};
    };
    // This stands in for the environment lookup and gives the same answer for whatever name is
    // asked, so the test leaves the process environment alone.
    auto env = [](std::optional<std::string> v) { return [v](const char*) { return v; }; };
    nlohmann::json u = {{"pubkey", " KEY "}, {"endpoints", {"https://h/updates/search-1/latest.json"}}};

    auto c = derive_heal_config(plugins(u), "/x/models", env(std::nullopt));
    ASSERT_TRUE(c);
    // The blanks around the key are kept here. The key parser accepts surrounding white space, as
    // the signature tests show.
    EXPECT_EQ(*c, (HealConfig{"/x/models", "https://h/updates/models/velmo-models-v1/", " KEY "}));

    // The override is trimmed of blanks and trailing slashes before the models path is appended.
    // It may use plain http although the insecure flag is not set, since that flag concerns the
    // configured endpoint.
    c = derive_heal_config(plugins(u), "/x/models", env("  http://127.0.0.1:9000//  "));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base_url, "http://127.0.0.1:9000/models/velmo-models-v1/");
    // An override of nothing but white space counts as unset, so the configured endpoint is used.
    EXPECT_EQ(derive_heal_config(plugins(u), "/x/models", env("  \t"))->base_url,
              "https://h/updates/models/velmo-models-v1/");

    nlohmann::json no_key = {{"endpoints", {"https://h/f/latest.json"}}};
    // An override replaces the address but not the key. Without a key no signature could be
    // checked, so there is no configuration at all.
    EXPECT_FALSE(derive_heal_config(plugins(no_key), "/m", env("http://127.0.0.1:1")));
    nlohmann::json number_first = {{"pubkey", "k"}, {"endpoints", {1, "https://h/f/latest.json"}}};
    // The first endpoint decides. A number there fails the derivation, even though a usable
    // address comes second.
    EXPECT_FALSE(derive_heal_config(plugins(number_first), "/m", env(std::nullopt)));
    nlohmann::json empty = {{"pubkey", "k"}, {"endpoints", nlohmann::json::array()}};
    EXPECT_FALSE(derive_heal_config(plugins(empty), "/m", env(std::nullopt)));
    nlohmann::json http = {{"pubkey", "k"}, {"endpoints", {"http://h/f/latest.json"}}};
    EXPECT_FALSE(derive_heal_config(plugins(http), "/m", env(std::nullopt)));
    // The same endpoint that was refused just above passes once the flag is set, which shows that
    // the scheme alone was the obstacle.
    http["dangerousInsecureTransportProtocol"] = true;
    EXPECT_TRUE(derive_heal_config(plugins(http), "/m", env(std::nullopt)));
    EXPECT_FALSE(derive_heal_config({}, "/m", env(std::nullopt)));
}

// --- models folder ---------------------------------------------------------------------------------

TEST(ModelsFolder, CheckRules) {
    TempDir t;
    fs::path m = t.path() / "models";
    // Nothing exists yet, and an absent folder is an answer of its own rather than an error.
    EXPECT_EQ(check_models_folder(m), ModelsFolderCheck::Missing);
    write_file(m / kMarkerName, "velmo-models-v1");
    EXPECT_EQ(check_models_folder(m), ModelsFolderCheck::Missing);  // the marker alone is not enough

    // The audio model is what makes the folder count as present. From here on the marker's content
    // decides between Healthy and WrongVersion.
    write_file(m / "clap" / "clap_audio.onnx", "m");
    struct Case {
        std::string marker;
        ModelsFolderCheck want;
    } cases[] = {
        {"velmo-models-v1", ModelsFolderCheck::Healthy},
        {"  velmo-models-v1\r\n", ModelsFolderCheck::Healthy},
        {"velmo-models-v1\xE2\x80\x83", ModelsFolderCheck::Healthy},  // U+2003 is white space
        {"velmo-models-v0", ModelsFolderCheck::WrongVersion},
        {"", ModelsFolderCheck::WrongVersion},
        {"\xEF\xBB\xBFvelmo-models-v1", ModelsFolderCheck::WrongVersion},  // a BOM is not white space
        {std::string("v\0e\0l", 5), ModelsFolderCheck::WrongVersion},      // UTF-16 without its mark
    };
    for (const auto& c : cases) {
        write_file(m / kMarkerName, c.marker);
        EXPECT_EQ(check_models_folder(m), c.want) << c.marker;
        EXPECT_EQ(read_file(m / kMarkerName), c.marker);  // never rewritten
    }

    // No marker, or one that is not UTF-8 (UTF-16 with its mark): adopted.
    for (std::string unreadable : {std::string(), std::string("\xFF\xFEv\0", 4)}) {
        // The empty string stands for no marker file at all here. An existing but empty marker is
        // a different case: the table above expects WrongVersion for it.
        if (unreadable.empty())
            fs::remove(m / kMarkerName);
        else
            write_file(m / kMarkerName, unreadable);
        // The check has a side effect: a present model without a readable marker is taken as the
        // current version, and the marker is written to record that. The bytes FF FE cannot occur
        // in UTF-8, so such a marker is unreadable rather than wrong.
        EXPECT_EQ(check_models_folder(m), ModelsFolderCheck::Healthy);
        EXPECT_EQ(read_file(m / kMarkerName), "velmo-models-v1");
    }
}

TEST(ModelsFolder, TheWorkingFolderIsNeverProbed) {
    TempDir t;
    // The model lies directly in the folder that becomes the working folder. A lookup of
    // clap/clap_audio.onnx by relative path would find it and give a wrong Healthy.
    write_file(t.path() / "clap" / "clap_audio.onnx", "m");
    fs::path before = fs::current_path();
    fs::current_path(t.path());
    auto answer = check_models_folder(t.path() / "models");
    // The working folder belongs to the whole process, so it is set back before the result is
    // checked and before the temporary folder goes away.
    fs::current_path(before);
    EXPECT_EQ(answer, ModelsFolderCheck::Missing);
}

TEST(ModelsFolder, UnwritableUnmarkedFolderStaysHealthyAndUnmarked) {
    // Permission bits do not stop root from writing, so the marker would be created and the last
    // expectation would fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    TempDir t;
    fs::path m = t.path() / "models";
    write_file(m / "clap" / "clap_audio.onnx", "m");
    ::chmod(m.c_str(), 0555);
    // Mode 0555 lets the check find the model but not create the marker, and that failed write
    // must not turn a usable folder into an unhealthy one. The mode is put back at the end,
    // because entries cannot be removed from a folder without write permission.
    EXPECT_EQ(check_models_folder(m), ModelsFolderCheck::Healthy);
    EXPECT_FALSE(fs::exists(m / kMarkerName));
    ::chmod(m.c_str(), 0755);
}

TEST(ModelsFolder, MarkerProbeAndFreeSpace) {
    TempDir t;
    // A folder takes the marker's name, so there is something at the path but no text to read. The
    // answer is empty, the same as for no marker.
    fs::create_directories(t.path() / "m" / kMarkerName);
    EXPECT_FALSE(read_models_version_marker(t.path() / "m"));  // a folder of that name
    EXPECT_TRUE(free_disk_space(t.path()));
    // A path that cannot be queried gives no value, which a caller can tell apart from a disk with
    // zero bytes free.
    EXPECT_FALSE(free_disk_space(t.path() / "does-not-exist"));
}

// --- manifest --------------------------------------------------------------------------------------

std::string files_json() {
    // The manifest helpers build plain text, not JSON objects. That lets the tests repeat a key or
    // insert numbers that an object would merge or could not hold. This one lists the required
    // files with a size of 1 each.
    std::string out = "[";
    bool first = true;
    for (auto p : kRequiredModelFiles) {
        if (!first) out += ",";
        first = false;
        out += R"({"path":")" + std::string(p) + R"(","size":1})";
    }
    return out + "]";
}
// The digest is a parameter so that two entries in one document can be told apart. The default of
// 64 letters passes the check on its form.
std::string entry_json(std::string sha = std::string(64, 'a')) {
    return R"({"filename":"m.tar.gz","size":10,"sha256":")" + sha + R"(","unpacked_bytes":7,"files":)" +
           files_json() + "}";
}
std::string manifest_json(std::string platforms) {
    return R"({"schema":1,"models_version":"velmo-models-v1","platforms":)" + platforms + "}";
}

TEST(Manifest, ReaderRules) {
    std::string good = manifest_json(R"({"windows-x86_64":)" + entry_json() + "}");
    // There are two stages: read_manifest decodes the structure, and parse_models_manifest also
    // checks the values and returns the entry for this platform.
    ASSERT_TRUE(read_manifest(good)) << read_manifest(good).error();
    auto entry = parse_models_manifest(good);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->files.size(), 7u);
    EXPECT_EQ(entry->files[6].path, "roberta-base/merges.txt");

    // Reads like the object form.
    std::string arr = R"([1,"velmo-models-v1",{"windows-x86_64":["m.tar.gz",10,")" + std::string(64, 'b') +
                      R"(",7,[["clap/clap_audio.onnx",3]]]}])";
    // In the array form the position replaces the key at each level: schema, version and
    // platforms, then filename, size, digest, unpacked size and files, then path and size.
    auto a = read_manifest(arr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->platforms["windows-x86_64"].files[0], (FileEntry{"clap/clap_audio.onnx", 3}));

    // Unknown keys at every level, with any values, are skipped.
    std::string extra =
        R"({"x":{"a":[1,{"b":null}]},"schema":1,"models_version":"velmo-models-v1","platforms":)"
        R"({"windows-x86_64":{"q":[[]],"filename":"f","size":1,"sha256":"s","unpacked_bytes":1,)"
        R"("files":[{"path":"p","size":0,"z":true}]}}})";
    // The digest "s" would fail the value checks, so this document goes through read_manifest
    // alone.
    EXPECT_TRUE(read_manifest(extra)) << read_manifest(extra).error();
    // Even numbers beyond the range of a double, at any level.
    std::string huge = R"({"x":1e400,"y":[-1e999,)" + std::string(400, '9') + R"(],)" + good.substr(1);
    // The line above drops the opening brace of the good document and puts its own keys in front.
    // This insertion lands inside the platform entry, so the deeper level is covered too. Skipped
    // numbers are not converted, while 1e400 as the schema value is an overflow error in the table
    // below.
    huge.insert(huge.find(R"("filename")"), R"("z":{"deep":2.5E+400},)");
    EXPECT_TRUE(parse_models_manifest(huge)) << parse_models_manifest(huge).error();

    // A repeated platform key: the later entry wins.
    std::string twice = manifest_json(R"({"windows-x86_64":)" + entry_json(std::string(64, 'a')) +
                                      R"(,"windows-x86_64":)" + entry_json(std::string(64, 'c')) + "}");
    // Platforms are a map, where a repeated key replaces the earlier entry. A repeated field of a
    // fixed structure, such as schema, is an error instead.
    EXPECT_EQ(parse_models_manifest(twice)->sha256, std::string(64, 'c'));

    // The rows test the type boundaries: 4294967296 is one above the largest u32, and
    // 18446744073709551616 is one above the largest 64-bit value. 1.0 and 1e0 are refused although
    // they equal 1, because they are not written as integers. A broken entry for another platform
    // also fails the whole document. Strings with a NUL need an explicit length, or the literal
    // would end there.
    struct Bad {
        std::string doc;
        std::string contains;
    } bad[] = {
        {"", "syntax error"},
        {"\xEF\xBB\xBF" + good, "expected value at line 1 column 1"},
        {good + " x", "syntax error"},
        {good + good, "syntax error"},
        {R"({"schema":1,"schema":1,"models_version":"v","platforms":{}})", "duplicate field `schema`"},
        {R"({"schema":1})", "missing field `models_version`"},
        {R"({"schema":1.0,"models_version":"v","platforms":{}})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"schema":1e0,"models_version":"v","platforms":{}})", "invalid type"},
        {R"({"schema":-0,"models_version":"v","platforms":{}})", "invalid type: negative zero"},
        {R"({"schema":-1,"models_version":"v","platforms":{}})", "invalid value: integer `-1`, expected u32"},
        {R"({"schema":4294967296,"models_version":"v","platforms":{}})",
         "invalid value: integer `4294967296`"},
        {R"({"schema":"1","models_version":"v","platforms":{}})", "invalid type: string \"1\", expected u32"},
        {R"({"schema":1,"models_version":"v","platforms":[]})", "invalid type: sequence, expected a map"},
        {R"("x")", "expected struct Manifest"},
        {R"([1,"v"])", "invalid length 2, expected struct Manifest with 3 elements"},
        {R"([1,"v",{},4])", "trailing characters"},
        {manifest_json(R"({"other":{"filename":"f"},"windows-x86_64":)" + entry_json() + "}"),
         "missing field `size`"},
        {manifest_json(R"({"windows-x86_64":{"filename":"f","size":18446744073709551616,"sha256":"s",)"
                       R"("unpacked_bytes":1,"files":[]}})"),
         "invalid type"},
        {manifest_json(
             R"({"windows-x86_64":{"filename":"f","size":1,"sha256":"s","unpacked_bytes":1,"files":{}}})"),
         "expected a sequence"},
        {manifest_json(
             R"({"windows-x86_64":{"filename":"f","size":1,"sha256":"s","unpacked_bytes":1,"files":[3]}})"),
         "expected struct FileEntry"},
        {R"({"schema":1,"models_version":"\ud800","platforms":{}})", "syntax error"},
        // Only white space may follow the value; a NUL is none, nor what comes after it.
        {good + std::string("\0", 1),
         "syntax error: trailing characters at line 1 column " + std::to_string(good.size() + 1)},
        {good + std::string("\0{\"x\":1}", 8), "syntax error: trailing characters"},
        {R"({"schema":1,"models_version":-5,"platforms":{}})",
         "invalid type: integer `-5`, expected a string at line 1"},
        {R"(-3)", "invalid type: integer `-3`, expected struct Manifest"},
        {R"({"schema":1e400,"models_version":"v","platforms":{}})", "number overflow parsing '1e400'"},
    };
    for (const auto& b : bad) {
        auto r = parse_models_manifest(b.doc);
        ASSERT_FALSE(r) << b.doc;
        // The prefix is the same for syntax faults and for faults of type or structure, so callers
        // see one kind of error for an unreadable manifest.
        EXPECT_EQ(r.error().rfind("model manifest is not valid JSON: ", 0), 0u) << r.error();
        EXPECT_NE(r.error().find(b.contains), std::string::npos) << b.doc << "\n -> " << r.error();
    }
    // Reader faults carry their place.
    EXPECT_NE(parse_models_manifest("{\n\"schema\":1,\n\"schema\":2}").error().find("at line 3"),
              std::string::npos);
}

TEST(Manifest, ChecksInOrder) {
    // The head can be replaced on its own, so a row can break the schema or the version while the
    // platform entry stays valid.
    auto with = [](std::string platform_entry,
                   std::string head = R"("schema":1,"models_version":"velmo-models-v1")") {
        return "{" + head + R"(,"platforms":{"windows-x86_64":)" + platform_entry + "}}";
    };
    // The strings go in without JSON escaping, so a row has to supply it: a\\\\b in the source is
    // a\\b in the document and a\b once decoded.
    auto entry = [](std::string filename, std::uint64_t size, std::string sha, std::uint64_t unpacked,
                    std::string files) {
        return R"({"filename":")" + filename + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" +
               sha + R"(","unpacked_bytes":)" + std::to_string(unpacked) + R"(,"files":)" + files + "}";
    };
    // Capital letters are accepted in the digest, as the first row shows.
    std::string hex(64, 'A');
    // A listed file may be empty, while the entry's own size may not be 0. Listing one file is
    // enough here: the list of required files is checked at install time.
    std::string files = R"([{"path":"clap/clap_audio.onnx","size":0}])";
    // In the second row both schema and version are wrong and the schema is reported, so it is
    // checked first. The last row has two bad paths and names the earlier one. Its clap/ is
    // refused although the path rule itself allows one trailing slash: a listed path has to name a
    // file.
    struct Case {
        std::string doc;
        std::string want;  // "" when it passes
    } cases[] = {
        {with(entry("m", 1, hex, 1, files)), ""},
        {with(entry("m", 1, hex, 1, files), R"("schema":0,"models_version":"x")"),
         "model manifest schema 0 is newer than this build understands"},
        {with(entry("m", 1, hex, 1, files), R"("schema":2,"models_version":"velmo-models-v1")"),
         "model manifest schema 2 is newer than this build understands"},
        {with(entry("m", 1, hex, 1, files), R"("schema":1,"models_version":"velmo-models-v2")"),
         "model manifest is for 'velmo-models-v2', expected 'velmo-models-v1'"},
        {R"({"schema":1,"models_version":"velmo-models-v1","platforms":{"Windows-x86_64":)" +
             entry("m", 1, hex, 1, files) + "}}",
         "model manifest has no entry for platform 'windows-x86_64'"},
        {with(entry("", 1, hex, 1, files)), "manifest filename '' is not a bare name"},
        {with(entry("a\\\\b", 1, hex, 1, files)), "manifest filename 'a\\b' is not a bare name"},
        {with(entry("a/b", 1, hex, 1, files)), "manifest filename 'a/b' is not a bare name"},
        {with(entry("m", 1, std::string(63, 'a'), 1, files)), "manifest sha256 is not a 64-char hex digest"},
        {with(entry("m", 1, std::string(63, 'a') + "g", 1, files)),
         "manifest sha256 is not a 64-char hex digest"},
        {with(entry("m", 0, hex, 1, files)), "manifest entry has empty size/unpacked_bytes/files"},
        {with(entry("m", 1, hex, 0, files)), "manifest entry has empty size/unpacked_bytes/files"},
        {with(entry("m", 1, hex, 1, "[]")), "manifest entry has empty size/unpacked_bytes/files"},
        {with(entry("m", 1, hex, 1,
                    R"([{"path":"ok","size":1},{"path":"clap/","size":1},{"path":"..","size":1}])")),
         "manifest file path 'clap/' is not a safe relative path"},
    };
    for (const auto& c : cases) {
        auto r = parse_models_manifest(c.doc);
        // A passing document yields the empty string here, which matches the empty want of the
        // first row.
        EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.doc;
    }
}

TEST(Manifest, SafeRelativePath) {
    // Dots are refused as whole components, so a/.. fails and ..a/b passes. One trailing slash is
    // allowed, as folder entries in an archive have it, but an empty component is not. A colon as
    // the second byte looks like a drive letter and is refused; in xy:z and in the accented case
    // it is the third byte and passes.
    struct Case {
        std::string path;
        bool safe;
    } cases[] = {
        {"", false},          {"/", false},
        {"/a", false},        {"a", true},
        {"a/", true},         {"a//", false},
        {"a//b", false},      {".", false},
        {"a/./b", false},     {"a/..", false},
        {"..a/b", true},      {"a\\b", false},
        {"c:", false},        {"xy:z", true},
        {"a:", false},        {std::string("a\0b", 3), false},
        {"\xC3\xA9:x", true}, {"clap/clap_audio.onnx", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
}

// --- signatures ------------------------------------------------------------------------------------

TEST(Signatures, KeyForms) {
    TestKey k;
    // The key is accepted in its configured form, with white space around it, and as the bare key.
    EXPECT_TRUE(parse_updater_pubkey(k.config_text()));
    EXPECT_TRUE(parse_updater_pubkey(" \n" + k.config_text() + "\n"));
    EXPECT_TRUE(parse_updater_pubkey(k.bare()));
    EXPECT_EQ(parse_updater_pubkey("").error(),
              "configured updater pubkey is invalid: Invalid encoding in minisign data");
    // A minisign public key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
    // This one has the right length, so the unknown algorithm is the fault that gets reported.
    std::string raw = "Xx" + std::string(40, 'a');
    EXPECT_EQ(parse_updater_pubkey(platform::minisign::encode_base64(raw)).error(),
              "configured updater pubkey is invalid: This signature algorithm is not supported by this "
              "implementation");
    // The outer encoding is valid and the comment line is in place, but AAAA decodes to just three
    // bytes, far too short for a key.
    std::string broken_file = platform::minisign::encode_base64("untrusted comment: x\nAAAA\n");
    EXPECT_EQ(parse_updater_pubkey(broken_file).error(),
              "configured updater pubkey is invalid: Invalid encoding in minisign data");
}

TEST(Signatures, ManifestChecks) {
    TestKey k, other;
    std::string data = "{\"schema\":1}";
    std::string key = k.config_text();
    EXPECT_TRUE(verify_manifest_signature(key, data, k.sign(data)));
    // White space around the signature text is tolerated, so a file that gained line breaks at
    // either end still verifies.
    EXPECT_TRUE(verify_manifest_signature(key, data, "\r\n" + k.sign(data) + "  "));
    const std::string failed = "model manifest signature verification FAILED: ";
    // This prefix marks a signature that could be read but did not hold. Text that cannot be read
    // as a signature gets the malformed message instead, as in the last row.
    struct Case {
        std::string sig;
        std::string data;
        std::string want;
    } cases[] = {
        {k.sign(data, false), data, failed + "Unexpected signature algorithm"},
        {other.sign(data), data,
         failed + "The signature was created with a different key than the one provided"},
        {k.sign(data), data + " ", failed + "The signature verification failed"},
        {"untrusted comment: a\nb\nc", data, "malformed model signature: Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_manifest_signature(key, c.data, c.sig).error(), c.want);

    // A changed trusted comment breaks the global signature.
    std::string sig = k.sign(data);
    auto at = sig.find("timestamp:");
    // Both words have ten characters, so the layout stays valid and the text still parses. The
    // failure therefore comes from the verification and not from the reader.
    sig.replace(at, 10, "timestamq:");
    EXPECT_EQ(verify_manifest_signature(key, data, sig).error(),
              failed + "The signature verification failed");
    std::string no_prefix = k.sign(data);
    // The search starts with the line break because "untrusted comment: " in the first line
    // contains the same words. Adding 1 steps over the break, and 17 is the length of the prefix
    // being replaced.
    no_prefix.replace(no_prefix.find("\ntrusted comment: ") + 1, 17, "trusted-comment: ");
    EXPECT_EQ(verify_manifest_signature(key, data, no_prefix).error(),
              "malformed model signature: Invalid encoding in minisign data");
    // A bad key wins over a bad signature.
    EXPECT_EQ(verify_manifest_signature("", data, "junk").error(),
              "configured updater pubkey is invalid: Invalid encoding in minisign data");
}

TEST(Signatures, ArchiveChecksStreamTheFile) {
    TempDir t;
    TestKey k, other;
    // The length is no multiple of a mebibyte and the odd byte sits exactly at the second
    // mebibyte. A reader that loses the short tail or mixes up blocks would arrive at a different
    // hash.
    std::string bytes(3 * 1048576 + 17, 'z');
    bytes[1048576] = 'q';
    fs::path f = t.path() / "a.tar.gz";
    write_file(f, bytes);
    std::string key = k.config_text();
    EXPECT_TRUE(verify_archive_signature(key, f, k.sign(bytes)));
    EXPECT_EQ(verify_archive_signature(key, f, k.sign(bytes + "x")).error(),
              "model archive signature verification FAILED: The signature verification failed");
    // Refused before the file is touched.
    EXPECT_EQ(
        verify_archive_signature(key, t.path() / "missing", other.sign(bytes)).error(),
        "model signature does not support streaming verification: The signature was created with a different "
        "key than the one provided");
    EXPECT_EQ(verify_archive_signature(key, t.path() / "missing", k.sign(bytes, false)).error(),
              "model signature does not support streaming verification: " +
                  std::string(platform::minisign::kLegacyStreaming));
    // With an acceptable signature the same missing path now gives an open error, which confirms
    // that the two refusals above came before any attempt to open it.
    auto missing = verify_archive_signature(key, t.path() / "missing", k.sign(bytes));
    EXPECT_EQ(missing.error().rfind("could not open " + (t.path() / "missing").string() + ": ", 0), 0u);
    write_file(t.path() / "empty", "");
    // A file without any bytes is valid input: the hash of nothing is still signed and checked.
    EXPECT_TRUE(verify_archive_signature(key, t.path() / "empty", k.sign("")));
}

// --- install ---------------------------------------------------------------------------------------

struct InstallFixture {
    TempDir t;
    fs::path models = t.path() / "models";
    fs::path staging = t.path() / "models.staging-1";
    fs::path archive = t.path() / "a.tar.gz";
    PlatformEntry entry;
    int hook_calls = 0;

    InstallFixture() {
        // These sizes match full(), where each file contains its own path. A test that changes
        // either side makes the size check fail.
        for (auto p : kRequiredModelFiles) entry.files.push_back({std::string(p), std::string(p).size()});
        entry.unpacked_bytes = 10000;
    }
    TarBuilder full() const {
        TarBuilder b;
        b.dir("clap/");
        for (auto p : kRequiredModelFiles) b.add(std::string(p), std::string(p));
        return b;
    }
    // The default cap of 11000 is what unpack_cap gives for the declared 10000 bytes, a tenth on
    // top.
    Status install(const std::string& gz, std::uint64_t cap = 11000) {
        write_file(archive, gz);
        return install(cap, [this] { ++hook_calls; });
    }
    // This overload expects the archive to be on disk already and takes the hook from the caller,
    // so a test can step in just before the swap.
    Status install(std::uint64_t cap, const std::function<void()>& before_swap) {
        // An unpack error is returned from here, so after a refused archive neither the install
        // step nor the hook runs.
        VELMO_TRY_STATUS(unpack_tar_gz(archive, staging, models_unpack_rules(cap)));
        return install_unpacked_models(staging, entry, models, before_swap);
    }
};

TEST(Install, UnpacksMarksAndSwapsWithSafeModes) {
    InstallFixture f;
    write_file(f.models / "old.txt", "old");
    auto b = f.full();
    // This file is not in the manifest's list and has no folder entry. It is installed all the
    // same, and its missing parent folder is created with mode 0755, as checked below.
    b.add("extra/x.bin", "xx");
    b.add("clap/clap_text.onnx", "clap/clap_text.onnx");  // the later of two entries wins
    // The second install call is evaluated just when the assertion fails, to print the error. In a
    // passing run there is one install, which the hook count of 1 relies on.
    ASSERT_TRUE(f.install(b.gz())) << f.install(b.gz()).error();
    EXPECT_EQ(f.hook_calls, 1);
    EXPECT_EQ(read_file(f.models / kMarkerName), "velmo-models-v1");
    EXPECT_EQ(read_file(f.models / "roberta-base" / "merges.txt"), "roberta-base/merges.txt");
    // The folder is replaced as a whole and not merged, so files of the previous version do not
    // survive.
    EXPECT_FALSE(fs::exists(f.models / "old.txt"));
    EXPECT_FALSE(fs::exists(f.staging));
    // During the swap the old folder is parked under a name with the process id, and it is removed
    // once the new one is in place.
    EXPECT_FALSE(fs::exists(f.t.path() / ("models.old-" + std::to_string(::getpid()))));
    struct stat st {};
    ASSERT_EQ(::stat((f.models / "clap" / "clap_audio.onnx").c_str(), &st), 0);
    // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the
    // file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((f.models / "extra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Install, SetuidAndExecBitsFromTheArchiveAreNotApplied) {
    InstallFixture f;
    TarBuilder b;
    b.add("clap/", "", '5', 07777);
    // Mode 06755 asks for setuid, setgid and execute. The model rules give files 0644 and folders
    // 0755 whatever the archive says.
    for (auto p : kRequiredModelFiles) b.add(std::string(p), std::string(p), '0', 06755);
    ASSERT_TRUE(f.install(b.gz()));
    struct stat st {};
    ::stat((f.models / "clap" / "clap_text.onnx").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ::stat((f.models / "clap").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Install, EntryRefusalsLeaveTheModelsFolderUntouched) {
    std::string dash = "\u2014";
    // Each row adds one offending entry to an otherwise empty archive. Type Q has no known meaning
    // and is named by its character code, 81. Even ./ in front of a normal path is refused.
    struct Case {
        std::function<void(TarBuilder&)> add;
        std::string want;
    } cases[] = {
        {[](TarBuilder& b) { b.add("clap/link", "", '2'); },
         "archive contains a disallowed entry type (Symlink) " + dash + " refusing to unpack"},
        {[](TarBuilder& b) { b.add("clap/hard", "", '1'); },
         "archive contains a disallowed entry type (Link) " + dash + " refusing to unpack"},
        {[](TarBuilder& b) { b.add("pax_global_header", "9 a=b\nxx", 'g'); },
         "archive contains a disallowed entry type (XGlobalHeader) " + dash + " refusing to unpack"},
        {[](TarBuilder& b) { b.add("x", "", 'Q'); },
         "archive contains a disallowed entry type (__Nonexhaustive(81)) " + dash + " refusing to unpack"},
        {[](TarBuilder& b) { b.add("./clap/clap_audio.onnx", "x"); },
         "archive entry './clap/clap_audio.onnx' has an unsafe path"},
        {[](TarBuilder& b) { b.add("../evil", "x"); }, "archive entry '../evil' has an unsafe path"},
        {[](TarBuilder& b) { b.add("/etc/evil", "x"); }, "archive entry '/etc/evil' has an unsafe path"},
        {[](TarBuilder& b) { b.add(".velmo-models-version", "velmo-models-v1"); },
         "archive illegally contains a version marker " + dash + " refusing"},
        {[](TarBuilder& b) {
             // That is 10489 bytes of data, and with the 512-byte header 11001, against a cap of
             // 11000.
             b.add("big", std::string(11000 - 512 + 1, 'b'));
         },  // one byte over with its header
         "archive unpacks past the declared size cap (11000 bytes) " + dash + " refusing"},
    };
    for (const auto& c : cases) {
        // A new fixture for each row, so files left in staging by one refusal cannot affect the
        // next.
        InstallFixture f;
        write_file(f.models / "keep.txt", "keep");
        TarBuilder b;
        c.add(b);
        auto s = f.install(b.gz());
        ASSERT_FALSE(s) << c.want;
        EXPECT_EQ(s.error(), c.want);
        EXPECT_EQ(read_file(f.models / "keep.txt"), "keep");
        EXPECT_EQ(f.hook_calls, 0);
        // From inside staging, ../evil would land right here, next to the models folder.
        EXPECT_FALSE(fs::exists(f.t.path() / "evil"));
    }
}

TEST(Install, SizeCapAndCapArithmetic) {
    // The extra tenth is rounded down: 1000 becomes 1100, and 9 stays 9.
    EXPECT_EQ(unpack_cap(1000), 1100u);
    EXPECT_EQ(unpack_cap(9), 9u);
    // For the largest possible size the cap must not wrap round to a small number; the expected
    // value is a tenth of that size.
    EXPECT_EQ(unpack_cap(18446744073709551615ull), 18446744073709551615ull / 10);
    // Every header block counts 512 bytes beside the declared data: the full archive has a folder
    // and seven files.
    InstallFixture f;
    std::uint64_t sum = 8 * 512;
    for (auto p : kRequiredModelFiles) sum += std::string(p).size();
    // The cap is inclusive: an archive that needs exactly this many bytes still passes.
    EXPECT_TRUE(f.install(f.full().gz(), sum));
    InstallFixture g;
    // One byte less is refused, which pins the count from both sides.
    EXPECT_EQ(
        g.install(g.full().gz(), sum - 1).error(),
        "archive unpacks past the declared size cap (" + std::to_string(sum - 1) + " bytes) \u2014 refusing");
}

// Entries that declare no data, and the records that carry long names and pax keys, are counted
// too: what they cost is exactly the cap at which the unpack still passes.
TEST(Install, EmptyEntriesAndExtensionRecordsCountAgainstTheCap) {
    // The name has 155 bytes, more than the 100 of a plain tar name field, so it has to travel in
    // an extension record.
    const std::string long_name = "deep/" + std::string(150, 'n');
    // The declared sizes count, without the padding to full blocks. The pax row adds up to 512 +
    // 165 + 512 = 1189, where 165 is the record's own length including its three digits. The long
    // name row gives 512 + 155 + 512 + 2 = 1181.
    struct Case {
        std::string what;
        std::function<void(TarBuilder&)> add;
        std::uint64_t counted;
    } cases[] = {
        {"empty files", [](TarBuilder& b) { b.add("a", "").add("b", "").add("c", ""); }, 3 * 512},
        {"folders", [](TarBuilder& b) { b.dir("d/").dir("e/"); }, 2 * 512},
        {"pax path", [&](TarBuilder& b) { b.pax("path", long_name).add("short", ""); },
         512 + 165 + 512},  // the record "165 path=<155 bytes>\n"
        {"long name", [&](TarBuilder& b) { b.add("././@LongLink", long_name, 'L').add("x", "12"); },
         512 + long_name.size() + 512 + 2},
    };
    for (const auto& c : cases) {
        TempDir t;
        TarBuilder b;
        c.add(b);
        write_file(t.path() / "a.tar.gz", b.gz());
        UnpackRules rules;
        // Each row is unpacked twice, at its exact cost and at one byte below it. The targets
        // differ, so leftovers of the first run do not matter to the second.
        rules.size_cap = c.counted;
        EXPECT_TRUE(unpack_tar_gz(t.path() / "a.tar.gz", t.path() / "ok", rules)) << c.what;
        rules.size_cap = c.counted - 1;
        EXPECT_EQ(unpack_tar_gz(t.path() / "a.tar.gz", t.path() / "over", rules).error(),
                  "archive unpacks past the declared size cap (" + std::to_string(c.counted - 1) +
                      " bytes) \u2014 refusing")
            << c.what;
    }
}

// A second caller's rules: its own name refusal, and execute bits kept when asked.
TEST(Install, UnpackRulesOfAnotherCaller) {
    TempDir t;
    TarBuilder b;
    // The modes are not copied but reduced to two: with an execute bit the file gets 0755, and
    // without one 0644, even where the archive says 0600.
    b.add("bin/tool", "#!", '0', 0755).add("bin/data", "d", '0', 0600);
    write_file(t.path() / "a.tar.gz", b.gz());
    UnpackRules rules;
    rules.size_cap = 1 << 20;
    // The models rules leave this off, which is why the same kind of entry ends up as 0644 in the
    // test above.
    rules.keep_exec_bits = true;
    ASSERT_TRUE(unpack_tar_gz(t.path() / "a.tar.gz", t.path() / "out", rules));
    struct stat st {};
    ::stat((t.path() / "out" / "bin" / "tool").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ::stat((t.path() / "out" / "bin" / "data").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The hook returns the complete error text to refuse a name, or nothing to let it pass. The
    // text reaches the caller unchanged.
    rules.refuse_name = [](const std::string& n) -> std::optional<std::string> {
        if (n == "bin/data") return "no " + n;
        return std::nullopt;
    };
    EXPECT_EQ(unpack_tar_gz(t.path() / "a.tar.gz", t.path() / "out2", rules).error(), "no bin/data");
}

TEST(Install, PaxAndMarkerInSubfolderPass) {
    InstallFixture f;
    TarBuilder b = f.full();
    // At 129 bytes the name exceeds the plain tar field, so the pax record has to supply it. The
    // entry that follows is then stored under that name and not as short.
    std::string long_name = "deep/" + std::string(120, 'n') + ".bin";
    b.pax("path", long_name).add("short", "pax");
    // The ban on a version marker concerns the top of the archive. Deeper down the same name is an
    // ordinary file and keeps its content.
    b.add("sub/.velmo-models-version", "inner");
    ASSERT_TRUE(f.install(b.gz())) << f.install(b.gz()).error();
    EXPECT_EQ(read_file(f.models / long_name), "pax");
    EXPECT_EQ(read_file(f.models / "sub" / kMarkerName), "inner");
}

TEST(Install, VerifiesListedFilesAndRequiredList) {
    {
        InstallFixture f;
        // The path clap/clap_audio.onnx has 20 characters and so the file has 20 bytes; adding 1
        // makes the manifest expect 21.
        f.entry.files[0].size += 1;
        EXPECT_EQ(f.install(f.full().gz()).error(),
                  "model file 'clap/clap_audio.onnx' has size 20 (expected 21)");
    }
    {
        InstallFixture f;
        // The archive creates clap as a folder, so it cannot satisfy the list as a file. The size
        // reported for a folder depends on the file system, so the test compares the start of the
        // message.
        f.entry.files.push_back({"clap", 0});
        auto e = f.install(f.full().gz()).error();
        EXPECT_EQ(e.rfind("model file 'clap' has size ", 0), 0u) << e;
    }
    {
        InstallFixture f;
        // The opposite of an unlisted extra: a file that is promised but not in the archive stops
        // the install.
        f.entry.files.push_back({"nope.bin", 1});
        EXPECT_EQ(f.install(f.full().gz()).error(), "model file 'nope.bin' missing after unpack");
    }
    {
        InstallFixture f;
        // The archive still contains the file and just the manifest's list lacks it. The list
        // itself has to cover what this build requires, because an unlisted file would have no
        // size to be checked against.
        f.entry.files.pop_back();
        EXPECT_EQ(f.install(f.full().gz()).error(),
                  "model manifest is missing required file 'roberta-base/merges.txt' for this build");
        // The refusal comes before the hook, so before anything in the models folder is moved.
        EXPECT_EQ(f.hook_calls, 0);
    }
    {
        InstallFixture f;  // the archive ends right after an entry, without the end marker
        EXPECT_TRUE(f.install(TarBuilder::gzip(f.full().tar_without_end())));
    }
    {
        InstallFixture f;
        auto e = f.install("not gzip at all");
        EXPECT_EQ(e.error().rfind("corrupt archive", 0), 0u) << e.error();
        std::string cut = f.full().tar();
        // The first 512 bytes are the header of clap/, and the remaining 188 are a piece of the
        // next header. The shortened tar is compressed afresh, so the gzip layer is intact and the
        // fault shows up in reading the entries.
        auto c = f.install(TarBuilder::gzip(cut.substr(0, 700)));
        EXPECT_EQ(c.error().rfind("corrupt archive entry: ", 0), 0u) << c.error();
    }
    {
        InstallFixture f;  // a folder entry named like the marker passes the marker test, the write fails
        TarBuilder b = f.full();
        b.dir(".velmo-models-version/");
        EXPECT_EQ(f.install(b.gz()).error().rfind("could not write version marker: ", 0), 0u);
    }
}

// A link planted under the staging folder is never followed: neither by a folder entry nor by
// the parent-folder walk of a file entry whose folder has no entry of its own.
TEST(Install, NeverWritesThroughALinkUnderStaging) {
    // The failing entry differs: a folder entry meets the link itself, while without one the first
    // file below clap fails on the way to its parent.
    struct Case {
        bool with_folder_entry;
        std::string failing_entry;
    } cases[] = {{true, "clap/"}, {false, "clap/clap_audio.onnx"}};
    for (const auto& c : cases) {
        InstallFixture f;
        // Staging is made in advance so that the link can be planted; the unpack accepts a folder
        // that already exists.
        fs::create_directories(f.staging);
        fs::create_directories(f.t.path() / "outside");
        fs::create_directory_symlink(f.t.path() / "outside", f.staging / "clap");
        TarBuilder b;
        if (c.with_folder_entry) b.dir("clap/");
        for (auto p : kRequiredModelFiles) b.add(std::string(p), std::string(p));
        auto s = f.install(b.gz());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().rfind("could not unpack '" + c.failing_entry + "': ", 0), 0u) << s.error();
        // The error alone would not prove that nothing was written, so the link's target is
        // checked as well.
        EXPECT_TRUE(fs::is_empty(f.t.path() / "outside"));
    }
}

// The new folder cannot be moved into place (here the hook takes it away): the old folder, already
// moved aside, is put back.
TEST(Install, AFailedSwapPutsTheOldFolderBack) {
    InstallFixture f;
    write_file(f.models / "old.txt", "old");
    const fs::path taken = f.t.path() / "taken";
    // The overload with a caller's hook does not write the archive, so the test has to do it
    // first.
    write_file(f.archive, f.full().gz());
    // The hook runs after the unpacked files were checked and before the swap. Moving staging away
    // at that moment makes the second rename fail, with the old folder already set aside.
    auto s = f.install(11000, [&] { fs::rename(f.staging, taken); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "could not move new models into place: No such file or directory (os error 2)");
    EXPECT_EQ(read_file(f.models / "old.txt"), "old");
    // The parked name is free again, so the old folder was moved back and not copied.
    EXPECT_FALSE(fs::exists(f.t.path() / ("models.old-" + std::to_string(::getpid()))));
}

TEST(Install, FirstInstallWithoutModelsFolder) {
    InstallFixture f;
    // With no models folder there is nothing to set aside, and that missing step must not count as
    // a failure.
    ASSERT_TRUE(f.install(f.full().gz()));
    EXPECT_TRUE(fs::is_regular_file(f.models / "clap" / "clap_audio.onnx"));
}

}  // namespace
}  // namespace velmo::models
