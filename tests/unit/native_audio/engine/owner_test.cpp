// The stream owner on the scripted device: how failed opens are classified, reported and tried again,
// and how a device change waits while audio plays.
#include <algorithm>
#include <filesystem>

#include "diagnostics/global.hpp"
#include "engine_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velmo::native_audio::test {
namespace {

namespace fs = std::filesystem;
using platform::audio::OutputError;
using platform::audio::OutputErrorKind;
using namespace std::chrono_literals;

// Above 32 bits, so a generation cut short on its way through messages, events or records would
// not compare equal.
constexpr std::uint64_t kGen = (1ull << 32) + 3;

// The static is built once, on the first call, and the diagnostics then write to this one folder
// for the rest of the process. The log therefore gathers records from several tests, which is why
// they count the records first and look only at later ones. Tests that read records call this
// before building the engine, so that its first records land here too.
const fs::path& diag_folder() {
    static const struct Folder {
        testsupport::TempDir dir{"velmo-owner-diag"};
        Folder() { diagnostics::init_diag_state(dir.path()); }
    } folder;
    return folder.dir.path();
}

// Reads the log anew on each call, so it can be polled inside wait_until.
std::vector<nlohmann::json> records(const std::string& event) {
    return testsupport::log_records(diag_folder() / "velmo-rust.log", event);
}

// The clamp gives an empty result, not an iterator past the end, if fewer records exist than were
// counted before.
std::vector<nlohmann::json> records_since(const std::string& event, std::size_t before) {
    auto all = records(event);
    return std::vector<nlohmann::json>(
        all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
}

// Retries on a short scale: the same schedule as the product's, in tens of milliseconds.
EngineConfig retry_config() {
    EngineConfig c = EngineFixture::fast_config();
    // The steady and the other retry below differ from each other and from these steps, so the
    // retry_in_ms in a report shows which rule chose the wait.
    c.owner.busy_backoff_ms = {10, 20, 40, 80, 160, 320};
    c.owner.steady_retry_ms = 30;
    c.owner.other_retry_ms = 40;
    // How often a postponed reopen is looked at again. The tests sleep for several of these
    // periods before they claim that nothing happened.
    c.owner.defer_poll_ms = 5;
    return c;
}

// Adds control of the scripted host and of the owner's channel to the engine fixture. A test
// changes the script, provokes an attempt with a stream error or an owner message, and then reads
// the reported states.
struct OwnerFixture : EngineFixture {
    explicit OwnerFixture(EngineConfig cfg = retry_config()) : EngineFixture(std::move(cfg)) {}

    // Returns a copy taken under the lock, since the states are appended while the test runs. A
    // caller can index the copy freely, but it does not grow.
    std::vector<nlohmann::json> states() {
        std::lock_guard<std::mutex> g(m);
        return stream_states;
    }
    std::size_t state_count() { return states().size(); }
    // However long a loaded machine (or the thread sanitizer) takes to get there: the states are what count.
    std::vector<nlohmann::json> wait_states(std::size_t n, int ms = 30000) {
        // The result of the wait is dropped, so after a timeout this returns fewer than n states.
        // Callers check the size before they index.
        wait_until([&] { return state_count() >= n; }, std::chrono::milliseconds(ms));
        return states();
    }
    // The script is read, changed and written back whole, so its other settings survive. The error
    // stays in force for each later build until heal() clears it.
    void fail_builds(OutputErrorKind kind, std::string text) {
        auto s = host->script();
        s.build_error = OutputError{kind, std::move(text)};
        host->set_script(s);
    }
    // Undoes both ways a test takes the device away, the build error and the missing device, but
    // leaves a changed sample rate as it is. It does not itself cause an attempt; a due retry or a
    // message has to follow.
    void heal() {
        auto s = host->script();
        s.build_error.reset();
        s.device_present = true;
        host->set_script(s);
    }
    // What a and b hold depends on the tag: ForceReopen takes the device generation and the source
    // generation, CancelLoad the cancelled request in a, and DeviceChanged is sent with neither.
    void send_owner(OwnerMsg::Tag tag, std::uint64_t a = 0, std::uint64_t b = 0) {
        OwnerMsg msg;
        msg.tag = tag;
        msg.a = a;
        msg.b = b;
        h.owner_tx->send(std::move(msg));
    }
    // Goes up for failed attempts as well, unlike the opens counter, so it shows retries that
    // never got a stream.
    std::uint64_t attempts() { return host->counters().make_render_calls; }
};

TEST(StreamOwner, ABusyDeviceBacksOffThenRetriesSteadilyWithWarnThenInfoRecords) {
    diag_folder();
    const auto before = records("native_audio.stream_open_failed").size();
    OwnerFixture f;
    ASSERT_TRUE(f.await_live());
    // The first state is the successful open at the start, so the failures begin at index 1.
    ASSERT_EQ(f.state_count(), 1u);
    f.fail_builds(OutputErrorKind::DeviceBusy, "the device is in use");
    // The build error has to be scripted before this. Losing the stream makes the owner reopen at
    // once, and that reopen must already fail.
    ASSERT_TRUE(f.host->inject_error({OutputErrorKind::DeviceNotAvailable, "stream lost"}));
    // Six back-off steps, then the steady pace.
    const std::vector<std::uint64_t> expected = {10, 20, 40, 80, 160, 320, 30, 30};
    auto st = f.wait_states(1 + expected.size());
    ASSERT_GE(st.size(), 1 + expected.size());
    // Healing comes before the checks, so further failures or the final open may already have been
    // reported. That is why the sizes are compared with at least, not with equality.
    f.heal();
    std::vector<std::chrono::steady_clock::time_point> times;
    {
        std::lock_guard<std::mutex> g(f.m);
        times = f.stream_state_times;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& s = st[1 + i];
        // Comparing the whole dump also catches a key too many. The library keeps object keys
        // sorted, so the order they are written in here does not matter.
        EXPECT_EQ(s.dump(), nlohmann::json({{"code", "device_busy"},
                                            {"error", "build_output_stream failed: the device is in use"},
                                            {"retry_in_ms", expected[i]},
                                            {"state", "error"}})
                                .dump());
        // The next attempt waits for the deadline. The deadline counts from the failure, which the
        // owner reports a moment later (longer on a loaded machine or under the thread sanitizer),
        // so the reports may come a little closer together than the wait itself: by a fifth of it,
        // or by up to 5 ms for the shortest waits (one late report under the address sanitizer).
        if (i + 2 < times.size()) {
            // expected[i] was announced by report i + 1 and has to pass before report i + 2. For
            // 10 ms the bound is min(8, 5) = 5 ms, for 20 ms min(16, 15) = 15 ms, and for 40 ms
            // min(32, 35) = 32 ms.
            const auto wait = std::chrono::milliseconds(expected[i]);
            EXPECT_GE(times[i + 2] - times[i + 1],
                      std::min<std::chrono::nanoseconds>(wait * 4 / 5, wait - std::chrono::milliseconds(5)));
        }
    }
    auto recs = records_since("native_audio.stream_open_failed", before);
    ASSERT_GE(recs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Only the first failure of a busy spell is a warning; the repeats drop to INFO while the
        // attempt number goes on counting from 1.
        EXPECT_EQ(recs[i]["level"], i == 0 ? "WARN" : "INFO") << i;
        EXPECT_EQ(recs[i]["fields"]["retry_attempt"], i + 1);
        EXPECT_EQ(recs[i]["fields"]["retry_in_ms"], expected[i]);
        EXPECT_EQ(recs[i]["fields"]["code"], "device_busy");
        EXPECT_EQ(recs[i]["fields"]["cause"], i == 0 ? "stream_death" : "scheduled");
    }
    // The steady retry opens the healed device.
    ASSERT_TRUE(wait_until([&] { return f.states().back()["state"] == "open"; }));
    // A successful open clears the stored failure.
    EXPECT_FALSE(f.h.last_open_failure->get());
}

// A sound server that does not answer (hung, then going on) is tried again on the back-off schedule
// by itself, and the output opens once it answers; nothing else would reopen it.
TEST(StreamOwner, AServerThatDoesNotAnswerIsTriedAgainUntilItDoes) {
    OwnerFixture f;
    ASSERT_TRUE(f.await_live());
    f.fail_builds(OutputErrorKind::HostNotResponding, "the sound server did not answer in time");
    ASSERT_TRUE(f.host->inject_error({OutputErrorKind::DeviceNotAvailable, "stream lost"}));
    auto st = f.wait_states(4);
    ASSERT_GE(st.size(), 4u);
    // The code is the same as for a missing device, yet this failure carries a retry. The class
    // alone does not decide that: HostNotAvailable also reports device_gone and is not retried.
    EXPECT_EQ(st[1]["code"], "device_gone");
    EXPECT_EQ(st[1]["error"], "build_output_stream failed: the sound server did not answer in time");
    EXPECT_EQ(st[1]["retry_in_ms"], 10);
    EXPECT_EQ(st[2]["retry_in_ms"], 20);
    f.heal();
    ASSERT_TRUE(wait_until([&] { return f.states().back()["state"] == "open"; }));
}

// Driven by messages alone: the retries themselves are too far away to happen during the test.
TEST(StreamOwner, ASuccessOrAFailureOfAnotherClassEndsABusySpell) {
    diag_folder();
    EngineConfig cfg = retry_config();
    // Waits of seconds keep scheduled attempts out of the test, so each state below comes from the
    // one message that asked for it.
    cfg.owner.busy_backoff_ms = {5000, 6000};
    cfg.owner.steady_retry_ms = 7000;
    OwnerFixture f(cfg);
    ASSERT_TRUE(f.await_live());
    // Makes one attempt with the given outcome and returns its state. With heal set, the kind is
    // ignored and the device opens.
    auto fail_with = [&](OutputErrorKind kind, bool heal = false) {
        const auto n = f.state_count();
        if (heal)
            f.heal();
        else
            f.fail_builds(kind, "scripted");
        f.send_owner(OwnerMsg::Tag::DeviceChanged);
        auto st = f.wait_states(n + 1);
        // One message must give exactly one state; a second would mean that a retry slipped in.
        EXPECT_EQ(st.size(), n + 1);
        return st.back();
    };
    // The spell walks through 5000 and 6000 and then stays at the steady 7000, even though the
    // attempts come from messages and not from the schedule.
    EXPECT_EQ(fail_with(OutputErrorKind::DeviceBusy)["retry_in_ms"], 5000);
    EXPECT_EQ(fail_with(OutputErrorKind::DeviceBusy)["retry_in_ms"], 6000);
    EXPECT_EQ(records("native_audio.stream_open_failed").back()["level"], "INFO");
    EXPECT_EQ(fail_with(OutputErrorKind::DeviceBusy)["retry_in_ms"], 7000);
    // A missing device is another class: it gets no retry and ends the spell, so its record counts
    // attempt 0 and the next busy failure starts again at 5000 with a warning.
    EXPECT_EQ(fail_with(OutputErrorKind::DeviceNotAvailable).contains("retry_in_ms"), false);
    EXPECT_EQ(records("native_audio.stream_open_failed").back()["fields"]["retry_attempt"], 0);
    EXPECT_EQ(fail_with(OutputErrorKind::DeviceBusy)["retry_in_ms"], 5000);
    auto rec = records("native_audio.stream_open_failed").back();
    EXPECT_EQ(rec["level"], "WARN");
    EXPECT_EQ(rec["fields"]["retry_attempt"], 1);
    // The successful open ends the spell too, so the last failure is again given the first step.
    EXPECT_EQ(fail_with(OutputErrorKind::DeviceBusy, true)["state"], "open");
    EXPECT_EQ(fail_with(OutputErrorKind::DeviceBusy)["retry_in_ms"], 5000);
}

TEST(StreamOwner, WithoutADefaultDeviceNothingIsRetriedUntilAMessageAsksAndWaitingLoadsAreAnswered) {
    diag_folder();
    const auto before = records("native_audio.stream_open_failed").size();
    OwnerFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 1.0).kind, CommitVerdict::Kind::Committed);
    auto s = f.host->script();
    // With no default device the attempt ends before a build, hence an error text without the
    // build_output_stream prefix.
    s.device_present = false;
    f.host->set_script(s);
    ASSERT_TRUE(f.host->inject_error({OutputErrorKind::DeviceNotAvailable, "unplugged"}));
    auto st = f.wait_states(2);
    ASSERT_EQ(st.size(), 2u);
    // The exact dump also proves that retry_in_ms is absent.
    EXPECT_EQ(st[1].dump(), R"({"code":"device_gone","error":"no default output device","state":"error"})");
    auto failure = f.h.last_open_failure->get();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->cls, OpenFailureClass::DeviceGone);
    // The committed source learns why it went quiet.
    auto faults = f.wait_events("fault", 1);
    // The fault carries the same text as the reported state, and goes out because a source was
    // committed when the stream was lost.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["code"], "stream_open_failed");
    EXPECT_EQ(faults[0]["detail"], "no default output device");
    auto recs = records_since("native_audio.stream_open_failed", before);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(recs[0]["fields"].contains("retry_in_ms"));
    EXPECT_EQ(recs[0]["level"], "WARN");
    // Longer than the first back-off steps, the steady retry and the other retry, so a wrongly
    // scheduled attempt would show up as a third state.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(f.state_count(), 2u) << "no scheduled retry for a missing device";

    // A load's liveness question and its commit each make one attempt and are answered after it.
    EXPECT_FALSE(f.await_live());
    EXPECT_EQ(f.commit_whole(kGen + 1, 1.0).kind, CommitVerdict::Kind::NotLive);
    EXPECT_EQ(f.state_count(), 4u);
    // A device change opens the returned device; the committed source plays on it.
    f.heal();
    f.send_owner(OwnerMsg::Tag::DeviceChanged);
    ASSERT_TRUE(wait_until([&] { return f.states().back()["state"] == "open"; }));
    EXPECT_EQ(f.states().back().dump(), R"({"sample_rate":48000,"state":"open"})");
    // Live again with no new commit: the device change alone brought the stream back.
    EXPECT_TRUE(f.await_live());
    EXPECT_EQ(records("native_audio.stream_opened").back()["fields"]["cause"], "device_change");
}

