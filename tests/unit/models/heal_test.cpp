// Whole heals against the tests' own model server: the happy path, resume, changed ETags,
// tampered or wrong content, refused archive entries, cancel and retry, and the heal lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "fixtures.hpp"
#include "model_server.hpp"
#include "models/commands.hpp"
#include "models/fetch.hpp"
#include "models/folder.hpp"
#include "models/heal.hpp"
#include "models/install.hpp"
#include "platform/process/process.hpp"
#include "support/wait.hpp"

namespace velmo::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ModelServer;
using testing::read_file;
using testing::sha256_hex;
using testing::TarBuilder;
using testing::TempDir;
using testing::TestKey;
using testing::write_file;
using testsupport::wait_until;

// Bytes that gzip cannot shrink, so the archive is as large as its content.
std::string noise(std::size_t n, unsigned seed) {
    // The bytes depend on the length and seed alone, so a test can call this again with the same
    // arguments to get the content it expects to find installed.
    std::string out(n, '\0');
    randombytes_buf_deterministic(out.data(), n,
                                  std::array<unsigned char, 32>{static_cast<unsigned char>(seed)}.data());
    return out;
}

// Waits between attempts and lock polls are cut to milliseconds, while the deadlines stay at 5 s
// so that a busy machine does not trip them. Tests about a missed deadline lower that one value
// themselves. The zero progress interval matters to tests that act at a certain byte count.
HealTimings fast_timings() {
    HealTimings t;
    t.lock_poll = 20ms;
    t.attempt_waits[0] = 0ms;
    t.attempt_waits[1] = 20ms;
    t.attempt_waits[2] = 50ms;
    t.head_deadline = 5s;
    t.small_chunk_deadline = 5s;
    t.archive_chunk_deadline = 5s;
    t.progress_interval = 0ms;
    return t;
}

// A published model set on the test server and a heal configuration pointing at it.
struct Published {
    // Declared first because the paths below are built from it; members are initialised in this
    // order and destroyed in reverse, so the folder outlives the server.
    TempDir dir;
    ModelServer server;
    TestKey key;
    fs::path models = dir.path() / "app" / "models";
    fs::path parent = dir.path() / "app";
    std::string archive;
    std::string manifest;
    PlatformEntry entry;

    explicit Published(std::size_t model_bytes = 4096, std::function<void(TarBuilder&)> extra = nullptr) {
        TarBuilder b;
        // Only the clap audio model gets the requested size in noise; each other required file
        // holds its own path as content. The size argument thus sets the length of the archive
        // almost alone.
        for (auto p : kRequiredModelFiles) {
            std::string content =
                std::string(p) == "clap/clap_audio.onnx" ? noise(model_bytes, 1) : std::string(p);
            b.add(std::string(p), content);
            entry.files.push_back({std::string(p), content.size()});
        }
        // Extra entries follow the required files and are not added to the manifest's file list.
        // They still count in the archive's size, digest and unpacked bytes, so the manifest stays
        // true and a refusal has to come from the entry itself.
        if (extra) extra(b);
        archive = b.gz();
        entry.filename = "velmo-models-v1-windows-x86_64.tar.gz";
        entry.size = archive.size();
        entry.sha256 = sha256_hex(archive);
        entry.unpacked_bytes = b.tar().size();  // headers, data and padding: what the unpack counts
        publish();
    }
    // Builds the manifest from the entry and signs it anew. A test that edits the entry must call
    // this again, or the server goes on serving the old manifest; the archive bytes are put back
    // as they are in the archive member.
    void publish() {
        nlohmann::json files = nlohmann::json::array();
        for (auto& f : entry.files) files.push_back({{"path", f.path}, {"size", f.size}});
        manifest = nlohmann::json{{"schema", 1},
                                  {"models_version", "velmo-models-v1"},
                                  {"platforms",
                                   {{"windows-x86_64",
                                     {{"filename", entry.filename},
                                      {"size", entry.size},
                                      {"sha256", entry.sha256},
                                      {"unpacked_bytes", entry.unpacked_bytes},
                                      {"files", files}}}}}}
                       .dump(2);
        server.put("manifest.json", manifest);
        server.put("manifest.json.sig", key.sign(manifest));
        server.put(entry.filename, archive);
        server.put(entry.filename + ".sig", key.sign(archive, true, "timestamp:1\tfile:archive"));
        // Names the file that the server's pacing switches act on, so the manifest and the
        // signatures arrive at full speed.
        server.set_archive(entry.filename);
    }
    HealConfig config() const { return HealConfig{models, server.base_url(), key.config_text()}; }
    fs::path partial() const { return parent / kPartialArchiveName; }
    // The staging name ends in the process id. The heals run inside the test process, so its own
    // id gives the right folder.
    fs::path staging() const { return parent / ("models.staging-" + std::to_string(::getpid())); }
};

// Collects the states a heal reports. The reporter keeps a pointer to this object, so it must
// outlive the heal, and the mutex lets a test read the phases while the heal runs on another
// thread.
struct Reports {
    std::mutex m;
    std::vector<HealState> states;
    std::function<void(const HealState&)> on_state;
    HealReporter reporter() {
        return [this](HealState s) {
            // Called before the lock is taken, so a callback may block for a while or read the
            // phases itself without a deadlock.
            if (on_state) on_state(s);
            std::lock_guard l(m);
            states.push_back(std::move(s));
        };
    }
    // Runs of downloading reports become one entry, while a repeat of another phase is kept:
    // checking, downloading, downloading, verifying gives three entries, but waiting twice stays
    // twice. A test can therefore detect a doubled waiting report.
    std::vector<HealPhase> phases() {
        std::lock_guard l(m);
        std::vector<HealPhase> out;
        for (auto& s : states)
            if (out.empty() || out.back() != s.phase || s.phase != HealPhase::downloading)
                out.push_back(s.phase);
        return out;
    }
};

