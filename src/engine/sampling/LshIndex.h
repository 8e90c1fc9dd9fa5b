#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "archive/ArchiveConcepts.h"
#include "engine/sampling/NeuronIndex.h"
#include "hashing/HashFunction.h"
#include "hashtable/SampledHashTable.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

class NeuronSet;

// Locality-sensitive neuron index: every output neuron's weight row is
// hashed into a sampled hash table, and a sample's active neurons are its
// labels, then the neurons sharing a bucket with its input in any table,
// topped up from a fixed shuffle of all neurons at a start given by the
// input's first hash.
//
// A query's hashes, candidates and set are its own and freed when it
// returns, so no thread keeps memory after a query; when more candidates
// are found than fit, the ones met first (table by table) are kept.
class LshIndex final : public NeuronIndex {
 public:
  // Takes the function and table as they are; the table keeps its contents
  // until the first build. They must agree on the number of tables, and
  // every hash must fall within the table's range.
  LshIndex(uint32_t dim, std::shared_ptr<hashing::HashFunction> hash_fn,
           std::shared_ptr<hashtable::SampledHashTable> hash_table);

  // Only DWTA hash functions have a readable tree.
  static std::shared_ptr<LshIndex> fromArchive(const ar::Archive& archive);

  void query(const VornVector& input, VornVector& output, const VornVector* labels) const final;
  uint64_t queryBytes(uint32_t num_outputs, uint32_t num_labels) const final;

  // Hashes the rows in bounded chunks, each in parallel, into the emptied
  // table.
  void buildIndex(const std::vector<float>& weights, uint32_t dim, bool use_new_seed) final;

  // A new hash function and an empty table from the default or experimental
  // rule; the shuffle and the label-insertion flag stay.
  void autotuneForNewSparsity(uint32_t dim, uint32_t input_dim, float sparsity,
                              bool experimental_autotune) final;

  void insertLabelsIfNotFound() final { _insert_labels_when_not_found = true; }

  void summarize(std::ostream& summary) const final;

  // Refuses a hash function whose tree could not be read back.
  ar::ArchivePtr toArchive() const final;

  const std::shared_ptr<hashing::HashFunction>& hashFn() const { return _hash_fn; }
  const std::shared_ptr<hashtable::SampledHashTable>& hashTable() const { return _hash_table; }
  const std::vector<uint32_t>& randNeurons() const { return _rand_neurons; }
  bool insertsLabelsWhenNotFound() const { return _insert_labels_when_not_found; }

  // The legacy binary body: hash function, table, shuffle, flag.
  template <ar::OutputArchive Archive>
  void save(Archive& archive) const;
  template <ar::InputArchive Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // Only the target of loading.
  LshIndex() = default;

  LshIndex(std::shared_ptr<hashing::HashFunction> hash_fn,
           std::shared_ptr<hashtable::SampledHashTable> hash_table,
           std::vector<uint32_t> rand_neurons, bool insert_labels_when_not_found);

  static void checkCompatible(const hashing::HashFunction* hash_fn,
                              const hashtable::SampledHashTable* hash_table);

  // Refuses stored parts that do not fit together.
  static void checkStored(const hashing::HashFunction* hash_fn,
                          const hashtable::SampledHashTable* hash_table,
                          const std::vector<uint32_t>& rand_neurons);

  // Adds the neurons of the input's buckets to `neurons` until it holds
  // `num_outputs`, and returns the input's first hash, none with no tables.
  std::optional<uint32_t> addCandidates(const VornVector& input, uint32_t num_outputs,
                                        NeuronSet& neurons) const;

  std::shared_ptr<hashing::HashFunction> _hash_fn;
  std::shared_ptr<hashtable::SampledHashTable> _hash_table;
  std::vector<uint32_t> _rand_neurons;
  bool _insert_labels_when_not_found = false;
};

}  // namespace kestrin::vorn
