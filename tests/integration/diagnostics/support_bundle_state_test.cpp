// The bundle with diagnostics initialised. The state is process-wide: CTest runs every test case
// as a process of its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../unit/diagnostics/test_support.hpp"
#include "diagnostics/global.hpp"
#include "diagnostics/intake.hpp"
#include "diagnostics/redact.hpp"
#include "diagnostics/support_bundle.hpp"
#include "zip_reader.hpp"

namespace velmo::diagnostics {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

ExportRequest request(const TempDir& dir) {
    ExportRequest r;
    r.dest = dir / "bundle.zip";
    r.app_version = "0.1.0";
    r.variant = "builder";
    r.data_dir = dir / "data";
    return r;
}

json entry_json(const fs::path& zip, const std::string& name) {
    for (const auto& e : testing::read_zip(zip.string(), read_file(zip)))
        if (e.name == name) return json::parse(e.content);
    return nullptr;
}

TEST(BundleWithState, UsesTheStateFolderCountsAndSalt) {
    TempDir dir;
    const fs::path folder = dir / "custom-diag";  // as if VELMO_DIAG_DIR pointed here
    init_diag_state(folder);
    diag_event("app.start", Level::Info, "app started", {});
    // A web batch to a log without a file would count drops; here two records are written.
    ASSERT_TRUE(
        diag_ingest(json::array({json::array({"2024-01-02T03:04:05.678Z", 1, 2, "INFO", "app.mount"})}))
            .ok());
    // The salt file goes missing after start: root references use the state's salt.
    fs::remove(folder / "redaction.salt");
    fs::create_directories(dir / "data");
    write_file(dir / "data" / "config.json", json{{"library_roots", json::array({"/music"})}}.dump());

    auto r = write_export_bundle(request(dir));
    ASSERT_TRUE(r.ok()) << r.error();
    const json m = entry_json(dir / "bundle.zip", "manifest.json");
    EXPECT_EQ(m["redaction"]["salt_present"], true);
    EXPECT_EQ(m["diagnostics_health"]["dropped_events"], 0);
    EXPECT_EQ(m["launches"]["included"], (json{launch_id()}));
    EXPECT_EQ(m["included_files"].size(), 2u);  // velmo-rust.log and velmo-web.log
    const json config = entry_json(dir / "bundle.zip", "config.redacted.json");
    EXPECT_EQ(config["library_roots"][0]["root_ref"], *root_token("/music"));
}

TEST(BundleWithState, FailedExportIsRecordedAsACommandError) {
    TempDir dir;
    init_diag_state(dir / "diag");
    ExportRequest r = request(dir);
    r.dest = dir / "missing" / "bundle.zip";
    auto result = diag_export_bundle(r);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("create zip: "), std::string::npos);
    bool recorded = false;
    for (const auto& line : lines_of(read_file(dir / "diag" / "velmo-rust.log"))) {
        const json rec = json::parse(line);
        if (rec["event"] == "ipc.command_error" && rec["fields"]["command"] == "diag_export_bundle") {
            recorded = true;
            EXPECT_EQ(rec["fields"]["error_msg"].get<std::string>().rfind("create zip: ", 0), 0u);
        }
    }
    EXPECT_TRUE(recorded);
}

}  // namespace
}  // namespace velmo::diagnostics
