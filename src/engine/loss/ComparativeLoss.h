#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/loss/Loss.h"
#include "utils/MapAt.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// A loss that compares one output with labels of the same dimension entry by
// entry, whether either side is dense or sparse. Subclasses give the
// per-entry loss and gradient.
class ComparativeLoss : public Loss {
 public:
  // Overwrites the gradient of every entry of the sample's output; labels on
  // neurons the output does not hold have no effect.
  void gradients(uint32_t index_in_batch, uint32_t batch_size) final;

  // Two sparse vectors pair the output's entries, then the label entries the
  // output lacks; otherwise every neuron up to the longer length is paired.
  float loss(uint32_t index_in_batch) const final;

  ComputationList outputsUsed() const final { return {_output}; }
  ComputationList labels() const final { return {_labels}; }

  // The legacy binary body: the output and label computations.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 protected:
  // The legacy loader's target: both computations empty until read.
  ComparativeLoss() = default;

  // Refuses computations of different dimensions.
  ComparativeLoss(ComputationPtr output, ComputationPtr labels);

  // The archive map of a loss of archive type `type`.
  ar::ArchivePtr archiveAs(const std::string& type) const;

  // The reader of a subclass whose archive type is `type`.
  template <class Subclass>
  static std::shared_ptr<Subclass> fromArchiveAs(const ar::Archive& archive,
                                                 const ComputationsByName& computations,
                                                 const std::string& type) {
    assertLossType(archive, type);
    // One statement each: as arguments of one call they could run in either
    // order, and the output's failure is the one to report.
    const auto& output = util::mapAt(computations, archive.getAs<std::string>("output"));
    const auto& labels = util::mapAt(computations, archive.getAs<std::string>("labels"));
    return Subclass::make(output, labels);
  }

 private:
  friend class cereal::access;

  virtual float singleLoss(float activation, float label) const = 0;
  virtual float singleGradient(float activation, float label, uint32_t batch_size) const = 0;

  ComputationPtr _output;
  ComputationPtr _labels;
};

}  // namespace kestrin::vorn
