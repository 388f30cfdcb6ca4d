/*
 * Tests how log lines reach disk: FileSink opens a log, sets aside one that is not JSON lines,
 * prunes old rotations, then appends lines and rotates by size, while MemorySink keeps recent
 * lines in memory. Most tests prepare files in a temporary folder before FileSink::open, since
 * opening does the clean-up, and then compare file sizes, names and the dropped() count. Small
 * RotationPolicy values bring the limits within reach of a few lines. The last tests write from
 * many threads and check that no record is lost, doubled or mixed with another.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <set>
#include <thread>

#include "diagnostics/global.hpp"
#include "diagnostics/sink.hpp"
#include "test_support.hpp"

namespace velmo::diagnostics {
namespace {
namespace fs = std::filesystem;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A record told apart only by its seq, which is what the tests use to find it again.
DiagRecord record(std::uint64_t seq, std::string_view event = "test.event") {
    DiagRecord r;
    r.ts = "2023-11-14T22:13:20.999Z";
    r.launch_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    r.seq = seq;
    r.event = event;
    r.msg = "test";
    return r;
}

// A log that begins with a record line and is padded (sparsely) to `size` bytes.
void make_log(const fs::path& p, std::uint64_t size) {
    // The opening record line keeps FileSink::open from setting the file aside, and the zero bytes
    // added by resizing come after it.
    write_file(p, "{}\n");
    fs::resize_file(p, size);
}

TEST(FileSink, RotatesOnlyWhenTheLineWouldPassTheLimit) {
    // line_len includes the line feed that write_line adds, hence the minus one below. 5242800 +
    // 80 is exactly 5242880 and stays in the file; with 81 the log would pass the limit, so it is
    // rotated first and the new log holds only those 81 bytes.
    for (const std::size_t line_len : {80u, 81u}) {
        TempDir dir;
        const fs::path log = dir / "velmo-rust.log";
        make_log(log, 5'242'800);
        auto opened = FileSink::open(log);
        ASSERT_FALSE(opened.failed);
        opened.sink->write_line(std::string(line_len - 1, 'x'));
        if (line_len == 80) {
            EXPECT_EQ(fs::file_size(log), 5'242'880u);
            EXPECT_FALSE(fs::exists(rotated_name(log, 1)));
        } else {
            EXPECT_EQ(fs::file_size(rotated_name(log, 1)), 5'242'800u);
            EXPECT_EQ(fs::file_size(log), 81u);
        }
        EXPECT_EQ(opened.sink->dropped(), 0u);
    }
}

TEST(FileSink, RotationShiftsTheChainAndToleratesGaps) {
    TempDir dir;
    const fs::path log = dir / "velmo-web.log";
    // All five places are taken, so the oldest text, r5, is lost and every other file moves up by
    // one. An empty string from rotate_logs means success.
    for (int i = 1; i <= 5; ++i) write_file(rotated_name(log, i), "r" + std::to_string(i));
    write_file(log, "live");
    EXPECT_EQ(rotate_logs(log, 5), "");
    EXPECT_EQ(read_file(rotated_name(log, 1)), "live");
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(read_file(rotated_name(log, i)), "r" + std::to_string(i - 1));
    EXPECT_FALSE(fs::exists(log));

    TempDir gap;
    const fs::path log2 = gap / "velmo-web.log";
    write_file(rotated_name(log2, 1), "r1");
    write_file(rotated_name(log2, 2), "r2");
    // Number 3 is missing. r4 still moves to 5, r2 to 3 and r1 to 2, which leaves the gap at 4. A
    // missing file is no error and does not stop the shift.
    write_file(rotated_name(log2, 4), "r4");
    write_file(log2, "live");
    EXPECT_EQ(rotate_logs(log2, 5), "");
    EXPECT_EQ(read_file(rotated_name(log2, 5)), "r4");
    EXPECT_FALSE(fs::exists(rotated_name(log2, 4)));
    EXPECT_EQ(read_file(rotated_name(log2, 3)), "r2");
    EXPECT_EQ(read_file(rotated_name(log2, 2)), "r1");
    EXPECT_EQ(read_file(rotated_name(log2, 1)), "live");
}

TEST(FileSink, OversizedLinesAgainstRotationAndCap) {
    TempDir dir;
    const fs::path log = dir / "velmo-rust.log";
    // Rotate at 100 bytes, keep 5 rotations, allow no more than 200 bytes in the live log, and
    // prune after 1209600 seconds, which is 14 days.
    const RotationPolicy small{100, 5, 200, std::chrono::seconds(1'209'600)};
    auto opened = FileSink::open(log, small);
    // Longer than the rotation size but within the cap: rotated first (an empty log too), then written.
    opened.sink->write_line(std::string(150, 'a'));
    EXPECT_EQ(fs::file_size(log), 151u);
    EXPECT_TRUE(fs::exists(rotated_name(log, 1)));
    EXPECT_EQ(fs::file_size(rotated_name(log, 1)), 0u);
    // Longer than the cap: rotated, then dropped and counted.
    opened.sink->write_line(std::string(250, 'b'));
    // The line takes 251 bytes, over the cap of 200 even in an empty log. Rotation comes first all
    // the same, so the 151-byte log moves to number 1 and an empty one is left behind.
    EXPECT_EQ(opened.sink->dropped(), 1u);
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(fs::file_size(rotated_name(log, 1)), 151u);
}

TEST(FileSink, FailedRotationGrowsToTheCapThenDrops) {
    TempDir dir;
    const fs::path log = dir / "velmo-rust.log";
    // A folder that cannot be replaced in place of the oldest rotation makes every rotation fail.
    fs::create_directories(rotated_name(log, 5) / "held");
    // Gives the shift a file to move onto that folder.
    write_file(rotated_name(log, 4), "{}\n");
    const RotationPolicy small{100, 5, 300, std::chrono::seconds(1'209'600)};
    auto opened = FileSink::open(log, small);
    // The first line fits. The second would make 120 bytes, so a rotation is due and fails, and
    // the line is added to the old log instead. That goes on up to 5 lines, or 300 bytes, and the
    // other 5 are dropped and counted.
    for (int i = 0; i < 10; ++i) opened.sink->write_line(std::string(59, 'x'));  // 60 bytes a line
    EXPECT_EQ(fs::file_size(log), 300u);
    EXPECT_EQ(opened.sink->dropped(), 5u);
}

TEST(FileSink, OpenFailureDropsEveryRecord) {
    TempDir dir;
    // A failed open still hands back a sink that can be used: writes to it do nothing except raise
    // the dropped count, so logging code needs no special case.
    auto opened = FileSink::open(dir / "missing-folder" / "velmo-web.log");
    EXPECT_TRUE(opened.failed);
    opened.sink->write(record(0));
    opened.sink->write(record(1));
    EXPECT_EQ(opened.sink->dropped(), 2u);
}

TEST(FileSink, QuarantineOfLogsThatAreNotJsonLines) {
    struct Case {
        const char* name;
        std::string content;
        bool renamed;
    };
    // The first line that is not blank decides: unless it begins with a brace, after optional
    // white space, the file is renamed. A byte-order mark counts as a wrong start. A first line
    // that is not valid UTF-8 does not cause a rename, and neither does a log with no content to
    // judge.
    const Case cases[] = {
        {"plain word", "hello\n{}\n", true},
        {"blank lines then a record", "\n  \r\n\t\n{\"ts\":1}\n", false},
        {"empty", "", false},
        {"only blank lines", "\n\n   \n", false},
        {"byte-order mark", "\xEF\xBB\xBF{}\n", true},
        {"first line not UTF-8", "\xFF\xFE garbage\n", false},
        {"record without a line feed", "  {", false},
        {"crlf record", "{}\r\n", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path log = dir / "velmo-rust.log";
        write_file(log, c.content);
        auto opened = FileSink::open(log);
        // After a rename this write gives the new log its first line, so the check below can tell
        // it from the old content.
        opened.sink->write(record(0));
        bool found_corrupt = false;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const auto name = e.path().filename().string();
            if (name.rfind("velmo-rust.log.corrupt-", 0) == 0) {
                found_corrupt = true;
                // The suffix has ten characters, the length of a present-day Unix time in seconds.
                // The old content must be moved unchanged, not deleted.
                EXPECT_EQ(name.size(), std::string("velmo-rust.log.corrupt-").size() + 10) << name;
                EXPECT_EQ(read_file(e.path()), c.content);
            }
        }
        EXPECT_EQ(found_corrupt, c.renamed) << c.name;
        const auto text = read_file(log);
        if (c.renamed) {
            EXPECT_EQ(text.front(), '{') << c.name;
        } else {
            // A log that is not renamed is appended to, so its old content must still come first.
            EXPECT_EQ(text.substr(0, c.content.size()), c.content) << c.name;
        }
    }
}

TEST(FileSink, PrunesRotationsStrictlyOlderThanFourteenDays) {
    TempDir dir;
    const fs::path log = dir / "velmo-rust.log";
    const auto now = fs::file_time_type::clock::now();
    using days = std::chrono::duration<int, std::ratio<86400>>;
    write_file(rotated_name(log, 1), "{}\n");
    write_file(rotated_name(log, 2), "{}\n");
    write_file(rotated_name(log, 3), "{}\n");
    // Age is taken from the modification time: 13 days is kept and 15 is removed. The corrupt file
    // below is 40 days old and stays, because pruning covers only the numbered rotations.
    fs::last_write_time(rotated_name(log, 1), now - days(13));
    fs::last_write_time(rotated_name(log, 2), now - days(15));
    fs::last_write_time(rotated_name(log, 3), now + days(30));  // in the future: kept
    write_file(dir / "velmo-rust.log.corrupt-1700000000", "old");
    fs::last_write_time(dir / "velmo-rust.log.corrupt-1700000000", now - days(40));
    // Opening alone does the pruning; nothing is written in this test.
    auto opened = FileSink::open(log);
    EXPECT_TRUE(fs::exists(rotated_name(log, 1)));
    EXPECT_FALSE(fs::exists(rotated_name(log, 2)));
    EXPECT_TRUE(fs::exists(rotated_name(log, 3)));
    EXPECT_TRUE(fs::exists(dir / "velmo-rust.log.corrupt-1700000000"));
}

TEST(FileSink, TornWriteDoesNotFuseWithTheNextLine) {
    TempDir dir;
    const fs::path log = dir / "velmo-rust.log";
    auto opened = FileSink::open(log);
    opened.sink->write_line("{\"first\":1}");
    const auto before = fs::file_size(log);

    // Let the file grow by only 5 more bytes, so the next line is cut part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the size limit comes back short or fails instead of
    // ending the process. The limit applies to the whole process, so it is put back right after
    // the one write. Only the soft limit is lowered, as an ordinary process may not raise a hard
    // limit again.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    // The first line takes 12 bytes with its line feed, so the limit is 17 and only the first 5
    // bytes of the next line get in.
    tight.rlim_cur = before + 5;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    opened.sink->write_line("{\"second\":2222222}");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    // A line cut part-way counts as one dropped record, even though some of its bytes are in the
    // file.
    EXPECT_EQ(opened.sink->dropped(), 1u);

    // The sink has to end the torn piece with a line feed before this line. Otherwise the two
    // would join and a whole record would be lost to readers as well.
    opened.sink->write_line("{\"third\":3}");
    const auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"first\":1}");
    EXPECT_EQ(lines[1], "{\"sec");
    EXPECT_EQ(lines[2], "{\"third\":3}");
}

TEST(MemorySink, KeepsTheNewest512LinesWithoutCountingDrops) {
    MemorySink sink;
    // 513 records go in with seq 0 to 512, so only seq 0 is pushed out. Making room this way is
    // normal and not counted as a drop. The comma in the searches keeps 1 from matching 10 or 100.
    for (std::uint64_t i = 0; i < 513; ++i) sink.write(record(i));
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 512u);
    EXPECT_NE(lines.front().find("\"seq\":1,"), std::string::npos);
    EXPECT_NE(lines.back().find("\"seq\":512,"), std::string::npos);
    EXPECT_EQ(sink.dropped(), 0u);
    EXPECT_EQ(lines.back().back(), '}');
}

TEST(FileSink, ConcurrentWritersRotateWithinCapsAndNeverInterleave) {
    TempDir dir;
    const fs::path log = dir / "velmo-rust.log";
    // Six files of 24 KiB hold more than the whole load, so no record can be rotated out of
    // existence and each one must be found again.
    const RotationPolicy small{24 * 1024, 5, 48 * 1024, std::chrono::seconds(1'209'600)};
    auto opened = FileSink::open(log, small);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 60;  // about 240 bytes a line: some 115 KB, under 6 x 24 KiB
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // t * kPerThread + i gives each of the 480 records its own number from 0 to 479.
                // The varying pad makes line lengths differ, so rotations do not fall at regular
                // places.
                DiagRecord r = record(static_cast<std::uint64_t>(t * kPerThread + i));
                r.fields = {{"thread", std::int64_t{t}}, {"pad", std::string(40 + (i % 7) * 10, 'p')}};
                opened.sink->write(r);
            }
        });
    }
    for (auto& th : threads) th.join();

    std::set<std::uint64_t> seen;
    std::vector<fs::path> files{log};
    for (int n = 1; n <= 5; ++n) files.push_back(rotated_name(log, n));
    for (const auto& f : files) {
        if (!fs::exists(f)) continue;
        // Holds only if checking the size, rotating and writing happen as one step; two threads
        // that both saw room for a line could otherwise pass the limit together.
        EXPECT_LE(fs::file_size(f), small.rotate_bytes) << f;
        for (const auto& line : lines_of(read_file(f))) {
            // With exceptions turned off, a mixed or torn line gives a discarded value, and the
            // failure can then print that line.
            const auto j = nlohmann::json::parse(line, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << line;
            // insert reports false for a number already seen, which catches a record written
            // twice.
            EXPECT_TRUE(seen.insert(j["seq"].get<std::uint64_t>()).second);
        }
    }
    // Proves that the load caused at least two rotations, so the checks above did cover them.
    EXPECT_TRUE(fs::exists(rotated_name(log, 2)));
    EXPECT_EQ(seen.size() + opened.sink->dropped(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(opened.sink->dropped(), 0u);
}

TEST(DiagLogger, ConcurrentRecordsTakeUniqueSequenceNumbers) {
    TempDir dir;
    auto state = make_diag_state(dir.path(), {});
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The logger gives out the seq itself, so the threads compete for the next number.
                state->logger.emit("test.load", Level::Info, "load", {{"thread", t}, {"i", i}});
                // Every tenth turn also writes a Python record, 20 per thread and 160 in all.
                // These go to their own log file.
                if (i % 10 == 0)
                    write_python_record(*state, "sidecar.stderr", Level::Info, "line", {{"thread", t}});
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::uint64_t> seqs;
    for (const auto& line : lines_of(read_file(dir / "velmo-rust.log"))) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        seqs.insert(j["seq"].get<std::uint64_t>());
    }
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // 1600 different numbers with 1599 as the highest leave no gap from 0 up. It follows that the
    // Python records take no numbers from the logger's sequence.
    EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread - 1));
    std::set<std::uint64_t> python_seqs;
    for (const auto& line : lines_of(read_file(dir / "velmo-python.log"))) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        python_seqs.insert(j["seq"].get<std::uint64_t>());
    }
    EXPECT_EQ(python_seqs.size(), static_cast<std::size_t>(kThreads * kPerThread / 10));
}

}  // namespace
}  // namespace velmo::diagnostics