TEST(StreamOwner, AnUnclassifiedFailureIsRetriedOnceAndOnlyAfterADeviceChange) {
    diag_folder();
    OwnerFixture f;
    ASSERT_TRUE(f.await_live());
    f.fail_builds(OutputErrorKind::Other, "something odd");
    // After a stream death: no retry.
    ASSERT_TRUE(f.host->inject_error({OutputErrorKind::DeviceNotAvailable, "stream lost"}));
    // State 0 is the open at the start, 1 the failure after the stream death, 2 the one after the
    // device change and 3 its single retry.
    auto st = f.wait_states(2);
    EXPECT_FALSE(st[1].contains("retry_in_ms")) << st[1].dump();
    EXPECT_EQ(st[1]["code"], "other");
    // After a device change: one retry after the short pause, which fails the same way and ends there.
    const auto before = records("native_audio.stream_open_failed").size();
    // Taken after the stream death has failed, so only the device change and its retry are counted
    // below.
    const auto attempts = f.attempts();
    f.send_owner(OwnerMsg::Tag::DeviceChanged);
    st = f.wait_states(4);
    ASSERT_EQ(st.size(), 4u);
    EXPECT_EQ(st[2]["retry_in_ms"], 40);
    EXPECT_FALSE(st[3].contains("retry_in_ms")) << st[3].dump();
    // Five times the 40 ms pause, so a second retry would have happened by now.
    std::this_thread::sleep_for(200ms);
    // One attempt for the message and one for its retry.
    EXPECT_EQ(f.attempts(), attempts + 2);
    EXPECT_EQ(f.state_count(), 4u);
    auto recs = records_since("native_audio.stream_open_failed", before);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["fields"]["cause"], "device_change");
    EXPECT_EQ(recs[1]["fields"]["cause"], "scheduled");
    // Nothing follows this attempt, and it is logged as a warning although it was a scheduled one;
    // in a busy spell the scheduled repeats are INFO.
    EXPECT_EQ(recs[1]["level"], "WARN");
}