// Runs the heal to its end on the calling thread with the short timings. The default cancel flag
// is a fresh one, so nothing can cancel such a run.
HealOutcome heal(
    const Published& p, Reports& run, const CancelFlag& cancel = std::make_shared<std::atomic<bool>>(false),
    std::function<void()> hook = [] {}) {
    return run_models_heal(p.config(), cancel, run.reporter(), hook, fast_timings());
}

using P = HealPhase;

TEST(Heal, HappyPathFetchesInOrderVerifiesInstallsAndCleansUp) {
    Published p(300 * 1024);
    Reports run;
    int hook_calls = 0;
    HealOutcome o = heal(p, run, std::make_shared<std::atomic<bool>>(false), [&] { ++hook_calls; });
    ASSERT_EQ(o, HealOutcome::Healed()) << o.error;
    EXPECT_EQ(hook_calls, 1);
    // Each signature is asked for before the file it covers, and the archive comes last, once the
    // manifest has named it.
    EXPECT_EQ(p.server.paths(), (std::vector<std::string>{"manifest.json.sig", "manifest.json",
                                                          p.entry.filename + ".sig", p.entry.filename}));
    for (auto& s : p.server.seen()) EXPECT_EQ(s.user_agent, "velmo-models-heal/1.0.0");
    EXPECT_EQ(run.phases(),
              (std::vector<P>{P::checking, P::downloading, P::verifying, P::installing, P::done}));
    {
        std::lock_guard l(run.m);
        // Searched from the back because many downloading reports are stored; the last one has to
        // show the full size even though the phase changes right after it.
        auto last_progress = std::find_if(run.states.rbegin(), run.states.rend(),
                                          [](auto& s) { return s.phase == P::downloading; });
        EXPECT_EQ(last_progress->downloaded_bytes, p.entry.size);
        EXPECT_EQ(last_progress->total_bytes, p.entry.size);
    }
    EXPECT_EQ(read_file(p.models / kMarkerName), "velmo-models-v1");
    EXPECT_EQ(fs::file_size(p.models / "clap" / "clap_audio.onnx"), 300u * 1024);
    EXPECT_FALSE(fs::exists(p.partial()));
    EXPECT_FALSE(fs::exists(etag_path(p.partial())));
    // The lock file stays behind on purpose of the check: the partial file, its ETag file and the
    // staging content are gone, but the lock's name remains for the next heal.
    EXPECT_TRUE(fs::exists(p.parent / kHealLockName));
    EXPECT_EQ(check_models_folder(p.models), ModelsFolderCheck::Healthy);
}

TEST(Heal, ResumesACutBodyWithRangeUnderIfRange) {
    Published p(600 * 1024);
    // The server drops the connection after 200 KiB = 204800 bytes, so that is the offset the
    // second request has to start from.
    p.server.cut_after = 200 * 1024;
    Reports run;
    ::testing::internal::CaptureStderr();
    HealOutcome o = heal(p, run);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(o.healed) << o.error;
    EXPECT_NE(err.find("[models-heal] download attempt 1 failed: download interrupted: "), std::string::npos)
        << err;
    auto seen = p.server.seen();
    std::vector<ModelServer::Seen> archive;
    for (auto& s : seen)
        if (s.path == p.entry.filename) archive.push_back(s);
    ASSERT_EQ(archive.size(), 2u);
    EXPECT_EQ(archive[0].range, "");
    EXPECT_EQ(archive[1].range, "bytes=204800-");
    EXPECT_FALSE(archive[1].if_range.empty());
    // A leading quote shows a strong ETag sent back as received; a weak one would start with W and
    // cannot be used to resume a range.
    EXPECT_EQ(archive[1].if_range[0], '"');
    EXPECT_EQ(archive[1].status, 206);
    // Progress of the resumed attempt starts beyond the resumed offset, never from 0 again.
    std::lock_guard l(run.m);
    bool resumed = false;
    std::uint64_t last = 0;
    for (auto& s : run.states) {
        if (s.phase != P::downloading) continue;
        // Checked before the flag is set, so the report that first reaches exactly 204800 is not
        // held against itself. From the next one on the count must be larger, and across both
        // attempts it may never go down.
        if (resumed) {
            EXPECT_GT(*s.downloaded_bytes, 204800u);
        }
        if (*s.downloaded_bytes == 204800u) resumed = true;
        EXPECT_GE(*s.downloaded_bytes, last);
        last = *s.downloaded_bytes;
    }
}

TEST(Heal, AChangedETagTruncatesAndStartsOver) {
    Published p(200 * 1024);
    fs::create_directories(p.parent);
    write_file(p.partial(), std::string(5000, 'x'));  // from an older archive
    write_file(etag_path(p.partial()), "\"older\"\n");
    Reports run;
    HealOutcome o = heal(p, run);
    ASSERT_TRUE(o.healed) << o.error;
    auto seen = p.server.seen();
    ASSERT_EQ(seen.back().path, p.entry.filename);
    EXPECT_EQ(seen.back().range, "bytes=5000-");
    EXPECT_EQ(seen.back().if_range, "\"older\"");
    // The stored ETag does not match, so the server ignores the range and answers 200 with the
    // whole archive. Had the 5000 old bytes been kept in front, the digest could not match and the
    // heal would not have succeeded.
    EXPECT_EQ(seen.back().status, 200);
    EXPECT_FALSE(fs::exists(p.partial()));
}

// Runs a heal that must not block on a FIFO: a heal still running after 20 s fails the test, and
// the FIFOs are then opened so that it can end.
HealOutcome heal_without_hanging(const Published& p, Reports& run, const std::vector<fs::path>& fifos) {
    // The references captured here stay valid because get() below waits for the task to finish
    // before this function returns.
    auto f = std::async(std::launch::async, [&] { return heal(p, run); });
    if (f.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the heal blocked on a FIFO";
        // Opening for reading and writing does not wait for a peer on Linux and supplies both
        // ends, which frees an open that is stuck on the FIFO. Without it get() would wait for
        // ever and the failure would never be printed.
        for (auto& fifo : fifos) ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
    }
    return f.get();
}

