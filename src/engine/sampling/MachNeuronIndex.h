#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "dataset/mach/MachIndex.h"
#include "engine/sampling/NeuronIndex.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// The neuron index of an output layer whose neurons are the buckets of a
// MACH index: a sample's active neurons are the buckets holding at least one
// entity and, when those are too few, a run of further buckets from a start
// drawn from the bits of the input's first activation (0 for an input
// without any). Labels play no part. It is not saved with a model: its tree
// says "none", and its owner sets it again after loading.
//
// It reads the MACH index, which must not change while a batch runs; a
// layer must ask for fewer active neurons than there are buckets.
class MachNeuronIndex final : public NeuronIndex {
 public:
  explicit MachNeuronIndex(dataset::mach::MachIndexPtr mach_index);

  void query(const VornVector& input, VornVector& output, const VornVector* labels) const final;
  uint64_t queryBytes(uint32_t num_outputs, uint32_t num_labels) const final;

  void buildIndex(const std::vector<float>&, uint32_t, bool) final {}
  void autotuneForNewSparsity(uint32_t, uint32_t, float, bool) final {}
  void insertLabelsIfNotFound() final {}

  void summarize(std::ostream& summary) const final { summary << "mach_index"; }

  ar::ArchivePtr toArchive() const final;

  const dataset::mach::MachIndexPtr& machIndex() const { return _mach_index; }

  // The legacy binary body: the MACH index as a plain shared pointer.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // Only the target of loading.
  MachNeuronIndex() = default;

  dataset::mach::MachIndexPtr _mach_index;
};

}  // namespace kestrin::vorn