// The layer's kind decides the class; only an unclassified kind leaves it to the text.
TEST(StreamOwner, AMissingDeviceOrARefusedFormatIsNotRetriedEvenAfterADeviceChange) {
    diag_folder();
    struct Case {
        OutputErrorKind kind;
        const char* text;
        const char* code;
    };
    // The third row has a text that speaks of a device in use, yet its kind makes it
    // format_refused. In the last two rows the kind is Other, so the text decides.
    const Case cases[] = {
        {OutputErrorKind::DeviceNotAvailable, "unplugged", "device_gone"},
        {OutputErrorKind::HostNotAvailable, "cannot reach the sound server", "device_gone"},
        {OutputErrorKind::ConfigNotSupported, "AUDCLNT_E_DEVICE_IN_USE in the text", "format_refused"},
        {OutputErrorKind::Other, "AUDCLNT_E_UNSUPPORTED_FORMAT (0x88890008)", "format_refused"},
        {OutputErrorKind::Other, "AUDCLNT_E_ENDPOINT_CREATE_FAILED", "device_gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new engine for each row, so no failure or pending retry is carried over from the row
        // before.
        OwnerFixture f;
        ASSERT_TRUE(f.await_live());
        f.fail_builds(c.kind, c.text);
        const auto attempts = f.attempts();
        f.send_owner(OwnerMsg::Tag::DeviceChanged);
        auto st = f.wait_states(2);
        ASSERT_EQ(st.size(), 2u);
        EXPECT_EQ(st[1]["code"], c.code);
        EXPECT_FALSE(st[1].contains("retry_in_ms"));
        // More than twice the 40 ms retry that an unclassified failure would get after a device
        // change.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(f.attempts(), attempts + 1);
        auto failure = f.h.last_open_failure->get();
        ASSERT_TRUE(failure);
        EXPECT_EQ(open_failure_class_name(failure->cls), std::string(c.code));
        EXPECT_EQ(failure->detail, std::string("build_output_stream failed: ") + c.text);
    }
    // Busy is tested before the format group.
    EXPECT_EQ(classify_open_error("0x8889000A AUDCLNT_E_UNSUPPORTED_FORMAT"), OpenFailureClass::DeviceBusy);
}

TEST(StreamOwner, ADeviceChangeWhilePlayingWaitsUntilPauseAndThenReopensOnce) {
    diag_folder();
    // Counted before the engine starts, so its first open is record 0 and the reopen is record 1.
    const auto before = records("native_audio.stream_opened").size();
    OwnerFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 5.0).kind, CommitVerdict::Kind::Committed);
    f.send(EngineMsgKind::Play, kGen, 0.0);
    f.pump(960);
    // Makes sure the callback has really taken up playing before the changes arrive; otherwise the
    // reopen would rightly happen at once.
    ASSERT_EQ(f.h.delivery_phase->load(), 1);
    const auto opens = f.host->counters().opens;
    // Three changes, to show that they merge into one pending reopen.
    for (int i = 0; i < 3; ++i) f.send_owner(OwnerMsg::Tag::DeviceChanged);
    // The stream keeps playing and keeps serving loads and questions meanwhile.
    for (int i = 0; i < 10; ++i) {
        f.pump(480);
        std::this_thread::sleep_for(5ms);
    }
    // The question is answered by the stream still open, without a reopen: the opens count below
    // has not moved.
    EXPECT_TRUE(f.await_live());
    EXPECT_EQ(f.host->counters().opens, opens);
    EXPECT_TRUE(f.host->stream_open());
    f.send(EngineMsgKind::PlayPause, kGen);
    // Messages to the engine are applied inside a callback, so the pause takes effect only once
    // audio is pumped, and the owner can see it only after that.
    f.pump(480);
    ASSERT_TRUE(wait_until([&] { return f.host->counters().opens == opens + 1; }));
    // Ten polling periods, in which a second reopen for the other two changes would show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.host->counters().opens, opens + 1) << "one reopen for all the changes";
    auto recs = records_since("native_audio.stream_opened", before);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1]["fields"]["cause"], "device_change");
    // Paused: a device change reopens at once.
    f.send_owner(OwnerMsg::Tag::DeviceChanged);
    EXPECT_TRUE(wait_until([&] { return f.host->counters().opens == opens + 2; }));
}

