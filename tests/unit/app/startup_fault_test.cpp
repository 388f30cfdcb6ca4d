/*
 * Checks how a start-up fault is reported. surface_startup_fault sends one fault four ways: a line
 * on stderr, a startup.fault log record, the slot that current_startup_fault reads, and a
 * startup:fault event on the host. The tests use a fake host and capture stderr around each call.
 * Diagnostics are initialised first wherever the log or redacted text is examined.
 */
#include <gtest/gtest.h>

#include "app/startup_fault.hpp"
#include "test_support.hpp"

namespace velmo::app {
namespace {

using testing::TempDir;

// The text is compared as a whole, so the order of the keys counts as well as their values.
// Parsing goes the other way, and a name that is not a kind gives no value instead of a default.
TEST(StartupFault, SerialisesKindByNameWithKindFirst) {
    StartupFault f{StartupFaultKind::sidecar_start_failed, "port never came"};
    EXPECT_EQ(to_ordered_json(f).dump(), R"({"kind":"sidecar_start_failed","detail":"port never came"})");
    EXPECT_EQ(parse_startup_fault_kind("resources_missing"), StartupFaultKind::resources_missing);
    EXPECT_FALSE(parse_startup_fault_kind("app_build_failed").has_value());
}

TEST(StartupFault, SurfacingPrintsRecordsStoresAndEmitsOnce) {
    TempDir dir;
    diagnostics::init_diag_state(dir.path());
    platform::host::FakeHost host;
    StartupFaultSlot slot;
    EXPECT_FALSE(current_startup_fault(slot).has_value());

    ::testing::internal::CaptureStderr();
    surface_startup_fault(host, slot, StartupFaultKind::resources_missing, "the executable has no folder");
    std::string err = ::testing::internal::GetCapturedStderr();
    // Compared in full, so an extra line or a missing newline fails the test.
    EXPECT_EQ(err, "[startup-fault] kind=resources_missing detail=the executable has no folder\n");
    EXPECT_EQ(testing::log_lines(dir.path(), "startup.fault").size(), 1u);
    auto events = host.events_named("startup:fault");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["kind"], "resources_missing");
    EXPECT_EQ(events[0].payload["detail"], "the executable has no folder");
    auto fault = current_startup_fault(slot);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->detail, "the executable has no folder");

    // A second fault replaces the first; both were printed, recorded and emitted.
    ::testing::internal::CaptureStderr();
    surface_startup_fault(host, slot, StartupFaultKind::sidecar_start_failed, "exited early");
    ::testing::internal::GetCapturedStderr();
    // The slot has room for one fault and shows the latest, while events and log records add up to
    // two.
    EXPECT_EQ(current_startup_fault(slot)->kind, StartupFaultKind::sidecar_start_failed);
    EXPECT_EQ(host.events_named("startup:fault").size(), 2u);
    EXPECT_EQ(testing::log_lines(dir.path(), "startup.fault").size(), 2u);
}

TEST(StartupFault, PathsReachLineRecordSlotAndEventOnlyRedacted) {
    TempDir dir;
    // Needed for a meaningful result: before initialisation redaction replaces a whole text with a
    // placeholder, and the searches below would then find nothing in any case.
    diagnostics::init_diag_state(dir.path());
    platform::host::FakeHost host;
    StartupFaultSlot slot;
    // "Private" is one folder inside the path. Searching for it as well as for the full path
    // catches a path that was only partly redacted.
    const std::string secret = "/home/someone/Private/velmo/velmo-search-sidecar";
    ::testing::internal::CaptureStderr();
    surface_startup_fault(host, slot, StartupFaultKind::sidecar_start_failed, "cannot run " + secret);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    EXPECT_EQ(err.find("Private"), std::string::npos) << err;
    // The whole log file is searched, so the folder name would be found in whichever record or
    // field it landed.
    EXPECT_EQ(testing::read_file(dir.path() / "velmo-rust.log").find("Private"), std::string::npos);
    EXPECT_EQ(current_startup_fault(slot)->detail.find("Private"), std::string::npos);
    // The payload is turned into text first, so every field of it is covered by the search.
    EXPECT_EQ(host.events_named("startup:fault")[0].payload.dump().find("Private"), std::string::npos);
}

TEST(StartupFault, AFailedEmitChangesNothingElse) {
    platform::host::FakeHost host;
    // The fake host now fails each emit and keeps no event. The slot must be filled all the same,
    // since it is what remains for a later query when the event is lost.
    host.set_emit_fails(true);
    StartupFaultSlot slot;
    ::testing::internal::CaptureStderr();
    surface_startup_fault(host, slot, StartupFaultKind::resources_missing, "x");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(current_startup_fault(slot).has_value());
    EXPECT_TRUE(host.events().empty());
}

}  // namespace
}  // namespace velmo::app
