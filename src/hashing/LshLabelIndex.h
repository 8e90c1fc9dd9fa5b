#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "archive/ArchiveConcepts.h"
#include "hashing/HashFunction.h"
#include "hashtable/VectorHashTable.h"
#include "vector/VornBatch.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::hashing {

// Finds, for a query vector, the labels of indexed vectors that most often
// share a locality-sensitive bucket with it. It hashes with one hash
// function and keeps the labels in a vector hash table of as many tables and
// buckets as the function has tables and hash values.
//
// addBatch and query must not overlap on one index.
class LshLabelIndex {
 public:
  // Per query vector, in batch order: the labels, best first, and their
  // scores, position by position.
  using QueryResults =
      std::pair<std::vector<std::vector<uint32_t>>, std::vector<std::vector<float>>>;

  // The table draws its seed from the process-wide generator. Without a
  // reservoir size its buckets keep every label.
  LshLabelIndex(std::shared_ptr<HashFunction> hash_function,
                std::optional<uint64_t> reservoir_size);

  // Inserts labels[i] under the hashes of the batch's vector i. Every call
  // counts the batch's vectors first; one that fails then leaves the table
  // unchanged.
  void addBatch(const VornBatch& batch, const std::vector<uint32_t>& labels);

  // The k labels found most often in each vector's buckets, ties going to
  // the larger label, each scored by its count over the number of tables.
  // With pad_zeros, both lists are filled to k with label 0 and score 0.
  QueryResults query(const VornBatch& batch, uint32_t k, bool pad_zeros) const;

  // What a padded query of `num_queries` vectors holds, which it refuses,
  // naming "top_k", before any work when the machine cannot give it.
  uint64_t paddedQueryBytes(uint64_t num_queries, uint32_t k) const;

  // Batch size * numTables() hashes, those of vector i at i * numTables().
  std::vector<uint32_t> hashBatch(const VornBatch& batch) const;

  // Fails for hash functions without an archive-tree form.
  ar::ArchivePtr toArchive() const;

  // Rebuilds MinHash and DWTA indexes only; any other hash-function type is
  // refused.
  static std::unique_ptr<LshLabelIndex> fromArchive(const ar::Archive& archive);

  // The binary-archive body: the hash function as a polymorphic pointer, the
  // table, then the count of samples indexed.
  template <ar::OutputArchive BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <ar::InputArchive BinaryArchive>
  void load(BinaryArchive& archive);

 private:
  friend class cereal::access;

  LshLabelIndex(std::shared_ptr<HashFunction> hash_function,
                std::shared_ptr<hashtable::VectorHashTable> hashtable,
                uint64_t total_samples_indexed);

  // Only the target of loading.
  LshLabelIndex() = default;

  // Refuses a stored hash function and table that are missing or do not fit
  // together.
  static void checkFit(const std::shared_ptr<HashFunction>& hash_function,
                       const std::shared_ptr<hashtable::VectorHashTable>& hashtable);

  std::shared_ptr<HashFunction> _hash_function;
  // The number of vectors offered to addBatch since construction, refused
  // batches included.
  uint64_t _total_samples_indexed = 0;
  std::shared_ptr<hashtable::VectorHashTable> _hashtable;
};

}  // namespace kestrin::hashing