// What may lie at the partial archive and its side file from elsewhere: a link is removed, never
// followed (its target keeps its bytes), a FIFO is never waited for, and an empty stored ETag is
// no validator, so no range is asked for.
TEST(Heal, PlantedPartialAndSideFilesAreNeverFollowedOrWaitedFor) {
    struct Case {
        std::string what;
        std::function<void(const Published&, const fs::path& victim)> plant;
        std::string first_range;  // of the archive request
    } cases[] = {
        {"link at the partial",
         [](const Published& p, const fs::path& victim) { fs::create_symlink(victim, p.partial()); }, ""},
        {"link at the side file",
         [](const Published& p, const fs::path& victim) {
             // Here a range is expected: the ETag is read through the link and the partial holds
             // 5000 bytes. What the case guards is the write of the new ETag, which must replace
             // the link and leave the victim's text alone.
             write_file(p.partial(), std::string(5000, 'x'));
             write_file(victim, "\"older\"");
             fs::create_symlink(victim, etag_path(p.partial()));
         },
         "bytes=5000-"},
        {"FIFO at the partial",
         [](const Published& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.partial().c_str(), 0644), 0); }, ""},
        {"FIFO at the side file",
         [](const Published& p, const fs::path&) {
             write_file(p.partial(), std::string(5000, 'x'));
             ASSERT_EQ(::mkfifo(etag_path(p.partial()).c_str(), 0644), 0);
         },
         ""},
        {"empty side file",
         [](const Published& p, const fs::path&) {
             write_file(p.partial(), std::string(5000, 'x'));
             // White space alone counts as empty, so the 5000 bytes on disk cannot be tied to an
             // archive and the request goes out without a range.
             write_file(etag_path(p.partial()), " \n");
         },
         ""},
    };
    for (const auto& c : cases) {
        Published p(64 * 1024);
        // symlink and mkfifo do not create missing folders, so the parent has to exist before a
        // case plants anything.
        fs::create_directories(p.parent);
        const fs::path victim = p.dir.path() / "victim.txt";
        write_file(victim, "\"older\"");
        c.plant(p, victim);
        Reports run;
        HealOutcome o = heal_without_hanging(p, run, {p.partial(), etag_path(p.partial())});
        EXPECT_TRUE(o.healed) << c.what << ": " << o.error;
        // The victim starts with this text in each case, so one check covers both links: neither
        // the archive bytes nor the new ETag may have been written through them.
        EXPECT_EQ(read_file(victim), "\"older\"") << c.what;
        auto seen = p.server.seen();
        ASSERT_EQ(seen.back().path, p.entry.filename) << c.what;
        EXPECT_EQ(seen.back().range, c.first_range) << c.what;
        EXPECT_EQ(check_models_folder(p.models), ModelsFolderCheck::Healthy) << c.what;
    }
}

TEST(Heal, ATamperedManifestFailsOrDegradesBeforeAnyDownload) {
    for (bool old_model : {false, true}) {
        Published p;
        std::string m = p.manifest;
        // One letter changes case, so the manifest is still valid JSON of the same length and the
        // signature is what rejects it.
        m[m.find("velmo-models-v1")] = 'V';
        p.server.put("manifest.json", m);
        // An older model set with its marker turns the same failure into degraded, since there is
        // something to go on using; with no models at all it is failed.
        if (old_model) {
            write_file(p.models / "clap" / "clap_audio.onnx", "old");
            write_file(p.models / kMarkerName, "velmo-models-v0");
        }
        Reports run;
        HealOutcome o = heal(p, run);
        EXPECT_EQ(o.error, "model manifest signature verification FAILED: The signature verification failed");
        EXPECT_EQ(o.stale_present, old_model);
        EXPECT_EQ(run.phases().back(), old_model ? P::degraded : P::failed);
        EXPECT_TRUE(run.states.back().can_retry);
        // The two requests are the manifest's signature and the manifest; nothing named by an
        // unverified manifest is fetched.
        EXPECT_EQ(p.server.paths().size(), 2u);
    }
}

TEST(Heal, WrongArchiveBytesOfTheRightLengthNeverInstall) {
    Published p;
    // A file without a marker or model does not count as an older model set, which is why this run
    // ends in failed and not in degraded.
    write_file(p.models / "keep.txt", "keep");
    std::string wrong = p.archive;
    // Flipping bits in one byte keeps the length, so the size checks pass and only the digest can
    // tell the difference.
    wrong[wrong.size() / 2] ^= 0x55;
    p.server.put(p.entry.filename, wrong);
    Reports run;
    ::testing::internal::CaptureStderr();
    HealOutcome o = heal(p, run);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.error, "downloaded archive hash mismatch (got " + sha256_hex(wrong) + ")");
    EXPECT_NE(err.find("[models-heal] discarding partial download: downloaded archive hash mismatch"),
              std::string::npos);
    // The mismatch discards the partial file and uses up an attempt like a network error does, so
    // the third attempt is reached before the heal gives up.
    EXPECT_NE(err.find("[models-heal] download attempt 3 failed: "), std::string::npos);
    EXPECT_EQ(read_file(p.models / "keep.txt"), "keep");
    EXPECT_EQ(run.phases().back(), P::failed);
    EXPECT_FALSE(fs::exists(p.staging()));
}

