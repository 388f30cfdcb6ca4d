// The in-memory feature vectors behind search by example.
#include <gtest/gtest.h>

#include <random>

#include "standin/probe.hpp"
#include "standin/vectors.hpp"

using namespace velmo::standin;

namespace {

// Checks that a VectorTable scores a stored vector exactly as cosine_similarity scores the same
// pair, and that its slots stay in id order while files are put, erased and moved between
// libraries. random_vector makes the inputs: the same seed and length give the same vector, so a
// test can rebuild what it stored instead of keeping a copy. Scores are compared without a
// tolerance.
std::vector<float> random_vector(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Every score is the one `cosine_similarity` gives, to the last bit, whatever the lengths.
TEST(VectorTable, ScoresAsTheCosineOfTheStoredVectorDoes) {
    const std::size_t n = kFeatureDims;
    const struct {
        const char* what;
        std::vector<float> stored, probe;
    } cases[] = {
        {"usual lengths", random_vector(n, 1), random_vector(n, 2)},
        {"the same vector", random_vector(n, 3), random_vector(n, 3)},
        {"a zero vector stored", std::vector<float>(n, 0.0f), random_vector(n, 4)},
        {"a zero probe", random_vector(n, 5), std::vector<float>(n, 0.0f)},
        {"nothing stored", {}, random_vector(n, 6)},
        {"an empty probe", random_vector(n, 7), {}},
        {"a shorter probe", random_vector(n, 8), random_vector(n - 1, 9)},
        {"a longer vector stored", random_vector(n + 8, 10), random_vector(n, 11)},
        {"odd lengths that agree", random_vector(5, 12), random_vector(5, 13)},
    };
    for (const auto& c : cases) {
        VectorTable t;
        t.put(7, "/lib", c.stored);
        // A single file takes slot 0, the slot that cosine() reads below.
        ASSERT_EQ(t.slot_of(7), 0u) << c.what;
        const double want = cosine_similarity(c.probe, c.stored);
        EXPECT_EQ(VectorTable::Probe(c.probe).cosine(t, 0), want) << c.what;
    }
}

// Puts, removals and moves keep one slot a file, in id order, each with its own vector and library.
TEST(VectorTable, KeepsEachFileOnceInIdOrderThroughChanges) {
    VectorTable t;
    // The ids arrive out of order; by id the slots are 1, 3, 5, 9, with 1 and 3 in /a and 5 and 9
    // in /b.
    for (std::int64_t id : {5, 1, 9, 3})
        t.put(id, id < 5 ? "/a" : "/b", random_vector(kFeatureDims, 100 + id));
    t.put(3, "/a", random_vector(7, 3));  // changed: now an odd length
    t.put(9, "/b", random_vector(kFeatureDims, 9));
    // Id 42 is not in the table and is passed over. Ids 1, 3 and 9 are left in slots 0, 1 and 2.
    t.erase({5, 42});
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t.id_at(0), 1);
    EXPECT_EQ(t.id_at(1), 3);
    EXPECT_EQ(t.id_at(2), 9);
    EXPECT_EQ(t.slot_of(5), VectorTable::npos);
    const auto probe3 = random_vector(7, 30);
    EXPECT_EQ(VectorTable::Probe(probe3).cosine(t, 1), cosine_similarity(probe3, random_vector(7, 3)));
    const auto probe9 = random_vector(kFeatureDims, 90);
    EXPECT_EQ(VectorTable::Probe(probe9).cosine(t, 2),
              cosine_similarity(probe9, random_vector(kFeatureDims, 9)));

    t.rename_library("/a", "/c");
    EXPECT_EQ(t.library_at(0), "/c");
    EXPECT_EQ(t.library_at(2), "/b");
    // The answer is indexed by library, not by slot, so a slot is first turned into its library
    // index.
    const auto in = t.libraries_in({"/c"});
    EXPECT_TRUE(in[t.library_index_at(1)]);
    EXPECT_FALSE(in[t.library_index_at(2)]);
    // This drops ids 1 and 3, so id 9 moves from slot 2 to slot 0 and must take its vector along.
    t.erase_library("/c");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.id_at(0), 9);
    EXPECT_EQ(VectorTable::Probe(probe9).cosine(t, 0),
              cosine_similarity(probe9, random_vector(kFeatureDims, 9)));
}

}  // namespace
