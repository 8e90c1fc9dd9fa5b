#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/ArchiveConcepts.h"
#include "hashing/HashFunction.h"
#include "search/doc_search/DocLshTable.h"
#include "vector/VornVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::search {

// Late-interaction similarity between a query's vectors and each document's
// vectors, estimated from LSH collisions: every document keeps the buckets of
// its vectors in a DocLshTable, and c colliding tables out of L read as the
// similarity (c / L)^(1/K). Documents are only added; addDocument must not
// run while scoreDocuments does.
template <class LabelT>
class DocLshIndex {
 public:
  // Keeps at most min(max_doc_size, largest LabelT) vectors per document.
  DocLshIndex(std::unique_ptr<hashing::HashFunction> hash_fn, uint32_t hashes_per_table,
              uint64_t max_doc_size);

  // Hashes every vector and files the first maxDocSize() of them; returns the
  // document's number. A failed call adds nothing.
  uint64_t addDocument(const std::vector<VornVector>& vectors);

  // One score in [0, 1] per number, in order: the mean over the query's
  // vectors of the best estimated similarity to any of the document's. A
  // number at or above numDocuments() throws std::out_of_range "vector"
  // before any scoring. A query without vectors scores 0 everywhere.
  std::vector<float> scoreDocuments(const std::vector<VornVector>& query,
                                    const std::vector<uint32_t>& documents) const;

  LabelT maxDocSize() const { return _max_doc_size; }
  uint64_t numDocuments() const { return _tables.size(); }
  const hashing::HashFunction& hashFunction() const { return *_hash_fn; }
  const DocLshTable<LabelT>& table(uint64_t document) const { return *_tables.at(document); }
  const std::vector<float>& similarityLookup() const { return _similarity_lookup; }

  // The fields in declaration order: the hash function as a polymorphic
  // pointer, the tables as a list of pointers. Loading refuses an index whose
  // parts do not fit together.
  template <ar::OutputArchive BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <ar::InputArchive BinaryArchive>
  void load(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of loading.
  DocLshIndex() = default;

  // numTables() bucket ids per vector, vector after vector.
  std::vector<uint32_t> hashVectors(const std::vector<VornVector>& vectors) const;

  void checkLoaded() const;

  LabelT _max_doc_size = 0;
  std::unique_ptr<hashing::HashFunction> _hash_fn;
  std::vector<std::unique_ptr<DocLshTable<LabelT>>> _tables;
  std::vector<float> _similarity_lookup;
};

}  // namespace kestrin::search