TEST(StreamOwner, ANewSurroundPreferenceWhilePlayingWaitsAndADeviceChangeMeanwhileNamesTheReopen) {
    diag_folder();
    OwnerFixture f;
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 5.0).kind, CommitVerdict::Kind::Committed);
    // Counted after the stream is live, so the open at the start is left out, unlike in the test
    // above.
    const auto opened_before = records("native_audio.stream_opened").size();
    const auto opens = f.host->counters().opens;
    // The preference already in force changes nothing.
    OwnerMsg same;
    // Sent before playing starts. If it caused a reopen, that would happen at once and break the
    // opens count checked below.
    same.tag = OwnerMsg::Tag::SurroundPref;
    same.flag = true;
    f.h.owner_tx->send(std::move(same));
    f.send(EngineMsgKind::Play, kGen, 0.0);
    f.pump(960);
    ASSERT_EQ(f.h.delivery_phase->load(), 1);
    // The preference is sent first and the device change second. The single reopen then has to
    // serve both: the new preference is applied (surround false) and the cause named is the device
    // change.
    OwnerMsg off;
    off.tag = OwnerMsg::Tag::SurroundPref;
    off.flag = false;
    f.h.owner_tx->send(std::move(off));
    f.send_owner(OwnerMsg::Tag::DeviceChanged);
    for (int i = 0; i < 5; ++i) {
        f.pump(480);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(f.host->counters().opens, opens);
    // A stop ends the wait as a pause does, again only once a callback has applied it.
    f.send(EngineMsgKind::Stop, kGen);
    f.pump(480);
    ASSERT_TRUE(
        wait_until([&] { return records_since("native_audio.stream_opened", opened_before).size() == 1; }));
    std::this_thread::sleep_for(50ms);
    auto recs = records_since("native_audio.stream_opened", opened_before);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["fields"]["cause"], "device_change");
    EXPECT_EQ(recs[0]["fields"]["surround"], false);
    // One reopen in all, which also proves that repeating the preference already in force opened
    // nothing.
    EXPECT_EQ(f.host->counters().opens, opens + 1);
}

