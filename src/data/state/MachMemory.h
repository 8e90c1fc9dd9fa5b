#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "data/columns/ColumnMap.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// A bounded store of featurized training samples per document id, from which
// balancing samples are drawn when documents are associated or up-voted, so
// that training on the new rows still sees the documents already learned.
//
// It takes new ids until it holds max_ids of them and then accepts nothing
// more; an id holding max_samples_per_id samples replaces a random one with
// each new sample. The first recorded batch fixes the columns' dimensions.
// No two operations may run on one store at once.
class MachMemory {
 public:
  struct Sample {
    std::vector<uint32_t> input_indices;
    std::vector<float> input_values;
    std::vector<uint32_t> mach_buckets;

    bool operator==(const Sample&) const = default;

    template <class Archive>
    void serialize(Archive& archive) {
      archive(input_indices, input_values, mach_buckets);
    }
  };

  // Refuses max_samples_per_id = 0, which leaves a new id no slot.
  MachMemory(std::string input_indices_column, std::string input_values_column,
             std::string id_column, std::string mach_buckets_column, uint64_t max_ids,
             uint64_t max_samples_per_id);

  // Entries without samples are not stored; an id listed twice keeps its
  // later entry.
  explicit MachMemory(const ar::Archive& archive);

  static std::shared_ptr<MachMemory> make(std::string input_indices_column,
                                          std::string input_values_column, std::string id_column,
                                          std::string mach_buckets_column, uint64_t max_ids,
                                          uint64_t max_samples_per_id) {
    return std::make_shared<MachMemory>(
        std::move(input_indices_column), std::move(input_values_column), std::move(id_column),
        std::move(mach_buckets_column), max_ids, max_samples_per_id);
  }

  // Records every row whose id row is not empty, under the row's first id.
  void addSamples(const ColumnMap& columns);

  void addSample(uint32_t id, Sample sample);

  // Forgets the id's samples, which frees its slot among the ids.
  void removeSamples(uint32_t id);

  // n stored samples spread evenly over the ids, the remainder going to
  // randomly chosen ids; nothing for n = 0.
  std::optional<ColumnMap> balancingSamples(size_t n);

  // What balancingSamples(n) allocates at most, refused naming
  // n_balancing_samples when the machine cannot hold it.
  uint64_t checkedDrawBytes(uint64_t n) const;

  // The bytes of the lists of the largest stored sample.
  uint64_t largestSampleBytes() const;

  // The stored samples of each id.
  const std::unordered_map<uint32_t, std::vector<Sample>>& samples() const { return _samples; }

  ar::ArchivePtr toArchive() const;
  static std::shared_ptr<MachMemory> fromArchive(const ar::Archive& archive) {
    return std::make_shared<MachMemory>(archive);
  }

  // The binary-archive body. Loading restarts the generator, as reading the
  // archive tree does.
  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  static constexpr uint32_t kSeed = 7240924;

  // Only the target of binary loading.
  MachMemory() = default;

  std::unordered_set<uint32_t> chooseExtraIds(size_t count);

  // Stores an id's samples as loaded, replacing what it held.
  void restoreSamples(uint32_t id, std::vector<Sample> samples);

  std::string _input_indices_column;
  std::string _input_values_column;
  std::string _id_column;
  std::string _mach_buckets_column;
  std::optional<uint64_t> _input_indices_dim;
  std::optional<uint64_t> _num_mach_buckets;
  std::unordered_map<uint32_t, std::vector<Sample>> _samples;
  std::unordered_set<uint32_t> _ids;
  uint64_t _max_ids = 0;
  uint64_t _max_samples_per_id = 1;
  std::mt19937 _rng{kSeed};
};

using MachMemoryPtr = std::shared_ptr<MachMemory>;

}  // namespace kestrin::data
