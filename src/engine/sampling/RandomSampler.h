#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "engine/sampling/NeuronIndex.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Chooses a sample's active neurons without looking at the weights: its
// labels, then a run of a fixed shuffle of all neurons starting where the
// bits of the input's first activation point (0 for an input without any).
// Nothing is de-duplicated; a dense label vector is ignored.
class RandomSampler final : public NeuronIndex {
 public:
  explicit RandomSampler(uint32_t dim);

  static std::shared_ptr<RandomSampler> fromArchive(const ar::Archive& archive);

  void query(const VornVector& input, VornVector& output, const VornVector* labels) const final;
  uint64_t queryBytes(uint32_t num_outputs, uint32_t num_labels) const final;

  void buildIndex(const std::vector<float>&, uint32_t, bool) final {}
  void autotuneForNewSparsity(uint32_t, uint32_t, float, bool) final {}
  void insertLabelsIfNotFound() final {}

  void summarize(std::ostream& summary) const final { summary << "random"; }

  ar::ArchivePtr toArchive() const final;

  const std::vector<uint32_t>& randNeurons() const { return _rand_neurons; }

  // The legacy binary body: the shuffle.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // Only the target of loading.
  RandomSampler() = default;

  std::vector<uint32_t> _rand_neurons;
};

}  // namespace kestrin::vorn