TEST(Heal, UpperCaseDigestInTheManifestVerifies) {
    Published p;
    // Only the letters a to f change; the digest still names the same bytes, so the comparison
    // must not depend on case.
    for (auto& c : p.entry.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    p.publish();
    Reports run;
    EXPECT_TRUE(heal(p, run).healed);
}

// The manifest, digest and signature all match these archives, so the refusal comes from the
// unpack. One case adds a symbolic link (type flag 2), the other a path that starts with a dot
// component although it would lead to a known model file.
TEST(Heal, RefusedArchiveEntriesLeaveTheModelsFolderUntouched) {
    struct Case {
        std::function<void(TarBuilder&)> extra;
        std::string error;
    } cases[] = {
        {[](TarBuilder& b) { b.add("clap/evil", "", '2'); },
         "archive contains a disallowed entry type (Symlink) \u2014 refusing to unpack"},
        {[](TarBuilder& b) { b.add("./clap/clap_audio.onnx", "x"); },
         "archive entry './clap/clap_audio.onnx' has an unsafe path"},
    };
    for (auto& c : cases) {
        Published p(4096, c.extra);
        write_file(p.models / "clap" / "clap_audio.onnx", "old");
        write_file(p.models / kMarkerName, "velmo-models-v0");
        Reports run;
        int hook_calls = 0;
        HealOutcome o = heal(p, run, std::make_shared<std::atomic<bool>>(false), [&] { ++hook_calls; });
        EXPECT_EQ(o.error, c.error);
        EXPECT_TRUE(o.stale_present);
        EXPECT_EQ(run.phases().back(), P::degraded);
        // The hook belongs to a heal that goes on to install; a refused archive must leave it
        // uncalled, as the folder is not replaced.
        EXPECT_EQ(hook_calls, 0);
        EXPECT_EQ(read_file(p.models / "clap" / "clap_audio.onnx"), "old");
        EXPECT_EQ(read_file(p.models / kMarkerName), "velmo-models-v0");
        EXPECT_FALSE(fs::exists(p.staging()));
        EXPECT_TRUE(fs::exists(p.partial()));  // kept after a failed install
    }
}

// The archive is unpacked into the staging folder while it arrives, and nothing of it is installed
// before the download has been verified: half-way through, the first model file is being written
// under staging, which has no marker yet, and the models folder does not exist.
TEST(Heal, TheArchiveIsUnpackedWhileItArrives) {
    // At 64 KiB a piece, 2 MiB of noise makes about 32 pieces with a pause around each, enough
    // time for the halfway check to fall inside the download.
    Published p(2 * 1024 * 1024);
    p.server.piece = 64 * 1024;
    p.server.chunk_delay_ms = 2;
    Reports run;
    // The starting values are the failing ones: if the callback never gets to its checks, the
    // expectations on the marker and the models folder fail instead of passing by default.
    bool midway = false, unpacked_midway = false, marker_midway = true, models_midway = true;
    run.on_state = [&](const HealState& s) {
        // Acts once, on the first downloading report at or past half the archive. The phase is
        // tested first because other phases may carry no byte count.
        if (s.phase != P::downloading || midway || *s.downloaded_bytes < p.entry.size / 2) return;
        midway = true;
        // The download waits here (this is its thread); the unpack, which trails it by the blocks
        // in flight, does not.
        unpacked_midway = wait_until([&] {
            // The file may not exist yet when the wait begins; the error code overload turns that
            // into another round instead of an exception.
            std::error_code ec;
            auto size = fs::file_size(p.staging() / "clap" / "clap_audio.onnx", ec);
            return !ec && size > 0;
        });
        marker_midway = fs::exists(p.staging() / kMarkerName);
        models_midway = fs::exists(p.models);
    };
    HealOutcome o = heal(p, run);
    ASSERT_TRUE(o.healed) << o.error;
    ASSERT_TRUE(midway);
    EXPECT_TRUE(unpacked_midway) << "nothing was unpacked during the download";
    EXPECT_FALSE(marker_midway);
    EXPECT_FALSE(models_midway);
    EXPECT_EQ(read_file(p.models / "clap" / "clap_audio.onnx"), noise(2 * 1024 * 1024, 1));
    EXPECT_FALSE(fs::exists(p.staging()));
}

// A signature made over other bytes fails the heal after the download: what was unpacked while the
// archive arrived goes with the partial file, and the old models stay.
TEST(Heal, AnArchiveWhoseSignatureFailsLeavesNoStagingBehind) {
    Published p(256 * 1024);
    // The signature is well formed and made with the right key, but over one byte more. The
    // archive itself still has the size and digest the manifest promises, so the signature check
    // is the one that fails.
    p.server.put(p.entry.filename + ".sig", p.key.sign(p.archive + "x", true, "timestamp:1\tfile:archive"));
    write_file(p.models / "clap" / "clap_audio.onnx", "old");
    write_file(p.models / kMarkerName, "velmo-models-v0");
    Reports run;
    HealOutcome o = heal(p, run);
    EXPECT_EQ(o.error, "model archive signature verification FAILED: The signature verification failed");
    EXPECT_EQ(run.phases().back(), P::degraded);
    EXPECT_FALSE(fs::exists(p.staging()));
    // Unlike after a refused entry, the partial file goes as well: bytes whose signature fails are
    // of no use to a later attempt.
    EXPECT_FALSE(fs::exists(p.partial()));
    EXPECT_EQ(read_file(p.models / "clap" / "clap_audio.onnx"), "old");
}

// A partial file that is already the whole archive is checked and unpacked from the disk, with no
// request for the archive.
TEST(Heal, ACompletePartialFileIsUnpackedWithoutADownload) {
    Published p(300 * 1024);
    fs::create_directories(p.parent);
    write_file(p.partial(), p.archive);
    // A stored ETag is part of the setup, since a partial file without one is not reused. The
    // archive's signature is still requested, as the manifest files are.
    write_file(etag_path(p.partial()), p.server.etag_of(p.entry.filename));
    Reports run;
    HealOutcome o = heal(p, run);
    ASSERT_TRUE(o.healed) << o.error;
    EXPECT_EQ(p.server.paths(),
              (std::vector<std::string>{"manifest.json.sig", "manifest.json", p.entry.filename + ".sig"}));
    EXPECT_EQ(read_file(p.models / "clap" / "clap_audio.onnx"), noise(300 * 1024, 1));
    EXPECT_EQ(check_models_folder(p.models), ModelsFolderCheck::Healthy);
}

// The partial file is written off the receiving thread; a write that fails (here past the process's
// file size limit) still fails the download with its own text, every attempt, and installs nothing.
TEST(Heal, APartialFileThatCannotBeWrittenFailsTheDownload) {
    Published p(1024 * 1024);
    // Lowers the process's file size limit for one scope and puts back both the limit and the
    // signal handler at its end. The limit holds for all threads, so it also reaches the one that
    // writes the partial file.
    struct FileSizeLimit {
        rlimit old{};
        void (*old_handler)(int) = nullptr;
        explicit FileSizeLimit(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &old);
            old_handler = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
            // Only the soft limit is lowered; the hard one stays, so the old value can be set
            // again without privileges.
            rlimit lower = old;
            lower.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &lower);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &old);
            ::signal(SIGXFSZ, old_handler);
        }
    };
    Reports run;
    HealOutcome o;
    ::testing::internal::CaptureStderr();
    {
        // The inner block ends the limit before the captured output is read and the checks run.
        // The archive is about 1 MiB and the limit 256 KiB, so each attempt hits it partway.
        FileSizeLimit limit(256 * 1024);
        o = heal(p, run);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.error, "could not write download: File too large (os error 27)");
    EXPECT_NE(err.find("[models-heal] download attempt 3 failed: could not write download: "),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(p.models));
    EXPECT_FALSE(fs::exists(p.staging()));
}

