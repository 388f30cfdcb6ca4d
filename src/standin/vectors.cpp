/*
 * Keeps the files' feature vectors in memory as parallel arrays ordered by file id, so that one
 * slot number addresses a file's id, library index, squared norm and row of `kFeatureDims` floats.
 * Vectors of any other length go to a side map keyed by id. The table is filled from the database,
 * then changed by `put`, `erase` and the library calls, which must keep the arrays aligned and the
 * ids ascending. A Probe scores one query vector against a slot. No lock is taken here, so callers
 * must keep changes and reads apart.
 */
#include "standin/vectors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "standin/probe.hpp"
#include "standin/sql.hpp"

namespace velmo::standin {

bool VectorTable::load(sqlite3* db) {
    *this = VectorTable{};
    // Ascending ids make each `put` below an append, with no rows to shift.
    sql::Stmt s(db, "SELECT id, library_root, features FROM files ORDER BY id");
    std::vector<float> vec;
    while (s.step()) {
        auto b = s.blob(2);
        // The stored floats are little-endian, as the machine's own.
        static_assert(std::endian::native == std::endian::little);
        // Rounds down to whole floats: a 10-byte blob gives 2. An empty blob skips the copy, since
        // `memcpy` must not get a null pointer even for zero bytes.
        vec.resize(b.size() / sizeof(float));
        if (!vec.empty()) std::memcpy(vec.data(), b.data(), vec.size() * sizeof(float));
        put(s.i64(0), s.text(1), vec);
    }
    // The loop also ends when a step fails, so a partly filled table is emptied rather than passed
    // off as complete.
    if (s.ok() && !s.failed()) return true;
    *this = VectorTable{};
    return false;
}

// The binary search relies on `ids_` being sorted.
std::size_t VectorTable::slot_of(std::int64_t id) const {
    const auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    return at != ids_.end() && *at == id ? static_cast<std::size_t>(at - ids_.begin()) : npos;
}

// Adds an unknown root at the end. Roots are not removed when their files go, because `root_`
// holds positions in this list.
std::uint32_t VectorTable::library_index(const std::string& root) {
    const auto at = std::find(roots_.begin(), roots_.end(), root);
    if (at != roots_.end()) return static_cast<std::uint32_t>(at - roots_.begin());
    roots_.push_back(root);
    return static_cast<std::uint32_t>(roots_.size() - 1);
}

void VectorTable::set_slot(std::size_t slot, const std::vector<float>& features) {
    const std::int64_t id = ids_[slot];
    // Drops any earlier odd-length vector first, so replacing it with a full or empty one leaves
    // no stale entry behind.
    odd_.erase(id);
    full_[slot] = features.size() == kFeatureDims;
    norm2_[slot] = 0;
    float* out = values_.data() + slot * kFeatureDims;
    if (full_[slot]) {
        double n = 0;
        for (std::size_t i = 0; i < kFeatureDims; ++i) {
            out[i] = features[i];
            n += static_cast<double>(features[i]) * features[i];
        }
        norm2_[slot] = n;
    } else {
        std::fill(out, out + kFeatureDims, 0.0f);
        // An empty vector gets no entry, which makes `cosine` answer 0 for the file.
        if (!features.empty()) odd_[id] = features;
    }
}

void VectorTable::put(std::int64_t id, const std::string& library_root, const std::vector<float>& features) {
    std::size_t slot = slot_of(id);
    if (slot == npos) {
        // New files have the highest ids so far (ids are never reused): almost always an append.
        const auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        slot = static_cast<std::size_t>(at - ids_.begin());
        const auto off = static_cast<std::ptrdiff_t>(slot);
        // All five arrays must grow at the same slot. With ids 3, 5, 9, putting 7 inserts at slot
        // 2, and its floats start at 2 * `kFeatureDims`.
        ids_.insert(at, id);
        root_.insert(root_.begin() + off, 0);
        norm2_.insert(norm2_.begin() + off, 0.0);
        full_.insert(full_.begin() + off, 0);
        values_.insert(values_.begin() + off * static_cast<std::ptrdiff_t>(kFeatureDims), kFeatureDims, 0.0f);
    }
    root_[slot] = library_index(library_root);
    set_slot(slot, features);
}

// Compacts in one pass, keeping the order. Erasing 5 from 3, 5, 9 moves 9 from slot 2 to slot 1
// and cuts the arrays to two slots. Unknown or repeated ids do no harm, but slot numbers obtained
// earlier are no longer valid.
void VectorTable::erase(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> gone(ids);
    std::sort(gone.begin(), gone.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (std::binary_search(gone.begin(), gone.end(), ids_[i])) {
            odd_.erase(ids_[i]);
            continue;
        }
        if (kept != i) {
            ids_[kept] = ids_[i];
            root_[kept] = root_[i];
            norm2_[kept] = norm2_[i];
            full_[kept] = full_[i];
            std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(i * kFeatureDims), kFeatureDims,
                        values_.begin() + static_cast<std::ptrdiff_t>(kept * kFeatureDims));
        }
        ++kept;
    }
    ids_.resize(kept);
    root_.resize(kept);
    norm2_.resize(kept);
    full_.resize(kept);
    values_.resize(kept * kFeatureDims);
}

