/*
 * Exercises the regions cache on a real temporary folder: how a requested name is cleaned, which
 * file a key gets, and which error each failing step reports. Each fixture test gets its own data
 * folder, calls write_region_file through a short helper, and then inspects the returned path and
 * the bytes on disk. A name and key that already hold a file get that file again, while another
 * key, or a file already lying there, pushes the search on to "-2", "-3" and so on. Failures are
 * provoked through the operating system itself, with resource limits, a file in a folder's place
 * and a symbolic link.
 */
#include "native_export/regions.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace velmo::native_export {
namespace {

namespace fs = std::filesystem;
using Code = NativeExportCode;

class RegionsCache : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and a random number keep test processes that run side by side out of each
        // other's folders.
        std::random_device rd;
        data_ = fs::temp_directory_path() /
                ("velmo-regions-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(data_);
    }
    void TearDown() override {
        // With an error_code the removal reports failure instead of throwing, so a cleanup problem
        // does not fail the test.
        std::error_code ec;
        fs::remove_all(data_, ec);
    }
    // Repeats the layout that write_region_file builds below the data folder; the two have to
    // change together.
    fs::path folder() const { return data_ / "cache" / "regions"; }
    Result<std::string, NativeExportError> write(std::string_view name, std::string_view key,
                                                 std::string bytes = "RIFF") {
        // The span only views the by-value string, which lives until this call returns.
        return write_region_file(
            data_, name, key, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // A file that cannot be opened reads as an empty string, so compare with non-empty content to
    // prove that it exists.
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Creates the file without going through write, so no key is tied to it, as with a file left
    // by another run.
    void touch(const std::string& name) {
        fs::create_directories(folder());
        std::ofstream(folder() / name) << "earlier";
    }
    fs::path data_;
};

TEST(RegionNames, Sanitising) {
    // Runs of unsupported characters and underscores shrink to one underscore: "a_ _b.wav" gives
    // "a_b.wav". Leading dots and underscores go, a double dot is refused, and the extension must
    // be .wav in either case. Device names are recognised by the part before the first dot, so
    // "Aux.Take.wav" gets a prefix but "console.wav" does not. The limit is 200 bytes: 196 letters
    // plus ".wav" just fit, and "con." with 192 letters reaches 201 once prefixed.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Kick Drum (Take 2).wav", "Kick_Drum_Take_2_.wav"},
        {"a/b.wav", "a_b.wav"},
        {".hidden.wav", "hidden.wav"},
        {"__--x.wav", "x.wav"},
        {"C:\\x\\y.wav", "C_x_y.wav"},
        {"x.WAV", "x.WAV"},
        {"con.wav", "_con.wav"},
        {"Aux.Take.wav", "_Aux.Take.wav"},
        {"LPT9.take.WAV", "_LPT9.take.WAV"},
        {"COM10.wav", "COM10.wav"},
        {"COM0.wav", "COM0.wav"},
        {"console.wav", "console.wav"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\xB5.wav", "caf_.wav"},
        {"a__b..c.wav", std::nullopt},
        {"a_ _b.wav", "a_b.wav"},
        {"../x.wav", std::nullopt},
        {"a..wav", std::nullopt},
        {"...wav", std::nullopt},
        {"x.wave", std::nullopt},
        {"x", std::nullopt},
        {"wav", std::nullopt},
        {"", std::nullopt},
        {"\xC3\xA9\xC3\xA8.wav", std::nullopt},  // sanitises to _.wav, then loses its lead: wav
        {std::string(196, 'a') + ".wav", std::string(196, 'a') + ".wav"},
        {std::string(197, 'a') + ".wav", std::nullopt},
        {"con" + std::string(193, 'a') + ".wav", "con" + std::string(193, 'a') + ".wav"},
        {"con." + std::string(192, 'a') + ".wav", std::nullopt},  // 200 bytes before the prefix
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(sanitize_region_name(name), want) << name;
}

// The second write with key A returns the same path with new content, while B and C move on to the
// next numbers. Ownership depends on name and key together: B already holds kick-2.wav and still
// gets the plain x.WAV. The number goes before the extension, whose case is kept.
TEST_F(RegionsCache, KeysClaimFilesAndRewriteTheirOwn) {
    auto a = write("kick.wav", "A", "one");
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(*a, (folder() / "kick.wav").string());
    auto a2 = write("kick.wav", "A", "two");
    ASSERT_TRUE(a2.ok());
    EXPECT_EQ(*a2, *a);
    EXPECT_EQ(read(*a), "two");
    EXPECT_EQ(*write("kick.wav", "B", "b"), (folder() / "kick-2.wav").string());
    EXPECT_EQ(*write("kick.wav", "C", "c"), (folder() / "kick-3.wav").string());
    EXPECT_EQ(*write("kick.wav", "B", "b2"), (folder() / "kick-2.wav").string());
    EXPECT_EQ(read((folder() / "kick-2.wav").string()), "b2");
    EXPECT_EQ(*write("x.WAV", "B"), (folder() / "x.WAV").string());
    EXPECT_EQ(*write("x.WAV", "C"), (folder() / "x-2.WAV").string());
    EXPECT_EQ(*write("con.wav", "B"), (folder() / "_con.wav").string());
    EXPECT_EQ(*write("con.wav", "C"), (folder() / "_con-2.wav").string());
}

// No key owns these two files, so their presence on disk alone has to make the search skip them.
TEST_F(RegionsCache, FilesFromEarlierRunsAreNeverOverwritten) {
    touch("snare.wav");
    touch("snare-2.wav");
    auto r = write("snare.wav", "A", "new");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (folder() / "snare-3.wav").string());
    EXPECT_EQ(read((folder() / "snare.wav").string()), "earlier");
    EXPECT_EQ(read((folder() / "snare-2.wav").string()), "earlier");
}

TEST_F(RegionsCache, TheSearchEndsAt512VariantsOrAt200Bytes) {
    touch("tom.wav");
    // The plain name counts as the first variant, so "-2" to "-512" bring the total to 512.
    for (int n = 2; n <= 512; ++n) touch("tom-" + std::to_string(n) + ".wav");
    auto full = write("tom.wav", "A");
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().code, Code::write_names_exhausted);
    EXPECT_EQ(full.error().message, "no free region filename after 512 variants");

    // The name is already 200 bytes long; "-2" would make it 202, so no second variant is
    // possible.
    const std::string long200 = std::string(196, 'b') + ".wav";
    touch(long200);
    auto at_once = write(long200, "A");
    ASSERT_FALSE(at_once.ok());
    EXPECT_EQ(at_once.error().code, Code::write_names_exhausted);

    // 193 + ".wav": "-2" .. "-99" still fit in 200 bytes, "-100" does not.
    const std::string stem(193, 'c');
    touch(stem + ".wav");
    // Stops at 98 to leave "-99" as the one free name that still fits: 193 + 3 + 4 = 200 bytes.
    // Key A takes it, and B finds nothing.
    for (int n = 2; n <= 98; ++n) touch(stem + "-" + std::to_string(n) + ".wav");
    auto last = write(stem + ".wav", "A");
    ASSERT_TRUE(last.ok()) << last.error().message;
    EXPECT_EQ(*last, (folder() / (stem + "-99.wav")).string());
    auto none = write(stem + ".wav", "B");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, Code::write_names_exhausted);
}