TEST(StreamOwner, AForcedReopenEndsADeferralOnlyForTheCurrentDivergenceAndAStreamErrorEndsItAtOnce) {
    diag_folder();
    EngineConfig cfg = retry_config();
    // With a window this long, the engine's own delivery check does not replace the record that
    // the test sets by hand.
    cfg.delivery_window = std::chrono::milliseconds(60000);  // the divergence record is the test's own
    OwnerFixture f(cfg);
    ASSERT_TRUE(f.await_live());
    ASSERT_EQ(f.commit_whole(kGen, 5.0).kind, CommitVerdict::Kind::Committed);
    f.send(EngineMsgKind::Play, kGen, 0.0);
    f.pump(960);
    const auto refused_before = records("native_audio.force_reopen_refused").size();
    const auto forced_before = records("native_audio.force_reopen").size();
    const auto opened_before = records("native_audio.stream_opened").size();
    const auto opens = f.host->counters().opens;
    // A forced reopen has to name this record: device generation 7 and the generation of the
    // source. They are compared with a and b of the message.
    f.h.delivery_slot->set(DeliveryStateRecord{"silent", 7, kGen, 600});
    // Has to come before the forced requests, because it starts the deferral that they are meant
    // to end.
    f.send_owner(OwnerMsg::Tag::DeviceChanged);
    // Names device generation 6 while the record holds 7, so it is refused with a warning and the
    // deferral goes on.
    f.send_owner(OwnerMsg::Tag::ForceReopen, 6, kGen);  // an earlier divergence
    ASSERT_TRUE(
        wait_until([&] { return records("native_audio.force_reopen_refused").size() > refused_before; }));
    auto refused = records("native_audio.force_reopen_refused").back();
    EXPECT_EQ(refused["level"], "WARN");
    EXPECT_EQ(refused["fields"]["device_gen"], 6);
    EXPECT_EQ(refused["fields"]["source_gen"], kGen);
    f.pump(480);
    EXPECT_EQ(f.host->counters().opens, opens);
    // Matches the record in both numbers, so the reopen happens at once although the source is
    // still playing.
    f.send_owner(OwnerMsg::Tag::ForceReopen, 7, kGen);
    ASSERT_TRUE(wait_until([&] { return f.host->counters().opens == opens + 1; }));
    auto forced = records_since("native_audio.force_reopen", forced_before);
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_EQ(forced[0]["msg"], "reopening the output stream on request, ending the VELMO-119 deferral");
    EXPECT_EQ(forced[0]["level"], "INFO");
    ASSERT_TRUE(
        wait_until([&] { return records_since("native_audio.stream_opened", opened_before).size() == 1; }));
    // The forced request only brought the waiting reopen forward, so the cause remains the device
    // change that was postponed.
    EXPECT_EQ(records("native_audio.stream_opened").back()["fields"]["cause"], "device_change");
    // Outside a deferral the forced reopen is exempt and keeps its own cause.
    f.send_owner(OwnerMsg::Tag::ForceReopen, 7, kGen);
    ASSERT_TRUE(wait_until([&] { return f.host->counters().opens == opens + 2; }));
    ASSERT_TRUE(
        wait_until([&] { return records_since("native_audio.stream_opened", opened_before).size() == 2; }));
    EXPECT_EQ(records("native_audio.stream_opened").back()["fields"]["cause"], "forced");
    EXPECT_EQ(records("native_audio.force_reopen").back()["msg"],
              "reopening the output stream on request, exempt from the VELMO-119 deferral");
    // Playing again, a device change waits; a stream error ends the wait without another reopen.
    f.h.delivery_slot->set(std::nullopt);
    f.send(EngineMsgKind::Play, kGen, 0.0);
    f.pump(960);
    ASSERT_EQ(f.h.delivery_phase->load(), 1);
    f.send_owner(OwnerMsg::Tag::DeviceChanged);
    // Six polling periods without a reopen show that the change is really waiting.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(f.host->counters().opens, opens + 2);
    // The lost stream has to be reopened anyway, and that reopen also satisfies the waiting
    // change. It is counted once and carries the cause device_change, not stream_death.
    ASSERT_TRUE(f.host->inject_error({OutputErrorKind::DeviceNotAvailable, "stream lost"}));
    ASSERT_TRUE(wait_until([&] { return f.host->counters().opens == opens + 3; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.host->counters().opens, opens + 3);
    EXPECT_EQ(records("native_audio.stream_opened").back()["fields"]["cause"], "device_change");
}

}  // namespace
}  // namespace velmo::native_audio::test

