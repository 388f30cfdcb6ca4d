// The diagnostics state built for a folder of its own (make_diag_state), without the process-wide
// publication, so these tests can run side by side in one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "diagnostics/global.hpp"
#include "support/env.hpp"
#include "test_support.hpp"

namespace velmo::diagnostics {
namespace {
namespace fs = std::filesystem;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Gives the newest record of a log, taking the file as one JSON object per line with new records
// at the end. An empty file gives a null value, and looking up a key in that const null throws, so
// the test fails instead of comparing nothing. A malformed last line throws in parse.
nlohmann::json last_line(const fs::path& p) {
    const auto lines = lines_of(read_file(p));
    if (lines.empty()) return nullptr;
    return nlohmann::json::parse(lines.back());
}

// Disabled wins over verbose: the minimum level is Fatal, not Trace. Both records are sent at
// Fatal, so the level filter alone would not hold them back, and the folder that still does not
// exist shows that nothing was written. A record refused because diagnostics are off is not
// counted as dropped either.
TEST(DiagState, DisabledTouchesNothing) {
    TempDir dir;
    const fs::path folder = dir / "diagnostics";
    auto state = make_diag_state(folder, {.disabled = true, .verbose = true});
    EXPECT_TRUE(state->disabled);
    EXPECT_EQ(state->min_level, Level::Fatal);
    EXPECT_FALSE(state->salt.has_value());
    state->logger.emit("app.start", Level::Fatal, "app started", {{"k", std::string("v")}});
    write_python_record(*state, "sidecar.stderr", Level::Fatal, "line", {});
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(state->python_dropped.load(), 0u);
}

TEST(DiagState, EnabledOpensLogsAndCreatesAPrivateSalt) {
    TempDir dir;
    const fs::path folder = dir / "diagnostics";
    // The folder is not there yet, so building the state has to create it before the salt and the
    // log can be placed in it.
    auto state = make_diag_state(folder, {});
    ASSERT_TRUE(state->salt.has_value());
    EXPECT_EQ(state->salt->size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "redaction.salt").c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(state->logger.degraded_reason().has_value());

    state->logger.emit("app.start", Level::Info, "app started", {{"os", std::string("linux")}});
    const auto rec = last_line(folder / "velmo-rust.log");
    EXPECT_EQ(rec["seq"], 0);
    EXPECT_EQ(rec["proc"], "rust");
    EXPECT_EQ(rec["gen"], 0);
    EXPECT_EQ(rec["level"], "INFO");
    EXPECT_EQ(rec["launch_id"], launch_id());
    EXPECT_EQ(rec["fields"]["os"], "linux");
}

TEST(DiagState, SaltFilesShorterThan16BytesAreReplaced) {
    TempDir dir;
    // 15 bytes is one below the limit. The old content must be gone from the disk, and the bytes
    // returned must be the ones stored, or the next start would load a different salt. The mode is
    // checked because the file existed before the call.
    write_file(dir / "redaction.salt", std::string(15, 'a'));
    auto salt = load_or_create_salt(dir.path());
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 32u);
    EXPECT_EQ(read_file(dir / "redaction.salt"), std::string(salt->begin(), salt->end()));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "redaction.salt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TempDir keep;
    // A salt longer than the 32 bytes of a new one is kept whole, neither cut nor rewritten.
    const std::string forty(40, 'z');
    write_file(keep / "redaction.salt", forty);
    auto kept = load_or_create_salt(keep.path());
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(kept->begin(), kept->end()), forty);
    EXPECT_EQ(read_file(keep / "redaction.salt"), forty);
}