// Each thread writes only its own element of paths, which is not resized while they run, so no
// lock is needed.
TEST_F(RegionsCache, ConcurrentExportsNeverShareAFileAndLeaveWholeImages) {
    constexpr int kThreads = 8;
    std::vector<std::string> paths(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                auto r = write("hit.wav", "key" + std::to_string(t),
                               std::string(4096, static_cast<char>('a' + t)));
                // Once "<changed>" is stored, no later path equals it, so a single failure or
                // change of path remains visible after the join.
                if (r.ok() && (paths[t].empty() || paths[t] == *r))
                    paths[t] = *r;
                else
                    paths[t] = "<changed>";
            }
        });
    for (auto& th : threads) th.join();
    std::set<std::string> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(distinct.count("<changed>"), 0u);

    // One key from several threads: one file, holding one writer's whole image.
    threads.clear();
    // The threads write equal lengths but different letters, so a mixture of two images would show
    // up as a second letter in the file.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                (void)write("same.wav", "shared", std::string(65536, static_cast<char>('k' + t)));
        });
    for (auto& th : threads) th.join();
    const std::string content = read((folder() / "same.wav").string());
    ASSERT_EQ(content.size(), 65536u);
    // The first byte names the writer whose image won; which one that is depends on scheduling.
    EXPECT_EQ(content, std::string(65536, content[0]));
}

