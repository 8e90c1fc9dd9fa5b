#pragma once

#include <cstdint>
#include <vector>

#include "archive/ArchiveConcepts.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::search {

// The locality-sensitive buckets of one document's vectors: per table, the
// offsets of its `range` buckets, then the labels (vector positions) grouped
// by bucket, all in one array of the label type. `LabelT` bounds the number
// of vectors a table keeps.
template <class LabelT>
class DocLshTable {
 public:
  // Files the first `num_elements` vectors of `hashes` (num_tables bucket
  // ids per vector, vector after vector). A bucket id at or above `range`
  // throws std::out_of_range "vector".
  DocLshTable(uint32_t num_tables, uint32_t range, LabelT num_elements, const uint32_t* hashes);

  // What building a table of these sizes holds, which the constructor
  // refuses, naming "num_tables * range", when the machine cannot give it.
  static uint64_t buildBytes(uint32_t num_tables, uint32_t range, LabelT num_elements);

  // The sum, over the `num_queries` query vectors (hashed as above), of the
  // similarity of the best number of tables any stored vector shares with
  // it. `votes` holds at least numElements() counters; `similarity_lookup`
  // numTables() + 1 entries.
  float scoreQuery(const uint32_t* query_hashes, uint32_t num_queries, uint32_t* votes,
                   const std::vector<float>& similarity_lookup) const;

  // Adds 1 to the counter of every stored vector per table that puts it in
  // the bucket of the query vector's `hashes` there.
  void countVotes(const uint32_t* hashes, uint32_t* votes) const;

  uint32_t range() const { return _range; }
  LabelT numElements() const { return _num_elements; }
  uint32_t numTables() const { return _num_tables; }

  // The fields in declaration order; loading refuses a table whose offsets
  // or labels would index outside it.
  template <ar::OutputArchive BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <ar::InputArchive BinaryArchive>
  void load(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of loading.
  DocLshTable() = default;

  void checkLoaded() const;

  const LabelT* offsets(uint32_t table) const {
    return _data.data() + uint64_t(table) * (uint64_t(_range) + 1);
  }
  const LabelT* labels(uint32_t table) const {
    return _data.data() + _labels_offset + uint64_t(table) * _num_elements;
  }

  uint32_t _range = 0;
  LabelT _num_elements = 0;
  uint32_t _num_tables = 0;
  uint64_t _labels_offset = 0;
  std::vector<LabelT> _data;
};

}  // namespace kestrin::search