// The default minimum discards Debug and keeps Info; verbose lowers it to Trace. Sequence numbers
// are given out after the level check, so a gap in a log does not come from filtering.
TEST(DiagState, MinimumLevelAndSequenceNumbers) {
    TempDir quiet_dir;
    auto quiet = make_diag_state(quiet_dir.path(), {});
    quiet->logger.emit("x.debug", Level::Debug, "debug", {});
    quiet->logger.emit("x.info", Level::Info, "info", {});
    auto lines = lines_of(read_file(quiet_dir / "velmo-rust.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["seq"], 0);  // the discarded record took no number

    TempDir verbose_dir;
    auto verbose = make_diag_state(verbose_dir.path(), {.disabled = false, .verbose = true});
    verbose->logger.emit("x.trace", Level::Trace, "trace", {});
    const auto rec = last_line(verbose_dir / "velmo-rust.log");
    EXPECT_EQ(rec["level"], "TRACE");
    EXPECT_EQ(verbose->min_level, Level::Trace);
}

TEST(DiagState, UnusableFolderDegradesEverything) {
    TempDir dir;
    // A regular file in the place of a parent folder makes creating the folder fail even for a
    // user whom permission bits would not stop. The reason reported is still "permission".
    write_file(dir / "blocker", "not a folder");
    auto state = make_diag_state(dir / "blocker" / "diagnostics", {});
    EXPECT_FALSE(state->salt.has_value());
    EXPECT_EQ(state->logger.degraded_reason(), std::optional<std::string>("permission"));
    state->logger.emit("x.info", Level::Info, "kept in memory", {});
    // The cast gives null for another kind of sink, so it is asserted before use. Back-end records
    // survive in memory, while the web and Python records below are only counted as dropped.
    auto* memory = dynamic_cast<MemorySink*>(state->logger.sink().get());
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->lines().size(), 1u);
    DiagRecord web;
    state->web_sink->write(web);
    EXPECT_EQ(state->web_sink->dropped(), 1u);
    write_python_record(*state, "sidecar.stderr", Level::Info, "line", {});
    EXPECT_EQ(state->python_dropped.load(), 1u);
}

TEST(DiagState, PythonLogCapAndCounters) {
    TempDir dir;
    // The state is opened before the log is filled up, because opening with a full log would
    // rotate it away.
    auto state = make_diag_state(dir.path(), {});
    const fs::path py = dir / "velmo-python.log";
    write_file(py, "{}\n");
    // The cap is 10 * 1024 * 1024 = 10485760 bytes and is compared with the size before the write.
    // At one byte less the record still goes in whole, so the file may end up larger than the cap
    // by one record. At exactly the cap the next record is dropped and counted.
    fs::resize_file(py, 10'485'759);
    write_python_record(*state, "sidecar.stderr", Level::Info, "sidecar stderr line",
                        {{"line", std::string("a")}});
    EXPECT_GT(fs::file_size(py), 10'485'759u);
    EXPECT_EQ(state->python_dropped.load(), 0u);

    fs::resize_file(py, 10'485'760);
    write_python_record(*state, "sidecar.stderr", Level::Info, "sidecar stderr line", {});
    EXPECT_EQ(fs::file_size(py), 10'485'760u);
    EXPECT_EQ(state->python_dropped.load(), 1u);
    // The log is still full here, so an unchanged counter shows that a record below the minimum
    // level is sorted out before it can count as dropped.
    write_python_record(*state, "sidecar.stderr", Level::Debug, "below the minimum", {});
    EXPECT_EQ(state->python_dropped.load(), 1u);
}

TEST(DiagState, PythonRecordsHaveTheirOwnCounterAndGeneration) {
    TempDir dir;
    auto state = make_diag_state(dir.path(), {});
    // One record goes through the logger first: with a shared counter the first Python record
    // would get seq 1 instead of 0.
    state->logger.emit("x.info", Level::Info, "first back-end record", {});
    set_sidecar_generation_source([]() -> std::uint32_t { return 3; });
    write_python_record(*state, "sidecar.stderr", Level::Warn, "sidecar stderr line", {});
    write_python_record(*state, "sidecar.stderr", Level::Warn, "sidecar stderr line", {});
    // The source belongs to no state object, so it is cleared before the assertions; a failing
    // ASSERT returns at once and would leave it set for later tests.
    set_sidecar_generation_source(nullptr);
    const auto lines = lines_of(read_file(dir / "velmo-python.log"));
    ASSERT_EQ(lines.size(), 2u);
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first["seq"], 0);
    EXPECT_EQ(first["proc"], "python");
    EXPECT_EQ(first["gen"], 3);
    // The bound holds only when the count starts shortly before the write, not when the machine
    // was started.
    EXPECT_LT(first["mono_ms"].get<std::uint64_t>(), 1000u);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["seq"], 1);
}