namespace velmo::native_audio::test {
namespace {

// A streamed source of `seconds` of 16-bit stereo at 48 kHz whose reads have nowhere to go (its fill
// holds at the resident-window wall and reports failing reads).
StreamedSourceRef unreachable_stream(double seconds) {
    auto s = std::make_shared<StreamedSource>();
    s->header.channels = 2;
    s->header.rate = 48000;
    s->header.block_align = 4;
    s->header.format = formats::PcmFormat::S16;
    s->header.data_offset = 44;
    // Ten seconds give 480,000 frames, so 1,920,000 bytes of data at 4 bytes a frame and a total
    // of 1,920,044 with the 44 bytes in front of them.
    s->header.frames = static_cast<std::uint64_t>(seconds * 48000);
    s->header.data_len = s->header.frames * 4;
    s->total = 44 + s->header.data_len;
    return s;
}

// Sends a commit for a streamed source straight to the owner and blocks until it answers. The
// reply is shared with the message, so an answer after the timeout still has somewhere to go.
CommitVerdict commit_stream(EngineFixture& f, std::uint64_t gen, StreamedSourceRef stream) {
    auto reply = std::make_shared<Reply<CommitVerdict>>();
    OwnerMsg msg;
    msg.tag = OwnerMsg::Tag::Commit;
    msg.a = gen;
    msg.stream = std::move(stream);
    msg.layout = formats::SourceLayout::absent();
    msg.commit_reply = reply;
    f.h.owner_tx->send(std::move(msg));
    bool timed_out = false;
    // No answer within five seconds gives a default verdict, and the flag is not looked at.
    // Callers notice it by comparing the kind.
    return reply->wait_for(std::chrono::milliseconds(5000), timed_out).value_or(CommitVerdict{});
}

// The output comes back at a configuration the committed source cannot be derived for (a device
// reporting no rate) or the fill cannot follow it: the source is faulted with the reason, never left
// silent without one.
TEST(StreamOwnerReopen, AReopenThatCannotBringTheSourceBackFaultsItWithTheReason) {
    // The rate is what the device reports when it is reopened, and refuse_fill applies to that
    // reopen only; the first commit has to succeed in each row.
    struct Case {
        const char* name;
        bool streamed;
        std::uint32_t reopen_rate;
        bool refuse_fill;
        const char* code;
        const char* detail;
    };
    const Case cases[] = {
        {"whole file", false, 0, false, "stream_open_failed", "reopen derived no monitor source"},
        {"streamed", true, 0, false, "stream_open_failed", "reopen derived no segment table"},
        {"fill thread", true, 48000, true, "fill_failed",
         "reopen fill worker could not start: fill worker thread could not start: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // False during the first commit, so a streamed source gets its fill worker. It is atomic
        // and shared because the configuration's hook reads it while the engine runs.
        auto refuse = std::make_shared<std::atomic<bool>>(false);
        EngineConfig cfg = retry_config();
        cfg.fail_fill_start = [refuse] { return refuse->load(); };
        OwnerFixture f(cfg);
        ASSERT_TRUE(f.await_live());
        const auto verdict =
            c.streamed ? commit_stream(f, kGen, unreachable_stream(10.0)) : f.commit_whole(kGen, 1.0);
        ASSERT_EQ(verdict.kind, CommitVerdict::Kind::Committed);
        // No fault before the reopen, so the one found below belongs to it.
        EXPECT_FALSE(f.h.fault_slot->get());
        auto s = f.host->script();
        s.config.sample_rate = c.reopen_rate;
        // A changed script does not touch the open stream; the new rate counts from the next open.
        f.host->set_script(s);
        refuse->store(c.refuse_fill);
        // The script and the refusal both have to be in place by now, since the reopen starts as
        // soon as the stream is lost.
        ASSERT_TRUE(f.host->inject_error({OutputErrorKind::DeviceNotAvailable, "stream lost"}));
        auto faults = f.wait_events("fault", 1);
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0]["gen"], kGen);
        EXPECT_EQ(faults[0]["code"], c.code);
        EXPECT_EQ(faults[0]["detail"], c.detail);
        auto slot = f.h.fault_slot->get();
        // The fault is both sent as an event and kept in a slot, and both must give the same
        // detail.
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->detail, c.detail);
    }
}