void VectorTable::erase_library(const std::string& library_root) {
    const auto at = std::find(roots_.begin(), roots_.end(), library_root);
    if (at == roots_.end()) return;
    const auto index = static_cast<std::uint32_t>(at - roots_.begin());
    // Ids are gathered before erasing because `erase` moves slots.
    std::vector<std::int64_t> gone;
    for (std::size_t i = 0; i < ids_.size(); ++i)
        if (root_[i] == index) gone.push_back(ids_[i]);
    erase(gone);
}

void VectorTable::rename_library(const std::string& from, const std::string& to) {
    const auto at = std::find(roots_.begin(), roots_.end(), from);
    if (at == roots_.end()) return;
    const auto old_index = static_cast<std::uint32_t>(at - roots_.begin());
    // May grow `roots_` and invalidate `at`, so the old index is worked out first. If `to` is
    // already known, the files join those under it.
    const std::uint32_t new_index = library_index(to);
    for (auto& r : root_)
        if (r == old_index) r = new_index;
}

// The result is indexed by library index, as stored in `root_`, so a slot can be checked without
// comparing strings.
std::vector<char> VectorTable::libraries_in(const std::vector<std::string>& roots) const {
    std::vector<char> in(roots_.size(), 0);
    for (std::size_t i = 0; i < roots_.size(); ++i)
        in[i] = std::find(roots.begin(), roots.end(), roots_[i]) != roots.end();
    return in;
}

VectorTable::Probe::Probe(const std::vector<float>& probe) : probe_(probe) {
    for (float v : probe_) norm2_ += static_cast<double>(v) * v;
}

double VectorTable::Probe::cosine(const VectorTable& table, std::size_t slot) const {
    if (!table.full_[slot]) {
        const auto odd = table.odd_.find(table.ids_[slot]);
        return odd == table.odd_.end() ? 0.0 : cosine_similarity(probe_, odd->second);
    }
    // The same sums, in the same order, as `cosine_similarity`: the same score to the last bit.
    if (probe_.size() != kFeatureDims) return 0;
    const float* v = table.values_.data() + slot * kFeatureDims;
    double dot = 0;
    for (std::size_t i = 0; i < kFeatureDims; ++i) dot += static_cast<double>(probe_[i]) * v[i];
    const double nb = table.norm2_[slot];
    // A zero vector has no direction; answering 0 avoids dividing by zero. Otherwise a dot product
    // of 6 with squared norms 4 and 9 gives 6 / sqrt(36) = 1.
    if (norm2_ <= 0 || nb <= 0) return 0;
    return dot / std::sqrt(norm2_ * nb);
}

}  // namespace velmo::standin