TEST(DiagState, FullPythonLogIsRotatedWhenDiagnosticsOpen) {
    TempDir dir;
    const fs::path py = dir / "velmo-python.log";
    write_file(py, "{}\n");
    // Here the log is full before the state exists. Opening moves it to the ".1" name, so the next
    // record starts a new file with one line and nothing is dropped. A log below the cap stays
    // where it is.
    fs::resize_file(py, 10'485'760);
    auto state = make_diag_state(dir.path(), {});
    EXPECT_TRUE(fs::exists(dir / "velmo-python.log.1"));
    write_python_record(*state, "sidecar.stderr", Level::Info, "sidecar stderr line", {});
    EXPECT_EQ(state->python_dropped.load(), 0u);
    EXPECT_EQ(lines_of(read_file(py)).size(), 1u);

    TempDir small;
    write_file(small / "velmo-python.log", "{}\n");
    auto untouched = make_diag_state(small.path(), {});
    EXPECT_FALSE(fs::exists(small / "velmo-python.log.1"));
}

TEST(DiagState, EnvironmentSwitchesNeedExactlyOne) {
    struct Case {
        const char* value;
        bool on;
    };
    // The text is compared as it stands: "01" is not read as a number and "1 " is not trimmed. A
    // null value stands for a variable that is not set.
    const Case cases[] = {{"1", true},   {"true", false}, {"01", false},
                          {"1 ", false}, {"", false},     {nullptr, false}};
    for (const auto& c : cases) {
        const auto value = c.value ? std::optional<std::string>(c.value) : std::nullopt;
        velmo::testsupport::ScopedEnv disabled("VELMO_DIAG_DISABLED", value);
        velmo::testsupport::ScopedEnv verbose("VELMO_DIAG_VERBOSE", value);
        const auto s = read_diag_switches();
        // A null char pointer must not be streamed, hence the word "unset" in its place.
        EXPECT_EQ(s.disabled, c.on) << (c.value ? c.value : "unset");
        EXPECT_EQ(s.verbose, c.on) << (c.value ? c.value : "unset");
    }
}

// A value of spaces counts as not set and falls back to the folder below the data path. Any other
// value is used unchanged, so the trailing space in the second case stays part of the path.
TEST(DiagState, DiagnosticsFolderFromTheEnvironment) {
    {
        velmo::testsupport::ScopedEnv blank("VELMO_DIAG_DIR", "   ");
        EXPECT_EQ(diag_dir("/data"), fs::path("/data/diagnostics"));
    }
    {
        velmo::testsupport::ScopedEnv named("VELMO_DIAG_DIR", "/tmp/velmo diag ");
        EXPECT_EQ(diag_dir("/data"), fs::path("/tmp/velmo diag "));
    }
    velmo::testsupport::ScopedEnv unset("VELMO_DIAG_DIR", std::nullopt);
    EXPECT_EQ(diag_dir("/data"), fs::path("/data/diagnostics"));
}

// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, lower-case hex, y one of 8, 9, a, b.
bool is_uuid_v4(const std::string& id) {
    // The length comes first, since the indexes used below, up to 35, rely on it.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(LaunchId, IsAVersion4Uuid) {
    // A random digit falls among 8, 9, a and b in 4 of 16 cases, so one draw could pass by luck;
    // fifty could hardly. The two fixed strings test the helper itself, with a 3 at index 14 and a
    // c at index 19.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(is_uuid_v4(new_launch_id()));
    EXPECT_FALSE(is_uuid_v4("1b4e28ba-2fa1-31d2-883f-0016d3cca427"));
    EXPECT_FALSE(is_uuid_v4("1b4e28ba-2fa1-41d2-c83f-0016d3cca427"));
    EXPECT_NE(new_launch_id(), new_launch_id());
    // Comparing addresses shows that each call returns the same object, not an equal copy.
    EXPECT_EQ(&launch_id(), &launch_id());
    EXPECT_TRUE(is_uuid_v4(launch_id()));
}

TEST(LaunchContext, VariantAndKeyOrder) {
    EXPECT_EQ(build_variant("Velmo Search"), "search");
    EXPECT_EQ(build_variant("VELMO SEARCH"), "search");
    EXPECT_EQ(build_variant("Velmo Builder"), "builder");
    const auto ctx = diag_launch_context("0.1.0", "Velmo Search");
    EXPECT_EQ(ctx.launch_id, launch_id());
    // The default JSON object of the library sorts its keys and would put app_version first, so
    // this text needs a type that keeps the order of insertion.
    EXPECT_EQ(to_json(ctx).dump(),
              "{\"launch_id\":\"" + launch_id() + "\",\"app_version\":\"0.1.0\",\"variant\":\"search\"}");
}

}  // namespace
}  // namespace velmo::diagnostics