// A commit that does not reach the engine is not reported as committed.
TEST(StreamOwnerCommit, ACommitTheEngineCannotTakeAnswersEngineGone) {
    OwnerFixture f;
    ASSERT_TRUE(f.await_live());
    // Closed only after the engine is live, so the owner still accepts the commit and fails at
    // handing it on to the engine.
    f.h.engine_tx->closed.store(true);
    const auto v = f.commit_whole(kGen, 1.0);
    EXPECT_EQ(v.kind, CommitVerdict::Kind::EngineGone);
    EXPECT_EQ(v.text, "the engine's message channel is closed");
}

// Each commit records the output configuration it was made against.
TEST(StreamOwnerCommit, ACommitRecordsTheOutputConfigurationItWasMadeAgainst) {
    diag_folder();
    OwnerFixture f;
    ASSERT_TRUE(f.await_live());
    const auto before = records("native_audio.load_output_config").size();
    // The source has six channels while the record below says 2: the channels recorded are those
    // of the output, not of the source.
    ASSERT_EQ(f.commit_whole(kGen, 1.0, 48000, 6).kind, CommitVerdict::Kind::Committed);
    auto recs = records_since("native_audio.load_output_config", before);
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(r["level"], "INFO");
    EXPECT_EQ(r["msg"], "source committed against the applied output configuration");
    EXPECT_EQ(r["fields"]["gen"], kGen);
    EXPECT_EQ(r["fields"]["rate"], 48000);
    EXPECT_EQ(r["fields"]["channels"], 2);
    EXPECT_EQ(r["fields"]["stereo_pair"], "0-1");
    EXPECT_TRUE(r["fields"].contains("layout"));
    EXPECT_TRUE(r["fields"].contains("source_layout"));
}