// An event sink that records events and checks that the state is stored before it is emitted.
struct RecordingEmitter : util::EventSink {
    std::shared_ptr<ModelsHealShared> shared;
    std::mutex m;
    std::vector<nlohmann::ordered_json> events;
    bool stored_first = true;
    bool emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        EXPECT_EQ(event, kHealStateEvent);
        // Reads the shared state at the moment of the event and compares it with the payload. One
        // mismatch makes the flag false for good, so a test can check it once at the end.
        if (to_json(get_models_heal_state(*shared)) != payload) stored_first = false;
        std::lock_guard l(m);
        events.push_back(payload);
        return false;  // a failed emit changes nothing
    }
};

// The heal thread uses the emitter and the shared state, so a test waits here before it reads the
// results or lets those objects go.
void wait_idle(ModelsHealShared& s) {
    testsupport::wait_until([&] { return !s.running.load(); }, 10s);
    ASSERT_FALSE(s.running.load());
}

TEST(Heal, CancelDuringDownloadThenRetryResumesWithRange) {
    Published p(1024 * 1024);
    // 1 MiB in 16 KiB pieces is about 64 pieces, paced by a pause of 5 ms, so a cancel at 100 KiB
    // takes effect long before the archive is complete.
    p.server.piece = 16 * 1024;
    p.server.chunk_delay_ms = 5;
    auto shared = std::make_shared<ModelsHealShared>();
    shared->config = p.config();
    RecordingEmitter em;
    em.shared = shared;

    // The first heal is cancelled once some bytes are in.
    Reports run;
    run.on_state = [&](const HealState& s) {
        // Called from the heal's own reports, so it may run more than once; setting the flag again
        // changes nothing.
        if (s.phase == P::downloading && *s.downloaded_bytes > 100 * 1024) cancel_models_heal(*shared);
    };
    // Run directly and not through the retry command, but with the shared cancel flag, so that
    // cancel_models_heal reaches it while the running flag stays clear for the retry below.
    HealOutcome first = run_models_heal(
        *shared->config, shared->cancel, run.reporter(), [] {}, fast_timings());
    EXPECT_EQ(first.error, "download cancelled");
    EXPECT_FALSE(fs::exists(p.staging()));
    ASSERT_TRUE(fs::exists(p.partial()));
    ASSERT_TRUE(fs::exists(etag_path(p.partial())));
    auto kept = fs::file_size(p.partial());
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, p.entry.size);
    // Four requests are the two for the manifest, the archive's signature and one for the archive.
    EXPECT_EQ(p.server.paths().size(), 4u);  // no further attempt after a cancel

    // The retry clears the cancel and resumes from what is on disk.
    p.server.chunk_delay_ms = 0;
    // Atomic because the hook may be called from the heal's thread while the test's thread reads
    // it.
    std::atomic<int> paused_cleared{0};
    ASSERT_TRUE(retry_models_heal(em, shared, RetrySidecarHooks{[] {}, [&] { ++paused_cleared; }},
                                  spawn_unnamed, fast_timings()));
    wait_idle(*shared);
    EXPECT_EQ(paused_cleared.load(), 1);
    EXPECT_FALSE(shared->cancel->load());
    EXPECT_EQ(get_models_heal_state(*shared).phase, P::done);
    EXPECT_TRUE(em.stored_first);
    auto last = p.server.seen().back();
    // The offset is the file's length after the cancel, not a fixed number, since the cancel can
    // land between different pieces from run to run.
    EXPECT_EQ(last.range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(last.status, 206);
    EXPECT_EQ(check_models_folder(p.models), ModelsFolderCheck::Healthy);
}

// A child process that holds the heal lock until it is killed.
struct LockHolder {
    pid_t pid = -1;
    explicit LockHolder(const fs::path& folder) {
        fs::create_directories(folder);
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        // The pipe orders the two sides: the child writes its byte only after flock has returned,
        // and the parent's read waits for it. When the constructor ends, the lock is held.
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open((folder / kHealLockName).c_str(), O_RDWR | O_CREAT, 0644);
            ::flock(fd, LOCK_EX);
            (void)!::write(ready[1], "x", 1);
            // The child must never return into the test body, where it would run the remaining
            // tests a second time; it sleeps until it is killed.
            for (;;) ::pause();
        }
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // Waiting for the child after the kill makes sure that its lock is gone when this returns. The
    // pid is then reset, so the destructor can call this again without touching another process.
    void release() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~LockHolder() { release(); }
};

