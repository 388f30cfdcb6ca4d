/*
 * Exercises the commands that write, read and discard a recovery snapshot file. Tests invoke them
 * on an application with a fake host and compare the JSON answer, the file on disk and the
 * audio.recovery_relaunch log records. A generation number orders the calls: the managed state
 * keeps the last generation it accepted and refuses a write or discard with a lower one. The order
 * of calls inside a test therefore matters.
 */
#include <gtest/gtest.h>

#include "app/recovery.hpp"
#include "test_support.hpp"

namespace velmo::app {
namespace {

using platform::host::Json;
using testing::TempDir;

// Gives each test its own folder, application and recovery state. dir is declared first and so
// destroyed last, after the objects that work inside it.
struct RecoveryFixture : ::testing::Test {
    void SetUp() override {
        // Has to come before the first command, because records() reads the log and nothing is
        // logged until diagnostics are initialised.
        diagnostics::init_diag_state(dir.path() / "diagnostics");
        state = std::make_shared<RecoveryState>(dir.path());
        f.app.state().manage(state);
    }
    std::filesystem::path snapshot() const { return dir.path() / "recovery-snapshot.json"; }
    std::vector<std::string> records() const {
        return testing::log_lines(dir.path() / "diagnostics", "audio.recovery_relaunch");
    }
    TempDir dir;
    testing::AppFixture f;
    std::shared_ptr<RecoveryState> state;
};

// Generation 7 is applied, then 5 arrives late: 5 is below 7, so the answer is false and the file
// still holds the first payload. The log record names both numbers.
TEST_F(RecoveryFixture, StaleWritesAreRefusedAndLeaveTheNewerSnapshot) {
    EXPECT_EQ(f.invoke("persist_recovery_snapshot", {{"payload", "{\"v\":7}"}, {"gen", 7}}).json(), true);
    EXPECT_EQ(f.invoke("persist_recovery_snapshot", {{"payload", "{\"v\":5}"}, {"gen", 5}}).json(), false);
    EXPECT_EQ(testing::read_file(snapshot()), "{\"v\":7}");
    auto lines = records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("recovery snapshot persisted to file"), std::string::npos);
    EXPECT_NE(lines[1].find("stale recovery write refused"), std::string::npos);
    EXPECT_NE(lines[1].find("\"applied\":7"), std::string::npos);
    EXPECT_NE(lines[1].find("\"gen\":5"), std::string::npos);
    EXPECT_NE(lines[1].find("\"ok\":false"), std::string::npos);
    // Writes go through this temporary file, and none may be left behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "recovery-snapshot.json.tmp"));
}

// Only a lower generation is stale. The second write with 3 is not below the 3 already applied, so
// it replaces "a" with "b".
TEST_F(RecoveryFixture, EqualGenerationsAreAcceptedAndTheLastWins) {
    EXPECT_EQ(f.invoke("persist_recovery_snapshot", {{"payload", "a"}, {"gen", 3}}).json(), true);
    EXPECT_EQ(f.invoke("persist_recovery_snapshot", {{"payload", "b"}, {"gen", 3}}).json(), true);
    EXPECT_EQ(f.invoke("peek_recovery_file_snapshot").json(), "b");
}

// A missing file and an empty snapshot are different answers: peek gives null for the first and an
// empty string for the second.
TEST_F(RecoveryFixture, EmptyPayloadIsAnEmptyFile) {
    EXPECT_TRUE(f.invoke("peek_recovery_file_snapshot").json().is_null());
    EXPECT_EQ(f.invoke("persist_recovery_snapshot", {{"payload", ""}, {"gen", 0}}).json(), true);
    EXPECT_EQ(f.invoke("peek_recovery_file_snapshot").json(), "");
    EXPECT_NE(records().back().find("\"bytes\":0"), std::string::npos);
}

TEST_F(RecoveryFixture, DiscardFollowsTheGeneration) {
    // Generation 0 at the start of a process: accepted; false when there was no file.
    EXPECT_EQ(f.invoke("discard_recovery_file_snapshot", {{"gen", 0}}).json(), false);
    EXPECT_EQ(f.invoke("persist_recovery_snapshot", {{"payload", "x"}, {"gen", 4}}).json(), true);
    // False can mean that there was no file or that the discard was stale. Here 0 is below the
    // applied 4, the file survives, and the log record tells the two cases apart.
    EXPECT_EQ(f.invoke("discard_recovery_file_snapshot", {{"gen", 0}}).json(), false);
    EXPECT_TRUE(std::filesystem::exists(snapshot()));
    EXPECT_NE(records().back().find("stale recovery delete refused"), std::string::npos);
    EXPECT_EQ(f.invoke("discard_recovery_file_snapshot", {{"gen", 4}}).json(), true);
    EXPECT_FALSE(std::filesystem::exists(snapshot()));
}

TEST_F(RecoveryFixture, AFailedWriteStillAdvancesTheGeneration) {
    // A folder where the temporary file should go makes the write fail.
    std::filesystem::create_directory(dir.path() / "recovery-snapshot.json.tmp");
    EXPECT_EQ(f.invoke("persist_recovery_snapshot", {{"payload", "x"}, {"gen", 9}}).json(), false);
    EXPECT_NE(records().back().find("\"ok\":false"), std::string::npos);
    // With the obstacle gone a write could succeed again, so the refusal of 8 below can come only
    // from the failed attempt with 9 having been remembered.
    std::filesystem::remove(dir.path() / "recovery-snapshot.json.tmp");
    EXPECT_EQ(f.invoke("persist_recovery_snapshot", {{"payload", "y"}, {"gen", 8}}).json(), false);
    EXPECT_FALSE(std::filesystem::exists(snapshot()));
}

TEST_F(RecoveryFixture, PeekRefusesTextThatIsNotUtf8) {
    {
        // The inner block closes the stream, so the bytes are on disk before the peek.
        std::ofstream out(snapshot(), std::ios::binary);
        out << "ab\xff";
    }
    // Unreadable text gives null, the same answer as a missing file, and not a rejected command.
    EXPECT_TRUE(f.invoke("peek_recovery_file_snapshot").json().is_null());
}

// A negative generation is rejected as a bad argument, which differs from answering false for a
// stale one. Converted to unsigned instead, -1 would become the largest value and make every
// later, smaller generation stale.
TEST_F(RecoveryFixture, GenerationArgumentsAreUnsigned) {
    auto a = f.invoke("persist_recovery_snapshot", {{"payload", "x"}, {"gen", -1}});
    ASSERT_TRUE(a.rejected());
    EXPECT_FALSE(std::filesystem::exists(snapshot()));
}

}  // namespace
}  // namespace velmo::app