// A superseded request hears of the newest one the owner knows, a cancelled id included.
TEST(StreamOwnerCommit, ASupersededCommitNamesTheNewestRequestCancelledOnesIncluded) {
    OwnerFixture f;
    ASSERT_TRUE(f.await_live());
    // A step may cancel an id first, then commits one and says what the verdict must hold. All
    // steps run on the same owner, so each depends on those before it and their order matters.
    struct Step {
        std::optional<std::uint64_t> cancel;
        std::uint64_t commit;
        CommitVerdict::Kind kind;
        std::uint64_t newest;
        bool cancelled;
    };
    // Cancelling +10 makes +7 too old and refuses +10 itself. The newer +12 is committed, after
    // which +11 loses to a commit and not to a cancel, so cancelled is false. Cancelling +20 then
    // overtakes +13, although +13 is newer than the last commit.
    const Step steps[] = {
        {kGen + 10, kGen + 7, CommitVerdict::Kind::Superseded, kGen + 10, true},
        {std::nullopt, kGen + 10, CommitVerdict::Kind::Superseded, kGen + 10, true},
        {std::nullopt, kGen + 12, CommitVerdict::Kind::Committed, 0, false},
        {std::nullopt, kGen + 11, CommitVerdict::Kind::Superseded, kGen + 12, false},
        {kGen + 20, kGen + 13, CommitVerdict::Kind::Superseded, kGen + 20, true},
    };
    for (const auto& s : steps) {
        // The difference from kGen keeps the number in a failure message as short as in the table.
        SCOPED_TRACE(s.commit - kGen);
        // Sent just before the commit, with no reply to wait for; the commit's verdict is what
        // shows that the cancel was taken in first.
        if (s.cancel) f.send_owner(OwnerMsg::Tag::CancelLoad, *s.cancel);
        const auto v = f.commit_whole(s.commit, 0.5);
        EXPECT_EQ(v.kind, s.kind);
        // The newest id and the cancelled flag are checked for superseded commits only; the 0 in
        // the committed row is just a filler.
        if (s.kind != CommitVerdict::Kind::Superseded) continue;
        EXPECT_EQ(v.newest, s.newest);
        EXPECT_EQ(v.cancelled, s.cancelled);
    }
}

}  // namespace
}  // namespace velmo::native_audio::test