TEST(Heal, ALockHeldByAnotherProcessIsWaitedForWithOneReport) {
    Published p;
    LockHolder holder(p.parent);
    Reports run;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    HealOutcome o;
    std::thread t([&] { o = heal(p, run, cancel); });
    // At one poll every 20 ms the heal tries the lock about ten times, yet the phases below may
    // hold a single waiting entry, and that list would show a repeat.
    std::this_thread::sleep_for(200ms);  // ten polls
    // The other process restores the folder meanwhile and lets go.
    write_file(p.models / "clap" / "clap_audio.onnx", "m");
    // The marker makes the folder count as healthy, so it is written before the lock is released.
    // The heal looks at the folder again once it has the lock and finishes without a single
    // request.
    ASSERT_TRUE(write_models_version_marker(p.models));
    holder.release();
    t.join();
    EXPECT_TRUE(o.healed);
    EXPECT_EQ(run.phases(), (std::vector<P>{P::checking, P::waiting, P::done}));
    EXPECT_TRUE(p.server.paths().empty());

    // Cancel while waiting ends the run.
    Published q;
    // Nobody releases this lock before the test ends, so the cancel flag is the only thing that
    // can end the second heal.
    LockHolder again(q.parent);
    Reports run2;
    auto cancel2 = std::make_shared<std::atomic<bool>>(false);
    std::thread t2([&] { o = heal(q, run2, cancel2); });
    std::this_thread::sleep_for(100ms);
    cancel2->store(true);
    t2.join();
    EXPECT_EQ(o.error, "model download cancelled");
    EXPECT_EQ(run2.phases(), (std::vector<P>{P::checking, P::waiting, P::failed}));
}

// The lock's descriptor is close-on-exec, checked on the descriptor itself and with a child made
// by a plain fork and exec (which closes nothing on its own).
TEST(Heal, TheLockIsNotInheritedByChildProcesses) {
    TempDir t;
    auto lock = HealLock::open(t.path());
    ASSERT_TRUE(lock);
    // Checks the flag on the descriptor directly; the child below then shows its effect, as a
    // plain exec closes only descriptors that carry it.
    EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(*lock->try_lock(), HealLock::Try::granted);
    // The child gets a copy of every descriptor, and a flock lock lives until the last copy is
    // closed. If the exec left it open, the sleeping child would keep the lock after ours is
    // closed.
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(100ms);  // the exec has happened
    *lock = HealLock();                  // closed: our lock is gone unless the child kept a copy
    // A second open is a new holder as far as flock is concerned, so this attempt is granted only
    // if no copy of the first lock is left.
    auto again = HealLock::open(t.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->try_lock(), HealLock::Try::granted);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Leftovers of earlier runs are swept by a heal only once it holds the lock: while another process
// holds it, they may be that process's own folders.
TEST(Heal, SweepsOnlyLeftoversUnderTheLock) {
    Published p;
    // Six names mark the limits of the sweep. Staging and old folders with a number go, and so do
    // downloads of another model set. The name with this set's version but no dot after it also
    // goes, while the one with a dot and the bare staging name stay.
    fs::create_directories(p.parent / "models.staging-1234" / "x");
    fs::create_directories(p.parent / "models.old-77");
    write_file(p.parent / "models.download-velmo-models-v0.tar.gz", "old");
    write_file(p.parent / "models.download-velmo-models-v1", "no dot");
    write_file(p.parent / "models.staging", "stays");
    write_file(p.parent / "models.download-velmo-models-v1.keep", "this model set's");
    LockHolder holder(p.parent);
    Reports run;
    HealOutcome o;
    std::thread t([&] { o = heal(p, run); });
    // Before the first report the list is empty, so idle stands in for it. The list is read under
    // its mutex, which makes this usable while the heal runs.
    auto last_phase = [&] {
        auto v = run.phases();
        return v.empty() ? P::idle : v.back();
    };
    testsupport::wait_until([&] { return last_phase() == P::waiting; }, 5s);
    ASSERT_EQ(last_phase(), P::waiting);
    std::this_thread::sleep_for(100ms);  // a few polls of the lock
    // These are checked while the other process still holds the lock; after its release the same
    // paths have to be gone.
    EXPECT_TRUE(fs::exists(p.parent / "models.staging-1234" / "x"));
    EXPECT_TRUE(fs::exists(p.parent / "models.old-77"));
    EXPECT_TRUE(fs::exists(p.parent / "models.download-velmo-models-v0.tar.gz"));
    holder.release();
    t.join();
    ASSERT_TRUE(o.healed) << o.error;
    EXPECT_FALSE(fs::exists(p.parent / "models.staging-1234"));
    EXPECT_FALSE(fs::exists(p.parent / "models.old-77"));
    EXPECT_FALSE(fs::exists(p.parent / "models.download-velmo-models-v0.tar.gz"));
    EXPECT_FALSE(fs::exists(p.parent / "models.download-velmo-models-v1"));
    EXPECT_TRUE(fs::exists(p.parent / "models.staging"));
    EXPECT_TRUE(fs::exists(p.parent / "models.download-velmo-models-v1.keep"));
}

TEST(Heal, DiskSpaceMessage) {
    // The need is both sizes plus 1 GiB: 500000000 + 1500000000 + 1073741824 = 3073741824. The
    // message shows it in decimal units, rounded to 3.1 GB.
    EXPECT_EQ(disk_space_need(500000000, 1500000000), 3073741824u);
    EXPECT_EQ(*disk_space_refusal(disk_space_need(500000000, 1500000000), 2000000000),
              "Not enough free disk space to restore the sound-matching models: about 3.1 GB free is needed, "
              "2.0 GB "
              "is available. Free up space and try again.");
    // Exactly enough space is accepted, and one byte less is refused.
    EXPECT_FALSE(disk_space_refusal(100, 100));
    EXPECT_TRUE(disk_space_refusal(100, 99));
    // A sum past 64 bits stays at the largest value; if it wrapped, a huge archive would seem to
    // need almost nothing.
    EXPECT_EQ(disk_space_need(~0ull, 5), ~0ull);
}

TEST(SmallFiles, StatusCapAndReachability) {
    ModelServer server;
    // The cap is inclusive: 5242880 bytes (5 MiB) pass and one more byte fails.
    server.put("exact", std::string(kSmallFileCap, 'a'));
    server.put("over", std::string(kSmallFileCap + 1, 'a'));
    auto net = make_heal_net(fast_timings());
    ASSERT_TRUE(net);
    EXPECT_EQ(fetch_small_file(**net, server.base_url() + "exact")->size(), kSmallFileCap);
    EXPECT_EQ(fetch_small_file(**net, server.base_url() + "over").error(),
              server.base_url() + "over exceeds the 5242880-byte cap");
    EXPECT_EQ(fetch_small_file(**net, server.base_url() + "missing").error(),
              "model server returned 404 Not Found for " + server.base_url() + "missing");
    // A head later than its deadline, while the body wait would still allow it.
    HealTimings t = fast_timings();
    // The head comes after 400 ms, past the 100 ms allowed here but well within the 5 s for the
    // body, so the error shows which of the two limits was applied.
    t.head_deadline = 100ms;
    auto impatient = make_heal_net(t);
    server.head_delay_ms = 400;
    EXPECT_EQ(fetch_small_file(**impatient, server.base_url() + "exact").error(),
              "timed out reaching the model server (" + server.base_url() + "exact)");
    server.head_delay_ms = 0;
    // Nothing is expected to listen on port 1 of this machine, so the connection is refused at
    // once. Only the start of the message is compared, because the rest is the system's own text.
    std::string refused = "http://127.0.0.1:1/models/x";
    auto r = fetch_small_file(**net, refused);
    EXPECT_EQ(r.error().rfind("could not reach the model server (" + refused + "): ", 0), 0u) << r.error();
}

// --- the archive transfer, one pass at a time ---------------------------------------------------------

struct Transfer {
    Published p{64 * 1024};
    HealTimings timings = fast_timings();
    ArchiveTarget target{p.server.base_url() + p.entry.filename, p.partial(), p.entry.sha256, p.entry.size};
    ProgressContext progress;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    Transfer() { fs::create_directories(p.parent); }
    Result<void, ArchiveFetchError> pass(bool resume = false, std::uint64_t offset = 0,
                                         std::optional<std::string> etag = std::nullopt) {
        // The client is built for each pass because the cases change the timings after this object
        // has been made.
        auto net = make_heal_net(timings);
        return fetch_archive_stream(**net, target, resume, offset, etag, etag_path(p.partial()), cancel,
                                    progress);
    }
};

// Answers that keep the partial file as it is, and answers that mean it cannot be trusted.
TEST(Transfer, FailuresKeepOrDiscardThePartialFile) {
    using K = ArchiveFetchErrorKind;
    // Each case runs against a partial file of 1000 bytes with a current ETag. The kind tells
    // whether the file may be resumed later; the last field tells whether it must still hold the
    // same bytes, which is not so once the body has begun to arrive.
    struct Case {
        std::string what;
        std::function<void(Transfer&)> set;
        bool resume;
        K kind;
        std::string message;  // "" : the URL-bearing status text below
        bool partial_untouched;
    } cases[] = {
        {"416 to a range", [](Transfer& t) { t.target.size = t.p.entry.size + 100; }, true, K::KeepPartial,
         "model server returned 416 for ", true},
        {"206 without a range", [](Transfer& t) { t.p.server.archive_status = 206; }, false, K::KeepPartial,
         "model server returned 206 for ", true},
        {"a body past the expected size", [](Transfer& t) { t.target.size = t.p.entry.size - 1; }, false,
         K::DiscardPartial, "download exceeds expected size " + std::to_string(0) + " bytes", false},
        {"no head in time",
         [](Transfer& t) {
             t.timings.head_deadline = 100ms;
             t.p.server.head_delay_ms = 400;
         },
         false, K::KeepPartial, "timed out reaching the model server", true},
        {"a stalled body",
         [](Transfer& t) {
             t.timings.archive_chunk_deadline = 100ms;
             t.p.server.piece = 16 * 1024;
             t.p.server.chunk_delay_ms = 400;
         },
         false, K::KeepPartial, "download stalled (no data for 60s)", false},
    };
    for (auto& c : cases) {
        Transfer t;
        write_file(t.p.partial(), std::string(1000, 'x'));
        write_file(etag_path(t.p.partial()), t.p.server.etag_of(t.p.entry.filename));
        c.set(t);
        std::string want = c.message;
        if (c.kind == K::DiscardPartial)
            want = "download exceeds expected size " + std::to_string(t.target.size) + " bytes";
        if (want.rfind("model server returned", 0) == 0) want += t.target.url;
        // The offset is passed in and not taken from the file, so it need not agree with the 1000
        // bytes on disk; the refusal comes before anything is written.
        auto r =
            c.resume ? t.pass(true, t.target.size - 10, t.p.server.etag_of(t.p.entry.filename)) : t.pass();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().message, want) << c.what;
        if (c.partial_untouched) {
            EXPECT_EQ(read_file(t.p.partial()), std::string(1000, 'x')) << c.what;
            EXPECT_EQ(read_file(etag_path(t.p.partial())), t.p.server.etag_of(t.p.entry.filename)) << c.what;
        }
        // The pauses are switched off before the server is torn down, so that an answer still
        // being paced does not hold up the next case.
        t.p.server.head_delay_ms = 0;
        t.p.server.chunk_delay_ms = 0;
    }
}

