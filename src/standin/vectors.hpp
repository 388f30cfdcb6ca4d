// The feature vectors of every indexed file, held in memory for search by example: scoring a query
// against them reads no rows. The store loads the table once, on the first search that needs it,
// and keeps it current at each write it commits (it is the index's only writer).
// About 120 bytes a file (a 24-float vector, its norm, its id and its library): some 12 MB at
// 100,000 files.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::standin {

class VectorTable {
  public:
    // Reads every stored vector from `db`; false (and the table left empty) on a read error.
    bool load(sqlite3* db);

    // A file's vector, new or changed.
    void put(std::int64_t id, const std::string& library_root, const std::vector<float>& features);
    void erase(const std::vector<std::int64_t>& ids);
    void erase_library(const std::string& library_root);
    void rename_library(const std::string& from, const std::string& to);

    std::size_t size() const { return ids_.size(); }
    // The slot of a file, or npos.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t slot_of(std::int64_t id) const;
    std::int64_t id_at(std::size_t slot) const { return ids_[slot]; }
    const std::string& library_at(std::size_t slot) const { return roots_[root_[slot]]; }

    // For each library the table knows, whether it is in `roots`: indexed as the table's own.
    std::vector<char> libraries_in(const std::vector<std::string>& roots) const;
    std::uint32_t library_index_at(std::size_t slot) const { return root_[slot]; }

    // The cosine similarity of a slot's vector to `probe`, exactly as `cosine_similarity` gives it.
    class Probe {
      public:
        explicit Probe(const std::vector<float>& probe);
        double cosine(const VectorTable& table, std::size_t slot) const;

      private:
        const std::vector<float>& probe_;
        double norm2_ = 0;
    };

  private:
    std::uint32_t library_index(const std::string& root);
    void set_slot(std::size_t slot, const std::vector<float>& features);

    // One entry per file, in id order.
    std::vector<std::int64_t> ids_;
    std::vector<std::uint32_t> root_;  // into roots_
    std::vector<double> norm2_;        // the vector's squared norm (0 when odd-sized or empty)
    std::vector<char> full_;           // whether the vector has the usual length (and is in values_)
    std::vector<float> values_;        // kFeatureDims floats a slot
    std::map<std::int64_t, std::vector<float>> odd_;  // vectors of another length, by id
    std::vector<std::string> roots_;
};

}  // namespace velmo::standin
