/*
 * Tests what identifies a sidecar and how leftovers of earlier runs are cleaned up. The first
 * tests cover the token and run id held for the life of the process, the pid file that ties a
 * child to the application that started it, and the image paths accepted as a sidecar. The
 * OrphanSweep tests then write pid files by hand and describe processes to a fake probe, so that
 * each decision can be checked without real processes; the last one kills a real child. In the
 * sweep a live owner protects its child, and otherwise the child is killed when both its image and
 * its DATA_DIR match.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/process/fake.hpp"
#include "platform/process/process.hpp"
#include "sidecar/identity.hpp"
#include "test_support.hpp"

using namespace velmo::sidecar;
using namespace velmo::sidecar::testing;
using velmo::platform::process::FakeProcessProbe;
using namespace std::chrono_literals;

namespace {

// An empty string passes, so callers check the length separately. Capitals are refused.
bool lower_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Has the 32 hex digits of a real run id but stands for another run, because the sweep leaves this
// process's own file alone.
const std::string kOtherRun = "0123456789abcdef0123456789abcdef";
// Folder and file share a name here, which is the condition for deriving the second image
// candidate.
const fs::path kSidecar = "/opt/velmo/velmo-search-sidecar/velmo-search-sidecar";

}  // namespace

TEST(SidecarIdentity, TokenAndRunIdAreMadeOncePerProcess) {
    const std::string& token = sidecar_token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(lower_hex(token));
    // Comparing addresses shows that one stored string is handed out, not an equal one made anew.
    EXPECT_EQ(&sidecar_token(), &token);
    EXPECT_EQ(sidecar_token(), token);
    EXPECT_EQ(sidecar_run_id().size(), 32u);
    EXPECT_TRUE(lower_hex(sidecar_run_id()));
    EXPECT_EQ(sidecar_run_id(), sidecar_run_id());
    // The same arguments give different results, so the value does not derive from them alone.
    EXPECT_NE(random_hex(16, "x"), random_hex(16, "x"));
}

TEST(SidecarIdentity, PidFileIsWrittenWholeAndRemoved) {
    TempDir dir;
    write_pid_file(dir.path(), 4242);
    const fs::path file = pid_file_path(dir.path(), sidecar_run_id());
    EXPECT_EQ(file, dir.path() / "sidecar.pid.d" / (sidecar_run_id() + ".pid"));
    auto parsed = parse_pid_file(read_file(file));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->complete);
    EXPECT_EQ(parsed->child_pid, 4242u);
    EXPECT_EQ(parsed->run_id, sidecar_run_id());
    EXPECT_EQ(parsed->app_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(parsed->app_start, velmo::platform::process::process_start_time(::getpid()).value());
    // The file is one line without a line end; the parser would read "4242\n" as an incomplete
    // form.
    EXPECT_EQ(read_file(file).find('\n'), std::string::npos);

    write_pid_file(dir.path(), 77);  // a respawn replaces it
    EXPECT_EQ(parse_pid_file(read_file(file))->child_pid, 77u);
    // The distance between the two iterators is the number of entries in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "sidecar.pid.d"), fs::directory_iterator()),
              1)
        << "no temporary sibling left behind";
    remove_pid_file(dir.path());
    EXPECT_FALSE(fs::exists(file));
    remove_pid_file(dir.path());  // a missing file is fine

    // An unwritable folder is reported, not thrown.
    write_file(dir.path() / "blocked", "");
    // "blocked" is a plain file, so no folder can exist beneath it. Unlike permission bits, this
    // also stops a write made as root.
    write_pid_file(dir.path() / "blocked", 1);
}

TEST(SidecarIdentity, AReaderNeverSeesAPidFileHalfWritten) {
    TempDir dir;
    // The first version is written before the writer thread starts, so the reader finds a file
    // from its first read on.
    write_pid_file(dir.path(), 1);
    const fs::path file = pid_file_path(dir.path(), sidecar_run_id());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) write_pid_file(dir.path(), 100000 + i);
        done.store(true);
    });
    int reads = 0;
    // Goes on for at least 50 reads even when the writer has finished sooner.
    while (!done.load() || reads < 50) {
        auto parsed = parse_pid_file(read_file(file));
        ASSERT_TRUE(parsed && parsed->complete) << "read " << reads;
        ++reads;
    }
    writer.join();
    // The last of the 300 writes has i = 299, which gives 100299.
    EXPECT_EQ(parse_pid_file(read_file(file))->child_pid, 100299u);
}

TEST(SidecarIdentity, ParsePidFileForms) {
    // The full form is child pid, hex run id, application pid and start time. A usable child pid
    // alone yields a result; any trouble in the rest, such as a fifth field or an application pid
    // of 4294967296, just clears `complete`. The child pid must fit 32 bits, so 4294967295 is
    // taken and one more is refused. A single leading plus is allowed.
    struct Case {
        const char* text;
        std::optional<std::uint32_t> child;
        bool complete;
    } cases[] = {
        {"4242 0123456789abcdefABCDEF0123456789 1200 5", 4242, true},
        {"+4242 ab +1200 +5", 4242, true},
        {"4242", 4242, false},
        {"4242\n", 4242, false},
        {"4242 xyz 1200 5", 4242, false},
        {"4242 ab 1200", 4242, false},
        {"4242 ab 1200 5 6", 4242, false},
        {"4242 ab 1200 -5", 4242, false},
        {"4242 ab 4294967296 5", 4242, false},
        {"4294967295", 4294967295u, false},
        {"4294967296", std::nullopt, false},
        {"abc", std::nullopt, false},
        {"", std::nullopt, false},
        {"-1", std::nullopt, false},
        {"++1", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto p = parse_pid_file(c.text);
        ASSERT_EQ(p.has_value(), c.child.has_value()) << c.text;
        if (!p) continue;
        EXPECT_EQ(p->child_pid, *c.child) << c.text;
        EXPECT_EQ(p->complete, c.complete) << c.text;
    }
}

TEST(SidecarIdentity, ImageCandidatesAndNormalisation) {
    // The second candidate replaces "search" by "builder" in both folder and file name. When the
    // folder is named differently, as in the next case, the path itself is the sole candidate.
    EXPECT_EQ(sidecar_image_candidates(kSidecar),
              (std::vector<fs::path>{kSidecar, "/opt/velmo/velmo-builder-sidecar/velmo-builder-sidecar"}));
    EXPECT_EQ(sidecar_image_candidates("/opt/velmo/other/velmo-search-sidecar"),
              (std::vector<fs::path>{"/opt/velmo/other/velmo-search-sidecar"}));
    // Lower-casing reaches beyond ASCII, as the two umlauts show.
    EXPECT_EQ(normalize_image_path("/OPT/Velmo/ÄÖ/Sidecar"), "/opt/velmo/äö/sidecar");
    TempDir dir;
    write_file(dir.path() / "real", "");
    fs::create_symlink(dir.path() / "real", dir.path() / "link");
    // A link and its target come out equal, so an image is recognised however it was reached.
    EXPECT_EQ(normalize_image_path(dir.path() / "link"), normalize_image_path(dir.path() / "real"));
    fs::create_directories(dir.path() / "sub");
    EXPECT_EQ(normalize_image_path(dir.path() / "sub" / ".." / "real"),
              normalize_image_path(dir.path() / "real"));
}

class OrphanSweep : public ::testing::Test {
  protected:
    void SetUp() override { diag_folder(); }
    fs::path launch_file(const std::string& run) { return dir.path() / "sidecar.pid.d" / (run + ".pid"); }
    void sweep() { recover_orphaned_sidecars(dir.path(), sidecar_image_candidates(kSidecar), probe, 0ms); }
    // The environment of a sidecar started for this data folder.
    std::map<std::string, std::string> here() { return {{"DATA_DIR", dir.path().string()}}; }
    // Picks the log records of one pid. The sweep tests use different numbers from each other, so
    // records written by an earlier test cannot be counted here.
    std::vector<std::string> actions_for(std::uint64_t pid) {
        std::vector<std::string> out;
        for (const auto& r : records("velmo-rust.log", "orphan.recovered")) {
            if (r["fields"]["pid"] == pid) out.push_back(r["fields"]["action"]);
        }
        return out;
    }
    TempDir dir;
    FakeProcessProbe probe;
};

TEST_F(OrphanSweep, LiveOwnerWithItsExactStartTimeIsLeftAlone) {
    // The owner is alive with the very start time the file names, which settles the matter: the
    // probe knows nothing of child 64201 and is not told.
    probe.add(1200, 900000);
    write_file(launch_file(kOtherRun), "64201 " + kOtherRun + " 1200 900000");
    sweep();
    EXPECT_TRUE(fs::exists(launch_file(kOtherRun)));
    EXPECT_EQ(actions_for(64201), (std::vector<std::string>{"skipped_live"}));
}

TEST_F(OrphanSweep, OwnerPidReusedByALaterProgramCountsAsDead) {
    // Pid 1200 exists, but 900001 is not the recorded 900000, so the number now belongs to another
    // program and the owner counts as gone.
    probe.add(1200, 900001);  // started later than recorded
    probe.add(64202, 800000, kSidecar.string(), here());
    write_file(launch_file(kOtherRun), "64202 " + kOtherRun + " 1200 900000");
    sweep();
    EXPECT_FALSE(fs::exists(launch_file(kOtherRun)));
    EXPECT_EQ(probe.killed(), (std::vector<int>{64202}));
    EXPECT_EQ(actions_for(64202), (std::vector<std::string>{"killed"}));
}

TEST_F(OrphanSweep, UnknownStartTimeDecidesByTheChildsStart) {
    // Recorded start 0: live when the app is not younger than the child.
    probe.add(1300, 500);
    probe.add(64203, 600, kSidecar.string(), here());
    write_file(launch_file("aa"), "64203 aa 1300 0");
    probe.add(1301, 700);
    probe.add(64204, 600, kSidecar.string(), here());
    write_file(launch_file("bb"), "64204 bb 1301 0");
    sweep();
    EXPECT_TRUE(fs::exists(launch_file("aa")));
    EXPECT_EQ(actions_for(64203), (std::vector<std::string>{"skipped_live"}));
    EXPECT_FALSE(fs::exists(launch_file("bb")));
    EXPECT_EQ(probe.killed(), (std::vector<int>{64204}));
}

TEST_F(OrphanSweep, OlderLayoutsAndForeignProcesses) {
    probe.add(64205, 10, "/usr/bin/something-else");
    // The older layout is a single file directly in the data folder that holds just the child pid.
    write_file(dir.path() / "sidecar.pid", "64205");
    // A run id that is not hex makes it the older layout: only the child pid counts.
    probe.add(64206, 10, "/OPT/Velmo/velmo-search-sidecar/VELMO-SEARCH-SIDECAR", here());
    write_file(launch_file("cc"), "64206 xyz 1200 5");
    probe.add(64207, 10);  // image cannot be read: foreign
    write_file(launch_file("dd"), "64207");
    write_file(launch_file("ee"), "64299");  // not running: just deleted
    sweep();
    // The pid files go in every one of these cases, also where the process itself is foreign and
    // left running.
    EXPECT_FALSE(fs::exists(dir.path() / "sidecar.pid"));
    EXPECT_FALSE(fs::exists(launch_file("cc")));
    EXPECT_FALSE(fs::exists(launch_file("dd")));
    EXPECT_FALSE(fs::exists(launch_file("ee")));
    EXPECT_EQ(probe.killed(), (std::vector<int>{64206})) << "the case-only difference still matches";
    EXPECT_EQ(actions_for(64205), (std::vector<std::string>{"skipped"}));
    EXPECT_EQ(actions_for(64207), (std::vector<std::string>{"skipped"}));
    EXPECT_TRUE(actions_for(64299).empty());
    EXPECT_TRUE(probe.start_time(64205)) << "a foreign process is left running";
}

TEST_F(OrphanSweep, ASidecarOfAnotherDataFolderIsNeverKilled) {
    // Named by a pid file here, running our image, but started for another data folder (or with
    // an environment that cannot be read): another instance's sidecar.
    probe.add(64210, 10, kSidecar.string(), {{"DATA_DIR", (dir.path() / "elsewhere").string()}});
    write_file(launch_file("a1"), "64210");
    probe.add(64211, 10, kSidecar.string());
    write_file(launch_file("a2"), "64211");
    // The same folder written another way is this one.
    probe.add(64212, 10, kSidecar.string(),
              {{"DATA_DIR", (dir.path() / "sidecar.pid.d" / "..").string() + "/"}});
    write_file(launch_file("a3"), "64212");
    sweep();
    // The folder written with ".." and a trailing slash resolves to this data folder, so that
    // process is recognised as its own.
    EXPECT_EQ(probe.killed(), (std::vector<int>{64212}));
    EXPECT_EQ(actions_for(64210), (std::vector<std::string>{"skipped"}));
    EXPECT_EQ(actions_for(64211), (std::vector<std::string>{"skipped"}));
    EXPECT_FALSE(fs::exists(launch_file("a1")));  // the pid file is not ours either way
}

TEST_F(OrphanSweep, UnparseableUnreadableIgnoredAndOwnFiles) {
    // Taken first because the log may already hold such records; the check at the end looks at the
    // increase.
    const auto errors_before = records("velmo-rust.log", "orphan.pidfile_error").size();
    write_file(launch_file("f1"), "abc");
    write_file(launch_file("f2"), "");
    write_file(launch_file("f3"), std::string("\xff\xfe 1", 4));  // not UTF-8: left in place
    probe.add(64208, 10, kSidecar.string());
    // The extension has to be exactly ".pid": capitals and a further ".tmp" are both passed over,
    // and the file stays.
    write_file(dir.path() / "sidecar.pid.d" / "x.PID", "64208");
    write_file(dir.path() / "sidecar.pid.d" / "y.pid.tmp", "64208");
    // The file under this process's own run id describes the current sidecar, so the sweep must
    // not touch it.
    write_file(launch_file(sidecar_run_id()), "64208");
    fs::create_directories(dir.path() / "sidecar.pid.d" / "z.pid");  // a folder, not a file
    sweep();
    EXPECT_FALSE(fs::exists(launch_file("f1")));
    EXPECT_FALSE(fs::exists(launch_file("f2")));
    EXPECT_TRUE(fs::exists(launch_file("f3")));
    EXPECT_TRUE(fs::exists(dir.path() / "sidecar.pid.d" / "x.PID"));
    EXPECT_TRUE(fs::exists(launch_file(sidecar_run_id())));
    EXPECT_TRUE(probe.killed().empty());
    auto errors = records("velmo-rust.log", "orphan.pidfile_error");
    ASSERT_EQ(errors.size(), errors_before + 2);
    EXPECT_EQ(errors.back()["fields"]["error_class"], "unparseable");
}

TEST_F(OrphanSweep, NoFilesNoFolder) {
    sweep();
    EXPECT_TRUE(probe.killed().empty());
    // A data folder that does not exist has nothing to sweep and is not an error.
    recover_orphaned_sidecars(dir.path() / "missing", {kSidecar}, probe, 0ms);
}

TEST_F(OrphanSweep, RealProcessOfACandidateImageIsKilled) {
    velmo::platform::process::SpawnOptions o;
    o.program = helper_exe();
    o.args = {"sleep:30000"};
    // Needed for the kill: without a matching DATA_DIR the sweep would take the child for another
    // instance's sidecar.
    o.env = {{"DATA_DIR", dir.path().string()}};
    o.pipe_stdout = o.pipe_stderr = false;
    auto child = velmo::platform::process::spawn(o);
    ASSERT_TRUE(child.ok());
    write_file(dir.path() / "sidecar.pid", std::to_string(child.value()->pid()));
    recover_orphaned_sidecars(dir.path(), {helper_exe()}, velmo::platform::process::system_process_probe(),
                              0ms);
    // The child would sleep for 30 seconds and exit by itself, so `signaled` tells the sweep's
    // kill apart from a normal end.
    auto status = child.value()->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status.value().signaled);
    EXPECT_FALSE(fs::exists(dir.path() / "sidecar.pid"));
}