// The side file after a fresh start: a strong ETag byte for byte, none for a weak or absent one.
TEST(Transfer, OnlyAStrongETagIsStored) {
    struct Case {
        std::string etag;
        std::optional<std::string> stored;
    } cases[] = {{"\"abc\"", "\"abc\""}, {"bare", "bare"}, {"W/\"abc\"", std::nullopt}, {"", std::nullopt}};
    for (auto& c : cases) {
        Transfer t;
        t.p.server.set_etag(t.p.entry.filename, c.etag);
        // An old side file is in place each time. When no usable ETag arrives it has to be
        // removed, or a later resume would pair new bytes with the old validator.
        write_file(etag_path(t.p.partial()), "\"stale\"");
        ASSERT_TRUE(t.pass()) << c.etag;
        if (c.stored)
            EXPECT_EQ(read_file(etag_path(t.p.partial())), *c.stored);
        else
            EXPECT_FALSE(fs::exists(etag_path(t.p.partial()))) << c.etag;
    }
}

// A partial file as long as the archive, with a stored ETag, is checked on disk: the right bytes
// need no request; other bytes are discarded with one line and downloaded again.
TEST(Transfer, ACompletePartialFileIsVerifiedLocally) {
    for (bool right : {true, false}) {
        Transfer t;
        std::string bytes = t.p.archive;
        // One flipped bit keeps the length equal to the archive's, so the file still looks
        // complete and is caught by its digest.
        if (!right) bytes[100] ^= 1;
        write_file(t.p.partial(), bytes);
        // This value matches nothing on the server. With the right bytes that does not matter,
        // because the digest decides and no request is made.
        write_file(etag_path(t.p.partial()), "\"any\"");
        auto net = make_heal_net(t.timings);
        ::testing::internal::CaptureStderr();
        auto r = download_models_archive(**net, t.target, t.cancel, t.progress);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(read_file(t.p.partial()), t.p.archive);
        EXPECT_EQ(t.p.server.seen().size(), right ? 0u : 1u);
        EXPECT_EQ(err,
                  right ? ""
                        : "[models-heal] discarding partial download: existing download hash mismatch (got " +
                              sha256_hex(bytes) + ")\n");
    }
}