TEST_F(RegionsCache, RefusalsInTheirOrder) {
    // Both arguments are wrong here, and the name's error shows that the name is checked before
    // the key.
    auto bad_and_empty = write("x.wave", "");
    ASSERT_FALSE(bad_and_empty.ok());
    EXPECT_EQ(bad_and_empty.error(), (NativeExportError{Code::write_invalid_name, "invalid name"}));
    auto no_key = write("x.wav", "");
    ASSERT_FALSE(no_key.ok());
    EXPECT_EQ(no_key.error(), (NativeExportError{Code::write_missing_key, "missing region identity key"}));
    // Neither refusal may have touched the disk, not even to make the folder.
    EXPECT_FALSE(fs::exists(folder()));

    // The data folder is a file: the regions folder cannot be made.
    const fs::path blocked = data_ / "blocked";
    std::ofstream(blocked) << "x";
    auto dir = write_region_file(blocked, "x.wav", "k", {});
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().code, Code::write_dir_create_failed);
    // rfind with position 0 matches only at the start, leaving room for further detail after the
    // system's text.
    EXPECT_EQ(dir.error().message.rfind(
                  "creating the regions cache directory failed: Not a directory (os error 20)", 0),
              0u)
        << dir.error().message;
}

// One resource limit lowered for the life of the guard (the test runs as a process of its own).
struct LoweredLimit {
    int resource;
    rlimit before{};
    LoweredLimit(int r, rlim_t value) : resource(r) {
        ::getrlimit(r, &before);
        // Only the soft limit changes. The hard limit stays as it was, which lets the destructor
        // raise the soft one again without privileges.
        rlimit now = before;
        now.rlim_cur = value;
        ::setrlimit(r, &now);
    }
    ~LoweredLimit() { ::setrlimit(resource, &before); }
};

// What the system refuses becomes the step's own code, with the system's text.
TEST_F(RegionsCache, SystemFailuresOfEachStepKeepTheirCodes) {
    const std::string image(4096, 'w');
    // The folder is made beforehand, so the failures below come from the file steps and not from
    // creating the directory.
    fs::create_directories(folder());
    {
        // No descriptor left for a new file: the claim fails.
        LoweredLimit files(RLIMIT_NOFILE, 0);
        // Descriptors that are already open keep working under the limit of 0; only opening
        // another one fails.
        auto claim = write("a.wav", "ka", image);
        ASSERT_FALSE(claim.ok());
        EXPECT_EQ(claim.error(),
                  (NativeExportError{Code::write_claim_create_failed,
                                     "creating a region file failed: Too many open files (os error 24)"}));
    }
    // A file size limit below the image: the fresh file is claimed but cannot be written whole.
    std::signal(SIGXFSZ, SIG_IGN);
    {
        // 4096 bytes against a limit of 100. Exceeding it normally raises SIGXFSZ, which would end
        // the process; with the signal ignored, the write returns an error instead.
        LoweredLimit size(RLIMIT_FSIZE, 100);
        auto fresh = write("b.wav", "kb", image);
        ASSERT_FALSE(fresh.ok());
        EXPECT_EQ(fresh.error(),
                  (NativeExportError{Code::write_fresh_write_failed,
                                     "writing the region bytes failed: File too large (os error 27)"}));
    }
    // Written without a limit so that kc owns c.wav; the next write then takes the rewrite path
    // and reports that step's code.
    auto first = write("c.wav", "kc", "RIFF");
    ASSERT_TRUE(first.ok()) << first.error().message;
    {
        LoweredLimit size(RLIMIT_FSIZE, 100);
        auto rewrite = write("c.wav", "kc", image);
        ASSERT_FALSE(rewrite.ok());
        EXPECT_EQ(
            rewrite.error(),
            (NativeExportError{Code::write_rewrite_failed,
                               "rewriting this key's region file failed: File too large (os error 27)"}));
    }
}

// A link put in place of a key's file is not followed by the rewrite: what it points to stays as it was.
TEST_F(RegionsCache, ARewriteNeverFollowsALinkPlantedInTheCache) {
    auto first = write("d.wav", "kd", "RIFF");
    ASSERT_TRUE(first.ok()) << first.error().message;
    const fs::path victim = data_ / "victim.txt";
    std::ofstream(victim) << "precious";
    // The key still owns this path after the file is gone, so the next write goes to the link and
    // does not search for a new name.
    fs::remove(first.value());
    fs::create_symlink(victim, first.value());
    auto rewrite = write("d.wav", "kd", "RIFF-new");
    ASSERT_FALSE(rewrite.ok());
    EXPECT_EQ(rewrite.error().code, Code::write_rewrite_failed);
    // Error 40 is ELOOP on Linux, which an open that refuses symbolic links returns when the last
    // path component is one.
    EXPECT_NE(rewrite.error().message.find("(os error 40)"), std::string::npos) << rewrite.error().message;
    EXPECT_EQ(read(victim.string()), "precious");
}

}  // namespace
}  // namespace velmo::native_export