TEST(SmallFiles, ABodyThatStallsFails) {
    ModelServer server;
    server.put("slow", std::string(64 * 1024, 's'));
    server.set_archive("slow");  // the pacing switches act on this file
    server.piece = 1024;
    // Each 1 KiB piece comes 400 ms after the one before, four times the 100 ms the client waits.
    // The limit applies to the gap between pieces, not to the download as a whole.
    server.chunk_delay_ms = 400;
    HealTimings t = fast_timings();
    t.small_chunk_deadline = 100ms;
    auto net = make_heal_net(t);
    EXPECT_EQ(fetch_small_file(**net, server.base_url() + "slow").error(),
              "download of " + server.base_url() + "slow stalled");
    server.chunk_delay_ms = 0;
}

TEST(Heal, TooLittleFreeSpaceStopsBeforeTheDownload) {
    Published p;
    // The archive stays small and only the manifest's claim is changed, so publish() must sign it
    // again for the heal to get as far as the space check.
    p.entry.unpacked_bytes = 1ull << 62;  // no disk holds that
    p.publish();
    Reports run;
    HealOutcome o = heal(p, run);
    EXPECT_EQ(o.error.rfind("Not enough free disk space to restore the sound-matching models: about ", 0), 0u)
        << o.error;
    EXPECT_EQ(p.server.paths(),
              (std::vector<std::string>{"manifest.json.sig", "manifest.json", p.entry.filename + ".sig"}));
    EXPECT_FALSE(fs::exists(p.partial()));
}

// --- commands -------------------------------------------------------------------------------------

TEST(HealCommands, RetryRefusalsAndTheCancelFlag) {
    auto shared = std::make_shared<ModelsHealShared>();
    RecordingEmitter em;
    em.shared = shared;
    // Without a configuration there is nothing to download from, so the retry is refused before a
    // thread is started.
    EXPECT_EQ(retry_models_heal(em, shared, {}).error(), kNoRecoveryText);

    TempDir t;
    shared->config = HealConfig{t.path() / "app" / "models", "http://127.0.0.1:1/", "k"};
    shared->running = true;
    cancel_models_heal(*shared);
    EXPECT_EQ(retry_models_heal(em, shared, {}).error(), kAlreadyRunningText);
    EXPECT_TRUE(shared->cancel->load());  // a refused retry leaves a cancel in force
    shared->running = false;

    // A thread that cannot be started releases the running flag again.
    auto no_thread = [](std::function<void()>) -> Result<util::Thread> {
        return err(std::string("Resource temporarily unavailable"));
    };
    auto s = retry_models_heal(em, shared, {}, no_thread);
    EXPECT_EQ(s.error(), "could not start the model download: Resource temporarily unavailable");
    EXPECT_FALSE(shared->running.load());

    // Of two retries at once exactly one is accepted; the stored state is the previous heal's.
    HealState before = new_heal_state(HealPhase::degraded);
    shared->current = before;
    std::promise<void> gate;
    auto gated = [&](std::function<void()> body) {
        // The gate holds the accepted heal at its start, so the second retry surely meets a
        // running one. A promise hands out its future once, so this starter can serve one call;
        // the refused retry must not get as far as calling it.
        return util::spawn_thread("", [body = std::move(body), f = gate.get_future().share()] {
            f.wait();
            body();
        });
    };
    ASSERT_TRUE(retry_models_heal(em, shared, {}, gated));
    // An accepted retry clears the cancel that the refused one above had to leave in force.
    EXPECT_FALSE(shared->cancel->load());
    EXPECT_EQ(get_models_heal_state(*shared), before);
    EXPECT_EQ(retry_models_heal(em, shared, {}, gated).error(), kAlreadyRunningText);
    gate.set_value();
    wait_idle(*shared);
    EXPECT_EQ(get_models_heal_state(*shared).phase, HealPhase::failed);  // no models at that path
}

TEST(HealCommands, StartupWorkerWithoutConfigurationReportsAndStartsTheSidecar) {
    auto shared = std::make_shared<ModelsHealShared>();
    // Set beforehand, as at start-up, so that the check inside the callback can tell that the
    // worker cleared it before it started the sidecar. A retry would otherwise be refused as
    // already running.
    shared->running = true;
    RecordingEmitter em;
    em.shared = shared;
    bool started = false;
    ::testing::internal::CaptureStderr();
    models_heal_startup_worker(em, std::nullopt, shared, [&] {
        EXPECT_FALSE(shared->running.load());
        started = true;
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(started);
    ASSERT_EQ(em.events.size(), 1u);
    // The payload keeps its keys in insertion order, so the whole text can be compared. canRetry
    // is false because another attempt would lack the same configuration.
    EXPECT_EQ(em.events[0].dump(), R"({"phase":"failed","modelsVersion":"velmo-models-v1","error":")" +
                                       std::string(kNoEndpointText) + R"(","canRetry":false})");
}

}  // namespace
}  // namespace velmo::models
